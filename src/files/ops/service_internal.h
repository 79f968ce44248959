// Pieces of the operations service shared by its source files.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "catalogue/db/store_types.h"
#include "files/ops/service.h"

namespace tavmo::ops {

// An operation's end record meeting a busy catalogue is written again for
// this long.
inline constexpr base::Duration kOpEndRetry = base::seconds(30);

// A row queued under a claim key that another row holds (its unique index
// refused it).
inline const base::Sentinel kErrClaimHeld{"ops: another row holds the claim"};

// The start of an own run (a trash emptying, a thumbnail repair): its row
// running for this server under a fresh lease, if it is still pending.
db::PendingOpUpdate startOwnRow(const std::string& serverID);

// The text of a skip reason, used in messages.
std::string skipReasonText(std::string_view reason);

}  // namespace tavmo::ops
