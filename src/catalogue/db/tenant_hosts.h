// Which host names belong to which tenant, which tenant a storage or a
// shared node belongs to (its stamp), and whether a stamp, a share or an
// account still reaches a storage.
//
// The tenant domain is one process-wide value, set at start and read by
// every task without a lock (it is replaced whole). The other helpers keep
// no state; they read the catalogue only through the narrow views of
// store_views.h, so tests can hand them small fakes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/store_views.h"
#include "lib/sql/value.h"
#include "catalogue/model/accounts.h"
#include "catalogue/model/files.h"
#include "catalogue/model/sharing.h"

namespace tavmo::db {

// Trimmed of white space, lower-cased, dots at both ends removed.
std::string NormalizeHost(std::string_view host);

// Stores the installation's tenant domain, normalised; empty unsets it.
void SetTenantDomain(std::string_view domain);
std::string TenantDomain();

// "<realm>.<tenant domain>" for a tenant other than the platform's own that
// has a realm, when a tenant domain is set; otherwise empty.
std::string PlatformSubdomain(const model::Provider* tenant);
// The realm when host is exactly one label followed by "." and the tenant
// domain; otherwise empty.
std::string RealmOfPlatformSubdomain(std::string_view host);

// The value written to the realm column of a new tenant: NULL for none or
// the platform's own tenant, else its realm normalised, else its slug
// normalised, else NULL.
sql::Value ProviderRealmOnCreate(const model::Provider* tenant);

namespace detail {
// An enabled tenant that is not the platform's own.
inline bool hostTenantQualifies(const model::Provider& p) { return p.Enabled && !p.IsSupertenant; }
}  // namespace detail

// The tenant a host reaches besides tenants' own host column: an active
// custom domain of an enabled tenant, else the platform subdomain of an
// enabled tenant's realm. Never the platform's own tenant.
template <ExtraHostStore S>
base::Result<std::optional<model::Provider>> ResolveExtraHost(const base::Context& ctx, S& store,
                                                              std::string_view host) {
  std::string h = NormalizeHost(host);
  if (h.empty()) return std::optional<model::Provider>();
  int64_t id = TRY(store.ProviderIDByActiveDomain(ctx, h));
  if (id != 0) {
    auto p = store.GetProvider(ctx, id);
    if (p && detail::hostTenantQualifies(*p)) return std::optional<model::Provider>(std::move(*p));
  }
  std::string realm = RealmOfPlatformSubdomain(h);
  if (!realm.empty()) {
    std::optional<model::Provider> p = TRY(store.GetProviderByRealm(ctx, realm));
    if (p && detail::hostTenantQualifies(*p)) return p;
  }
  return std::optional<model::Provider>();
}

// The tenant linked to the storage, 0 for none.
template <StampReader S>
base::Result<int64_t> StorageStamp(const base::Context& ctx, S& store, int64_t storage_id) {
  OptID id = TRY(store.GetProviderIDForStorage(ctx, storage_id));
  return id.value_or(0);
}

namespace detail {
template <StampReader S>
bool tenantReaches(const base::Context& ctx, S& store, int64_t tenant_id, int64_t storage_id) {
  auto p = store.GetProvider(ctx, tenant_id);
  if (!p) return false;
  if (p->IsSupertenant) return true;
  auto ids = store.ListProviderStorageIDs(ctx, tenant_id);
  if (!ids) return false;
  for (int64_t id : *ids)
    if (id == storage_id) return true;
  return false;
}
}  // namespace detail

// Whether an object stamped with tenant_id may still reach the storage: no
// stamp always may; a deleted tenant never does.
template <StampReader S>
bool StampStands(const base::Context& ctx, S& store, int64_t tenant_id, int64_t storage_id) {
  if (tenant_id < 1) return true;
  return detail::tenantReaches(ctx, store, tenant_id, storage_id);
}

// Whether the account reaches the storage through its tenant; an account
// without a tenant reaches every storage, no account none.
template <StampReader S>
bool AccountReaches(const base::Context& ctx, S& store, const model::User* user, int64_t storage_id) {
  if (user == nullptr) return false;
  if (!user->ProviderID || *user->ProviderID < 1) return true;
  return detail::tenantReaches(ctx, store, *user->ProviderID, storage_id);
}

// The stamp a share of the node gets: its storage's tenant.
template <ShareStampReader S>
base::Result<int64_t> ShareStamp(const base::Context& ctx, S& store, int64_t node_id) {
  model::Node n = TRY(store.GetNode(ctx, node_id));
  return StorageStamp(ctx, store, n.StorageID);
}

// Whether a share still stands: unstamped shares do; a stamped one while
// its node exists and its tenant still reaches the node's storage.
template <ShareStampReader S>
bool ShareStands(const base::Context& ctx, S& store, const model::Share* share) {
  if (share == nullptr || share->TenantID < 1) return true;
  auto n = store.GetNode(ctx, share->NodeID);
  if (!n) return false;
  return StampStands(ctx, store, share->TenantID, n->StorageID);
}

}  // namespace tavmo::db
