// DELETE /api/admin/auth-providers/{name}, PUT .../tenants, POST .../test
// and GET/POST .../sync.
#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "signin/audit/audit.h"
#include "catalogue/db/store.h"
#include "signin/auth/auth.h"
#include "signin/authsetup/factory.h"
#include "signin/authsetup/provider_fields.h"
#include "httpapi/handlers/authapi/auth_common.h"
#include "httpapi/handlers/authapi/auth_providers.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/tenant_gates.h"

namespace tavmo::handlers::authapi {

namespace {

constexpr std::string_view kNoSuchProvider = "no such provider";
constexpr std::string_view kNothingToSync = "this provider is not running or has no directory to sync";

}  // namespace

void AuthProviders::Delete(http::ResponseWriter& w, http::Request& r) const {
  if (!kit::RequireSupertenant(w, r, kProvidersOperatorDetail)) return;
  std::string name = authsetup::Canonical(r.PathValue("name"));
  if (!writable(w, r, name)) return;
  if (isPageKind(name)) {
    return writeJSON(w, 409, nlohmann::ordered_json{{"error", "first_instance"},
                                                    {"message", "the first provider of a kind is switched off, not deleted"}});
  }
  const base::Context& ctx = r.Context();
  auto t = target(ctx, name);
  if (!t) {
    if (base::Is(t.error(), ErrNoSuchProvider)) return writeError(w, 404, kNoSuchProvider);
    return writeError(w, 500, t.error().message());
  }
  const model::AuthInstance& row = *t->row;
  bool confirm = r.Query().Get("confirm_tenant_lockout") == "1";
  if (row.Enabled && stateOf(Live->Current().get(), t->slug) == "running") {
    refusal ref = lockout(ctx, t->slug, &row, nullptr, confirm);
    if (!ref.code.empty()) return writeProviderRefusal(w, r, 409, ref.code, {}, ref.key, ref.vars);
  }
  if (auto st = Store->DeleteAuthInstance(ctx, row.ID); !st) return writeError(w, 500, st.error().message());
  audit::SetAuditTarget(ctx, std::to_string(row.ID), row.Slug);
  audit::AddAuditDetail(ctx, "driver", t->driver);
  if (t->driver == "ldap") {
    (void)Store->DeleteSettingsWithPrefix(ctx, "authsync." + authsetup::Canonical(row.Slug) + ".");
  }
  if (auto st = Live->Reload(ctx); !st) return writeError(w, 500, "reload: " + st.error().message());
  writeJSON(w, 200, nlohmann::ordered_json{{"ok", true}});
}

void AuthProviders::SetTenants(http::ResponseWriter& w, http::Request& r) const {
  if (!kit::RequireSupertenant(w, r, kProvidersOperatorDetail)) return;
  std::string name = authsetup::Canonical(r.PathValue("name"));
  if (DemoMode) return writeError(w, 403, "demo_read_only");
  if (!Live || !Store) return writeProviderRefusal(w, r, 503, "not_managed", {}, "server.auth_provider.not_managed");
  if (!Live->GetOptions().MultiTenant) {
    return writeJSON(w, 409, nlohmann::ordered_json{
                                 {"error", "not_multi_tenant"},
                                 {"message", "a single-tenant install has one tenant: every provider serves it"}});
  }
  nlohmann::json body;
  if (!readFormOrRefuse(w, r, body)) return;
  if (!body.is_object()) return writeError(w, 400, "bad json");
  const base::Context& ctx = r.Context();
  auto it = body.find("tenants");
  auto wanted = tenantList(ctx, it == body.end() ? nullptr : &*it);
  if (!wanted) return writeJSON(w, 400, nlohmann::ordered_json{{"error", "tenants_invalid"}, {"field", "tenants"}});
  auto confirmIt = body.find("confirm_tenant_lockout");
  bool confirm = confirmIt != body.end() && confirmIt->is_boolean() && confirmIt->get<bool>();

  auto row = Store->GetAuthInstanceBySlug(ctx, name);
  if (row && !*row) {
    // The first instances of the page kinds get their rows on a reload.
    if (Live->Reload(ctx)) row = Store->GetAuthInstanceBySlug(ctx, name);
  }
  if (!row) return writeError(w, 500, row.error().message());
  if (!*row) return writeError(w, 404, kNoSuchProvider);
  const model::AuthInstance& inst = **row;
  if (inst.OwnerProviderID && *inst.OwnerProviderID != 0 &&
      *wanted != std::vector<int64_t>{*inst.OwnerProviderID}) {
    return writeJSON(w, 409, nlohmann::ordered_json{{"error", "tenant_owned"},
                                                    {"message", "a tenant's own provider serves that tenant only"}});
  }
  auto cur = Live->Current();
  std::vector<int64_t> bound = authsetup::Bindings::TenantsOf(cur->GetBindings(), inst.ID);
  std::sort(bound.begin(), bound.end());
  std::vector<int64_t> removed, added;
  for (int64_t id : bound)
    if (std::find(wanted->begin(), wanted->end(), id) == wanted->end()) removed.push_back(id);
  for (int64_t id : *wanted)
    if (std::find(bound.begin(), bound.end(), id) == bound.end()) added.push_back(id);
  if (!removed.empty() && stateOf(cur.get(), inst.Slug) == "running") {
    refusal ref = lockout(ctx, inst.Slug, &inst, &removed, confirm);
    if (!ref.code.empty()) return writeProviderRefusal(w, r, 409, ref.code, {}, ref.key, ref.vars);
  }
  for (int64_t id : added) {
    if (auto st = Store->BindAuthInstance(ctx, id, inst.ID, "explicit"); !st) {
      return writeError(w, 500, st.error().message());
    }
  }
  for (int64_t id : removed) {
    if (auto st = Store->UnbindAuthInstance(ctx, id, inst.ID); !st) return writeError(w, 500, st.error().message());
  }
  if (auto st = Live->Reload(ctx); !st) return writeError(w, 500, "reload: " + st.error().message());
  audit::SetAuditTarget(ctx, std::to_string(inst.ID), inst.Slug);
  audit::AddAuditDetail(ctx, "tenants_before", bound);
  audit::AddAuditDetail(ctx, "tenants_after", *wanted);
  writeJSON(w, 200, nlohmann::ordered_json{{"ok", true}, {"provider", viewOf(r, inst.Slug)}});
}

void AuthProviders::Test(http::ResponseWriter& w, http::Request& r) const {
  if (!kit::RequireSupertenant(w, r, kProvidersOperatorDetail)) return;
  std::string name = authsetup::Canonical(r.PathValue("name"));
  nlohmann::json body = nlohmann::json::object();
  if (auto read = readForm(r); read && read->is_object()) body = std::move(*read);
  base::Context pctx = probeContext(r, body);
  nlohmann::json unsaved = body;
  if (auto it = body.find("config"); it != body.end() && it->is_object()) unsaved = *it;

  const base::Context& ctx = r.Context();
  authsetup::Options opts = Live ? Live->GetOptions() : authsetup::Options{};
  std::string kind = name;
  nlohmann::json settings = nlohmann::json::object();
  if (auto env = envEntry(name)) {
    settings = env->Config();
  } else {
    authsetup::Stored start;
    start.Name = name;
    std::optional<providerTarget> t;
    if (Store) {
      if (auto found = target(ctx, name); found) t = std::move(*found);
    }
    if (t) {
      start = t->cur;
      kind = t->driver;
    } else if (Store && !isPageKind(name) && !auth::Get(name)) {
      return writeError(w, 404, "no such driver");
    }
    if (auto draft = authsetup::DraftConfig(start, unsaved, opts.box(), opts); draft) {
      settings = *draft->Config;
    } else if (kit::RefuseSecretNeeded(w, r, draft.error())) {
      return;
    }
    if (t && t->guard) t->guard(settings);
  }
  auto driver = auth::Get(kind);
  if (!driver || !*driver) return writeError(w, 404, "no such driver");
  auto* prober = dynamic_cast<auth::Prober*>(driver->get());
  if (prober == nullptr) {
    return writeJSON(w, 200, nlohmann::ordered_json{
                                 {"name", name}, {"testable", false}, {"ok", false}, {"checks", nlohmann::ordered_json::array()}});
  }
  auto checks = prober->Probe(pctx, settings, r);
  auth::SayChecks(kit::RequestLang(r), checks);
  writeJSON(w, 200, nlohmann::ordered_json{
                        {"name", name}, {"testable", true}, {"ok", auth::ProbeOKAll(checks)}, {"checks", checksJSON(checks)}});
}

void AuthProviders::SyncStatus(http::ResponseWriter& w, http::Request& r) const {
  if (!kit::RequireSupertenant(w, r, kProvidersOperatorDetail)) return;
  std::string name = authsetup::Canonical(r.PathValue("name"));
  nlohmann::ordered_json out{
      {"name", name}, {"available", false}, {"running", false}, {"interval_seconds", 0}, {"last", nullptr}};
  if (Live) {
    out["available"] = Live->CanSync(name);
    out["running"] = Live->Syncing(name);
    auto every = Live->SyncInterval(name);
    if (every > std::chrono::nanoseconds(0)) {
      out["interval_seconds"] = std::chrono::duration_cast<std::chrono::seconds>(every).count();
    }
    if (auto last = Live->LastSync(r.Context(), name)) {
      nlohmann::json j = *last;
      out["last"] = nlohmann::ordered_json::parse(j.dump());
    }
  }
  writeJSON(w, 200, out);
}

void AuthProviders::SyncStart(http::ResponseWriter& w, http::Request& r) const {
  if (!kit::RequireSupertenant(w, r, kProvidersOperatorDetail)) return;
  std::string name = authsetup::Canonical(r.PathValue("name"));
  if (!kit::SessionOnly(w, r,
                   "Starting a directory sync needs an administrator signed in to the admin panel; an API key cannot "
                   "do it.")) {
    return;
  }
  if (DemoMode) return writeError(w, 403, "demo_read_only");
  if (!Live || !Live->CanSync(name)) return writeError(w, 404, kNothingToSync);
  const base::Context& ctx = r.Context();
  audit::SetAuditTarget(ctx, name, name);
  if (auto st = Live->StartSync(ctx, name, "manual"); !st) {
    int status = base::Is(st.error(), authsetup::ErrDirectorySyncRunning) ? 409
                 : base::Is(st.error(), authsetup::ErrNoDirectorySync)    ? 404
                                                                          : 500;
    return writeError(w, status, st.error().message());
  }
  writeJSON(w, 202, nlohmann::ordered_json{{"name", name}, {"running", true}});
}

}  // namespace tavmo::handlers::authapi
