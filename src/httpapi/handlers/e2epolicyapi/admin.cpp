// The administration's encryption policy: /api/admin/e2e.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "catalogue/db/not_found.h"
#include "catalogue/db/store.h"
#include "edge/clientip/clientip.h"
#include "edge/srvtext/srvtext.h"
#include "httpapi/handlers/e2epolicyapi/e2epolicyapi.h"
#include "httpapi/handlers/e2epolicyapi/shared.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/lang.h"
#include "httpapi/handlers/kit/notices.h"
#include "httpapi/handlers/kit/path_values.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "kit/tenant/tenant.h"
#include "lib/http/request.h"
#include "lib/json/json.h"
#include "signin/auth/token.h"
#include "signin/auth/user.h"

namespace tavmo::handlers::e2epolicyapi {

namespace {

constexpr std::string_view kKeyOnly = " needs an administrator signed in to the admin panel; an API key cannot do it.";
constexpr std::string_view kCeilingDetail =
    "whether a tenant may use encryption at all is the platform operator's decision";

bool adminSessionOnly(http::ResponseWriter& w, const http::Request& r, std::string_view act) {
  return kit::SessionOnly(w, r, std::string(act) + std::string(kKeyOnly));
}

void writeFailed(http::ResponseWriter& w, const base::Error& err) {
  kit::WriteJSON(w, 500, nlohmann::ordered_json{{"error", "failed"}, {"message", err.message()}});
}

// The policy this administrator works on: none for the instance, else a
// tenant; false after answering a scope of no tenant.
bool adminTenant(http::ResponseWriter& w, const http::Request& r, std::optional<int64_t>& out) {
  auto scope = tenant::FromContext(r.Context());
  out.reset();
  if (!scope) return true;
  if (scope->ProviderID > 0) {
    out = scope->ProviderID;
    return true;
  }
  kit::WriteJSON(w, 403, nlohmann::ordered_json{{"error", "no_tenant"}, {"message", "this account belongs to no tenant"}});
  return false;
}

// The body of a PATCH, read through its cap: none after answering (413 at
// the cap, else 400 with how the body looks).
std::optional<nlohmann::json> patchBody(http::ResponseWriter& w, http::Request& r, std::string_view member,
                                        std::string_view shape) {
  auto text = http::ReadBody(r, kPatchBodyMax);
  if (!text) {
    if (r.body_cap_hit > 0) {
      kit::WriteBodyTooLarge(w, r, r.body_cap_hit);
      return std::nullopt;
    }
  }
  std::optional<nlohmann::json> doc;
  if (text) {
    if (auto parsed = json::Parse(*text); parsed && parsed->is_object() && parsed->contains(member)) doc = *parsed;
  }
  if (!doc) kit::WriteJSON(w, 400, nlohmann::ordered_json{{"error", "bad_request"}, {"message", std::string(shape)}});
  return doc;
}

// The tenant of id; none after answering 404 or 500.
std::optional<model::Provider> lookupTenant(http::ResponseWriter& w, const http::Request& r, db::Store& store,
                                            int64_t id) {
  auto p = store.GetProvider(r.Context(), id);
  if (p) return std::move(*p);
  if (db::IsNotFound(p.error())) {
    kit::WriteJSON(w, 404, nlohmann::ordered_json{{"error", "not_found"}, {"message", "no such tenant"}});
  } else {
    base::DefaultLogger().Error("e2e policy: could not read a tenant", {{"tenant_id", id}, {"err", p.error()}});
    writeFailed(w, p.error());
  }
  return std::nullopt;
}

base::Result<nlohmann::ordered_json> tenantRow(const base::Context& ctx, db::Store& store, const model::Provider& p) {
  auto e2e = TRY(store.GetProviderE2E(ctx, p.ID));
  return nlohmann::ordered_json{{"id", p.ID},
                                {"slug", p.Slug},
                                {"name", p.Name},
                                {"is_supertenant", p.IsSupertenant},
                                {"e2e_allowed", e2e.Allowed},
                                {"e2e_policy", AppliedPolicy(e2e.Policy)}};
}

// An audited change of a policy word or a ceiling, naming the tenant
// when there is one.
void auditChange(const base::Context& ctx, db::Store& store, std::string_view action, std::string_view type,
                 const std::optional<TenantRef>& tenant, const e2epolicy::Caller& actor, std::string meta) {
  e2epolicy::AuditEvent e;
  e.Action = std::string(action);
  e.TargetType = std::string(type);
  if (tenant) {
    e.TargetID = std::to_string(tenant->ID);
    e.TargetName = tenant->Name;
  }
  e.ActorID = actor.ID;
  e.TokenID = actor.TokenID;
  e.IP = actor.IP;
  e.Metadata = std::move(meta);
  e2epolicy::Audit(ctx, &store, e);
}

// The body's word, trimmed; none after answering 400 invalid_policy.
std::optional<std::string> policyWord(http::ResponseWriter& w, const nlohmann::json& v) {
  std::string word = v.is_string() ? std::string(base::TrimSpace(v.get<std::string>())) : std::string();
  if (word == e2epolicy::PolicyOff || word == e2epolicy::PolicyAdmins || word == e2epolicy::PolicyApproval ||
      word == e2epolicy::PolicyPermitted) {
    return word;
  }
  kit::WriteJSON(w, 400, nlohmann::ordered_json{{"error", "invalid_policy"},
                                               {"message", "policy must be one of off, admins, permitted, approval"}});
  return std::nullopt;
}

}  // namespace

std::string AppliedPolicy(std::string_view stored) {
  if (stored == e2epolicy::PolicyOff || stored == e2epolicy::PolicyAdmins || stored == e2epolicy::PolicyApproval ||
      stored == e2epolicy::PolicyPermitted) {
    return std::string(stored);
  }
  return std::string(e2epolicy::PolicyPermitted);
}

e2epolicy::Caller ActorOf(const http::Request& r) {
  e2epolicy::Caller c;
  if (const model::User* u = auth::UserFrom(r.Context()); u != nullptr && u->ID > 0) {
    c.ID = u->ID;
    c.Name = !u->DisplayName.empty() ? u->DisplayName : !u->Username.empty() ? u->Username : u->Email;
  }
  if (const model::APIToken* t = auth::TokenFrom(r.Context()); t != nullptr) c.TokenID = t->ID;
  c.IP = clientip::Of(r);
  return c;
}

base::Status SetPolicy(const base::Context& ctx, db::Store& store, const std::optional<TenantRef>& tenant,
                       std::string_view word, const e2epolicy::Caller& actor) {
  std::string before;
  if (tenant) {
    auto e2e = TRY(store.GetProviderE2E(ctx, tenant->ID));
    before = AppliedPolicy(e2e.Policy);
    if (before != word) TRY(store.SetProviderE2EPolicy(ctx, tenant->ID, word));
  } else {
    auto stored = store.GetSetting(ctx, e2epolicy::SettingPolicy);
    if (!stored && !db::IsNotFound(stored.error())) return base::Fail(stored.error());
    before = AppliedPolicy(stored ? *stored : std::string());
    if (before != word) TRY(store.UpsertSetting(ctx, e2epolicy::SettingPolicy, word));
  }
  if (before == word) return base::Ok();
  auditChange(ctx, store, "e2e_policy.update", "e2e_policy", tenant, actor,
              nlohmann::json{{"before", before}, {"after", std::string(word)}}.dump());
  return base::Ok();
}

base::Status SetRequestPolicy(const http::Request& r, db::Store& store, std::string_view word) {
  const base::Context& ctx = r.Context();
  std::optional<TenantRef> ref;
  if (auto scope = tenant::FromContext(ctx)) {
    if (scope->ProviderID <= 0) return base::Fail(base::Error("this account belongs to no tenant"));
    auto p = TRY(store.GetProvider(ctx, scope->ProviderID));
    ref = TenantRef{p.ID, p.Name};
  }
  return SetPolicy(ctx, store, ref, word, ActorOf(r));
}

namespace {

// The pending, unexpired requests this administrator may decide.
base::Result<int64_t> pendingFor(const base::Context& ctx, const e2epolicy::Requests& requests) {
  auto list = TRY(requests.List(ctx, ConfinedTenant(ctx), ""));
  auto rule = Decidable(ctx);
  const base::Time now = base::Now();
  int64_t n = 0;
  for (const auto& q : list) {
    if (q.ExpiresAt > now && rule(q)) ++n;
  }
  return n;
}

base::Result<nlohmann::ordered_json> policyView(const base::Context& ctx, const E2EPolicyAdmin& a,
                                                std::optional<int64_t> tenant) {
  auto settings = TRY(a.Policy->PolicyFor(ctx, tenant));
  nlohmann::ordered_json ref = nullptr;
  if (tenant) {
    auto p = TRY(a.Store->GetProvider(ctx, *tenant));
    ref = nlohmann::ordered_json{{"id", p.ID}, {"name", p.Name}};
  }
  int64_t pending = 0;
  if (a.Requests) pending = TRY(pendingFor(ctx, *a.Requests));
  return nlohmann::ordered_json{{"available", tenant ? settings.Ceiling : true},
                                {"policy", settings.Policy},
                                {"scope", tenant ? "tenant" : "instance"},
                                {"tenant", ref},
                                {"pending", pending}};
}

void answerView(http::ResponseWriter& w, const http::Request& r, const E2EPolicyAdmin& a,
                std::optional<int64_t> tenant) {
  auto view = policyView(r.Context(), a, tenant);
  if (!view) return writeFailed(w, view.error());
  kit::WriteJSON(w, 200, *view);
}

}  // namespace

void E2EPolicyAdmin::Get(http::ResponseWriter& w, http::Request& r) const {
  std::optional<int64_t> tenant;
  if (!adminTenant(w, r, tenant)) return;
  answerView(w, r, *this, tenant);
}

void E2EPolicyAdmin::Patch(http::ResponseWriter& w, http::Request& r) const {
  if (!adminSessionOnly(w, r, "changing who may encrypt")) return;
  std::optional<int64_t> tenant;
  if (!adminTenant(w, r, tenant)) return;
  auto doc = patchBody(w, r, "policy", "send {\"policy\": \"off|admins|permitted|approval\"}");
  if (!doc) return;
  auto word = policyWord(w, (*doc)["policy"]);
  if (!word) return;
  std::optional<TenantRef> ref;
  if (tenant) {
    auto p = lookupTenant(w, r, *Store, *tenant);
    if (!p) return;
    ref = TenantRef{p->ID, p->Name};
  }
  if (auto st = SetPolicy(r.Context(), *Store, ref, *word, ActorOf(r)); !st) return writeFailed(w, st.error());
  kit::EmitAccessChangedIn(r.Context());
  answerView(w, r, *this, tenant);
}

void E2EPolicyAdmin::Tenants(http::ResponseWriter& w, http::Request& r) const {
  if (!kit::RequireSupertenant(w, r, kCeilingDetail)) return;
  const base::Context& ctx = r.Context();
  auto providers = Store->ListProviders(ctx);
  if (!providers) return writeFailed(w, providers.error());
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& p : *providers) {
    auto row = tenantRow(ctx, *Store, p);
    if (!row) return writeFailed(w, row.error());
    rows.push_back(std::move(*row));
  }
  kit::WriteJSON(w, 200, nlohmann::ordered_json{{"tenants", std::move(rows)}, {"multi_tenant", MultiTenant}});
}

