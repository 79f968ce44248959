#include "kit/tenant/tenant.h"

#include <algorithm>

#include "base/strings.h"

namespace tavmo::tenant {
namespace {

const base::ValueKey<Scope> scopeKey{"tenant.scope"};

}  // namespace

bool Scope::CanAccessStorage(int64_t storage_id) const {
  if (IsSupertenant) return true;
  return std::find(StorageIDs.begin(), StorageIDs.end(), storage_id) != StorageIDs.end();
}

base::Context WithScope(const base::Context& ctx, Scope scope) {
  return base::WithValue(ctx, scopeKey, std::move(scope));
}

std::optional<Scope> FromContext(const base::Context& ctx) {
  const Scope* s = base::Value(ctx, scopeKey);
  if (s == nullptr) return std::nullopt;
  return *s;
}

bool CanAccessStorage(const std::optional<Scope>& scope, int64_t storage_id) {
  return !scope || scope->CanAccessStorage(storage_id);
}

std::string NormalizeRealm(std::string_view realm) { return base::ToLower(base::TrimSpace(realm)); }

}  // namespace tavmo::tenant
