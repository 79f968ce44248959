// How far work has gone, for whoever shows it: functions carried in the
// context of the calls, one for the calls that move file bytes (uploads,
// downloads), called as the bytes go, and one for the waits on queued
// server work, called with each state read.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/context.h"

namespace tavmo::cliclient {

struct Op;

// name: the local path of an upload, the remote path ("storage://path")
// of a download; done: bytes of the file sent or received so far, counted
// from its start (a resumed upload starts at its offset, a chunk sent again
// steps back); total: the file's size, -1 when it is not known. Called on
// the thread that moves the bytes, often: it must return quickly.
using ByteProgress = std::function<void(std::string_view name, int64_t done, int64_t total)>;

// ctx with fn for the transfers made with it.
base::Context WithByteProgress(const base::Context& ctx, ByteProgress fn);

// The function ctx carries, or nullptr.
const ByteProgress* ByteProgressOf(const base::Context& ctx);

// Called with each state of a queued operation that a wait reads (on the
// waiting thread).
using OpProgress = std::function<void(const Op& op)>;
base::Context WithOpProgress(const base::Context& ctx, OpProgress fn);
const OpProgress* OpProgressOf(const base::Context& ctx);

}  // namespace tavmo::cliclient
