// The tenant endpoints under /api/admin/providers.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backends/storage/secrets.h"
#include "base/log.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "catalogue/model/json.h"
#include "edge/dbsetting/dbsetting.h"
#include "edge/srvtext/srvtext.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/lang.h"
#include "httpapi/handlers/kit/path_values.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "httpapi/handlers/tenants/tenants.h"
#include "httpapi/handlers/tenants/tenants_common.h"
#include "kit/tenant/realm.h"
#include "kit/tenant/tenant.h"
#include "signin/audit/audit.h"
#include "signin/authsetup/oidc_trust.h"

namespace tavmo::handlers::tenants {

namespace {

constexpr std::string_view kOperatorOnly = "tenants are managed by the platform operator";
constexpr std::string_view kSecretField = "oidc_client_secret";

// The body of create and update: every key optional.
struct providerReq {
  std::optional<std::string> slug, realm, name, host, auth_type, oidc_issuer, oidc_client_id, oidc_client_secret,
      oidc_redirect_url, role_claim, admin_group, cookie_domain;
  std::optional<bool> is_supertenant, enabled, oidc_trust_email;

  // A secret to store: sent, not empty and not the masked form.
  bool newSecret() const { return oidc_client_secret && !oidc_client_secret->empty() && *oidc_client_secret != "***"; }

