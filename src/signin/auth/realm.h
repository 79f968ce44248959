// Sign-in realms: which tenant a password sign-in is for, from the realm
// the user typed and the host the request came in on; whether an account
// belongs to it; and in which tenant a directory or single sign-on driver
// homes the accounts it creates.
//
// A LoginRealm lives for one sign-in. Only its pinned tenant changes after
// resolution (atomically), so one realm may be shared by the tasks serving
// that sign-in.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/identity/identity.h"
#include "catalogue/model/accounts.h"

namespace tavmo::http {
class Request;
}

namespace tavmo::auth {

// What realm resolution needs of the catalogue.
class RealmStore {
 public:
  virtual ~RealmStore() = default;
  virtual base::Result<std::optional<model::Provider>> GetProviderByHost(const base::Context& ctx,
                                                                         std::string_view host) = 0;
  virtual base::Result<std::optional<model::Provider>> GetProviderByRealm(const base::Context& ctx,
                                                                          std::string_view realm) = 0;
  virtual base::Result<std::optional<model::Provider>> GetSupertenant(const base::Context& ctx) = 0;
};

// What homing needs of the catalogue.
class ProviderLookup {
 public:
  virtual ~ProviderLookup() = default;
  virtual base::Result<std::optional<model::Provider>> GetProviderByHost(const base::Context& ctx,
                                                                         std::string_view host) = 0;
  virtual base::Result<std::optional<model::Provider>> GetProviderBySlug(const base::Context& ctx,
                                                                         std::string_view slug) = 0;
};

// Both views over any catalogue store.
template <class S>
class StoreRealms final : public RealmStore, public ProviderLookup {
 public:
  explicit StoreRealms(S& s) : s_(s) {}
  base::Result<std::optional<model::Provider>> GetProviderByHost(const base::Context& ctx,
                                                                 std::string_view host) override {
    return s_.GetProviderByHost(ctx, host);
  }
  base::Result<std::optional<model::Provider>> GetProviderByRealm(const base::Context& ctx,
                                                                  std::string_view realm) override {
    return s_.GetProviderByRealm(ctx, realm);
  }
  base::Result<std::optional<model::Provider>> GetSupertenant(const base::Context& ctx) override {
    return s_.GetSupertenant(ctx);
  }
  base::Result<std::optional<model::Provider>> GetProviderBySlug(const base::Context& ctx,
                                                                 std::string_view slug) override {
    return s_.GetProviderBySlug(ctx, slug);
  }

 private:
  S& s_;
};

class LoginRealm {
 public:
  std::optional<model::Provider> Tenant;  // the tenant the sign-in is for
  bool Named = false;                     // given by the user or implied by the host
  std::string Typed;                      // the realm as typed, normalised
  std::string Token;                      // e-mail token for login-name resolution

  LoginRealm() = default;
  LoginRealm(const LoginRealm& o)
      : Tenant(o.Tenant), Named(o.Named), Typed(o.Typed), Token(o.Token), pinned_(o.pinned_.load()) {}

  // The platform's own realm: no tenant or the supertenant.
  bool Main() const { return !Tenant || Tenant->IsSupertenant; }
  // The tenant's realm text for a non-main realm, else "".
  std::string DeriveRealm() const;
  // The realm the login guard counts under.
  std::string CounterRealm() const;
  identity::Tenant Identity() const;
  // Whether the account belongs to this sign-in.
  bool Admits(const model::User* account) const;
  // Admits for a named realm; any account otherwise.
  bool AdmitsCredential(const model::User* account) const;
  // Pins an unnamed realm to a tenant a directory driver homes accounts in.
  void NotePinned(int64_t tenant_id);
  int64_t PinnedTenant() const { return pinned_.load(); }

 private:
  std::atomic<int64_t> pinned_{0};
};

// Resolves the realm of a sign-in. The record is returned with the error
// too (as the second member), so callers can log what was typed.
struct RealmResolution {
  std::shared_ptr<LoginRealm> Realm;
  std::optional<base::Error> Err;
};
RealmResolution ResolveLoginRealm(const base::Context& ctx, RealmStore& store, std::string_view typed, bool given,
                                  std::string_view host, std::string_view token);

base::Context WithLoginRealm(const base::Context& ctx, std::shared_ptr<LoginRealm> realm);
std::shared_ptr<LoginRealm> LoginRealmFrom(const base::Context& ctx);
base::Context WithLoginHost(const base::Context& ctx, std::string_view host);
base::Context WithRequestLoginHost(const base::Context& ctx, const http::Request& r);
std::string LoginHostFrom(const base::Context& ctx);

// Admits of the context's realm; any present account without one.
bool LoginRealmAdmits(const base::Context& ctx, const model::User* account);

// The account a login name means within the context's realm (globally
// without one). identity::kErrNoSuchAccount passes through.
base::Result<model::User> ResolveAccount(const base::Context& ctx, identity::Lookup& store, std::string_view login);

// Where a directory or single sign-on driver homes the accounts it makes.
struct TenantHoming {
  bool MultiTenant = false;
  std::string Pin;  // slug of the tenant the driver is pinned to

  struct Home_ {
    std::optional<model::Provider> Tenant;
    bool Pinned = false;
  };
  base::Result<Home_> Home(const base::Context& ctx, ProviderLookup& lookups) const;

  struct DirRealm {
    std::string Realm;
    std::optional<model::Provider> Tenant;
    bool Pinned = false;
  };
  // Home with every error swallowed.
  DirRealm DirectoryRealm(const base::Context& ctx, ProviderLookup& lookups) const;
};

// Pins the context's unnamed realm to tenant when pinned is set.
void NoteHome(const base::Context& ctx, const std::optional<model::Provider>& tenant, bool pinned);

}  // namespace tavmo::auth
