// The sync worker as the rescanner of the watch-agent inbox: each storage's
// batch goes to ExternalChanges and ExternalResync.
#pragma once

#include <memory>

#include "content/sync/worker.h"
#include "content/watchin/watchin.h"

namespace tavmo::sync {

// w must outlive the inbox that holds the rescanner.
std::shared_ptr<watchin::Rescanner> AgentRescanner(Worker* w);
// For Inbox::Gone: the storage has no sync loop any more.
bool AgentStorageGone(const base::Error& err);

}  // namespace tavmo::sync