void E2EPolicyAdmin::PatchTenant(http::ResponseWriter& w, http::Request& r) const {
  if (!kit::RequireSupertenant(w, r, kCeilingDetail)) return;
  if (!adminSessionOnly(w, r, "changing a tenant's encryption ceiling")) return;
  if (!MultiTenant) {
    kit::WriteJSON(w, 409, nlohmann::ordered_json{{"error", "single_tenant"},
                                                 {"message", srvtext::Text(kit::RequestLang(r),
                                                                           "server.e2e.ceiling.single_tenant")}});
    return;
  }
  auto id = kit::PathInt(r, "id");
  if (!id || *id <= 0) {
    kit::WriteJSON(w, 400, nlohmann::ordered_json{{"error", "bad_request"}, {"message", "bad id"}});
    return;
  }
  auto p = lookupTenant(w, r, *Store, *id);
  if (!p) return;
  auto doc = patchBody(w, r, "e2e_allowed", "send {\"e2e_allowed\": true|false}");
  if (!doc) return;
  if (!(*doc)["e2e_allowed"].is_boolean()) {
    kit::WriteJSON(w, 400,
                   nlohmann::ordered_json{{"error", "bad_request"}, {"message", "send {\"e2e_allowed\": true|false}"}});
    return;
  }
  const bool allowed = (*doc)["e2e_allowed"].get<bool>();
  const base::Context& ctx = r.Context();
  auto e2e = Store->GetProviderE2E(ctx, p->ID);
  if (!e2e) return writeFailed(w, e2e.error());
  const bool before = e2e->Allowed;
  if (before != allowed) {
    if (auto st = Store->SetProviderE2EAllowed(ctx, p->ID, allowed); !st) return writeFailed(w, st.error());
    kit::EmitTenantAccessChanged(p->ID);
    auditChange(ctx, *Store, "e2e_tenant.update", "providers", TenantRef{p->ID, p->Name}, ActorOf(r),
                nlohmann::json{{"before", before}, {"after", allowed}}.dump());
  }
  auto row = tenantRow(ctx, *Store, *p);
  if (!row) return writeFailed(w, row.error());
  kit::WriteJSON(w, 200, *row);
}

