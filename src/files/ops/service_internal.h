// Pieces of the operations service shared by its source files.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/time.h"
#include "files/ops/service.h"

namespace tavmo::ops {

// An operation's end record meeting a busy catalogue is written again for
// this long.
inline constexpr base::Duration kOpEndRetry = base::seconds(30);

// The text of a skip reason, used in messages.
std::string skipReasonText(std::string_view reason);

}  // namespace tavmo::ops
