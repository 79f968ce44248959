// The change pipeline of sign-in providers (merge, test, lockout rule,
// store, reload, promotion) and POST/PATCH /api/admin/auth-providers.
#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "catalogue/db/store.h"
#include "edge/dbsetting/dbsetting.h"
#include "kit/tenant/tenant.h"
#include "signin/adopt/adopt.h"
#include "signin/audit/audit.h"
#include "signin/auth/auth.h"
#include "signin/auth/realm.h"
#include "signin/auth/user.h"
#include "signin/authsetup/factory.h"
#include "signin/authsetup/oidc_trust.h"
#include "signin/authsetup/provider_fields.h"
#include "signin/authsetup/provider_instances.h"
#include "httpapi/handlers/authapi/auth_common.h"
#include "httpapi/handlers/authapi/auth_providers.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/tenant_gates.h"

namespace tavmo::handlers::authapi {

namespace {

constexpr const char* kReservedKeys[] = {"slug",    "label",        "config",          "driver",
                                         "enabled", "tenants",      "test_account",    "confirm_failed_test",
                                         "confirm_tenant_lockout"};


bool hasOK(const std::vector<auth::ProbeCheck>& checks) {
  bool ok = false;
  for (const auto& c : checks) {
    if (c.Status == "fail") return false;
    if (c.Status == "ok") ok = true;
  }
  return ok;
}

}  // namespace

bool SlugValid(std::string_view s) {
  if (s.empty() || s.size() > 63 || s.front() == '-' || s.back() == '-') return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  if (isPageKind(authsetup::Canonical(s))) return false;
  return s != "local" && s != "api-token" && s != "tenant";
}

nlohmann::ordered_json checksJSON(const std::vector<auth::ProbeCheck>& checks) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& c : checks) {
    nlohmann::ordered_json j{{"id", c.ID}, {"status", c.Status}};
    if (!c.Params.empty()) j["params"] = c.Params;
    if (!c.Text.empty()) j["text"] = c.Text;
    out.push_back(std::move(j));
  }
  return out;
}

base::Context probeContext(const http::Request& r, const nlohmann::json& body) {
  auto account = body.is_object() ? auth::ParseTestAccount(body) : std::nullopt;
  return auth::WithProbeLang(auth::WithTestAccount(r.Context(), account), kit::RequestLang(r));
}

AuthProviders::change AuthProviders::parseUpdate(const nlohmann::json& body) {
  change c;
  if (!body.is_object()) return c;
  if (auto it = body.find("enabled"); it != body.end() && it->is_boolean()) c.enabled = it->get<bool>();
  if (auto it = body.find("label"); it != body.end() && it->is_string()) c.label = it->get<std::string>();
  if (auto it = body.find("config"); it != body.end() && it->is_object()) {
    c.config = *it;
  } else {
    for (const auto& [k, v] : body.items()) {
      if (std::find(std::begin(kReservedKeys), std::end(kReservedKeys), k) == std::end(kReservedKeys)) (*c.config)[k] = v;
    }
  }
  auto isTrue = [&](const char* k) {
    auto it = body.find(k);
    return it != body.end() && it->is_boolean() && it->get<bool>();
  };
  c.confirmFailedTest = isTrue("confirm_failed_test");
  c.confirmTenantLockout = isTrue("confirm_tenant_lockout");
  if (auto it = body.find("test_account"); it != body.end() && it->is_object()) {
    if (auto realm = it->find("realm"); realm != it->end() && realm->is_string()) c.testRealm = realm->get<std::string>();
  }
  return c;
}

authsetup::Adjust AuthProviders::guardOf(const base::Context& ctx, const model::AuthInstance& row) const {
  if (row.Origin != "tenant" || !row.OwnerProviderID || *row.OwnerProviderID == 0) return nullptr;
  bool insecure = false;
  if (Store) {
    if (auto p = Store->GetProvider(ctx, *row.OwnerProviderID)) insecure = p->AllowInsecureAuth;
  }
  return authsetup::TenantGuard(insecure);
}

base::Result<AuthProviders::providerTarget> AuthProviders::target(const base::Context& ctx,
                                                                  std::string_view name) const {
  if (!Store) return base::Fail(ErrNoSuchProvider);
  auto row = TRY(Store->GetAuthInstanceBySlug(ctx, name));
  std::string kind = authsetup::Canonical(name);
  if (isPageKind(kind)) {
    auto stored = TRY(authsetup::LoadStored(ctx, *Store));
    providerTarget t;
    t.slug = t.driver = kind;
    t.row = std::move(row);
    t.cur = stored[kind];
    t.cur.Name = kind;
    return t;
  }
  if (row && row->Origin != "environment") {
    providerTarget t;
    t.slug = row->Slug;
    t.driver = authsetup::Canonical(row->Driver);
    t.cur = TRY(authsetup::StoredOfRow(*row));
    t.guard = guardOf(ctx, *row);
    t.row = std::move(row);
    return t;
  }
  return base::Fail(ErrNoSuchProvider);
}