void E2EPolicyAdmin::ListRequests(http::ResponseWriter& w, http::Request& r) const {
  const base::Context& ctx = r.Context();
  std::string status(base::TrimSpace(r.QueryValue("status")));
  auto list = Requests->List(ctx, ConfinedTenant(ctx), status);
  if (!list) return WriteRequestError(w, r, list.error());
  kit::WriteJSON(w, 200,
                 nlohmann::ordered_json{{"requests", RequestViews(ctx, *Store, *list, nullptr, Decidable(ctx))},
                                        {"ttl_days", 7}});
}

void E2EPolicyAdmin::ApproveRequest(http::ResponseWriter& w, http::Request& r) const { decide(w, r, true); }
void E2EPolicyAdmin::RejectRequest(http::ResponseWriter& w, http::Request& r) const { decide(w, r, false); }

void E2EPolicyAdmin::decide(http::ResponseWriter& w, http::Request& r, bool approve) const {
  if (!adminSessionOnly(w, r, approve ? "approving an encryption request" : "rejecting an encryption request")) return;
  auto id = kit::PathInt(r, "id");
  if (!id || *id <= 0) return kit::WriteErrorSaid(w, r, 400, "bad_request", "bad_id");
  // An empty body is no note; one that is not a JSON object is refused.
  std::string note;
  {
    auto text = http::ReadBody(r, kDecisionBodyMax);
    if (!text) return kit::WriteBadJSON(w, r);
    if (!base::TrimSpace(*text).empty()) {
      auto doc = json::Parse(*text);
      if (!doc || !doc->is_object()) {
        return kit::WriteJSON(w, 400, nlohmann::ordered_json{{"error", "bad_request"}, {"message", "bad json"}});
      }
      auto textOf = [&](const char* k) {
        auto it = doc->find(k);
        return it != doc->end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      note = textOf("note");
      if (note.empty()) note = textOf("reason");
    }
  }
  const base::Context& ctx = r.Context();
  auto decided = Requests->Decide(ctx, *id, approve, ConfinedTenant(ctx), PlatformTenant(ctx), note, ActorOf(r));
  if (!decided) return WriteRequestError(w, r, decided.error(), Store.get());
  kit::EmitAccessChanged({decided->UserID});
  auto views = RequestViews(ctx, *Store, {*decided}, nullptr, Decidable(ctx));
  kit::WriteJSON(w, 200, nlohmann::ordered_json{{"request", views.empty() ? nlohmann::ordered_json() : views[0]}});
}

}  // namespace tavmo::handlers::e2epolicyapi
