// The server's operations service: the queue of long file operations over
// the catalogue database, resolving storages through the driver cache.
#pragma once

#include <memory>
#include <string_view>

#include "base/context.h"
#include "edge/config/config.h"
#include "catalogue/db/store_fwd.h"
#include "content/search/index.h"
#include "files/ops/service.h"
#include "files/trash/service.h"
#include "content/writepath/writepath.h"

namespace tavmo::server {

class StorageCache;

// Built and recovered (Migrate) once at start; a recovery failure is logged
// and start-up goes on. The rows are kept in the catalogue (store), which
// finished steps are mirrored into; trash restores and purges go to the
// trash service when given. server_id: this server among those sharing the
// catalogue (see ops::Service::Options::ServerID).
std::shared_ptr<ops::Service> NewOps(const base::Context& root, std::string_view server_id,
                                     std::shared_ptr<StorageCache> storages, const config::Config& cfg,
                                     std::shared_ptr<db::Store> store, std::shared_ptr<trash::Service> trash,
                                     std::shared_ptr<search::Index> index);

// The version bookkeeping catalogue writers use when they drop a file.
std::shared_ptr<writepath::Versions> NewStoredVersions(std::shared_ptr<db::Store> store);

}  // namespace tavmo::server