AuthProviders::scopeOf AuthProviders::testScope(const base::Context& ctx, const providerTarget& t,
                                                std::string_view realm) const {
  scopeOf out;
  if (!Live || !Live->GetOptions().MultiTenant || !Store) return out;
  std::optional<model::Provider> platform;
  if (auto p = Store->GetSupertenant(ctx)) platform = *p;
  std::string want = tenant::NormalizeRealm(realm);
  if (!want.empty()) {
    auto p = Store->GetProviderByRealm(ctx, want);
    if (!p || !*p) {
      out.refusal = "test_realm_unknown";
      return out;
    }
    out.tenant = **p;
    out.scope = (*p)->ID;
    return out;
  }
  if (!t.row || !platform) {
    out.tenant = platform;
    return out;
  }
  auto cur = Live->Current();
  auto bound = authsetup::Bindings::TenantsOf(cur->GetBindings(), t.row->ID);
  if (bound.empty() || std::find(bound.begin(), bound.end(), platform->ID) != bound.end()) {
    out.tenant = platform;
    return out;
  }
  if (bound.size() == 1) {
    if (auto p = Store->GetProvider(ctx, bound[0])) {
      out.tenant = *p;
      out.scope = p->ID;
      return out;
    }
  }
  out.refusal = "test_realm_required";
  return out;
}

AuthProviders::refusal AuthProviders::lockout(const base::Context& ctx, std::string_view name,
                                              const model::AuthInstance* row, const std::vector<int64_t>* tenants,
                                              bool confirm_tenant_lockout) const {
  refusal out;
  if (!Live) return out;
  auto cur = Live->Current();
  const authsetup::Bindings* b = cur->GetBindings();
  std::string slug(name);
  auto last = [&] {
    out.code = "last_sign_in_method";
    out.key = "server.auth_provider.last_sign_in_method";
    out.vars = {{"name", slug}};
    return out;
  };
  if (cur->MultiTenant() && b != nullptr) {
    std::vector<int64_t> check;
    if (tenants != nullptr) {
      check = *tenants;
    } else if (row != nullptr) {
      check = b->TenantsOf(row->ID);
    } else {
      check = {b->Main};
    }
    for (int64_t tenant : check) {
      auto paths = Live->AdminPathsIn(ctx, tenant, [&](const authsetup::Entry& e) { return e.Slug == slug; });
      if (!paths.empty()) continue;
      if (tenant == b->Main) return last();
      if (confirm_tenant_lockout) continue;
      std::string tenantName = std::to_string(tenant);
      if (Store) {
        if (auto p = Store->GetProvider(ctx, tenant)) tenantName = p->Name;
      }
      out.code = "tenant_lockout";
      out.key = "server.auth_provider.tenant_lockout";
      out.vars = {{"name", slug}, {"tenant", tenantName}};
      return out;
    }
    return out;
  }
  if (Live->AdminPaths(ctx, slug).empty()) return last();
  return out;
}

base::Status AuthProviders::save(const base::Context& ctx, const providerTarget& t, const authsetup::Stored& merged,
                                 const std::optional<std::string>& label) const {
  if (!t.row || authsetup::PrimarySlug(t.row->Slug, t.row->Driver)) {
    TRY(authsetup::Save(ctx, *Store, merged));
    if (t.row && label) {
      model::AuthInstance row = *t.row;
      row.Label = std::string(base::TrimSpace(*label));
      TRY(Store->UpdateAuthInstance(ctx, row));
    }
    return base::Ok();
  }
  model::AuthInstance row = *t.row;
  row.ConfigJSON = authsetup::RowConfigJSON(merged);
  row.Enabled = merged.Enabled;
  row.Legacy = false;
  if (label) row.Label = std::string(base::TrimSpace(*label));
  return Store->UpdateAuthInstance(ctx, row);
}

void AuthProviders::notePromoted(const base::Context& ctx, std::string_view slug, int64_t scope) const {
  auto row = Store->GetAuthInstanceBySlug(ctx, slug);
  if (!row || !*row || (*row)->PromotedIn(scope)) return;
  model::AuthInstance next = **row;
  next.Promoted.push_back(scope);
  (void)Store->UpdateAuthInstance(ctx, next);
}

