// Folder sizes and times from the catalogue: every live folder of a storage
// gets the total size of the live rows beneath it and the latest of its own
// time and every time beneath it.
#pragma once

#include <cstdint>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/store.h"

namespace tavmo::sync {

// Recomputes the folders of one storage from its live rows in one read and
// writes only the folders whose size or time changed. Runs on the caller's
// task without the row gate; folders written before a failure stay written.
base::Status RecomputeFolderSizes(const base::Context& ctx, db::Store& store, int64_t storage_id);

}  // namespace tavmo::sync
