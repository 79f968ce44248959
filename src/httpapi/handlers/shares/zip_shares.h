// The active folder shares whose archives the share-zip warmer keeps
// built: every share that is not a file request, on a folder that still
// exists, with the filter of the files it exposes.
#pragma once

#include <memory>

#include "content/sharezip/cache.h"
#include "httpapi/handlers/kit/uploads.h"

namespace tavmo::db {
class Store;
}
namespace tavmo::acl {
class Resolver;
}

namespace tavmo::handlers::shares {

// Pages through the catalogue's active shares 500 at a time and refuses a
// list of more than 100,000; a store error ends the read. Each filter keeps
// only what a link in the folder reaches inside it, on the storage's driver
// from drivers (a share whose storage cannot be opened is left out).
sharezip::ShareList ActiveFolderShares(std::shared_ptr<db::Store> store, std::shared_ptr<acl::Resolver> access,
                                       kit::StorageResolverFunc drivers);

}  // namespace tavmo::handlers::shares
