// The endpoints under /api/admin/tenant.
#include "httpapi/handlers/tenantself/tenantself.h"

#include <algorithm>

#include <charconv>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "base/time.h"
#include "catalogue/db/store.h"
#include "catalogue/db/tenant_hosts.h"
#include "catalogue/model/json.h"
#include "httpapi/handlers/authapi/auth_providers.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/lang.h"
#include "httpapi/handlers/kit/path_values.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "signin/audit/audit.h"
#include "signin/auth/auth.h"
#include "signin/auth/settings.h"
#include "signin/authsetup/factory.h"
#include "signin/authsetup/provider_fields.h"
#include "signin/authsetup/provider_instances.h"

namespace tavmo::handlers::tenantself {

namespace {

using ojson = nlohmann::ordered_json;
using authapi::AuthProviders;

constexpr std::string_view kTenantNotFound = "tenant not found";
constexpr std::string_view kNoSuchProvider = "no such provider";
constexpr std::string_view kDomainNotFound = "domain not found";
constexpr size_t kBodyLimit = 1 << 20;
constexpr size_t kCertificateBodyLimit = 262144;
const char* const kTenantKinds[] = {"oidc", "ldap"};

void writeCoded(http::ResponseWriter& w, int status, std::string_view code, std::string_view message) {
  kit::WriteJSON(w, status, ojson{{"error", std::string(code)}, {"message", std::string(message)}});
}

void writeFailure(http::ResponseWriter& w, const base::Error& err) { kit::WriteErrorText(w, 500, err.message()); }

// A positive decimal integer, nothing else.
std::optional<int64_t> positiveID(std::string_view s) {
  int64_t v = 0;
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < 1) return std::nullopt;
  return v;
}

bool tenantKind(std::string_view kind) {
  for (const char* k : kTenantKinds)
    if (kind == k) return true;
  return false;
}

// The settings of config a tenant may set for kind; the rest are dropped.
nlohmann::json tenantConfig(const nlohmann::json& config, std::string_view kind) {
  nlohmann::json out = nlohmann::json::object();
  if (!config.is_object()) return out;
  for (const auto& f : authsetup::TenantFields(kind)) {
    if (auto it = config.find(f.Key); it != config.end()) out[f.Key] = *it;
  }
  return out;
}

// A change of a tenant's own provider names only what it changes: its
// label, whether it is on, the settings a tenant may set for its kind
// (under "config" or, without it, beside the other members) and the two
// confirmations. A member it does not change (the provider's kind or name,
// its tenants, a setting the tenant may not set such as "ca_file", an
// unknown one) is answered 400 naming it, and nothing is changed; true
// when it refused.
bool refusedTenantChange(http::ResponseWriter& w, const nlohmann::json& body, std::string_view kind) {
  const std::vector<authsetup::Field> fields = authsetup::TenantFields(kind);
  auto setting = [&](std::string_view key) {
    return std::any_of(fields.begin(), fields.end(), [&](const authsetup::Field& f) { return f.Key == key; });
  };
  const auto config = body.find("config");
  const bool nested = config != body.end() && config->is_object();
  for (const auto& [key, value] : body.items()) {
    if (key == "label" || key == "enabled" || key == "confirm_failed_test" || key == "confirm_tenant_lockout") continue;
    if (key == "config" && nested) continue;
    if (!nested && setting(key)) continue;
    kit::WriteUnreadField(w, key);
    return true;
  }
  if (!nested) return false;
  for (const auto& [key, value] : config->items()) {
    if (setting(key)) continue;
    kit::WriteUnreadField(w, key);
    return true;
  }
  return false;
}

// The request's reader language: ?lang=, else the request's own.
std::string readerLang(const http::Request& r) {
  std::string q(base::TrimSpace(r.QueryValue("lang")));
  return q.empty() ? kit::RequestLang(r) : q;
}

AuthProviders providersOf(const TenantSelf& t) {
  AuthProviders p;
  p.Store = t.Store;
  p.Live = t.Live;
  p.DemoMode = t.DemoMode;
  return p;
}


// Known refusals of the domain service answer their code alone.
void writeDomainRefusal(http::ResponseWriter& w, const base::Error& err) {
  const base::Sentinel* bad[] = {&tenantdomain::ErrDomainInvalid,
                                 &tenantdomain::ErrDomainReserved,
                                 &tenantdomain::ErrNoTenantDomain,
                                 &tenantdomain::ErrCertificateInvalid,
                                 &tenantdomain::ErrCertificateKeyMismatch,
                                 &tenantdomain::ErrCertificateWrongName,
                                 &tenantdomain::ErrCertificateExpired,
                                 &tenantdomain::ErrCertificateNeedsSecretKey};
  for (const auto* s : bad) {
    if (base::Is(err, *s)) return kit::WriteErrorText(w, 400, s->message());
  }
  if (base::Is(err, tenantdomain::ErrDomainTaken)) return kit::WriteErrorText(w, 409, "domain_taken");
  writeFailure(w, err);
}

}  // namespace