  // Copies the sent fields onto p (realm, platform flag and trust flag
  // have steps of their own).
  void apply(model::Provider& p) const {
    auto set = [](std::string& field, const std::optional<std::string>& v) {
      if (v) field = std::string(base::TrimSpace(*v));
    };
    set(p.Slug, slug);
    set(p.Name, name);
    set(p.Host, host);
    set(p.AuthType, auth_type);
    set(p.OIDCIssuer, oidc_issuer);
    set(p.OIDCClientID, oidc_client_id);
    set(p.OIDCRedirectURL, oidc_redirect_url);
    set(p.RoleClaim, role_claim);
    set(p.AdminGroup, admin_group);
    set(p.CookieDomain, cookie_domain);
    if (newSecret()) p.OIDCClientSecret = *oidc_client_secret;
    if (enabled) p.Enabled = *enabled;
  }
};

// The request body; nullopt after answering 400 "bad json". Unknown keys
// are ignored, null counts as absent, a value of another type refuses.
std::optional<providerReq> readProviderReq(http::ResponseWriter& w, http::Request& r) {
  auto doc = kit::ReadJSONObject(r, 1 << 20);
  if (!doc) {
    kit::WriteBadJSON(w, r);
    return std::nullopt;
  }
  if (kit::RefuseUnchanged(w, *doc,
                           {"slug", "realm", "name", "host", "auth_type", "oidc_issuer", "oidc_client_id",
                            "oidc_client_secret", "oidc_redirect_url", "role_claim", "admin_group", "cookie_domain",
                            "is_supertenant", "enabled", "oidc_trust_email"})) {
    return std::nullopt;
  }
  providerReq q;
  bool ok = true;
  auto text = [&](const char* key, std::optional<std::string>& out) {
    auto it = doc->find(key);
    if (it == doc->end() || it->is_null()) return;
    if (!it->is_string()) {
      ok = false;
      return;
    }
    out = it->get<std::string>();
  };
  auto flag = [&](const char* key, std::optional<bool>& out) {
    auto it = doc->find(key);
    if (it == doc->end() || it->is_null()) return;
    if (!it->is_boolean()) {
      ok = false;
      return;
    }
    out = it->get<bool>();
  };
  text("slug", q.slug);
  text("realm", q.realm);
  text("name", q.name);
  text("host", q.host);
  text("auth_type", q.auth_type);
  text("oidc_issuer", q.oidc_issuer);
  text("oidc_client_id", q.oidc_client_id);
  text("oidc_client_secret", q.oidc_client_secret);
  text("oidc_redirect_url", q.oidc_redirect_url);
  text("role_claim", q.role_claim);
  text("admin_group", q.admin_group);
  text("cookie_domain", q.cookie_domain);
  flag("is_supertenant", q.is_supertenant);
  flag("enabled", q.enabled);
  flag("oidc_trust_email", q.oidc_trust_email);
  if (!ok) {
    kit::WriteBadJSON(w, r);
    return std::nullopt;
  }
  return q;
}

void writeFieldRefusal(http::ResponseWriter& w, int status, std::string_view code, std::string_view field,
                       std::string_view message) {
  kit::WriteJSON(w, status,
                 nlohmann::ordered_json{{"error", std::string(code)}, {"field", std::string(field)},
                                        {"message", std::string(message)}});
}

std::string hostKey(std::string_view host) { return base::ToLower(base::TrimSpace(host)); }

// Whether host is a host name alone (letters, digits, hyphens, dots
// between labels): a sign-in is matched to its tenant by the host it came
// to without its port, so an address with a scheme, a port or a path would
// never match.
bool bareHostName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (const std::string& label : base::Split(host, ".")) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// Slug and host of p unused by every other tenant; false after answering.
bool freeSlugAndHost(http::ResponseWriter& w, const base::Context& ctx, db::Store& store, const model::Provider& p) {
  if (std::string host = hostKey(p.Host); !host.empty() && !bareHostName(host)) {
    writeFieldRefusal(w, 400, "host_invalid", "host",
                      "write the host name alone, such as files.acme.example: no scheme, port or path");
    return false;
  }
  auto all = store.ListProviders(ctx);
  if (!all) {
    writeFailure(w, all.error());
    return false;
  }
  std::string host = hostKey(p.Host);
  for (const auto& other : *all) {
    if (other.ID == p.ID) continue;
    if (base::EqualFold(other.Slug, p.Slug)) {
      writeFieldRefusal(w, 409, "slug_taken", "slug", "another tenant already has this slug");
      return false;
    }
    if (!host.empty() && host == hostKey(other.Host)) {
      writeFieldRefusal(w, 409, "host_taken", "host", "another tenant already has this address");
      return false;
    }
  }
  return true;
}

// The realm of a new tenant into p; false after answering.
bool newRealm(http::ResponseWriter& w, const base::Context& ctx, db::Store& store, const providerReq& q,
              model::Provider& p) {
  std::string source = q.realm && !base::TrimSpace(*q.realm).empty() ? *q.realm : p.Slug;
  std::string realm = tenant::NormalizeRealm(source);
  if (auto st = tenant::CheckRealm(realm); !st) {
    std::string_view code = "realm_invalid";
    if (base::Is(st.error(), tenant::kErrRealmReserved)) code = "realm_reserved";
    if (base::Is(st.error(), tenant::kErrRealmEmpty)) code = "realm_empty";
    writeFieldRefusal(w, 400, code, "realm", st.error().message());
    return false;
  }
  auto holder = store.GetProviderByRealm(ctx, realm);
  if (!holder) {
    writeFailure(w, holder.error());
    return false;
  }
  if (*holder) {
    writeFieldRefusal(w, 409, "realm_taken", "realm", "another tenant already has this realm");
    return false;
  }
  p.Realm = realm;
  return true;
}

// Seals a newly sent client secret of p; false after answering.
bool sealSecret(http::ResponseWriter& w, const http::Request& r, const secretbox::Box& box, const providerReq& q,
                model::Provider& p) {
  if (!q.newSecret()) return true;
  if (!box.Enabled()) {
    kit::WriteJSON(w, 400,
                   nlohmann::ordered_json{
                       {"error", "secret_key_required"},
                       {"field", std::string(kSecretField)},
                       {"message", srvtext::Text(kit::RequestLang(r), "server.auth_provider.secret_key_required")}});
    return false;
  }
  auto sealed = box.Seal(p.OIDCClientSecret);
  if (!sealed) {
    writeFailure(w, sealed.error());
    return false;
  }
  p.OIDCClientSecret = *sealed;
  return true;
}

// Stores the trust flag when it was sent; before is the stored value
// before the request.
base::Status setTrustEmail(const base::Context& ctx, db::Store& store, const providerReq& q, int64_t id, bool before) {
  if (!q.oidc_trust_email) return base::Ok();
  TRY(store.SetProviderOIDCTrustEmail(ctx, id, *q.oidc_trust_email));
  dbsetting::StoreOf<db::Store> settings(store);
  authsetup::ForgetTrustUpgradeTenant(ctx, &settings, id);
  if (*q.oidc_trust_email != before) {
    audit::AddAuditDetail(ctx, "oidc_trust_email_before", before);
    audit::AddAuditDetail(ctx, "oidc_trust_email_after", *q.oidc_trust_email);
  }
  return base::Ok();
}

// Moves the platform flag to the tenant p (the flagged tenant with the
// lowest id loses it); two separate writes.
base::Status transferSupertenant(const base::Context& ctx, db::Store& store, model::Provider p) {
  auto current = TRY(store.GetSupertenant(ctx));
  if (current && current->ID != p.ID) {
    current->IsSupertenant = false;
    TRY(store.UpdateProvider(ctx, *current));
  }
  p.IsSupertenant = true;
  return store.UpdateProvider(ctx, p);
}

// Whether a stored secret may not stay with the request's issuer.
base::Status tenantOIDCSecretMoved(const model::Provider& current, const providerReq& q) {
  auto resulting = [](const std::optional<std::string>& sent, const std::string& now) {
    return sent ? std::string(base::TrimSpace(*sent)) : now;
  };
  nlohmann::json saved{{"oidc_issuer", current.OIDCIssuer}, {"oidc_redirect_url", current.OIDCRedirectURL}};
  nlohmann::json next{{"oidc_issuer", resulting(q.oidc_issuer, current.OIDCIssuer)},
                      {"oidc_redirect_url", resulting(q.oidc_redirect_url, current.OIDCRedirectURL)}};
  return storage::SecretMoved({std::string(kSecretField)}, next, saved);
}

}  // namespace

bool Providers::mayWrite(http::ResponseWriter& w, const http::Request& r) const {
  if (!kit::RequireSupertenant(w, r, kOperatorOnly)) return false;
  if (DemoMode) {
    kit::WriteErrorText(w, 403, "demo_read_only");
    return false;
  }
  return true;
}

std::optional<model::Provider> Providers::load(http::ResponseWriter& w, const http::Request& r) const {
  auto id = kit::PathInt(r, "id");
  if (!id) {
    kit::WriteErrorText(w, 400, "bad id");
    return std::nullopt;
  }
  auto p = Store->GetProvider(r.Context(), *id);
  if (!p) {
    kit::WriteErrorText(w, 404, "provider not found");
    return std::nullopt;
  }
  return *p;
}

void Providers::writeProvider(http::ResponseWriter& w, const http::Request& r, int status,
                              const model::Provider& p) const {
  const base::Context& ctx = r.Context();
  dbsetting::StoreOf<db::Store> settings(*Store);
  std::vector<int64_t> upgraded = authsetup::ReadTrustUpgrade(ctx, &settings).Tenants;
  kit::WriteJSON(w, status, providerJSON(ctx, *Store, p, upgraded));
}

void Providers::List(http::ResponseWriter& w, http::Request& r) const {
  if (!kit::RequireSupertenant(w, r, kOperatorOnly)) return;
  const base::Context& ctx = r.Context();
  auto all = Store->ListProviders(ctx);
  if (!all) return writeFailure(w, all.error());
  dbsetting::StoreOf<db::Store> settings(*Store);
  std::vector<int64_t> upgraded = authsetup::ReadTrustUpgrade(ctx, &settings).Tenants;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& p : *all) list.push_back(providerJSON(ctx, *Store, p, upgraded));
  kit::WriteJSON(w, 200, nlohmann::ordered_json{{"providers", std::move(list)}, {"multi_tenant", MultiTenant}});
}

