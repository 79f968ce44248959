// The tenant of a request, carried in its context.
//
// The tenant resolver puts a Scope into the request's context; the stores
// and handlers that confine what a tenant sees read it back. A Scope is a
// plain value made once per request and not changed afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace tavmo::tenant {

struct Scope {
  int64_t ProviderID = 0;
  std::string Slug;
  bool IsSupertenant = false;  // the platform's own tenant
  std::vector<int64_t> StorageIDs;

  // Whether the tenant may touch the storage: always for the platform's
  // own tenant, else when the storage is one of its own.
  bool CanAccessStorage(int64_t storage_id) const;
};

// Whether a request with this (possibly absent) scope may touch the storage;
// no scope allows every storage.
bool CanAccessStorage(const Scope* scope, int64_t storage_id);

base::Context WithScope(const base::Context& ctx, Scope scope);
// The scope WithScope put into ctx, or nullptr.
const Scope* FromContext(const base::Context& ctx);

// A realm as it is compared: trimmed and lower-cased; empty means no realm.
std::string NormalizeRealm(std::string_view realm);

}  // namespace tavmo::tenant
