#include "tenant/scope.h"

#include <algorithm>

#include "base/strings.h"

namespace tavmo::tenant {
namespace {

const base::ValueKey<Scope> kTenantScopeKey{"tenant.scope"};

}  // namespace

bool Scope::CanAccessStorage(int64_t storage_id) const {
  if (IsSupertenant) return true;
  return std::find(StorageIDs.begin(), StorageIDs.end(), storage_id) != StorageIDs.end();
}

bool CanAccessStorage(const Scope* scope, int64_t storage_id) {
  return scope == nullptr || scope->CanAccessStorage(storage_id);
}

base::Context WithScope(const base::Context& ctx, Scope scope) {
  return base::WithValue(ctx, kTenantScopeKey, std::move(scope));
}

const Scope* FromContext(const base::Context& ctx) { return base::Value(ctx, kTenantScopeKey); }

std::string NormalizeRealm(std::string_view realm) { return base::ToLower(base::TrimSpace(realm)); }

}  // namespace tavmo::tenant
