#include "httpapi/aiadmin/aiadmin.h"

#include <exception>

#include <nlohmann/json.hpp>

#include "edge/apierr/apierr.h"
#include "edge/clientip/clientip.h"
#include "httpapi/routes/answer_guards.h"
#include "lib/http/inprocess.h"
#include "signin/audit/audit.h"
#include "signin/auth/user.h"

namespace tavmo::aiadmin {
namespace {

// The most answer bytes a replay keeps; the administration answers are
// paged lists and records, far below it.
constexpr int64_t kMaxAnswer = 32 << 20;

Answer jsonAnswer(int status, const nlohmann::ordered_json& body) { return {status, body.dump() + "\n"}; }

void writeJSON(http::ResponseWriter& w, int status, const nlohmann::ordered_json& body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(body.dump() + "\n");
}

void noArchives(http::ResponseWriter& w, http::Request&) {
  writeJSON(w, 503, {{"error", kNoArchives}});
}

void noAssistant(http::ResponseWriter& w, http::Request& r) {
  writeJSON(w, 503, apierr::Map(routes::AnswerLang(r), "assistant_not_configured"));
}

constexpr std::string_view kArchiveActions[] = {"ArchiveAdmin.Get", "ArchiveAdmin.Patch", "ArchiveAdmin.Test"};
constexpr std::string_view kAssistantActions[] = {"AssistantAdmin.Get", "AssistantAdmin.Patch",
                                                  "AssistantAdmin.Test"};

bool changes(std::string_view method) {
  return method == "PUT" || method == "POST" || method == "PATCH" || method == "DELETE";
}

std::string paramOf(const Call& call, std::string_view name) {
  for (const auto& [k, v] : call.params) {
    if (k == name) return v;
  }
  return "";
}

}  // namespace

bool AdmitsOwner(const model::User* owner) { return owner != nullptr && owner->Role == "admin"; }

AIAdmin::AIAdmin(routes::HandlerSet handlers, std::shared_ptr<db::AuditStore> store, bool demo)
    : set_(std::move(handlers)), store_(std::move(store)), demo_(demo) {
  for (std::string_view a : kArchiveActions) {
    if (!set_.Has(a)) set_.Set(std::string(a), noArchives);
  }
  for (std::string_view a : kAssistantActions) {
    if (!set_.Has(a)) set_.Set(std::string(a), noAssistant);
  }
}

Answer AIAdmin::Invoke(const base::Context& ctx, const model::User* principal, const Call& call) const {
  if (!AdmitsOwner(principal)) return jsonAnswer(403, {{"error", kOwnerNotAdmin}});
  if (demo_ && call.method != "GET" && call.method != "HEAD" && call.method != "OPTIONS") {
    return jsonAnswer(403, {{"demo", "read-only"}, {"error", routes::kDemoRefusalError}});
  }

  http::InProcessCall req;
  req.method = call.method;
  if (call.body != nullptr) {
    try {
      req.body = call.body->dump();
    } catch (const std::exception& e) {
      return jsonAnswer(400, {{"error", std::string("the request body cannot be encoded: ") + e.what()}});
    }
  }
  req.target = call.path;
  if (!call.query.empty()) req.target += "?" + call.query.Encode();
  // The handler reads what the router would have parsed; a target the
  // parser refuses never reaches it.
  if (auto parsed = base::ParseRequestURI(req.target); !parsed) {
    return jsonAnswer(400, {{"error", parsed.error().message()}});
  }
  req.params = call.params;
  req.host = call.host;
  req.tls = call.tls;
  req.header = call.header;
  req.remote_addr = clientip::FromContext(ctx);
  req.max_answer = kMaxAnswer;

  base::Context as = principal == auth::UserFrom(ctx) ? ctx : auth::WithUser(ctx, *principal);
  auto [inner, detail] = audit::WithAuditDetail(as);
  http::InProcessAnswer got = http::Serve(inner, set_.Get(call.action), req);
  auditInvoke(ctx, *principal, call, got.status, detail.get());
  if (got.too_large) {
    return jsonAnswer(502, {{"error", "the answer of " + call.action + " is larger than the bridge takes"}});
  }
  return {got.status, std::move(got.body)};
}

void AIAdmin::auditInvoke(const base::Context& ctx, const model::User& principal, const Call& call, int status,
                          const audit::AuditDetail* detail) const {
  if (!store_ || !changes(call.method)) return;
  std::string id = paramOf(call, "id");
  std::string name = paramOf(call, "name");
  audit::ChangeRequest c;
  c.method = call.method;
  c.path = call.path;
  c.id = id;
  c.name = name;
  c.status = status;
  c.detail = detail;
  c.account = &principal;
  c.ip = clientip::FromContext(ctx);
  c.door = "mcp";
  if (auto row = audit::ChangeRow(ctx, c)) audit::InsertDetached(*store_, *row, "ai admin mcp audit insert failed");
}

}  // namespace tavmo::aiadmin
