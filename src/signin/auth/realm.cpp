#include "signin/auth/realm.h"

#include "signin/auth/auth.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "lib/http/request.h"
#include "kit/tenant/tenant.h"

namespace tavmo::auth {
namespace {

const base::ValueKey<std::shared_ptr<LoginRealm>> kLoginRealmKey{"auth.login_realm"};
const base::ValueKey<std::string> kLoginHostKey{"auth.login_host"};

// A tenant that is a tenant of its own: present and not the supertenant.
std::optional<model::Provider> ownTenant(base::Result<std::optional<model::Provider>> found) {
  if (!found || !*found || (*found)->ID == 0 || (*found)->IsSupertenant) return std::nullopt;
  return **found;
}

// The request's host without its port, lower-cased.
std::string requestHost(const http::Request& r) {
  std::string_view h = base::TrimSpace(r.host);
  if (!h.empty() && h.front() == '[') {
    size_t end = h.find(']');
    if (end != std::string_view::npos) return base::ToLower(h.substr(1, end - 1));
  } else if (size_t colon = h.rfind(':'); colon != std::string_view::npos && h.find(':') == colon) {
    h = h.substr(0, colon);
  }
  return base::ToLower(h);
}

}  // namespace

std::string LoginRealm::DeriveRealm() const {
  if (Main()) return "";
  return Tenant->Realm;
}

std::string LoginRealm::CounterRealm() const {
  if (!Typed.empty()) return Typed;
  if (Named && !Main()) return Tenant->Realm;
  return "";
}

identity::Tenant LoginRealm::Identity() const {
  identity::Tenant t;
  t.ProviderID = Tenant ? Tenant->ID : 0;
  t.Realm = DeriveRealm();
  t.Main = Main();
  t.Token = Token;
  return t;
}

bool LoginRealm::Admits(const model::User* account) const {
  if (account == nullptr) return false;
  int64_t tid = account->ProviderID.value_or(0);
  if (tid != 0) {
    int64_t realmID = Tenant ? Tenant->ID : 0;
    if (realmID != 0 && tid == realmID) return true;
  } else if (Main()) {
    return true;
  }
  int64_t pin = pinned_.load();
  return !Named && pin != 0 && tid == pin;
}

bool LoginRealm::AdmitsCredential(const model::User* account) const {
  if (Named) return Admits(account);
  return account != nullptr;
}

void LoginRealm::NotePinned(int64_t tenant_id) {
  if (Named || tenant_id == 0) return;
  pinned_.store(tenant_id);
}

RealmResolution ResolveLoginRealm(const base::Context& ctx, RealmStore& store, std::string_view typed, bool given,
                                  std::string_view host, std::string_view token) {
  auto realm = std::make_shared<LoginRealm>();
  realm->Typed = tenant::NormalizeRealm(typed);
  realm->Token = std::string(token);
  auto fail = [&](base::Error e) { return RealmResolution{realm, std::move(e)}; };

  std::optional<model::Provider> hostTenant;
  if (!host.empty()) hostTenant = ownTenant(store.GetProviderByHost(ctx, host));

  if (given) {
    if (!realm->Typed.empty()) {
      auto byRealm = store.GetProviderByRealm(ctx, realm->Typed);
      if (!byRealm) return fail(byRealm.error());
      if (!*byRealm) return fail(base::Error(ErrRealmUnknown));
      if (hostTenant && hostTenant->ID != (*byRealm)->ID) return fail(base::Error(ErrRealmConflict));
      realm->Tenant = **byRealm;
      realm->Named = true;
      return {realm, std::nullopt};
    }
    if (hostTenant) return fail(base::Error(ErrRealmConflict));
    realm->Named = true;
  } else if (hostTenant) {
    realm->Tenant = *hostTenant;
    realm->Named = true;
    return {realm, std::nullopt};
  }
  auto super = store.GetSupertenant(ctx);
  if (!super) return fail(super.error());
  realm->Tenant = *super;
  return {realm, std::nullopt};
}

base::Context WithLoginRealm(const base::Context& ctx, std::shared_ptr<LoginRealm> realm) {
  if (!realm) return ctx;
  return base::WithValue(ctx, kLoginRealmKey, std::move(realm));
}

std::shared_ptr<LoginRealm> LoginRealmFrom(const base::Context& ctx) {
  const auto* r = base::Value(ctx, kLoginRealmKey);
  return r ? *r : nullptr;
}

base::Context WithLoginHost(const base::Context& ctx, std::string_view host) {
  std::string h = base::ToLower(base::TrimSpace(host));
  if (h.empty()) return ctx;
  return base::WithValue(ctx, kLoginHostKey, std::move(h));
}

base::Context WithRequestLoginHost(const base::Context& ctx, const http::Request& r) {
  return WithLoginHost(ctx, requestHost(r));
}

std::string LoginHostFrom(const base::Context& ctx) {
  const std::string* h = base::Value(ctx, kLoginHostKey);
  return h ? *h : "";
}

bool LoginRealmAdmits(const base::Context& ctx, const model::User* account) {
  auto realm = LoginRealmFrom(ctx);
  if (!realm) return account != nullptr;
  return realm->Admits(account);
}

base::Result<model::User> ResolveAccount(const base::Context& ctx, identity::Lookup& store, std::string_view login) {
  auto realm = LoginRealmFrom(ctx);
  if (!realm) return identity::ResolveIn(ctx, store, nullptr, login);
  identity::Tenant t = realm->Identity();
  return identity::ResolveIn(ctx, store, &t, login);
}

base::Result<TenantHoming::Home_> TenantHoming::Home(const base::Context& ctx, ProviderLookup& lookups) const {
  if (!MultiTenant) return Home_{};
  if (auto realm = LoginRealmFrom(ctx); realm && realm->Named) {
    if (realm->Tenant && !realm->Tenant->IsSupertenant) return Home_{realm->Tenant, false};
    return base::Fail(ErrTenantUndetermined);
  }
  if (std::string host = LoginHostFrom(ctx); !host.empty()) {
    auto byHost = lookups.GetProviderByHost(ctx, host);
    if (byHost && *byHost) return Home_{**byHost, false};
  }
  std::string pin(base::TrimSpace(Pin));
  if (!pin.empty()) {
    auto bySlug = lookups.GetProviderBySlug(ctx, pin);
    if (!bySlug) {
      return base::Fail(base::Errorf("{}: pinned provider {}: {}", ErrTenantUndetermined.message(), base::Quote(pin),
                                     bySlug.error().message())
                            .WithSentinel(ErrTenantUndetermined));
    }
    if (*bySlug) return Home_{**bySlug, true};
    return base::Fail(base::Errorf("{}: pinned provider {} does not exist", ErrTenantUndetermined.message(),
                                   base::Quote(pin))
                          .WithSentinel(ErrTenantUndetermined));
  }
  return base::Fail(ErrTenantUndetermined);
}

TenantHoming::DirRealm TenantHoming::DirectoryRealm(const base::Context& ctx, ProviderLookup& lookups) const {
  auto home = Home(ctx, lookups);
  if (!home || !home->Tenant) return {};
  DirRealm out;
  out.Tenant = home->Tenant;
  out.Pinned = home->Pinned;
  if (!home->Tenant->IsSupertenant) out.Realm = home->Tenant->Realm;
  return out;
}

void NoteHome(const base::Context& ctx, const std::optional<model::Provider>& tenant, bool pinned) {
  if (!pinned || !tenant) return;
  if (auto realm = LoginRealmFrom(ctx)) realm->NotePinned(tenant->ID);
  // NotePinned ignores named realms and id 0.
}

}  // namespace tavmo::auth
