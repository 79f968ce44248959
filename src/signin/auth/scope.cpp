#include "signin/auth/scope.h"

namespace tavmo::auth {

tenant::Scope ScopeForUser(const base::Context& ctx, db::TenantsStore& store, const model::User* account) {
  if (account == nullptr || !account->ProviderID || *account->ProviderID <= 0) return {};
  auto p = store.GetProvider(ctx, *account->ProviderID);
  if (!p) return {};
  tenant::Scope s;
  s.ProviderID = p->ID;
  s.Slug = p->Slug;
  s.IsSupertenant = p->IsSupertenant;
  if (s.IsSupertenant) return s;
  if (auto ids = store.ListProviderStorageIDs(ctx, p->ID); ids) s.StorageIDs = std::move(*ids);
  return s;
}

}  // namespace tavmo::auth