std::optional<TenantSelf::target> TenantSelf::tenantOf(http::ResponseWriter& w, const http::Request& r) const {
  if (!MultiTenant) {
    writeCoded(w, 409, "not_multi_tenant", "a single-tenant install has one tenant, its own");
    return std::nullopt;
  }
  const base::Context& ctx = r.Context();
  std::string asked(base::TrimSpace(r.QueryValue("tenant")));
  auto read = [&](int64_t id) -> std::optional<model::Provider> {
    auto p = Store ? Store->GetProvider(ctx, id) : base::Result<model::Provider>(base::Fail("no store"));
    if (!p) {
      kit::WriteErrorText(w, 404, kTenantNotFound);
      return std::nullopt;
    }
    return *p;
  };
  if (auto scope = kit::ConfinedScope(ctx)) {
    if (!asked.empty() && asked != std::to_string(scope->ProviderID)) {
      kit::WriteErrorText(w, 404, kTenantNotFound);
      return std::nullopt;
    }
    auto p = read(scope->ProviderID);
    if (!p) return std::nullopt;
    return target{std::move(*p), false};
  }
  auto id = positiveID(asked);
  if (!id) {
    writeCoded(w, 400, "tenant_required", "name the tenant: ?tenant=<id>");
    return std::nullopt;
  }
  auto p = read(*id);
  if (!p) return std::nullopt;
  if (p->IsSupertenant) {
    writeCoded(w, 409, "platform_tenant", "the platform's own sign-in is on Admin → Identity providers");
    return std::nullopt;
  }
  return target{std::move(*p), true};
}

bool TenantSelf::refusedInDemo(http::ResponseWriter& w) const {
  if (!DemoMode) return false;
  kit::WriteErrorText(w, 403, "demo_read_only");
  return true;
}

bool TenantSelf::refusedUnmanaged(http::ResponseWriter& w, const http::Request& r) const {
  if (Live) return false;
  authapi::writeProviderRefusal(w, r, 503, "not_managed", {}, "server.auth_provider.not_managed");
  return true;
}

std::optional<model::AuthInstance> TenantSelf::ownRow(http::ResponseWriter& w, const http::Request& r,
                                                      const model::Provider& tenant) const {
  std::string name = authsetup::Canonical(r.PathValue("name"));
  auto row = name.empty() ? base::Result<std::optional<model::AuthInstance>>(std::nullopt)
                          : Store->GetAuthInstanceBySlug(r.Context(), name);
  if (!row || !*row || !(*row)->OwnerProviderID || *(*row)->OwnerProviderID != tenant.ID) {
    kit::WriteErrorText(w, 404, kNoSuchProvider);
    return std::nullopt;
  }
  return **row;
}

std::optional<model::ProviderDomain> TenantSelf::ownDomain(http::ResponseWriter& w, const http::Request& r,
                                                           const model::Provider& tenant) const {
  auto id = kit::PathInt(r, "id");
  if (!id) {
    kit::WriteErrorText(w, 400, "bad id");
    return std::nullopt;
  }
  auto d = Store->GetProviderDomainByID(r.Context(), *id);
  if (!d || !*d || (*d)->ProviderID != tenant.ID) {
    kit::WriteErrorText(w, 404, kDomainNotFound);
    return std::nullopt;
  }
  return **d;
}

