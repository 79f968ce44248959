// What the uploads of the client report: the tree upload's account of what
// it sent and skipped, its progress calls, and the two refusals callers
// test for. Plain values.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cmd/cliclient/remote_path.h"

namespace tavmo::cliclient {

// The file changed on the server since its size and time were read (the
// upload's precondition did not hold: 412).
inline const base::Sentinel ErrChanged{"the file changed on the server since it was listed"};
// The server takes no staged uploads (404 or 501 on begin).
inline const base::Sentinel ErrStagedUnsupported{"server does not support staged uploads"};

struct TreeError {
  std::string Local;
  base::Error Err;
};

struct TreeReport {
  int Files = 0;  // files uploaded
  int Dirs = 0;   // remote folders made or found
  std::vector<std::string> Symlinks;  // local links skipped
  std::vector<std::string> Special;   // pipes, sockets and devices skipped
  std::vector<TreeError> Errors;
};

// Called once per step of a tree upload with kind "file", "dir", "symlink",
// "special" or "error", the local path, the remote one (empty for a local
// failure) and the step's error.
using TreeProgress =
    std::function<void(std::string_view kind, const std::string& local, const RemotePath& remote, const base::Status&)>;

// ctx marked as carrying an end-to-end conversion: uploads made with it
// send e2e_convert=1, so the server replaces a plain file by its encrypted
// form.
base::Context WithConversion(const base::Context& ctx);

}  // namespace tavmo::cliclient
