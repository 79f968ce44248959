// The ways in an administrator would still have, asked before a provider
// is switched off, deleted or unbound.
#include <algorithm>

#include "base/strings.h"
#include "catalogue/db/store.h"
#include "signin/auth/drivers/local/local.h"
#include "signin/authsetup/factory.h"
#include "signin/authsetup/methods_live.h"

namespace tavmo::authsetup {

std::vector<std::string> Live::AdminPaths(const base::Context& ctx, std::string_view provider) const {
  auto set = Current();
  int64_t main = set->MultiTenant() && set->GetBindings() != nullptr ? set->GetBindings()->Main : 0;
  std::string slug = Canonical(provider);
  return AdminPathsIn(ctx, main, [&](const Entry& e) { return e.Slug == slug; });
}

std::vector<std::string> Live::AdminPathsIn(const base::Context& ctx, int64_t tenant,
                                            const std::function<bool(const Entry&)>& excluded) const {
  auto set = Current();
  bool multi = set->MultiTenant();
  int64_t main = set->GetBindings() != nullptr ? set->GetBindings()->Main : 0;
  bool isMain = !multi || tenant == main;
  std::vector<std::string> out;
  auto add = [&](const std::string& p) {
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  };
  bool local = false;
  for (const auto& e : set->Entries) {
    if (!e.Driver || (excluded && excluded(e))) continue;
    if (multi) {
      // The serving rule with the tenant as given (0 is not the main tenant here).
      const Bindings* b = set->GetBindings();
      if (e.InstanceID != 0 && !Bindings::Bound(b, e.InstanceID, tenant)) continue;
      if (e.Owner != 0 && e.Owner != tenant) continue;
    }
    if (e.Name == "pam" || e.Name == "ldap" || e.Name == "oidc" || e.Name == "windows" || e.Name == "proxy-header")
      add(e.Slug);
    else if (e.Name == "local")
      local = true;
  }
  const auto& store = opts_.Store;
  if (multi && !isMain && store) {
    if (auto p = store->GetProvider(ctx, tenant);
        p && p->AuthType == "oidc" && !p->OIDCIssuer.empty() && !p->OIDCClientID.empty())
      add("tenant");
  }
  if (local && store) {
    if (auto users = store->ListUsers(ctx)) {
      bool any = std::any_of(users->begin(), users->end(), [&](const model::User& u) {
        if (u.Role != "admin" || !u.Enabled || u.PasswordHash.empty()) return false;
        if (!multi) return true;
        bool own = u.ProviderID && *u.ProviderID != 0;
        return own ? *u.ProviderID == tenant : isMain;
      });
      if (any) add("password");
    }
  }
  if (set->Recovery() && isMain && store) {
    auto id = auth::local::BootstrapAdminID(ctx, *store);
    if (id && *id > 0) {
      if (auto u = store->GetUser(ctx, *id); u && u->Enabled && !u->PasswordHash.empty()) add("recovery");
    }
  }
  return out;
}

}  // namespace tavmo::authsetup