nlohmann::ordered_json TenantSelf::domainView(const model::Provider& tenant, const model::ProviderDomain& d,
                                              bool withACME) const {
  ojson j = d;
  j.erase("created_at");
  j["target"] = db::PlatformSubdomain(&tenant);
  j["own_certificate"] = d.HasOwnCertificate();
  if (withACME && Domains && !d.HasOwnCertificate()) {
    if (auto* acme = Domains->ACME()) {
      tenantdomain::ACMEResult a = acme->For(d.Domain);
      ojson out{{"state", a.State}};
      if (a.NotAfter) out["not_after"] = base::FormatRFC3339(*a.NotAfter);
      if (!a.Reason.empty()) out["reason"] = a.Reason;
      if (a.At) out["at"] = base::FormatRFC3339(*a.At);
      j["acme"] = std::move(out);
    }
  }
  return j;
}

nlohmann::ordered_json TenantSelf::overview(const http::Request& r, const model::Provider& tenant) const {
  ojson fields = ojson::object();
  for (const char* kind : kTenantKinds) fields[kind] = authsetup::TenantFields(kind);
  ojson own = ojson::array(), shared = ojson::array();
  if (Live && Store) {
    AuthProviders p = providersOf(*this);
    auto cur = Live->Current();
    const authsetup::Bindings* b = cur ? cur->GetBindings() : nullptr;
    if (auto views = p.views(r)) {
      for (const auto& v : *views) {
        auto owner = v.find("owner_provider_id");
        if (owner != v.end()) {
          if (owner->get<int64_t>() == tenant.ID) own.push_back(v);
          continue;
        }
        auto instance = v.find("instance_id");
        if (instance == v.end() || !authsetup::Bindings::Bound(b, instance->get<int64_t>(), tenant.ID)) continue;
        ojson s{{"name", v["name"]}, {"driver", v["driver"]}};
        if (auto label = v.find("label"); label != v.end() && !label->get<std::string>().empty()) s["label"] = *label;
        s["state"] = v["state"];
        shared.push_back(std::move(s));
      }
    }
  }
  ojson domains = ojson::array();
  if (Store) {
    if (auto list = Store->ListProviderDomains(r.Context(), tenant.ID)) {
      for (const auto& d : *list) domains.push_back(domainView(tenant, d, true));
    }
  }
  // A hosted tenant's plan (the sign-up's), with the limits it grants.
  ojson plan = nullptr;
  if (Store) {
    if (auto p = Store->GetProviderPlan(r.Context(), tenant.ID); p && !p->Plan.empty()) {
      ojson limits = ojson::parse(p->Limits, nullptr, false);
      plan = ojson{{"id", p->Plan}, {"limits", limits.is_object() ? limits : ojson::object()}};
    }
  }
  return ojson{{"tenant",
                {{"id", tenant.ID},
                 {"name", tenant.Name},
                 {"slug", tenant.Slug},
                 {"realm", tenant.Realm},
                 {"host", tenant.Host},
                 {"allow_insecure_auth", tenant.AllowInsecureAuth}}},
               {"platform_subdomain", db::PlatformSubdomain(&tenant)},
               {"tenant_domain", db::TenantDomain()},
               {"tls_mode", TLSMode},
               {"drivers", kTenantKinds},
               {"fields", std::move(fields)},
               {"providers", std::move(own)},
               {"shared_providers", std::move(shared)},
               {"domains", std::move(domains)},
               {"plan", std::move(plan)}};
}

void TenantSelf::Get(http::ResponseWriter& w, http::Request& r) const {
  auto t = tenantOf(w, r);
  if (!t) return;
  kit::WriteJSON(w, 200, overview(r, t->tenant));
}

