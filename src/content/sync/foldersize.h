// Folder sizes and times from the catalogue: every live folder of a storage
// gets the total size of the live rows beneath it and the latest of its own
// time and every time beneath it.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/store_fwd.h"

namespace tavmo::sync {

// Recomputes the folders of one storage from its live rows in one read and
// writes only the folders whose size or time changed. Runs on the caller's
// task without the row gate; folders written before a failure stay written.
base::Status RecomputeFolderSizes(const base::Context& ctx, db::Store& store, int64_t storage_id);

// Recomputes only the folders whose entries changed (storage-relative
// paths, "" the root) and their ancestors, deepest first, each from its own
// live rows and the sizes of its subfolders as stored; the writes are one
// transaction. A told folder the catalogue no longer holds at its path
// (deleted, or moved with the change inside it), or more than
// kIncrementalFolders folders, and the whole storage is recomputed instead. Recomputes of one storage, whole or
// not, take turns within this process, so one never writes what it read
// before another's writes.
inline constexpr size_t kIncrementalFolders = 512;
base::Status RecomputeChangedFolderSizes(const base::Context& ctx, db::Store& store, int64_t storage_id,
                                         const std::set<std::string>& changed);

}  // namespace tavmo::sync
