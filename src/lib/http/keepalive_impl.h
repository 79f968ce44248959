// The keep-alive fast path: after an answer went out in full, the worker
// that wrote it reads the next request's header itself, from bytes already
// buffered or arriving within a short wait, instead of handing the
// connection back to the I/O threads. Plain connections only; internal.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>

#include "lib/http/parser.h"

namespace tavmo::http {

inline int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

enum class NextHeader {
  kParsed,   // a whole header block parsed (p.used() bytes)
  kPartial,  // a block begun; the rest must be read on the strand
  kNothing,  // no byte of a next request yet
  kBad,      // refused (p.status())
  kClosed,   // the client closed or the socket failed
};

struct KeepAliveWait {
  std::atomic<int>& lingering;  // workers waiting now on the connection's loop
  int max_lingering;
  const std::atomic<bool>& stop;
  int64_t linger_ns;
  // Called once, before the first wait (not when the bytes are there).
  void (*before_wait)(void*) = nullptr;
  void* arg = nullptr;
  bool waited = false;  // set when it waited
};

// Reads from fd without blocking longer than kw.linger_ns (and only when
// may_wait and few workers wait already).
NextHeader ReadNextHeader(int fd, boost::beast::flat_buffer& buf, HeadParser& p, bool may_wait, KeepAliveWait& kw);

}  // namespace tavmo::http
