// The operating system's error number as an error's payload: every errno
// error made with ErrnoError carries it, so callers can tell ENOSPC or
// EXDEV, or show the system's words without the path, through any wrapping.
#pragma once

namespace tavmo::base {

struct Errno {
  int Code = 0;
};

}  // namespace tavmo::base
