// The one removal of every door: an entry goes into its storage's trash
// folder, its rows retagged to their trash path so that it can be restored
// (a note kept in the catalogue from before the storage moves it until the
// rows follow, as a rename keeps one); on a storage that keeps no trash,
// and only for a caller who may purge, it is deleted for good with its
// rows. The caller's file system (Files::Remove), the file manager's
// delete, the token API's delete and the discarded drafts make their
// change here, each after judging the caller's rights.
//
// Runs under the storage's row gate, on a context the caller's end does
// not cut; the search index, the file event and the folder's announcement
// follow (writepath::Syncer::Trash / Delete). Stateless apart from the
// calls it makes; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "backends/storage/storage.h"
#include "base/context.h"
#include "base/error.h"
#include "catalogue/model/files.h"
#include "content/writepath/writepath.h"

namespace tavmo::callerfs {

// The storage keeps no trash and the caller may not delete for good.
inline const base::Sentinel ErrNoTrash{"callerfs: this storage keeps no trash, and deleting for good needs the purge permission"};

struct Removal {
  // Delete for good where the storage keeps no trash.
  bool MayPurge = false;
  // Preconditions run under the gate before the storage change (the entry
  // still as the caller saw it).
  std::vector<writepath::Check> Checks;
};

struct Removed {
  std::string TrashKey;  // where it went in the trash ("" unless Trashed)
  bool Trashed = false;
  bool Purged = false;   // deleted for good
  bool Gone = false;     // nothing was there; its rows went
};

// Removes path from st through d (rows.TrashService moves it into the
// trash; without one the storage keeps no trash).
base::Result<Removed> Discard(const base::Context& ctx, writepath::Syncer& rows, const model::Storage& st,
                              storage::Driver& d, std::string_view path, const Removal& r);

}  // namespace tavmo::callerfs
