// The work of the finishing lane: renames, trash restores and trash purges,
// which the operations runner runs one at a time in a lane of their own and
// which run to their end once started, even when their operation is
// cancelled. This file holds the submission tests and the restore and
// purge steps (a rename is the file layer's, callerfs::Relocate); the
// runner supplies the path holds, the turn and the wired collaborators.
//
// Stateless functions, callable from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "backends/storage/storage.h"
#include "files/trash/pool.h"

namespace tavmo::trash {

inline const base::Sentinel ErrRenameOneItem{"ops: a rename takes exactly one item"};
inline const base::Sentinel ErrRenameNoTarget{"ops: a rename needs the item's new path"};
inline const base::Sentinel ErrNameExists{"something with that name already exists here"};
inline const base::Sentinel ErrNoRestorer{"ops: no restorer wired"};
inline const base::Sentinel ErrNoPurger{"ops: no purger wired"};

// Restores one trash entry of a storage.
class Restorer {
 public:
  virtual ~Restorer() = default;
  virtual base::Status RestoreNode(const base::Context& ctx, int64_t storage_id, int64_t node_id) = 0;
};
// Optionally offered by a Restorer: the paths a restore fences.
class RestoreFencer {
 public:
  virtual ~RestoreFencer() = default;
  virtual std::vector<std::string> RestoreFence(const base::Context& ctx, int64_t storage_id, int64_t node_id) = 0;
};
class Purger {
 public:
  virtual ~Purger() = default;
  virtual base::Status PurgeNode(const base::Context& ctx, int64_t storage_id, int64_t node_id) = 0;
};
// Submission tests.
base::Status checkRename(const std::vector<std::string>& sources, std::string_view target);
base::Result<std::vector<int64_t>> trashIDs(const std::vector<std::string>& sources);

// end_turn ends the operation's turn once the hold stands.
base::Status runRestore(const base::Context& ctx, Restorer* restorer, int64_t storage_id, std::string_view source,
                        const std::function<void()>& end_turn);
base::Status runPurge(const base::Context& ctx, Purger* purger, int64_t storage_id, std::string_view source);

}  // namespace tavmo::trash