void AuthProviders::apply(http::ResponseWriter& w, const http::Request& r, const base::Context& probe_ctx,
                          const providerTarget& t, const change& c, const std::optional<auth::TestAccount>& account,
                          bool created) const {
  const base::Context& ctx = r.Context();
  authsetup::Options opts = Live->GetOptions();
  const secretbox::Box* box = opts.box();
  auto merged = authsetup::Merge(t.cur, c.enabled, *c.config, box);
  if (!merged) {
    if (kit::RefuseSecretNeeded(w, r, merged.error())) return;
    if (base::Is(merged.error(), authsetup::ErrSecretKeyRequired)) {
      return writeProviderRefusal(w, r, 400, "secret_key_required", {}, "server.auth_provider.secret_key_required");
    }
    return writeError(w, 500, merged.error().message());
  }
  const authsetup::Stored& next = merged->Next;

  scopeOf scope = testScope(ctx, t, c.testRealm);
  if (!scope.refusal.empty()) {
    return writeProviderRefusal(w, r, 409, scope.refusal, {}, "server.auth_provider." + scope.refusal);
  }
  base::Context pctx = probe_ctx;
  bool tenantScope = scope.tenant && !scope.tenant->IsSupertenant;
  if (tenantScope) {
    auto realm = std::make_shared<auth::LoginRealm>();
    realm->Tenant = scope.tenant;
    realm->Named = true;
    realm->Token = opts.LoginEmailToken;
    pctx = auth::WithLoginRealm(pctx, realm);
  }

  std::vector<auth::ProbeCheck> checks;
  bool strict = false;
  auth::TestAccountGranter* granter = nullptr;
  std::shared_ptr<auth::Driver> driver;
  nlohmann::json settings = nlohmann::json::object();
  auto dcfg = authsetup::DriverConfig(next, box, opts);
  if (!dcfg) {
    checks.push_back({"secret", "fail", {}, ""});
  } else if (auto d = auth::Get(t.driver); d && *d) {
    driver = *d;
    settings = *dcfg->Config;
    if (t.guard) t.guard(settings);
    auto* sp = dynamic_cast<auth::StrictProber*>(driver.get());
    strict = sp != nullptr && sp->StrictProbe();
    granter = dynamic_cast<auth::TestAccountGranter*>(driver.get());
    if (auto* p = dynamic_cast<auth::Prober*>(driver.get())) checks = p->Probe(pctx, settings, r);
  }
  bool testOK = hasOK(checks);
  std::vector<std::string> failed;
  for (const auto& ch : checks)
    if (ch.Status == "fail") failed.push_back(ch.ID);
  std::string lang = kit::RequestLang(r);

  if (next.Enabled && !testOK && !(c.confirmFailedTest && !strict)) {
    auth::SayChecks(lang, checks);
    nlohmann::ordered_json extra{{"checks", checksJSON(checks)},
                                 {"failed", failed.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(failed)},
                                 {"confirm_allowed", !strict},
                                 {"strict", strict}};
    return writeProviderRefusal(w, r, 409, "test_failed", extra,
                                strict ? "server.auth_provider.test_required" : "server.auth_provider.confirm_failed_test");
  }

  std::optional<auth::TestAccount> tested = auth::TestAccountFrom(pctx);
  std::string email = tested ? tested->Email : "";
  bool already = t.row && t.row->PromotedIn(scope.scope);
  bool promote = next.Enabled && testOK && account && !already && (granter != nullptr || (strict && !email.empty()));
  if (promote && !email.empty()) {
    auto st = adopt::CheckAdminCandidate(ctx, *Store, email, scope.tenant ? &*scope.tenant : nullptr);
    if (!st) {
      std::string code = base::Is(st.error(), auth::ErrAccountOfTenant)        ? "test_account_not_platform"
                         : base::Is(st.error(), auth::ErrAccountOfOtherTenant) ? "test_account_other_tenant"
                                                                               : "test_account_disabled";
      return writeProviderRefusal(w, r, 409, code, {}, "server.auth_provider." + code);
    }
  }

  if (t.cur.Enabled && !next.Enabled && stateOf(Live->Current().get(), t.slug) == "running") {
    refusal ref = lockout(ctx, t.slug, t.row ? &*t.row : nullptr, nullptr, c.confirmTenantLockout);
    if (!ref.code.empty()) return writeProviderRefusal(w, r, 409, ref.code, {}, ref.key, ref.vars);
  }

  if (auto st = save(ctx, t, next, c.label); !st) return writeError(w, 500, "settings: " + st.error().message());
  if (c.config->is_object() && c.config->contains("trust_email")) {
    dbsetting::StoreOf<db::Store> settingsStore(*Store);
    authsetup::ForgetTrustUpgradeInstance(ctx, &settingsStore, t.slug);
  }
  if (auto st = Live->Reload(ctx); !st) return writeError(w, 500, "reload: " + st.error().message());

  bool superAdmin = false, tenantAdmin = false;
  if (promote) {
    bool changed = false;
    if (tenantScope) {
      auto g = adopt::GrantTenantAdmin(ctx, *Store, email, &*scope.tenant);
      if (!g) return writeError(w, 500, "tenant_admin: " + g.error().message());
      changed = *g;
      tenantAdmin = true;
      audit::AddAuditDetail(ctx, "tenant_admin_tenant", scope.tenant->ID);
    } else if (granter != nullptr) {
      if (auto st = granter->GrantTestAccount(ctx, *Store, settings, account->Username); !st) {
        return writeError(w, 500, "super_admin: " + st.error().message());
      }
      audit::AddAuditDetail(ctx, "test_account_user", account->Username);
      changed = true;
      superAdmin = true;
    } else {
      auto g = adopt::GrantSuperAdmin(ctx, *Store, email);
      if (!g) return writeError(w, 500, "super_admin: " + g.error().message());
      changed = *g;
      superAdmin = true;
    }
    notePromoted(ctx, t.slug, scope.scope);
    audit::AddAuditDetail(ctx, "super_admin_account", email.empty() ? account->Username : email);
    audit::AddAuditDetail(ctx, "super_admin_changed", changed);
    audit::AddAuditDetail(ctx, "promoted_scope", scope.scope);
  }

  audit::AddAuditDetail(ctx, "provider", t.slug);
  audit::AddAuditDetail(ctx, "enabled_before", t.cur.Enabled);
  audit::AddAuditDetail(ctx, "enabled_after", next.Enabled);
  if (created) {
    audit::AddAuditDetail(ctx, "created", true);
    audit::AddAuditDetail(ctx, "driver", t.driver);
  }
  if (!merged->Changed.empty()) audit::AddAuditDetail(ctx, "changed_fields", merged->Changed);
  if (!failed.empty()) {
    audit::AddAuditDetail(ctx, "test_failed", failed);
    audit::AddAuditDetail(ctx, "confirmed_failed_test", c.confirmFailedTest);
  }
  auth::SayChecks(lang, checks);
  writeJSON(w, created ? 201 : 200,
            nlohmann::ordered_json{{"ok", true},
                                   {"provider", viewOf(r, t.slug)},
                                   {"checks", checksJSON(checks)},
                                   {"test_ok", testOK},
                                   {"super_admin", superAdmin},
                                   {"tenant_admin", tenantAdmin}});
}

