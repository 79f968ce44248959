#include "httpapi/routes/route_rows.h"

#include <vector>

namespace tavmo::routes {

http::Middleware RouteEnv::Guard(const GuardSpec& g) const {
  switch (g.kind) {
    case GuardKind::Verb: return guards.RequireVerb(g.arg);
    case GuardKind::Scope: return guards.RequireScope(g.arg);
    case GuardKind::Perm: return guards.RequirePermission(g.arg);
    case GuardKind::Personal: return guards.RequirePersonalCaller();
    case GuardKind::AdminPerm: return guards.RequireAdminPermission(g.arg);
    case GuardKind::Panel: return guards.RequirePanel();
    case GuardKind::Admin: return guards.RequireAdmin();
    case GuardKind::None: break;
  }
  return [](http::Handler next) { return next; };
}

void AddRows(http::Router& r, const RouteEnv& env, std::span<const RouteRow> rows) {
  for (const auto& row : rows) {
    std::vector<http::Middleware> mws;
    if (row.first.kind != GuardKind::None) mws.push_back(env.Guard(row.first));
    if (row.second.kind != GuardKind::None) mws.push_back(env.Guard(row.second));
    http::Handler h = env.H(row.action);
    http::Router target = r;
    if (mws.size() == 1) target = r.With({mws[0]});
    if (mws.size() == 2) target = r.With({mws[0], mws[1]});
    std::string_view methods = row.method;
    if (methods == "*") {
      target.Handle(row.path, h);
      continue;
    }
    while (!methods.empty()) {
      size_t comma = methods.find(',');
      std::string_view m = methods.substr(0, comma);
      target.Method(m, row.path, h);
      methods = comma == std::string_view::npos ? std::string_view{} : methods.substr(comma + 1);
    }
  }
}

}  // namespace tavmo::routes
