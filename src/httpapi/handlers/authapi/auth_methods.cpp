// GET /api/auth/methods: the ways in that the sign-in page draws for its
// address and, in a multi-tenant installation, for the typed realm.
#include "signin/auth/realm.h"

#include <nlohmann/json.hpp>
#include "base/log.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "httpapi/handlers/authapi/auth_common.h"
#include "kit/tenant/tenant.h"

namespace tavmo::handlers::authapi {

namespace {

std::vector<SSOMethod> asMethods(const std::vector<authsetup::SSOChoice>& choices) {
  std::vector<SSOMethod> out;
  for (const auto& c : choices) out.push_back({c.Key, c.Label});
  return out;
}

}  // namespace

base::Result<Auth::MethodsAnswer> Auth::methodsFor(const http::Request& r, std::string_view typed) const {
  auto* avail = dynamic_cast<const authsetup::Availability*>(LocalAuth.get());
  MethodsAnswer out;
  out.Password = LocalAuth && (avail == nullptr || avail->Available());
  std::shared_ptr<const authsetup::Set> set = Live ? Live->Current() : nullptr;
  if (!set) {
    auto* oidc = dynamic_cast<const authsetup::Availability*>(OIDCAuth.get());
    if (OIDCAuth && (oidc == nullptr || oidc->Available())) out.SSO.push_back({});
    return out;
  }
  const base::Context& ctx = r.Context();
  std::string host = requestHost(r);
  auto mainView = [&](const model::Provider* row) {
    auto v = set->For(0);
    out.Password = authsetup::View::PasswordLogin(v.get());
    out.Recovery = authsetup::View::Recovery(v.get());
    out.SSO = asMethods(Live->SSOChoices(ctx, row, 0, host));
  };
  if (!MultiTenant || !Store) {
    mainView(nullptr);
    return out;
  }
  auth::StoreRealms<db::Store> realms(*Store);
  std::string realm = tenant::NormalizeRealm(typed);
  auto res = auth::ResolveLoginRealm(r.Context(), realms, realm, !realm.empty(), requestHost(r), EmailToken);
  if (res.Err) {
    if (!base::Is(*res.Err, auth::ErrRealmUnknown) && !base::Is(*res.Err, auth::ErrRealmConflict))
      return base::Fail(*res.Err);
    out.Password = set->PasswordLogin();
    return out;
  }
  if (!res.Realm || res.Realm->Main()) {
    mainView(res.Realm && res.Realm->Tenant ? &*res.Realm->Tenant : nullptr);
    return out;
  }
  out.Password = set->PasswordLogin();
  out.SSO = asMethods(Live->SSOChoices(ctx, &*res.Realm->Tenant, res.Realm->Tenant->ID, host));
  return out;
}

std::vector<SSOMethod> Auth::SSOFor(const http::Request& r) const {
  auto m = methodsFor(r, "");
  return m ? m->SSO : std::vector<SSOMethod>{};
}

void Auth::Methods(http::ResponseWriter& w, http::Request& r) const {
  auto m = methodsFor(r, r.QueryValue("realm"));
  if (!m) {
    base::DefaultLogger().Error("auth methods: could not tell which tenant the realm names", {{"err", m.error()}});
    writeError(w, 500, "sign-in methods could not be read");
    return;
  }
  nlohmann::ordered_json sso = nlohmann::ordered_json::array();
  for (const auto& s : m->SSO) sso.push_back({{"id", s.ID}, {"label", s.Label}});
  writeJSON(w, 200, {{"password", m->Password}, {"recovery", m->Recovery}, {"sso", sso}});
}

}  // namespace tavmo::handlers::authapi
