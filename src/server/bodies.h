// The server's file-body machinery: the upload staging area, the file
// cache and the resolver that serves every node's bytes from them or from
// the storage.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/log.h"
#include "edge/config/config.h"
#include "catalogue/db/store_fwd.h"
#include "content/filebody/filebody.h"

namespace tavmo::server {

// Built from the upload and cache sections; the cache's copies end with
// root. A disabled cache is built without a folder. Logs whether the cache
// is on, with its folder, limits and what it already holds.
std::shared_ptr<filebody::Resolver> NewBodies(const base::Context& root, const config::Config& cfg,
                                              std::shared_ptr<db::Store> store, const base::Logger& log);

}  // namespace tavmo::server
