// The hidden temporaries of failed writes (an upload's ".tavmo-upload-…part")
// that the storage would not let go of when the write failed: a peer that
// stopped answering cannot take the delete either. They are removed as
// soon as the storage answers again, by this process, rather than left
// until a later process's first scan.
//
// RemoveTemporary tries once at once, for a few seconds at most; a removal that fails for any reason
// but the file being gone is tried again in the background every
// kLeftoverRetry for up to a day, while the driver lives. Safe from any
// thread.
#pragma once

#include <cstddef>
#include <string>

#include "backends/storage/storage.h"
#include "base/context.h"
#include "base/time.h"

namespace tavmo::storage {

inline constexpr base::Duration kLeftoverRetry = std::chrono::seconds(10);

void RemoveTemporary(const base::Context& ctx, const DriverPtr& driver, std::string path);

// How many removals wait for another try.
size_t PendingTemporaries();

}  // namespace tavmo::storage
