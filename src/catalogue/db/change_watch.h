// How a server that keeps catalogue rows in memory (app locks, sign-in
// failure counts) learns that they may have changed, whoever changed them:
// counters the catalogue moves with every change of those rows.
//
// A cache reads the counters before it reads the rows and keeps the rows
// with the counter it read; a later read whose counter is the same may be
// answered from memory. Implementations must be safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>

#include "base/context.h"

namespace tavmo::db {

struct ChangeCounts {
  int64_t AppLocks = 0;
  int64_t LoginThrottles = 0;
};

class ChangeWatch {
 public:
  virtual ~ChangeWatch() = default;
  // The counters for a read beginning now: every change committed before
  // this call shows in them. None when the store cannot tell (the engine
  // keeps no counters, ctx carries a transaction, the read failed): the
  // caller reads the rows and keeps nothing.
  virtual std::optional<ChangeCounts> Changes(const base::Context& ctx) = 0;
};

}  // namespace tavmo::db