bool AuthProviders::writable(http::ResponseWriter& w, const http::Request& r, std::string_view name) const {
  if (DemoMode) {
    writeError(w, 403, "demo_read_only");
    return false;
  }
  if (!Live) {
    writeProviderRefusal(w, r, 503, "not_managed", {}, "server.auth_provider.not_managed");
    return false;
  }
  if (auto env = envEntry(name)) {
    std::string from = authsetup::FromWords(env->From, kit::RequestLang(r));
    writeProviderRefusal(w, r, 409, "environment_managed", {{"from", from}}, "server.auth_provider.environment_managed",
                         {{"name", std::string(name)}, {"from", from}});
    return false;
  }
  return true;
}

base::Result<std::vector<int64_t>> AuthProviders::tenantList(const base::Context& ctx,
                                                             const nlohmann::json* value) const {
  std::vector<int64_t> out;
  if (value == nullptr || value->is_null()) return out;
  base::Error invalid("tenants_invalid");
  if (!value->is_array()) return base::Fail(invalid);
  for (const auto& v : *value) {
    int64_t id = 0;
    if (v.is_number_integer()) {
      id = v.get<int64_t>();
    } else if (v.is_number_float()) {
      double d = v.get<double>();
      if (d != std::floor(d) || d < 1 || d > 9.0e15) return base::Fail(invalid);
      id = static_cast<int64_t>(d);
    } else {
      return base::Fail(invalid);
    }
    if (id < 1) return base::Fail(invalid);
    if (std::find(out.begin(), out.end(), id) != out.end()) continue;
    if (!Store || !Store->GetProvider(ctx, id)) return base::Fail(invalid);
    out.push_back(id);
  }
  return out;
}

