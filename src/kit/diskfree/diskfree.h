// Free, used and total bytes of the file system that holds a path.
// Thread-safe; each call asks the operating system afresh.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavmo::diskfree {

struct Usage {
  uint64_t Total = 0;
  uint64_t Used = 0;
  uint64_t Available = 0;  // to unprivileged users
  std::string Device;      // "dev:<number>", empty when unknown
};

// The figures of the file system holding path.
base::Result<Usage> Measure(std::string_view path);
// The bytes available to the process there.
base::Result<uint64_t> Free(std::string_view path);

}  // namespace tavmo::diskfree
