// Live sync: `tavmo sync run --watch` keeps every pair in step until it is
// interrupted or the server refuses the token. Changes come from three
// sources: the server's change stream, the local folder watcher and a
// safety-net tick that asks the watch planner which pairs need a walk.
// Every change becomes pending work per pair (a lane per side), held for a
// short quiet period so that a burst becomes one pass; one pass runs at a
// time, targeted over the changed folders or full. The loop also holds the
// pairs' process locks, keeps to the sync window and reports its state.
//
// Threads: the loop's own (Run and all it calls), the change stream's and
// the watcher's (which only note changes and states). mu_ guards what they
// share and is never held across a pass, a network question, a report or
// a call into the stream, the watcher, the planner or the locker.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "base/wake.h"
#include "cmd/cliclient/client.h"
#include "cmd/filesync/engine.h"
#include "cmd/filesync/store.h"
#include "cmd/tavmo/sync_claims.h"
#include "cmd/tavmo/sync_planner.h"
#include "cmd/tavmo/sync_report.h"
#include "cmd/tavmo/sync_window.h"

namespace tavmo::cmd {

// The server's change stream, as the loop uses it.
class liveStream {
 public:
  virtual ~liveStream() = default;
  // Until ctx ends or the token is refused.
  virtual void Run(const base::Context& ctx) = 0;
  virtual void SetRoots(const std::vector<std::string>& roots) = 0;
};

// The local folder watcher, as the loop uses it.
class localSource {
 public:
  virtual ~localSource() = default;
  virtual void Run(const base::Context& ctx) = 0;
  virtual void Sync(const std::vector<filesync::Pair>& pairs) = 0;
};

// One pass: no folder list a full pass, a list (even empty) a targeted
// pass over exactly those folders.
using passFn = std::function<std::pair<filesync::Result, base::Status>(
    const base::Context&, const filesync::Pair&, const std::optional<std::vector<std::string>>&)>;

// The pending work of one side of one pair.
struct lane {
  bool set = false;
  bool full = false;
  std::set<std::string> dirs;
  base::Time first{}, due{};
  std::string cursor;

  // Due quiet after the last change, never later than maxWait after the
  // first, never earlier than it was.
  void note(base::Time now, base::Duration quiet, base::Duration maxWait);
};

struct pendingWork {
  lane remote, local;
};

struct readyWork {
  filesync::Pair pair;
  bool full = false;
  std::string cursor;
  std::set<std::string> remote, local;
};

// A pair whose last lock attempt failed.
struct busyPair {
  base::Time since{}, next{};
  bool reported = false;
  std::string lastErr;  // the last failure other than busy
};

class liveLoop {
 public:
  std::function<base::Result<std::vector<filesync::Pair>>()> loadPairs;
  passFn runPass;
  std::function<bool(const filesync::Pair&, const std::string& folder)> localChanged;
  std::function<base::Result<changeAnswer>(const base::Context&, const filesync::Pair&, const std::string& cursor)>
      changes;
  std::function<base::Result<std::string>(const filesync::Pair&)> localFP;
  watchPlanner* planner = nullptr;
  std::optional<syncWindow> window;
  std::function<base::Time()> clock;
  liveStream* stream = nullptr;
  localSource* local = nullptr;
  base::Duration interval{};
  std::ostream* out = nullptr;
  std::ostream* errOut = nullptr;
  std::function<base::Time()> now;
  pairLocker* locker = nullptr;
  base::Duration lockGrace{std::chrono::seconds(10)};
  base::Duration lockRetryFast{std::chrono::milliseconds(500)};
  base::Duration lockRetry{std::chrono::seconds(5)};
  std::optional<base::Error> localDown;
  syncReporter* rep = nullptr;
  base::Duration remoteQuiet{std::chrono::milliseconds(150)};
  base::Duration localQuiet{std::chrono::milliseconds(400)};
  base::Duration maxWait{std::chrono::seconds(2)};
  base::Duration raceRetry{std::chrono::seconds(1)};

  // Until ctx ends (success) or the error that ended the loop.
  base::Status Run(const base::Context& ctx);

  // ---- the sources' callbacks (any thread) ----
  void noteRemote(const std::string& root, const std::vector<std::string>& folders, bool overflow);
  void noteLocal(const std::string& id, const std::string& folder);
  void notePairsFile();
  void checkAll();
  void setFatal(const base::Error& err);
  void streamState(const std::string& state, const std::string& detail);
  void localState(const std::string& id, const std::optional<base::Error>& err);
  // A 401 answer: records the signed-out exit and says true.
  bool signedOut(const base::Error& err);
  // The same for a refusal no pass has told: reported first, with the hint.
  bool signedOutTold(const base::Error& err);

  // ---- the loop's own steps (public for tests) ----
  void init();
  std::optional<base::Error> fatalErr();
  bool localWatched(const std::string& id);
  bool windowOpen();
  std::pair<base::Context, base::CancelFunc> passCtx(const base::Context& ctx);
  base::Result<changeAnswer> askChanges(const base::Context& ctx, const filesync::Pair& p, const std::string& cursor);
  void applyPairs(const std::vector<filesync::Pair>& pairs);
  void install(const std::vector<filesync::Pair>& claimed);
  base::Status reloadPairs();
  void tick(const base::Context& ctx, bool catchUp);
  // The work due now, in installed order, and the soonest due time left.
  std::pair<std::vector<readyWork>, base::Time> take();
  void execute(const base::Context& pctx, const readyWork& w);
  void requeue(const readyWork& w);
  std::vector<filesync::Pair> claim(const std::vector<filesync::Pair>& pairs);
  base::Time lockDue() const;
  void retryLocks();
  std::vector<filesync::Pair> installed();
  bool pending(const std::string& id);

 private:
  syncReporter& reporter();
  void kick();
  // Sleeps d or until a kick; false when ctx ended.
  bool idle(const base::Context& ctx, base::Duration d);
  void startStream(const base::Context& ctx);
  void stopStream();
  void fullNow(const std::string& id);  // mu_ held
  void dirsNow(const std::string& id, const std::set<std::string>& dirs);  // mu_ held
  void noteAll();

  std::mutex mu_;
  std::vector<filesync::Pair> pairs_, wanted_;
  std::map<std::string, busyPair> busy_;
  std::map<std::string, pendingWork> pend_;
  std::map<std::string, int> raceCount_;
  bool reload_ = false, check_ = false, streamLive_ = false;
  std::map<std::string, bool> pollOnly_;
  // Since when the stream has not been connected (after it was); zero
  // while connected, or once a catch-up check has used it.
  base::Time downSince_{};
  std::optional<base::Error> fatal_;

  std::mutex kickMu_;
  std::condition_variable kickCv_;
  bool kicked_ = false;
  base::Wake connected_;
  std::once_flag firstOnce_;

  std::thread streamThread_;
  base::CancelFunc streamCancel_;
  std::unique_ptr<syncReporter> plain_;
  std::mutex plainMu_;
};

// What `sync run --watch` hands to the live mode.
struct liveArgs {
  std::ostream& out;
  std::ostream& err;
  syncReporter& rep;
  const filesync::Store& store;
  cliclient::Client& client;
  pairLocks& locks;
  std::function<std::vector<filesync::Pair>(const std::vector<filesync::Pair>&)> filter;
  passFn runPass;
  base::Duration interval{}, watchMax{}, fullEvery{};
  std::optional<syncWindow> window;
  bool live = true;
};
base::Status runLive(const base::Context& ctx, liveArgs a);

}  // namespace tavmo::cmd