void TenantSelf::CreateProvider(http::ResponseWriter& w, http::Request& r) const {
  auto t = tenantOf(w, r);
  if (!t || refusedInDemo(w) || refusedUnmanaged(w, r)) return;
  const model::Provider& tenant = t->tenant;
  auto body = kit::ReadJSONObject(r, kBodyLimit);
  if (!body) return kit::WriteBadJSON(w, r);
  auto text = [&](const char* k) {
    auto it = body->find(k);
    return it != body->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string kind = authsetup::Canonical(text("driver"));
  if (!tenantKind(kind)) {
    return kit::WriteJSON(w, 400, ojson{{"error", "driver_invalid"},
                                        {"field", "driver"},
                                        {"message", "a tenant adds its own OIDC or LDAP; the other kinds are the "
                                                    "platform operator's"}});
  }
  const base::Context& ctx = r.Context();
  std::string slug = base::ToLower(base::TrimSpace(text("slug")));
  if (slug.empty()) {
    std::string base = tenant.Realm.empty() ? base::ToLower(tenant.Slug) : tenant.Realm;
    for (int n = 1; n <= 99 && slug.empty(); ++n) {
      std::string candidate = base + "-" + kind + (n == 1 ? "" : "-" + std::to_string(n));
      if (auto row = Store->GetAuthInstanceBySlug(ctx, candidate); row && !*row) slug = candidate;
    }
  }
  if (!authapi::SlugValid(slug)) return kit::WriteJSON(w, 400, ojson{{"error", "slug_invalid"}, {"field", "slug"}});
  auto existing = Store->GetAuthInstanceBySlug(ctx, slug);
  if (!existing) return writeFailure(w, existing.error());
  if (*existing) return kit::WriteJSON(w, 409, ojson{{"error", "slug_taken"}, {"field", "slug"}});

  model::AuthInstance want;
  want.Slug = slug;
  want.Driver = kind;
  want.Label = std::string(base::TrimSpace(text("label")));
  want.Origin = "tenant";
  want.OwnerProviderID = tenant.ID;
  want.CreatedBy = authapi::callerRef(r);
  auto row = Store->CreateAuthInstance(ctx, want);
  if (!row) return kit::WriteErrorText(w, 409, row.error().message());
  if (auto st = Store->BindAuthInstance(ctx, tenant.ID, row->ID, "explicit"); !st) {
    (void)Store->DeleteAuthInstance(ctx, row->ID);
    return writeFailure(w, st.error());
  }
  audit::SetAuditTarget(ctx, std::to_string(row->ID), slug);
  audit::AddAuditDetail(ctx, "tenant", tenant.ID);

  AuthProviders::change c = AuthProviders::parseUpdate(*body);
  c.config = tenantConfig(*c.config, kind);
  c.confirmTenantLockout = c.confirmTenantLockout && t->byOperator;
  c.testRealm.clear();
  AuthProviders::providerTarget pt;
  pt.slug = slug;
  pt.driver = kind;
  pt.row = *row;
  pt.cur.Name = kind;
  pt.guard = authsetup::TenantGuard(tenant.AllowInsecureAuth);
  AuthProviders p = providersOf(*this);
  authapi::StatusRecorder rec(w);
  p.apply(rec, r, auth::WithProbeLang(ctx, kit::RequestLang(r)), pt, c, std::nullopt, true);
  if (rec.Status() > 299) {
    (void)Store->DeleteAuthInstance(ctx, row->ID);
    // A later reload must not keep serving the row.
    (void)Live->Reload(ctx);
  }
}

void TenantSelf::UpdateProvider(http::ResponseWriter& w, http::Request& r) const {
  auto t = tenantOf(w, r);
  if (!t || refusedInDemo(w) || refusedUnmanaged(w, r)) return;
  auto row = ownRow(w, r, t->tenant);
  if (!row) return;
  auto body = kit::ReadJSONObject(r, kBodyLimit);
  if (!body) return kit::WriteBadJSON(w, r);
  auto stored = authsetup::StoredOfRow(*row);
  if (!stored) return writeFailure(w, stored.error());
  std::string kind = authsetup::Canonical(row->Driver);
  if (refusedTenantChange(w, *body, kind)) return;
  AuthProviders::change c = AuthProviders::parseUpdate(*body);
  c.config = tenantConfig(*c.config, kind);
  c.confirmTenantLockout = c.confirmTenantLockout && t->byOperator;
  c.testRealm.clear();
  const base::Context& ctx = r.Context();
  audit::SetAuditTarget(ctx, std::to_string(row->ID), row->Slug);
  audit::AddAuditDetail(ctx, "tenant", t->tenant.ID);
  AuthProviders::providerTarget pt;
  pt.slug = row->Slug;
  pt.driver = kind;
  pt.cur = std::move(*stored);
  pt.guard = authsetup::TenantGuard(t->tenant.AllowInsecureAuth);
  pt.row = std::move(*row);
  providersOf(*this).apply(w, r, auth::WithProbeLang(ctx, kit::RequestLang(r)), pt, c, std::nullopt, false);
}

void TenantSelf::DeleteProvider(http::ResponseWriter& w, http::Request& r) const {
  auto t = tenantOf(w, r);
  if (!t || refusedInDemo(w) || refusedUnmanaged(w, r)) return;
  auto row = ownRow(w, r, t->tenant);
  if (!row) return;
  const base::Context& ctx = r.Context();
  bool confirm = t->byOperator && r.QueryValue("confirm_tenant_lockout") == "1";
  AuthProviders p = providersOf(*this);
  if (row->Enabled && AuthProviders::stateOf(Live->Current().get(), row->Slug) == "running") {
    std::vector<int64_t> only{t->tenant.ID};
    AuthProviders::refusal ref = p.lockout(ctx, row->Slug, &*row, &only, confirm);
    if (!ref.code.empty()) return authapi::writeProviderRefusal(w, r, 409, ref.code, {}, ref.key, ref.vars);
  }
  if (auto st = Store->DeleteAuthInstance(ctx, row->ID); !st) return writeFailure(w, st.error());
  audit::SetAuditTarget(ctx, std::to_string(row->ID), row->Slug);
  audit::AddAuditDetail(ctx, "tenant", t->tenant.ID);
  if (auto st = Live->Reload(ctx); !st) return kit::WriteErrorText(w, 500, "reload: " + st.error().message());
  kit::WriteJSON(w, 200, ojson{{"ok", true}});
}

void TenantSelf::TestProvider(http::ResponseWriter& w, http::Request& r) const {
  auto t = tenantOf(w, r);
  if (!t) return;
  auto row = ownRow(w, r, t->tenant);
  if (!row) return;
  auto stored = authsetup::StoredOfRow(*row);
  if (!stored) return writeFailure(w, stored.error());
  std::string kind = authsetup::Canonical(row->Driver);
  nlohmann::json body = kit::ReadJSONObject(r, kBodyLimit).value_or(nlohmann::json::object());
  nlohmann::json draft = body;
  if (auto it = body.find("config"); it != body.end() && it->is_object()) draft = *it;
  draft = tenantConfig(draft, kind);
  authsetup::Options opts = Live ? Live->GetOptions() : authsetup::Options{};
  nlohmann::json settings = nlohmann::json::object();
  if (auto merged = authsetup::DraftConfig(*stored, draft, opts.box(), opts); merged) {
    settings = *merged->Config;
  } else if (kit::RefuseSecretNeeded(w, r, merged.error())) {
    return;
  }
  authsetup::TenantGuard(t->tenant.AllowInsecureAuth)(settings);
  auto driver = auth::Get(kind);
  if (!driver || !*driver) return kit::WriteErrorText(w, 404, "no such driver");
  auto* prober = dynamic_cast<auth::Prober*>(driver->get());
  if (prober == nullptr) {
    return kit::WriteJSON(w, 200, ojson{{"name", row->Slug}, {"testable", false}, {"ok", false}, {"checks", ojson::array()}});
  }
  std::string lang = readerLang(r);
  auto checks = prober->Probe(auth::WithProbeLang(r.Context(), lang), settings, r);
  auth::SayChecks(lang, checks);
  kit::WriteJSON(w, 200, ojson{{"name", row->Slug},
                               {"testable", true},
                               {"ok", auth::ProbeOKAll(checks)},
                               {"checks", authapi::checksJSON(checks)}});
}

void TenantSelf::SetInsecure(http::ResponseWriter& w, http::Request& r) const {
  if (kit::ConfinedScope(r.Context())) {
    return writeCoded(w, 403, "supertenant_only",
                      "whether a tenant's providers may reach internal addresses is the platform operator's decision");
  }
  auto t = tenantOf(w, r);
  if (!t || refusedInDemo(w)) return;
  auto body = kit::ReadJSONObject(r, kBodyLimit);
  if (!body || !body->contains("allow") || !(*body)["allow"].is_boolean()) {
    return kit::WriteErrorText(w, 400, "allow required");
  }
  const base::Context& ctx = r.Context();
  model::Provider tenant = t->tenant;
  bool after = (*body)["allow"].get<bool>();
  if (auto st = Store->SetProviderAllowInsecureAuth(ctx, tenant.ID, after); !st) return writeFailure(w, st.error());
  audit::SetAuditTarget(ctx, std::to_string(tenant.ID), tenant.Slug);
  audit::AddAuditDetail(ctx, "allow_before", tenant.AllowInsecureAuth);
  audit::AddAuditDetail(ctx, "allow_after", after);
  if (Live) {
    if (auto st = Live->Reload(ctx); !st) return kit::WriteErrorText(w, 500, "reload: " + st.error().message());
  }
  if (auto again = Store->GetProvider(ctx, tenant.ID)) {
    tenant = std::move(*again);
  } else {
    tenant.AllowInsecureAuth = after;
  }
  kit::WriteJSON(w, 200, overview(r, tenant));
}

void TenantSelf::AddDomain(http::ResponseWriter& w, http::Request& r) const {
  auto t = tenantOf(w, r);
  if (!t || refusedInDemo(w)) return;
  if (!Domains) return kit::WriteErrorText(w, 503, "domains_unavailable");
  auto body = kit::ReadJSONObject(r, kBodyLimit);
  if (!body || (body->contains("domain") && !(*body)["domain"].is_string())) {
    return kit::WriteBadJSON(w, r);
  }
  std::string domain = body->value("domain", "");
  const base::Context& ctx = r.Context();
  auto added = Domains->Add(ctx, t->tenant, domain, authapi::callerRef(r));
  if (!added) return writeDomainRefusal(w, added.error());
  audit::SetAuditTarget(ctx, std::to_string(added->ID), added->Domain);
  audit::AddAuditDetail(ctx, "tenant", t->tenant.ID);
  model::ProviderDomain shown = *added;
  // The row stays added whatever the first check finds.
  if (auto checked = Domains->Check(ctx, *added)) shown = checked->Domain;
  kit::WriteJSON(w, 201, domainView(t->tenant, shown, false));
}

void TenantSelf::CheckDomain(http::ResponseWriter& w, http::Request& r) const {
  auto t = tenantOf(w, r);
  if (!t || refusedInDemo(w)) return;
  if (!Domains) return kit::WriteErrorText(w, 503, "domains_unavailable");
  auto d = ownDomain(w, r, t->tenant);
  if (!d) return;
  const base::Context& ctx = r.Context();
  auto checked = Domains->Check(ctx, *d);
  if (!checked) return writeFailure(w, checked.error());
  audit::SetAuditTarget(ctx, std::to_string(d->ID), d->Domain);
  audit::AddAuditDetail(ctx, "status", checked->Domain.Status);
  kit::WriteJSON(w, 200, ojson{{"domain", domainView(t->tenant, checked->Domain, false)}, {"changed", checked->Changed}});
}

void TenantSelf::setCert(http::ResponseWriter& w, const http::Request& r, const model::Provider& tenant,
                         const model::ProviderDomain& d, const std::string& cert_pem,
                         const std::string& key_pem) const {
  const base::Context& ctx = r.Context();
  const secretbox::Box* box = Live ? Live->GetOptions().box() : nullptr;
  tenantdomain::CertStoreOver<db::Store> store(*Store);
  if (auto st = tenantdomain::SetCertificate(ctx, store, box, d, cert_pem, key_pem, base::Now()); !st) {
    return writeDomainRefusal(w, st.error());
  }
  audit::SetAuditTarget(ctx, std::to_string(d.ID), d.Domain);
  audit::AddAuditDetail(ctx, "own_certificate", !cert_pem.empty());
  model::ProviderDomain shown = d;
  if (auto again = Store->GetProviderDomainByID(ctx, d.ID); again && *again) shown = **again;
  kit::WriteJSON(w, 200, domainView(tenant, shown, false));
}

void TenantSelf::SetCertificate(http::ResponseWriter& w, http::Request& r) const {
  auto t = tenantOf(w, r);
  if (!t || refusedInDemo(w)) return;
  auto d = ownDomain(w, r, t->tenant);
  if (!d) return;
  auto body = kit::ReadJSONObject(r, kCertificateBodyLimit);
  auto text = [&](const char* k) {
    auto it = body->find(k);
    return it != body->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string cert = body ? text("cert_pem") : "", key = body ? text("key_pem") : "";
  if (base::TrimSpace(cert).empty() || base::TrimSpace(key).empty()) {
    return kit::WriteErrorText(w, 400, "cert_pem and key_pem required");
  }
  setCert(w, r, t->tenant, *d, cert, key);
}

void TenantSelf::DeleteCertificate(http::ResponseWriter& w, http::Request& r) const {
  auto t = tenantOf(w, r);
  if (!t || refusedInDemo(w)) return;
  auto d = ownDomain(w, r, t->tenant);
  if (!d) return;
  setCert(w, r, t->tenant, *d, "", "");
}

void TenantSelf::DeleteDomain(http::ResponseWriter& w, http::Request& r) const {
  auto t = tenantOf(w, r);
  if (!t || refusedInDemo(w)) return;
  auto d = ownDomain(w, r, t->tenant);
  if (!d) return;
  const base::Context& ctx = r.Context();
  if (auto st = Store->DeleteProviderDomain(ctx, d->ID); !st) return writeFailure(w, st.error());
  audit::SetAuditTarget(ctx, std::to_string(d->ID), d->Domain);
  kit::WriteJSON(w, 200, ojson{{"ok", true}});
}

void RegisterTenantSelf(routes::HandlerSet& set, std::shared_ptr<const TenantSelf> t) {
  using Op = void (TenantSelf::*)(http::ResponseWriter&, http::Request&) const;
  const std::pair<const char*, Op> ops[] = {{"TenantSelf.Get", &TenantSelf::Get},
                                            {"TenantSelf.CreateProvider", &TenantSelf::CreateProvider},
                                            {"TenantSelf.UpdateProvider", &TenantSelf::UpdateProvider},
                                            {"TenantSelf.DeleteProvider", &TenantSelf::DeleteProvider},
                                            {"TenantSelf.TestProvider", &TenantSelf::TestProvider},
                                            {"TenantSelf.SetInsecure", &TenantSelf::SetInsecure},
                                            {"TenantSelf.AddDomain", &TenantSelf::AddDomain},
                                            {"TenantSelf.CheckDomain", &TenantSelf::CheckDomain},
                                            {"TenantSelf.SetCertificate", &TenantSelf::SetCertificate},
                                            {"TenantSelf.DeleteCertificate", &TenantSelf::DeleteCertificate},
                                            {"TenantSelf.DeleteDomain", &TenantSelf::DeleteDomain}};
  for (const auto& [action, op] : ops) {
    set.Set(action, [t, op](http::ResponseWriter& w, http::Request& r) { ((*t).*op)(w, r); });
  }
}

}  // namespace tavmo::handlers::tenantself