void Providers::RealmSuggestion(http::ResponseWriter& w, http::Request& r) const {
  if (!kit::RequireSupertenant(w, r, kOperatorOnly)) return;
  const base::Context& ctx = r.Context();
  std::string slug = r.QueryValue("slug");
  nlohmann::ordered_json out{{"realm", ""}, {"base", tenant::SuggestRealm(slug)}, {"available", false}};
  for (const auto& candidate : tenant::RealmCandidates(slug, 20)) {
    if (!tenant::CheckRealm(candidate)) continue;
    auto holder = Store->GetProviderByRealm(ctx, candidate);
    if (!holder) return writeFailure(w, holder.error());
    if (*holder) continue;
    out["realm"] = candidate;
    out["available"] = true;
    break;
  }
  kit::WriteJSON(w, 200, out);
}

void Providers::Get(http::ResponseWriter& w, http::Request& r) const {
  if (!kit::RequireSupertenant(w, r, kOperatorOnly)) return;
  auto p = load(w, r);
  if (!p) return;
  writeProvider(w, r, 200, *p);
}

void Providers::Create(http::ResponseWriter& w, http::Request& r) const {
  const base::Context& ctx = r.Context();
  if (!mayWrite(w, r)) return;
  auto q = readProviderReq(w, r);
  if (!q) return;
  model::Provider p;
  p.AuthType = "oidc";
  p.Enabled = true;
  q->apply(p);
  if (p.Slug.empty()) return writeFieldRefusal(w, 400, "slug required", "slug", "a tenant needs a slug");
  if (!freeSlugAndHost(w, ctx, *Store, p)) return;
  bool platform = q->is_supertenant.value_or(false);
  if (platform) {
    p.IsSupertenant = true;
    p.Realm.clear();
  } else if (!newRealm(w, ctx, *Store, *q, p)) {
    return;
  }
  if (!sealSecret(w, r, Box, *q, p)) return;
  auto created = Store->CreateProvider(ctx, p);
  if (!created) return kit::WriteErrorText(w, 409, created.error().message());
  audit::SetAuditTarget(ctx, std::to_string(created->ID), created->Slug);
  if (auto st = setTrustEmail(ctx, *Store, *q, created->ID, false); !st) return writeFailure(w, st.error());
  if (platform) {
    if (auto st = transferSupertenant(ctx, *Store, *created); !st) return writeFailure(w, st.error());
  }
  auto again = Store->GetProvider(ctx, created->ID);
  writeProvider(w, r, 201, again ? *again : *created);
}

