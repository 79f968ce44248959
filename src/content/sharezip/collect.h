// The files below a shared folder, as its zip archive and the download
// checks of the file protocols see them: every file, depth first, with its
// name inside the archive, leaving out the server's own bookkeeping names.
//
// A pure walk over the driver; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace tavmo::storage {
class Driver;
}

namespace tavmo::sharezip {

// One file to pack.
struct File {
  std::string Path;  // storage-relative, to read it
  std::string Rel;   // below the folder, "/"-separated
  int64_t Size = 0;
  base::Time Mtime;
};

// A walk stops with this error past kMaxDepth folders deep or kMaxEntries
// listed entries, so that a looping or huge tree cannot hold a request.
inline const base::Sentinel ErrTreeTooLarge{"sharezip: folder tree too large"};
inline constexpr int kMaxDepth = 64;
inline constexpr int64_t kMaxEntries = 1000000;

// Every file below folder, or the first listing error (never a partial list).
base::Result<std::vector<File>> CollectFiles(const base::Context& ctx, storage::Driver& d, std::string_view folder);

}  // namespace tavmo::sharezip
