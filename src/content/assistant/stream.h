// Readers of streamed provider answers: lines (one JSON object a line) and
// server-sent events over them.
//
// Both read through a 64 KiB buffer, join longer lines up to 16 MiB and call
// their handler on the calling thread, in stream order. A handler that
// returns kErrStop ends reading early with success; any other handler error
// ends reading and is returned. Views handed to a handler are valid only
// during the call.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace tavmo::assistant {

// Returned by a stream handler to end reading early; the readers turn it
// into success.
inline const base::Sentinel kErrStop{"stop"};
inline const base::Sentinel kErrLineTooLong{"a line of the stream is longer than 16 MiB"};

inline constexpr size_t kStreamBuffer = 64 * 1024;
inline constexpr size_t kMaxStreamLine = 16 * 1024 * 1024;

using LineHandler = std::function<base::Status(std::string_view line)>;
using EventHandler = std::function<base::Status(std::string_view event, std::string_view data)>;

// Calls handler with every line (a carriage return before the line feed
// removed), empty ones included, and with a last line that has no line
// feed.
base::Status readLines(base::Reader& r, const LineHandler& handler);

// Calls handler with each event's name (or "") and its data lines joined
// by line feeds. Comments and unknown fields are ignored; data left at the
// end of input is dispatched as if a blank line followed.
base::Status readSSE(base::Reader& r, const EventHandler& handler);

}  // namespace tavmo::assistant
