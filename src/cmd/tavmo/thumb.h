// The thumbnail maintenance commands: `thumb backfill` builds the server in
// this process (without serving) and draws missing or outdated thumbnails
// of files already in the catalogue.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "base/error.h"

namespace tavmo::cmd {

struct ThumbBackfillFlags {
  std::string Storage;  // id or name; empty: every enabled storage
  int64_t Limit = 0;
  bool RetryFailed = false, RetrySkipped = false, Stale = true, Rebuild = false;
  std::string Path;
  int Concurrency = 4;
  int64_t ProgressEvery = 25;
};

// Prints a progress line every ProgressEvery drawn files and the final
// counts, then fails with the backfill's failure, if any.
base::Status runThumbBackfill(const std::string& config_path, const ThumbBackfillFlags& flags, std::ostream& out);

}  // namespace tavmo::cmd
