// The server's upload wiring: the quota service the file manager's writes
// consult (usage and quota of the catalogue, and the per-file upload limit
// of the account's rules), and the staged-upload service with its figures
// in the metrics registry, registered as the operations queue's committer
// of "upload-commit" operations.
#pragma once

#include <memory>

#include "backends/staging/staging.h"
#include "base/context.h"
#include "base/taskgroup.h"
#include "catalogue/db/store_fwd.h"
#include "content/quota/quota.h"
#include "content/search/index.h"
#include "content/thumb/pipeline.h"
#include "edge/config/config.h"
#include "files/ops/service.h"
#include "files/stagedupload/stagedupload.h"

namespace tavmo::server {

class StorageCache;

std::shared_ptr<quota::Service> NewUploadQuota(std::shared_ptr<db::Store> store);

// The staged-upload service and its sweeper.
struct Uploads {
  std::shared_ptr<stagedupload::Service> Staged;

  // The sweeper (which first settles what a restart left), until root ends.
  void Start(const base::Context& root);
  // Waits for it to end (root has ended).
  void Stop();

  base::Duration SweepInterval{};

 private:
  base::TaskGroup loops_;
};

// Built from the upload section (chunk size, idle lifetime, sweep
// interval) over the staging area; the operations queue gets it as its
// upload committer.
std::unique_ptr<Uploads> NewUploads(const config::Config& cfg, std::shared_ptr<db::Store> store,
                                    std::shared_ptr<staging::Area> area, std::shared_ptr<ops::Service> ops,
                                    std::shared_ptr<StorageCache> storages, std::shared_ptr<search::Index> index, std::shared_ptr<thumb::Pipeline> thumbs);

}  // namespace tavmo::server
