// An app interface calls its app's module (actions.h): the app and view
// resolved, the chosen files proven readable by the caller and open to the
// app's view, then the registry runs the module's ui_call export and its
// result goes back as the module wrote it.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/runtime/registry.h"
#include "base/json_quote.h"
#include "catalogue/db/store.h"
#include "content/e2e/marks.h"
#include "edge/clientip/clientip.h"
#include "httpapi/handlers/appplugins/actions.h"
#include "httpapi/handlers/fm/manager_guards.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "httpapi/handlers/kit/write_gate.h"
#include "signin/auth/user.h"

namespace tavmo::handlers::appplugins {

namespace {

// The call a request carries: method, params (any JSON, passed on as its
// text) and paths; none when the body is no such object.
struct uiCallRequest {
  std::string method;
  std::string params = "null";
  std::vector<std::string> paths;
};

std::optional<uiCallRequest> readUICall(const nlohmann::json& body) {
  uiCallRequest out;
  if (auto it = body.find("method"); it != body.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    out.method = it->get<std::string>();
  }
  if (auto it = body.find("params"); it != body.end()) out.params = it->dump();
  if (auto it = body.find("paths"); it != body.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& p : *it) {
      if (!p.is_string()) return std::nullopt;
      out.paths.push_back(p.get<std::string>());
    }
  }
  return out;
}

std::string_view leafOf(std::string_view rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

}  // namespace

void AppPlugins::UICall(http::ResponseWriter& w, http::Request& r) const {
  const model::User* user = auth::UserFrom(r.Context());
  if (user == nullptr) return kit::WriteError(w, r, 401, "unauthorized");
  if (disabled(w, r)) return;
  auto target = uiView(w, r);
  if (!target) return;
  const runtime::Installed& app = *target->app;

  auto body = kit::ReadJSONObject(r, kMaxBody);
  if (!body) return kit::WriteErrorSaid(w, r, 400, "bad_json", "bad_json");
  auto call = readUICall(*body);
  if (!call) return kit::WriteErrorSaid(w, r, 400, "bad_json", "bad_json");
  if (call->paths.size() > kMaxPaths) {
    return kit::WriteErrorSaid(w, r, 400, "too_many_paths", "too_many_paths", {{"max", std::to_string(kMaxPaths)}},
                               {"max", static_cast<int64_t>(kMaxPaths)});
  }

  const base::Context& ctx = r.Context();
  int64_t sid = 0;
  std::vector<std::string> rels;
  if (!call->paths.empty()) {
    auto resolved = resolvePaths(ctx, Store.get(), 0, call->paths);
    if (!resolved) return writePathsRefused(w, r, resolved.error());
    sid = resolved->storage_id;
    rels = resolved->rels;
    if (!kit::OwnsStorage(w, r, sid, "storage")) return;
    // Every file must be one the caller may read and may hand this app's
    // view; the server holds no key to end-to-end encrypted content.
    for (const std::string& rel : rels) {
      if (!fm::RootAllows(ctx, Store.get(), sid, rel)) return fm::refuseOutsideRoot(w, &r);
      if (!fm::ACLAllowID(ctx, ACL.get(), Store.get(), sid, rel, kit::kLevelViewer)) {
        return kit::WriteErrorSaid(w, r, 403, "permission_denied", "app_input_denied", {{"name", rel}});
      }
      if (kit::RefuseEncryptedAtDoor(w, r, e2e::EncryptedAtDoor(ctx, Store.get(), sid, rel), rel, false)) return;
      if (!openAllowed(w, r, Assoc.get(), app, target->view, leafOf(rel))) return;
    }
  }

  base::Context callCtx = ctx;
  if (std::string ip = clientip::Of(r); !ip.empty()) callCtx = clientip::WithIP(ctx, std::move(ip));
  auto result = Jobs->Apps()->UICall(callCtx, app.Row.Name, target->view->ID, sid, rels, user, pluginLang(r),
                                     call->method, call->params);
  if (!result) return writeAppCallFailure(w, r, result.error());
  // The module's JSON goes back as written; markup characters, which a
  // valid JSON text holds only inside strings, are escaped there.
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write("{\"result\":" + base::EscapeMarkupJSON(*result) + "}\n");
}

}  // namespace tavmo::handlers::appplugins
