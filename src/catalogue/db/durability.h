// How long a commit waits for the disk.
#pragma once

#include "base/context.h"

namespace tavmo::db {

// ctx whose next transaction opened by WithTx commits without waiting for
// the disk (on engines that allow it, see sql::TxOptions::wait_for_disk):
// the rows of a door's file write, whose bytes the storage holds in the
// same state, and rows drawn from them that can be drawn again
// (thumbnail states, the seen marks of a storage's pass). The transactions opened inside that one wait as
// usual; accounts, sessions, shares, grants, settings, versions, the trash
// and administration changes never use it.
base::Context WithoutDiskWait(const base::Context& ctx);
// Whether the next transaction WithTx opens with ctx waits for the disk.
bool WaitsForDisk(const base::Context& ctx);

}  // namespace tavmo::db
