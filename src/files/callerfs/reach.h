// Which storages a caller reaches: the tenant part of every door's storage
// resolution, for the doors that resolve a request's storages with its
// context (its sign-in put the tenant scope there). The platform's own
// tenant reaches every storage, another tenant only the storages linked to
// it, a scope of no tenant none; a context without a scope (a
// single-tenant install) reaches every storage. A storage the caller does
// not reach is answered as one that is not there: ErrNotFound.
//
// Caller (caller.h) applies the same rule with the caller record's scope.
// Plain functions over the catalogue; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/areas/storages.h"
#include "catalogue/model/files.h"
#include "files/callerfs/callerfs.h"

namespace tavmo::callerfs {

// Whether the tenant scope of ctx reaches the storage of that id.
bool InTenant(const base::Context& ctx, int64_t storage_id);
// The enabled storages the tenant of ctx reaches, in the catalogue's order.
base::Result<std::vector<model::Storage>> TenantStorages(const base::Context& ctx, db::StoragesStore& store);
// The storage named ref (a name or a unique id) when the tenant of ctx
// reaches it; ErrNotFound (callerfs' own) otherwise.
base::Result<model::Storage> TenantStorage(const base::Context& ctx, db::StoragesStore& store, std::string_view ref);
// The storage of that id on the same terms.
base::Result<model::Storage> TenantStorageByID(const base::Context& ctx, db::StoragesStore& store, int64_t id);

}  // namespace tavmo::callerfs
