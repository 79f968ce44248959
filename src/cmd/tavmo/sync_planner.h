// The safety net of live sync: at every tick of the live loop it decides,
// pair by pair, whether a walk is needed now, full or over a list of
// folders. It catches what the live sources miss: server changes while the
// change stream was down (the change log since a remembered cursor), local
// changes the watcher did not see (the local tree's fingerprint), failed
// passes (their folders retried with a growing wait), servers that cannot
// report changes (a walk on a timer that backs off while nothing changes),
// and a full walk at least every full-walk period. Pure: the clock and the
// server come in as arguments; used by the loop's thread only.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "cmd/filesync/engine.h"
#include "cmd/filesync/store.h"

namespace tavmo::cmd {

// What the server's change log said of a pair's watch root.
struct changeAnswer {
  std::string cursor;    // the position now
  bool changed = false;  // anything changed since the cursor asked about
};

// What the loop lends the planner for one pair and one tick.
struct planProbes {
  bool live = false;  // the change stream is connected (and this is no catch-up check)
  // The server is back after it could not be reached since this time: a
  // pair whose last pass failed since then is retried now, not when its
  // idle period ends. Zero: no outage just ended.
  base::Time backSince{};
  std::function<base::Result<std::string>()> fingerprint;
  // Given a cursor ("" asks only for the position).
  std::function<base::Result<changeAnswer>(const std::string& cursor)> changes;
};

struct pairWatch {
  filesync::Pair pair;               // as at its last full pass
  std::vector<std::string> cursors;  // oldest first, at most 3
  std::string localFP;
  base::Time lastRun{}, lastTry{};
  base::Duration idle{};
  bool clean = false;
  std::vector<std::string> retry;
};

// What plan asks for.
struct planAnswer {
  bool walk = false;
  std::optional<std::vector<std::string>> folders;  // a targeted walk over these
  std::string cursor;                               // for a full walk: the position before it
};

// The same pair as far as the planner cares (the held count left out).
bool samePair(const filesync::Pair& a, const filesync::Pair& b);

struct watchPlanner {
  base::Duration tick{};
  base::Duration maxIdle{};
  base::Duration fullEvery{};  // 0 or less: never
  std::map<std::string, pairWatch> state;

  // The error is only a 401 from the change log.
  base::Result<planAnswer> plan(const filesync::Pair& p, base::Time now, const planProbes& probes);
  // A full pass ended (cursor: the one it started with).
  void ran(const filesync::Pair& p, base::Time now, const std::string& cursor, const filesync::Result& r,
           const std::optional<base::Error>& err, const std::string& fingerprint);
  void ranTargeted(const filesync::Pair& p, base::Time now, const std::vector<std::string>& folders,
                   const filesync::Result& r, const std::optional<base::Error>& err, const std::string& fingerprint);

 private:
  base::Result<planAnswer> fullWalk(const planProbes& probes) const;
  void backOff(pairWatch& w) const;
};

}  // namespace tavmo::cmd
