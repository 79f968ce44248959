// Narrow views of the catalogue store that some helpers take, so that a
// test can hand them a small fake while the server hands them any Store.
#pragma once

#include <concepts>
#include <cstdint>
#include <string_view>

#include "catalogue/db/store_types.h"

namespace tavmo::db {

// Reads the tenant stamps of storages: GetProvider,
// GetProviderIDForStorage, ListProviderStorageIDs.
template <class S>
concept StampReader = requires(S& s, const base::Context& ctx, int64_t id) {
  { s.GetProvider(ctx, id) };
  { s.GetProviderIDForStorage(ctx, id) } -> std::same_as<base::Result<OptID>>;
  { s.ListProviderStorageIDs(ctx, id) } -> std::same_as<base::Result<IDs>>;
};

// StampReader and GetNode.
template <class S>
concept ShareStampReader = StampReader<S> && requires(S& s, const base::Context& ctx, int64_t id) {
  { s.GetNode(ctx, id) };
};

// Reads tenants by active custom domain, id and realm:
// ProviderIDByActiveDomain, GetProvider, GetProviderByRealm.
template <class S>
concept ExtraHostStore = requires(S& s, const base::Context& ctx, int64_t id, std::string_view text) {
  { s.ProviderIDByActiveDomain(ctx, text) } -> std::same_as<base::Result<int64_t>>;
  { s.GetProvider(ctx, id) };
  { s.GetProviderByRealm(ctx, text) };
};

}  // namespace tavmo::db