void AuthProviders::Create(http::ResponseWriter& w, http::Request& r) const {
  if (!kit::RequireSupertenant(w, r, kProvidersOperatorDetail)) return;
  nlohmann::json body;
  if (!readFormOrRefuse(w, r, body)) return;
  if (!body.is_object()) return writeError(w, 400, "bad json");
  auto text = [&](const char* k) {
    auto it = body.find(k);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string kind = authsetup::Canonical(text("driver"));
  if (!isPageKind(kind)) {
    return writeJSON(w, 400, nlohmann::ordered_json{{"error", "driver_invalid"}, {"field", "driver"}});
  }
  if (DemoMode) return writeError(w, 403, "demo_read_only");
  if (!Live || !Store) return writeProviderRefusal(w, r, 503, "not_managed", {}, "server.auth_provider.not_managed");
  const base::Context& ctx = r.Context();
  std::string slug = base::ToLower(base::TrimSpace(text("slug")));
  if (slug.empty()) {
    for (int n = 2; n <= 99; ++n) {
      std::string candidate = fmt::format("{}-{}", kind, n);
      auto row = Store->GetAuthInstanceBySlug(ctx, candidate);
      if (row && !*row) {
        slug = candidate;
        break;
      }
    }
  }
  if (!SlugValid(slug)) return writeJSON(w, 400, nlohmann::ordered_json{{"error", "slug_invalid"}, {"field", "slug"}});
  auto existing = Store->GetAuthInstanceBySlug(ctx, slug);
  if (!existing) return writeError(w, 500, existing.error().message());
  if (*existing) return writeJSON(w, 409, nlohmann::ordered_json{{"error", "slug_taken"}, {"field", "slug"}});
  auto it = body.find("tenants");
  auto tenants = tenantList(ctx, it == body.end() ? nullptr : &*it);
  if (!tenants) return writeJSON(w, 400, nlohmann::ordered_json{{"error", "tenants_invalid"}, {"field", "tenants"}});

  model::AuthInstance want;
  want.Slug = slug;
  want.Driver = kind;
  want.Label = std::string(base::TrimSpace(text("label")));
  want.Origin = "page";
  want.CreatedBy = callerRef(r);
  auto row = Store->CreateAuthInstance(ctx, want);
  if (!row) return writeError(w, 409, row.error().message());
  audit::SetAuditTarget(ctx, std::to_string(row->ID), slug);
  std::vector<int64_t> bind = *tenants;
  if (bind.empty()) {
    if (auto p = Store->GetSupertenant(ctx); p && *p) bind.push_back((*p)->ID);
  }
  for (int64_t tenant : bind) {
    if (auto st = Store->BindAuthInstance(ctx, tenant, row->ID, "explicit"); !st) {
      return writeError(w, 500, st.error().message());
    }
  }

  change c = parseUpdate(body);
  base::Context pctx = probeContext(r, body);
  providerTarget t;
  t.slug = slug;
  t.driver = kind;
  t.row = *row;
  t.cur.Name = kind;
  StatusRecorder rec(w);
  apply(rec, r, pctx, t, c, auth::TestAccountFrom(pctx), true);
  if (rec.Status() > 299) {
    (void)Store->DeleteAuthInstance(ctx, row->ID);
    // A later reload must not keep serving the row.
    (void)Live->Reload(ctx);
  }
}

void AuthProviders::Update(http::ResponseWriter& w, http::Request& r) const {
  if (!kit::RequireSupertenant(w, r, kProvidersOperatorDetail)) return;
  std::string name = authsetup::Canonical(r.PathValue("name"));
  nlohmann::json body;
  if (!readFormOrRefuse(w, r, body)) return;
  if (!body.is_object()) return writeError(w, 400, "bad json");
  change c = parseUpdate(body);
  base::Context pctx = probeContext(r, body);
  if (!writable(w, r, name)) return;
  auto t = target(r.Context(), name);
  if (!t) {
    if (base::Is(t.error(), ErrNoSuchProvider)) {
      return writeProviderRefusal(w, r, 409, "not_managed_here", {}, "server.auth_provider.not_managed_here");
    }
    return writeError(w, 500, "settings: " + t.error().message());
  }
  // A setting the provider does not have is named, not dropped while the
  // change answers success.
  if (c.config->is_object()) {
    for (const auto& [key, value] : c.config->items()) {
      if (authsetup::FieldOf(t->cur.Name, key) == nullptr) return kit::WriteUnreadField(w, key);
    }
  }
  apply(w, r, pctx, *t, c, auth::TestAccountFrom(pctx), false);
}

}  // namespace tavmo::handlers::authapi
