// The service's guards over the catalogue: the app locks of a storage, as
// the access sets hold them, and whether an account's tenant still reaches
// a storage.
#pragma once

#include <memory>

#include "access/acl/acl.h"
#include "catalogue/db/store_fwd.h"
#include "files/ops/service.h"

namespace tavmo::ops {

// The live app locks (and vaults) of a storage; none from a resolver
// without a store.
LocksFunc StorageLocks(std::shared_ptr<const acl::Resolver> access);
// The tenant guard: the account is loaded by id and must reach the storage
// through its tenant; an account that cannot be loaded reaches nothing.
ReachesFunc AccountReach(std::shared_ptr<db::Store> store);

}  // namespace tavmo::ops
