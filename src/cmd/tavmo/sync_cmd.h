// The `tavmo sync` command group: pairing local folders (or files) with
// server folders and keeping them in step, once per run or (later) live,
// with plain lines for people or a JSON event stream for programs.
//
// Each command is one short invocation over the sync store; the store's
// files and the pair locks are what several invocations share.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cmd/filesync/engine.h"
#include "cmd/filesync/store.h"
#include "cmd/tavmo/client_common.h"
#include "cmd/tavmo/sync_report.h"

namespace CLI {
class App;
}

namespace tavmo::cmd {

// The "sync" group with its subcommands; the one the command line names
// sets run when the parse is over. Builds only.
std::shared_ptr<CLI::App> syncCmd(CommandRun& run);

// The flags of `sync run`.
struct syncRunFlags {
  bool json = false;
  std::string pair, account;
  bool dryRun = false;
  bool quiet = false;
  int transfers = 0;
  int64_t limitDown = 0, limitUp = 0;  // KiB/s
  std::string window;
  // Live mode: the safety-net interval (0: a single run), the switch for
  // the change stream and the local watcher, the longest idle wait and
  // the full-walk period, as written.
  std::string watch = "0s";
  bool live = true;
  std::string watchMax = "5m0s", fullEvery = "30m0s";
};

// The store at $TAVMO_SYNC_DIR, else ~/.tavmo/sync.
base::Result<filesync::Store> syncStore();
// The pair whose id is exactly id ("no such pair: <id>").
base::Result<filesync::Pair> findPair(const filesync::Store& s, std::string_view id);

// Routes one pass outcome to the reporter; remembers which pairs failed,
// so a quiet targeted pass after a failure is still told.
struct passReporter {
  syncReporter& rep;
  std::map<std::string, bool> failing;

  void pass(const filesync::Pair& p, bool targeted, const std::optional<base::Error>& err, const filesync::Result& r);
};

// The dry run of one pair: the plan, printed; nothing written or locked.
base::Status printPlan(const base::Context& ctx, std::ostream& out, filesync::RemoteFS& api,
                       const filesync::Store& s, const filesync::Pair& p);

// The pairs a run syncs, in stored order: not paused, and the --pair and
// --account filters when given (exact comparisons).
std::vector<filesync::Pair> selectPairs(const std::vector<filesync::Pair>& pairs, const syncRunFlags& f);

// The "--limit-down" rate as a limiter (KiB/s; none for 0 and for rates
// whose bytes per second do not fit).
std::shared_ptr<cliclient::RateLimiter> kibLimiter(int64_t kib);

}  // namespace tavmo::cmd
