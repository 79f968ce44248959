// The kept history of files: the version service and the trash service,
// and their daily retention loops. Handler construction gives the write
// path the version service's overwrite guard.
//
// Built once by the server; Start and Stop are called once each, from the
// server's own thread.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/taskgroup.h"
#include "catalogue/db/store_fwd.h"
#include "files/trash/service.h"
#include "content/versioning/versioning.h"

namespace tavmo::filebody {
class Resolver;
}

namespace tavmo::server {

class StorageCache;

struct History {
  std::shared_ptr<versioning::Service> Versions;
  std::shared_ptr<trash::Service> Trash;

  // Before a start serves: the holds on files being replaced carry
  // server_id, and those this server left when it last ended are dropped.
  void HoldAs(const base::Context& root, const std::string& server_id);
  // The daily retention passes and the renewal of this server's holds,
  // until root ends.
  void Start(const base::Context& root);
  // Waits for the passes to end (root has ended).
  void Stop();

 private:
  base::TaskGroup loops_;
};

std::unique_ptr<History> NewHistory(std::shared_ptr<db::Store> store, std::shared_ptr<StorageCache> storages,
                                    std::shared_ptr<filebody::Resolver> bodies);

}  // namespace tavmo::server
