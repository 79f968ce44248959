// Per-tenant views of a set and the proxies that read the current set.
#include <algorithm>

#include "signin/auth/realm.h"
#include "signin/authsetup/factory.h"
#include "signin/authsetup/methods_live.h"

namespace tavmo::authsetup {

namespace {

bool viewPasswordKind(std::string_view k) { return k == "pam" || k == "ldap" || k == "local" || k == "windows"; }

}  // namespace

bool Set::Serves(int64_t tenant, const Entry& e) const {
  if (!multiTenant || !binds) return true;
  if (tenant == 0) tenant = binds->Main;
  if (e.InstanceID != 0 && !binds->Bound(e.InstanceID, tenant)) return false;
  return e.Owner == 0 || e.Owner == tenant;
}

std::shared_ptr<View> Set::buildView(int64_t tenant) const {
  auto v = std::make_shared<View>();
  v->Tenant = tenant;
  std::vector<std::shared_ptr<auth::LoginDriver>> passwords;
  std::vector<std::shared_ptr<Directory>> dirs;
  for (const auto& e : Entries) {
    if (e.Name == "proxy-header" || !Serves(tenant, e)) continue;
    if ((e.Origin == "environment" || e.Driver) &&
        std::find(v->names.begin(), v->names.end(), e.Name) == v->names.end()) {
      v->names.push_back(e.Name);
    }
    if (!e.Driver) continue;
    if (viewPasswordKind(e.Name)) {
      if (auto ld = std::dynamic_pointer_cast<auth::LoginDriver>(e.Driver)) passwords.push_back(ld);
    }
    if (e.Name == "oidc") v->SSO.push_back(e);
    if (e.Directory) {
      if (auto d = std::dynamic_pointer_cast<Directory>(e.Driver)) dirs.push_back(d);
    }
  }
  if (dirs.size() == 1) {
    v->directory = dirs.front();
  } else if (dirs.size() > 1) {
    v->directory = std::make_shared<directoryChain>(std::move(dirs));
  }
  bool main = binds && tenant == binds->Main;
  auto [list, added] = WithRecoveryLogin(std::move(passwords), recoveryOn && main, store);
  v->recovery = added;
  if (list.size() == 1) {
    v->login = list.front();
  } else if (list.size() > 1) {
    v->login = std::make_shared<auth::LoginChain>(std::move(list));
  }
  return v;
}

std::shared_ptr<const View> Set::For(int64_t tenant) const {
  if (multiTenant && binds) {
    if (tenant == 0) tenant = binds->Main;
    std::lock_guard lock(viewMu);
    if (auto it = views.find(tenant); it != views.end()) return it->second;
    auto v = buildView(tenant);
    views[tenant] = v;
    return v;
  }
  auto v = std::make_shared<View>();
  v->login = login;
  v->directory = directory;
  v->recovery = recovery;
  v->names = names;
  for (const auto& e : Entries)
    if (e.Name == "oidc" && e.Driver) v->SSO.push_back(e);
  return v;
}

std::shared_ptr<const View> Set::viewOf(const base::Context& ctx) const {
  if (!multiTenant) return For(0);
  auto realm = auth::LoginRealmFrom(ctx);
  if (!realm || !realm->Tenant) return For(0);
  return For(realm->Tenant->ID);
}

// ---- proxies ----------------------------------------------------------------

inline const base::Sentinel ErrPasswordSignInOff{"password sign-in is off"};

class loginProxy final : public auth::LoginDriver, public Availability {
 public:
  explicit loginProxy(Live* l) : live_(l) {}
  bool Available() const override { return live_->Current()->Login() != nullptr; }
  std::string Name() const override {
    const auto& l = live_->Current()->Login();
    if (!l) return "none";
    std::string n = l->Name();
    return n.empty() ? "none" : n;
  }
  base::Result<auth::LoginResult> Login(const base::Context& ctx, std::string_view login,
                                        std::string_view password) override {
    auto set = live_->Current();
    auto view = set->viewOf(ctx);
    if (!view->Login()) return base::Fail(ErrPasswordSignInOff);
    return view->Login()->Login(ctx, login, password);
  }
  base::Status Logout(const base::Context& ctx, std::string_view token) override {
    auto set = live_->Current();
    if (!set->Login()) return base::Ok();
    return set->Login()->Logout(ctx, token);
  }

 private:
  Live* live_;
};

class oidcProxy final : public auth::OIDCDriver, public auth::OIDCLogoutDriver, public Availability {
 public:
  explicit oidcProxy(Live* l) : live_(l) {}
  bool Available() const override { return live_->Current()->OIDC() != nullptr; }
  base::Status StartFlow(http::ResponseWriter& w, const http::Request& r) override {
    return live_->startFlow(w, r);
  }
  base::Result<auth::LoginResult> HandleCallback(http::ResponseWriter& w, const http::Request& r) override {
    return live_->handleCallback(w, r);
  }
  std::string EndSessionURL(const http::Request& r, std::string_view id_token_hint,
                            std::string_view return_to) override {
    auto set = live_->Current();
    auto* d = dynamic_cast<auth::OIDCLogoutDriver*>(set->OIDC().get());
    return d == nullptr ? std::string() : d->EndSessionURL(r, id_token_hint, return_to);
  }

 private:
  Live* live_;
};

class dirProxy final : public Directory {
 public:
  explicit dirProxy(Live* l) : live_(l) {}
  base::Result<model::User> VerifyPassword(const base::Context& ctx, std::string_view identifier,
                                           std::string_view password) override {
    auto view = live_->Current()->viewOf(ctx);
    if (!view->Dir()) return base::Fail(auth::ErrUnauthorized);
    return view->Dir()->VerifyPassword(ctx, identifier, password);
  }

 private:
  Live* live_;
};

std::shared_ptr<auth::LoginDriver> newLoginProxy(Live* live) { return std::make_shared<loginProxy>(live); }
std::shared_ptr<auth::OIDCDriver> newOIDCProxy(Live* live) { return std::make_shared<oidcProxy>(live); }
std::shared_ptr<Directory> newDirProxy(Live* live) { return std::make_shared<dirProxy>(live); }

std::shared_ptr<auth::LoginDriver> Live::Login() { return loginProxy_; }
std::shared_ptr<auth::OIDCDriver> Live::OIDC() { return oidcProxy_; }
std::shared_ptr<Directory> Live::Dir() { return dirProxy_; }
std::string Live::LoginName() const { return loginProxy_->Name(); }

Live::DirectoryMatch Live::DirectoryFor(std::string_view address, int64_t tenant) const {
  auto set = Current();
  for (const auto& e : set->Entries) {
    if (e.Name != "ldap" || !e.Driver || !set->Serves(tenant, e)) continue;
    auto* c = dynamic_cast<const claimer*>(e.Driver.get());
    if (c == nullptr || !c->ClaimsEmail(address)) continue;
    return {e.Slug, e.Label.empty() ? e.Slug : e.Label, true};
  }
  return {};
}

}  // namespace tavmo::authsetup