void Providers::Update(http::ResponseWriter& w, http::Request& r) const {
  const base::Context& ctx = r.Context();
  if (!mayWrite(w, r)) return;
  auto found = load(w, r);
  if (!found) return;
  model::Provider p = *found;
  auto q = readProviderReq(w, r);
  if (!q) return;
  audit::SetAuditTarget(ctx, "", p.Slug);
  if (q->enabled && *q->enabled != p.Enabled &&
      !kit::SessionOnly(w, r,
                        "Suspending or resuming a tenant needs an administrator signed in to the admin panel; an API "
                        "key cannot do it.")) {
    return;
  }
  if (p.IsSupertenant) {
    if (q->is_supertenant && !*q->is_supertenant) {
      return kit::WriteErrorText(
          w, 400, "cannot un-flag the supertenant - transfer it by setting is_supertenant on another provider");
    }
    if (q->enabled && !*q->enabled) return kit::WriteErrorText(w, 400, "cannot disable the supertenant");
  }
  if (q->realm && tenant::NormalizeRealm(*q->realm) != tenant::NormalizeRealm(p.Realm)) {
    return writeFieldRefusal(w, 400, "realm_immutable", "realm",
                             "a tenant's realm is chosen when it is created and never changes: it is part of its "
                             "accounts' addresses and of the user names its people saved in their clients");
  }
  if (!p.OIDCClientSecret.empty() && !q->newSecret()) {
    if (auto st = tenantOIDCSecretMoved(p, *q); !st) {
      if (kit::RefuseSecretNeeded(w, r, st.error())) return;
      return kit::WriteErrorText(w, 400, st.error().message());
    }
  }
  bool trustBefore = p.OIDCTrustEmail;
  q->apply(p);
  if (p.Slug.empty()) return writeFieldRefusal(w, 400, "slug required", "slug", "a tenant needs a slug");
  if (!freeSlugAndHost(w, ctx, *Store, p)) return;
  if (!sealSecret(w, r, Box, *q, p)) return;
  if (auto st = Store->UpdateProvider(ctx, p); !st) return kit::WriteErrorText(w, 409, st.error().message());
  if (auto st = setTrustEmail(ctx, *Store, *q, p.ID, trustBefore); !st) return writeFailure(w, st.error());
  if (q->is_supertenant && *q->is_supertenant && !p.IsSupertenant) {
    if (auto st = transferSupertenant(ctx, *Store, p); !st) return writeFailure(w, st.error());
  }
  auto again = Store->GetProvider(ctx, p.ID);
  writeProvider(w, r, 200, again ? *again : p);
}

