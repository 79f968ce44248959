// The caller's file system: the one layer every door onto files reads and
// writes through (the file protocols, the file manager, the token API,
// shares, uploads, archives, the queued operations). This header holds the
// services the layer works over and the small path rules it applies;
// Caller (caller.h) resolves a caller's paths to storages with its rights,
// Files (files.h) is the file system itself. The rules every door shares
// are written once, in src/files/README.md.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "backends/storage/storage.h"
#include "base/error.h"
#include "content/writepath/writepath.h"

namespace tavmo::db {
class Store;
}
namespace tavmo::acl {
class Resolver;
class Set;
}  // namespace tavmo::acl
namespace tavmo::e2epolicy {
class Service;
}
namespace tavmo::filebody {
class Resolver;
}
namespace tavmo::quota {
class Service;
}
namespace tavmo::space {
class Service;
}
namespace tavmo::search {
class Index;
}
namespace tavmo::thumb {
class Pipeline;
}

namespace tavmo::callerfs {

// The path or storage names nothing the caller may see (each door answers
// it in its own words).
inline const base::Sentinel ErrNotFound{"callerfs: no such file or directory"};

// The services the layer works over, filled by the server wiring.
struct Services {
  std::shared_ptr<db::Store> Store;
  std::shared_ptr<const acl::Resolver> ACL;
  std::function<base::Result<storage::DriverPtr>(int64_t storage_id)> Resolver;
  std::shared_ptr<filebody::Resolver> Body;
  std::shared_ptr<quota::Service> Quota;
  std::shared_ptr<search::Index> Index;
  std::shared_ptr<thumb::Pipeline> Thumbs;
  std::shared_ptr<const e2epolicy::Service> E2EPolicy;  // none: the default policy
  std::shared_ptr<space::Service> Space;                // none: one over Resolver and Quota
  // The syncer's trash and version bookkeeping; without a trash service
  // removals delete for good (with "files.purge").
  writepath::TrashFunc Trash;
  std::shared_ptr<writepath::Versions> Versioning;
  // The group commit the rows of the sessions' stored uploads join (one
  // transaction for the uploads that finish together); Prepare makes one
  // over Store.
  std::shared_ptr<writepath::WriteGroup> Writes;
  std::string SpoolDir;  // where uploads are spooled
  int64_t MaxSpool = 0;  // one upload's bytes at most; 0 or less: the server's default
  bool MultiTenant = false;
};

// Checks what the layer needs (Store, Resolver, Body; the error names
// pkg) and fills the defaults: the end-to-end policy, the free-space
// service, the write group, max_spool when MaxSpool is not set.
base::Status Prepare(Services& s, std::string_view pkg, int64_t max_spool);
// The layer's write path over the services, its events from origin.
writepath::Syncer NewSyncer(const Services& s, std::string_view origin);
// The trash service of a storage's own trash folder (files/trash), as
// Services.Trash takes it.
base::Result<writepath::TrashPut> PutInTrash(const base::Context& ctx, storage::Driver& drv, std::string_view path,
                                             const writepath::NotedMove& noted);

// A path with no "/" at either end ("" for "/").
std::string TrimSlashes(std::string_view s);
// A path cleaned of ".", ".." and repeated "/", without "/" at either end.
std::string CleanRel(std::string_view path);
// The first segment of a cleaned path (a storage's name) and the rest;
// both empty at the root.
std::pair<std::string, std::string> SplitPath(std::string_view path);
// folder + "/" + name, or name at the top.
std::string JoinRel(std::string_view folder, std::string_view name);
std::string LastSegment(std::string_view rel);
// Whether the set gives editor rights or more at rel.
bool EditorAt(const acl::Set* set, std::string_view rel);
// The type of a file by its extension, else "application/octet-stream".
std::string MimeOf(std::string_view path);

}  // namespace tavmo::callerfs
