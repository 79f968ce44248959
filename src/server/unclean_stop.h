// The mark a serving process keeps in its data directory from the start
// of serving until its clean shutdown. Found at a start, it tells that the
// last process ended without one (killed, crashed, the machine lost
// power): the rows of the doors' last file writes, committed without
// waiting for the disk, may then be missing, so every local storage is
// scanned against the catalogue before long.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/log.h"
#include "catalogue/db/store_fwd.h"

namespace tavmo::sync {
class Worker;
}

namespace tavmo::server {

// The mark's name in the data directory.
inline constexpr std::string_view kRunningMark = "tavmo.running";

// Whether the data directory holds the mark of a process that did not stop
// cleanly.
bool LastStopUnclean(const std::string& data_dir);
// Writes the mark (this process's id and start time).
void MarkRunning(const std::string& data_dir, base::Logger log);
// Removes the mark: the clean shutdown's last step.
void MarkStopped(const std::string& data_dir, base::Logger log);
// Starts a scan of every enabled local storage (its files against the
// catalogue's rows: missing rows are written, rows of files gone are
// dropped); the number of scans started.
int ScanLocalStorages(const base::Context& ctx, db::Store& store, sync::Worker& sync, base::Logger log);

}  // namespace tavmo::server