void Providers::Delete(http::ResponseWriter& w, http::Request& r) const {
  const base::Context& ctx = r.Context();
  if (!mayWrite(w, r)) return;
  auto found = load(w, r);
  if (!found) return;
  const model::Provider& p = *found;
  audit::SetAuditTarget(ctx, "", p.Slug);
  if (p.IsSupertenant) return kit::WriteErrorText(w, 400, "cannot delete the supertenant");
  auto accounts = Store->ListUsersByProvider(ctx, p.ID);
  if (!accounts) return writeFailure(w, accounts.error());
  std::sort(accounts->begin(), accounts->end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  if (!accounts->empty()) {
    if (r.QueryValue("force") != "1") {
      return kit::WriteJSON(w, 409,
                            nlohmann::ordered_json{{"error", "tenant still has users - pass ?force=1 to delete them too"},
                                                   {"user_count", accounts->size()}});
    }
    if (!kit::SessionOnly(w, r,
                          "Deleting a tenant together with its accounts needs an administrator signed in to the admin "
                          "panel; an API key cannot do it.")) {
      return;
    }
  }
  int64_t deleted = 0;
  int64_t links = 0;
  for (const auto& account : *accounts) {
    auto closed = Store->DeleteUserWithLinks(ctx, account.ID);
    if (!closed) {
      audit::AddAuditDetail(ctx, "links_closed", links);
      return writeFailure(w, closed.error());
    }
    if (SignOut) SignOut(account.ID);
    links += *closed;
    ++deleted;
  }
  audit::AddAuditDetail(ctx, "links_closed", links);
  if (auto linked = Store->ListProviderStorageIDs(ctx, p.ID)) {
    for (int64_t storage : *linked) (void)Store->UnlinkProviderStorage(ctx, p.ID, storage);
  }
  if (auto st = Store->DeleteProvider(ctx, p.ID); !st) return writeFailure(w, st.error());
  if (auto removed = Store->DeleteTenantTemplates(ctx, p.ID); removed && *removed > 0) {
    audit::AddAuditDetail(ctx, "templates_removed", *removed);
  }
  kit::WriteJSON(w, 200, nlohmann::ordered_json{{"ok", true}, {"deleted_users", deleted}});
}

void Providers::LinkStorage(http::ResponseWriter& w, http::Request& r) const {
  const base::Context& ctx = r.Context();
  if (!mayWrite(w, r)) return;
  auto p = load(w, r);
  if (!p) return;
  auto doc = kit::ReadJSONObject(r, 1 << 20);
  int64_t storage = 0;
  if (doc) {
    auto it = doc->find("storage_id");
    if (it != doc->end() && it->is_number_integer()) storage = it->get<int64_t>();
  }
  if (storage == 0) return kit::WriteErrorText(w, 400, "storage_id required");
  if (!Store->GetStorage(ctx, storage)) return kit::WriteErrorText(w, 404, "unknown storage");
  if (auto st = Store->LinkProviderStorage(ctx, p->ID, storage); !st) return writeFailure(w, st.error());
  audit::SetAuditTarget(ctx, "", p->Slug);
  audit::AddAuditDetail(ctx, "storage_id", storage);
  writeProvider(w, r, 200, *p);
}

void Providers::UnlinkStorage(http::ResponseWriter& w, http::Request& r) const {
  const base::Context& ctx = r.Context();
  if (!mayWrite(w, r)) return;
  auto p = load(w, r);
  if (!p) return;
  auto storage = kit::PathInt(r, "storageID");
  if (!storage) return kit::WriteErrorText(w, 400, "bad storage id");
  if (auto st = Store->UnlinkProviderStorage(ctx, p->ID, *storage); !st) return writeFailure(w, st.error());
  audit::SetAuditTarget(ctx, "", p->Slug);
  audit::AddAuditDetail(ctx, "storage_id", *storage);
  writeProvider(w, r, 200, *p);
}

}  // namespace tavmo::handlers::tenants
