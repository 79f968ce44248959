// The tenant a request belongs to, carried in its context, and the rule
// that turns a typed realm into the stored one.
//
// A Scope is made once per request and not changed afterwards; the
// functions keep no state and are safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace tavmo::tenant {

// The tenant of a request.
struct Scope {
  int64_t ProviderID = 0;
  std::string Slug;
  // The platform's own tenant.
  bool IsSupertenant = false;
  // The storages linked to the tenant.
  std::vector<int64_t> StorageIDs;

  // True for the platform's own tenant and for a linked storage.
  bool CanAccessStorage(int64_t storage_id) const;
};

base::Context WithScope(const base::Context& ctx, Scope scope);
// The scope WithScope placed, if any.
std::optional<Scope> FromContext(const base::Context& ctx);
// True when no scope is carried or the scope may touch the storage.
bool CanAccessStorage(const std::optional<Scope>& scope, int64_t storage_id);

// The realm with surrounding white space removed and lower-cased; it
// checks nothing else. Empty means no realm.
std::string NormalizeRealm(std::string_view realm);

}  // namespace tavmo::tenant
