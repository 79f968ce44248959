#include "cmd/tavmo/sync_live.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "cmd/cliclient/apierror.h"
#include "cmd/cliclient/stream.h"
#include "cmd/filesync/snapshot.h"
#include "cmd/tavmo/client_common.h"
#include "cmd/tavmo/root.h"
#include "cmd/tavmo/sync_remote.h"
#include "cmd/tavmo/sync_watch.h"

namespace tavmo::cmd {

namespace {

constexpr base::Duration kStreamWait = std::chrono::seconds(3);
constexpr base::Duration kShortestSleep = std::chrono::milliseconds(1);
constexpr int kRaceRepeats = 3;

void earliest(base::Time& soonest, base::Time t) {
  if (base::IsZero(soonest) || t < soonest) soonest = t;
}

}  // namespace

void lane::note(base::Time now, base::Duration quiet, base::Duration longest) {
  if (!set) {
    set = true;
    full = false;
    dirs.clear();
    first = now;
    due = now + quiet;
    cursor.clear();
    return;
  }
  base::Time candidate = now + quiet;
  if (candidate > first + longest) candidate = first + longest;
  if (candidate > due) due = candidate;
}

void liveLoop::init() {
  if (!clock) clock = [] { return base::Now(); };
  if (!now) now = [] { return base::Now(); };
  if (errOut == nullptr) errOut = out;
}

syncReporter& liveLoop::reporter() {
  if (rep != nullptr) return *rep;
  std::lock_guard lock(plainMu_);
  if (!plain_) plain_ = std::make_unique<syncReporter>(false, "en", *out, errOut != nullptr ? *errOut : *out);
  return *plain_;
}

void liveLoop::kick() {
  {
    std::lock_guard lock(kickMu_);
    kicked_ = true;
  }
  kickCv_.notify_all();
}

bool liveLoop::idle(const base::Context& ctx, base::Duration d) {
  if (d < kShortestSleep) d = kShortestSleep;
  base::CancelRegistration reg = ctx.OnCancel([this] { kick(); });
  {
    std::unique_lock lock(kickMu_);
    kickCv_.wait_for(lock, d, [&] { return kicked_ || ctx.Done(); });
    kicked_ = false;
  }
  reg.Unregister();
  return !ctx.Done();
}

// ---- callbacks ----

void liveLoop::fullNow(const std::string& id) {
  lane& l = pend_[id].remote;
  l.note(now(), base::Duration::zero(), maxWait);
  l.full = true;
  l.due = now();
}

void liveLoop::dirsNow(const std::string& id, const std::set<std::string>& dirs) {
  lane& l = pend_[id].remote;
  l.note(now(), base::Duration::zero(), maxWait);
  l.dirs.insert(dirs.begin(), dirs.end());
  l.due = now();
}

void liveLoop::noteAll() {
  {
    std::lock_guard lock(mu_);
    for (const filesync::Pair& p : pairs_) fullNow(p.ID);
  }
  kick();
}

void liveLoop::noteRemote(const std::string& root, const std::vector<std::string>& folders, bool overflow) {
  {
    std::lock_guard lock(mu_);
    const base::Time t = now();
    for (const filesync::Pair& p : pairs_) {
      if (p.WatchRoot() != root) continue;
      if (p.File) {
        bool parent = overflow || std::find(folders.begin(), folders.end(), "") != folders.end();
        if (!parent) continue;
        lane& l = pend_[p.ID].remote;
        l.note(t, remoteQuiet, maxWait);
        l.full = true;
        continue;
      }
      lane& l = pend_[p.ID].remote;
      l.note(t, remoteQuiet, maxWait);
      if (overflow) l.full = true;
      l.dirs.insert(folders.begin(), folders.end());
    }
  }
  kick();
}

void liveLoop::noteLocal(const std::string& id, const std::string& folder) {
  {
    std::lock_guard lock(mu_);
    for (const filesync::Pair& p : pairs_) {
      if (p.ID != id) continue;
      lane& l = pend_[p.ID].local;
      l.note(now(), localQuiet, maxWait);
      if (p.File) {
        l.full = true;
      } else {
        l.dirs.insert(folder);
      }
      break;
    }
  }
  kick();
}

void liveLoop::notePairsFile() {
  {
    std::lock_guard lock(mu_);
    reload_ = true;
  }
  kick();
}

void liveLoop::checkAll() {
  {
    std::lock_guard lock(mu_);
    check_ = true;
  }
  kick();
}

void liveLoop::setFatal(const base::Error& err) {
  {
    std::lock_guard lock(mu_);
    if (!fatal_) fatal_ = err;
  }
  kick();
}

void liveLoop::streamState(const std::string& state, const std::string& detail) {
  reporter().live(state, detail, interval);
  {
    std::lock_guard lock(mu_);
    const bool live = state == "connected";
    if (streamLive_ && !live) downSince_ = now();
    streamLive_ = live;
  }
  std::call_once(firstOnce_, [this] { connected_.Notify(); });
}

void liveLoop::localState(const std::string& id, const std::optional<base::Error>& err) {
  {
    std::lock_guard lock(mu_);
    pollOnly_[id] = err.has_value();
  }
  reporter().local(id, err, interval);
}

bool liveLoop::signedOut(const base::Error& err) {
  if (!cliclient::IsUnauthorized(err)) return false;
  setFatal(withExit(3, base::Error(errSignedOut)));
  return true;
}

bool liveLoop::signedOutTold(const base::Error& err) {
  if (!cliclient::IsUnauthorized(err)) return false;
  // Told as a refused pass tells it, with what to do; in JSON the final
  // signed_out event says it.
  syncReporter& r = reporter();
  if (!r.asJSON()) r.emit(true, "live: " + authHint(err).message(), syncEvent{"error", "", "signed_out"});
  return signedOut(err);
}

// ---- queries ----

std::optional<base::Error> liveLoop::fatalErr() {
  std::lock_guard lock(mu_);
  return fatal_;
}

bool liveLoop::localWatched(const std::string& id) {
  if (local == nullptr || localDown) return false;
  std::lock_guard lock(mu_);
  auto it = pollOnly_.find(id);
  return it == pollOnly_.end() || !it->second;
}

bool liveLoop::windowOpen() { return !window || window->contains(clock()); }

std::pair<base::Context, base::CancelFunc> liveLoop::passCtx(const base::Context& ctx) {
  if (!window) return base::WithCancel(ctx);
  return base::WithDeadline(ctx, window->closesAfter(clock()));
}

base::Result<changeAnswer> liveLoop::askChanges(const base::Context& ctx, const filesync::Pair& p,
                                                const std::string& cursor) {
  if (changes) return changes(ctx, p, cursor);
  return base::Fail(base::Error(cliclient::ErrNoChangeQuery));
}

std::vector<filesync::Pair> liveLoop::installed() {
  std::lock_guard lock(mu_);
  return pairs_;
}

bool liveLoop::pending(const std::string& id) {
  std::lock_guard lock(mu_);
  return pend_.contains(id);
}

// ---- pairs ----

void liveLoop::applyPairs(const std::vector<filesync::Pair>& pairs) { install(claim(pairs)); }

void liveLoop::install(const std::vector<filesync::Pair>& claimed) {
  std::vector<std::string> fresh;
  std::vector<filesync::Pair> now_installed;
  {
    std::lock_guard lock(mu_);
    std::map<std::string, filesync::Pair> old;
    for (const filesync::Pair& p : pairs_) old[p.ID] = p;
    pairs_ = claimed;
    for (const filesync::Pair& p : pairs_) {
      auto o = old.find(p.ID);
      if (o == old.end()) {
        fullNow(p.ID);
        fresh.push_back(p.ID);
      } else if (!samePair(o->second, p)) {
        fullNow(p.ID);
      }
    }
    std::set<std::string> ids;
    for (const filesync::Pair& p : pairs_) ids.insert(p.ID);
    std::erase_if(pend_, [&](const auto& kv) { return !ids.contains(kv.first); });
    now_installed = pairs_;
  }
  if (planner != nullptr) {
    std::set<std::string> ids;
    for (const filesync::Pair& p : now_installed) ids.insert(p.ID);
    std::erase_if(planner->state, [&](const auto& kv) { return !ids.contains(kv.first); });
  }
  if (localDown) {
    for (const std::string& id : fresh) localState(id, localDown);
  }
  if (stream != nullptr) {
    std::vector<std::string> roots;
    for (const filesync::Pair& p : now_installed) {
      std::string r = p.WatchRoot();
      if (std::find(roots.begin(), roots.end(), r) == roots.end()) roots.push_back(r);
    }
    stream->SetRoots(roots);
  }
  if (local != nullptr) local->Sync(now_installed);
  kick();
}

base::Status liveLoop::reloadPairs() {
  auto pairs = loadPairs();
  if (!pairs) return base::Fail(newPairsReadError(pairs.error()));
  applyPairs(*pairs);
  return base::Ok();
}

// ---- the safety net ----

void liveLoop::tick(const base::Context& ctx, bool catchUp) {
  std::vector<filesync::Pair> pairs;
  bool live = false;
  base::Time backSince{};
  {
    std::lock_guard lock(mu_);
    pairs = pairs_;
    live = streamLive_;
    // A catch-up check once the stream is back retries what failed while
    // it was down.
    if (catchUp && live) backSince = std::exchange(downSince_, base::Time{});
  }
  if (planner == nullptr) {
    noteAll();
    return;
  }
  const base::Time t = now();
  for (const filesync::Pair& p : pairs) {
    if (ctx.Done()) return;
    planProbes probes;
    probes.live = live && !catchUp;
    probes.backSince = backSince;
    probes.fingerprint = [this, &p]() -> base::Result<std::string> {
      if (!localFP) return std::string();
      return localFP(p);
    };
    probes.changes = [this, &ctx, &p](const std::string& cursor) { return askChanges(ctx, p, cursor); };
    auto asked = planner->plan(p, t, probes);
    if (!asked) {
      signedOutTold(asked.error());
      return;
    }
    if (!asked->walk) continue;
    std::lock_guard lock(mu_);
    if (asked->folders) {
      dirsNow(p.ID, std::set<std::string>(asked->folders->begin(), asked->folders->end()));
    } else {
      fullNow(p.ID);
      pend_[p.ID].remote.cursor = asked->cursor;
    }
  }
  kick();
}

// ---- work ----

std::pair<std::vector<readyWork>, base::Time> liveLoop::take() {
  std::lock_guard lock(mu_);
  const base::Time t = now();
  std::vector<readyWork> ready;
  base::Time soonest{};
  for (const filesync::Pair& p : pairs_) {
    auto it = pend_.find(p.ID);
    if (it == pend_.end()) continue;
    pendingWork& pw = it->second;
    const bool remoteDue = pw.remote.set && pw.remote.due <= t;
    const bool localDue = pw.local.set && pw.local.due <= t;
    if (!remoteDue && !localDue) {
      if (pw.remote.set) earliest(soonest, pw.remote.due);
      if (pw.local.set) earliest(soonest, pw.local.due);
      continue;
    }
    readyWork w;
    w.pair = p;
    w.full = (remoteDue && pw.remote.full) || (localDue && pw.local.full);
    if (remoteDue) {
      w.cursor = pw.remote.cursor;
      w.remote = pw.remote.dirs;
      pw.remote = lane{};
    }
    if (localDue) {
      w.local = pw.local.dirs;
      pw.local = lane{};
    }
    if (w.full) {
      pw.remote = lane{};
      pw.local = lane{};
    }
    if (pw.remote.set) earliest(soonest, pw.remote.due);
    if (pw.local.set) earliest(soonest, pw.local.due);
    if (!pw.remote.set && !pw.local.set) pend_.erase(it);
    ready.push_back(std::move(w));
  }
  return {std::move(ready), soonest};
}

void liveLoop::execute(const base::Context& pctx, const readyWork& w) {
  std::optional<std::vector<std::string>> folders;
  std::string cursor = w.cursor;
  if (!w.full) {
    std::vector<std::string> list(w.remote.begin(), w.remote.end());
    for (const std::string& d : w.local) {
      if (w.remote.contains(d)) continue;
      if (!localChanged || localChanged(w.pair, d)) list.push_back(d);
    }
    if (list.empty()) return;
    std::sort(list.begin(), list.end());
    folders = std::move(list);
  } else if (cursor.empty() && planner != nullptr) {
    auto pos = askChanges(pctx, w.pair, "");
    if (!pos) {
      if (signedOutTold(pos.error())) return;
    } else {
      cursor = pos->cursor;
    }
  }
  auto [r, done] = runPass(pctx, w.pair, folders);
  std::optional<base::Error> err;
  if (!done) err = done.error();
  if ((err && signedOut(*err)) || pctx.Done()) return;
  if (planner != nullptr) {
    if (w.full) {
      std::string fp = r.LocalFingerprint;
      if (fp.empty() && localFP) fp = localFP(w.pair).value_or("");
      planner->ran(w.pair, now(), cursor, r, err, fp);
    } else {
      std::string fp;
      if (localWatched(w.pair.ID) && localFP) fp = localFP(w.pair).value_or("");
      planner->ranTargeted(w.pair, now(), *folders, r, err, fp);
    }
  }
  if (w.full && local != nullptr) local->Sync(installed());
  std::lock_guard lock(mu_);
  if (r.Raced.empty()) {
    raceCount_[w.pair.ID] = 0;
    return;
  }
  int& n = raceCount_[w.pair.ID];
  if (n >= kRaceRepeats) return;
  ++n;
  lane& l = pend_[w.pair.ID].remote;
  l.note(now(), raceRetry, raceRetry);
  if (w.full) {
    l.full = true;
  } else {
    l.dirs.insert(folders->begin(), folders->end());
  }
}

void liveLoop::requeue(const readyWork& w) {
  std::lock_guard lock(mu_);
  if (w.full) {
    fullNow(w.pair.ID);
    pend_[w.pair.ID].remote.cursor = w.cursor;
    return;
  }
  std::set<std::string> dirs = w.remote;
  dirs.insert(w.local.begin(), w.local.end());
  if (!dirs.empty()) dirsNow(w.pair.ID, dirs);
}

// ---- the stream ----

void liveLoop::startStream(const base::Context& ctx) {
  if (stream == nullptr || streamCancel_) return;
  if (streamThread_.joinable()) streamThread_.join();
  auto [sctx, cancel] = base::WithCancel(ctx);
  streamCancel_ = cancel;
  streamThread_ = std::thread([s = stream, sctx = sctx] { s->Run(sctx); });
}

void liveLoop::stopStream() {
  if (streamCancel_) {
    streamCancel_();
    streamCancel_ = nullptr;
  }
}

// ---- the loop ----

base::Status liveLoop::Run(const base::Context& parent) {
  init();
  // The tasks this loop starts end with it: no callback reaches a loop
  // that has returned.
  auto [ctx, stop] = base::WithCancel(parent);
  std::thread watcherThread;
  struct onExit {
    liveLoop& l;
    base::CancelFunc& stop;
    std::thread& watcher;
    ~onExit() {
      l.stopStream();
      stop();
      if (l.streamThread_.joinable()) l.streamThread_.join();
      if (watcher.joinable()) watcher.join();
      if (l.locker != nullptr) l.locker->releaseAll();
    }
  } cleanup{*this, stop, watcherThread};

  auto pairs = loadPairs();
  if (!pairs) return base::Fail(pairs.error());
  if (local != nullptr) watcherThread = std::thread([l = local, ctx = ctx] { l->Run(ctx); });
  applyPairs(*pairs);
  if (windowOpen()) {
    startStream(ctx);
    if (stream != nullptr) {
      const auto until = std::chrono::steady_clock::now() + kStreamWait;
      while (!connected_.Notified() && std::chrono::steady_clock::now() < until) {
        if (ctx.Done()) return base::Ok();
        connected_.WaitFor(std::chrono::milliseconds(20));
      }
    }
  }
  if (stream == nullptr) reporter().liveOff(interval);
  base::Time nextTick = now() + interval;
  bool waited = false, waitingTold = false;
  for (;;) {
    if (parent.Done()) return base::Ok();
    if (auto f = fatalErr()) return base::Fail(*f);
    if (!windowOpen()) {
      if (!waitingTold) {
        reporter().window("window.waiting", *window, clock());
        waitingTold = true;
      }
      stopStream();
      base::Duration sleep = interval;
      base::Time opens = window->opensAfter(clock());
      base::Duration until = opens - clock();
      if (until > base::Duration::zero() && until < interval) sleep = until;
      if (ctx.WaitFor(sleep)) return base::Ok();
      waited = true;
      continue;
    }
    waitingTold = false;
    if (waited) {
      startStream(ctx);
      checkAll();
    }
    waited = false;
    auto [work, soonest] = take();
    if (!work.empty()) {
      for (size_t i = 0; i < work.size(); ++i) {
        if (ctx.Done()) return base::Ok();
        auto [pctx, cancelPass] = passCtx(ctx);
        execute(pctx, work[i]);
        const bool closed = pctx.Done() && !ctx.Done();
        cancelPass();
        if (closed) {
          reporter().window("window.closed", *window, clock());
          for (size_t j = i; j < work.size(); ++j) requeue(work[j]);
          break;
        }
        if (fatalErr()) break;
      }
      continue;
    }
    bool reload = false, check = false;
    {
      std::lock_guard lock(mu_);
      reload = std::exchange(reload_, false);
      check = std::exchange(check_, false);
    }
    if (reload) {
      TRY(reloadPairs());
      continue;
    }
    if (check) {
      tick(ctx, true);
      continue;
    }
    const base::Time t = now();
    const base::Time due = lockDue();
    if (!base::IsZero(due) && due <= t) {
      retryLocks();
      continue;
    }
    if (t >= nextTick) {
      TRY(reloadPairs());
      tick(ctx, false);
      nextTick = now() + interval;
      continue;
    }
    base::Time wake = nextTick;
    if (!base::IsZero(soonest) && soonest < wake) wake = soonest;
    if (!base::IsZero(due) && due < wake) wake = due;
    if (!idle(ctx, wake - t)) return base::Ok();
  }
}

// ---- the hand-over from sync run ----

namespace {

class watcherSource final : public localSource {
 public:
  explicit watcherSource(std::unique_ptr<localWatcher> w) : w_(std::move(w)) {}
  void Run(const base::Context& ctx) override { w_->Run(ctx); }
  void Sync(const std::vector<filesync::Pair>& pairs) override { w_->Sync(pairs); }

 private:
  std::unique_ptr<localWatcher> w_;
};

// The client library's change stream, its reports handed to the loop.
class serverStream final : public liveStream {
 public:
  serverStream(cliclient::Client c, liveLoop& loop) : s_(std::move(c)) {
    s_.OnChange = [&loop](const cliclient::TreeChange& tc) { loop.noteRemote(tc.Root, tc.Dirs, tc.Overflow); };
    s_.OnState = [&loop](const cliclient::StreamState& state, const std::string& detail) {
      loop.streamState(state, detail);
    };
    s_.OnConnected = [&loop] { loop.checkAll(); };
    s_.OnUnauthorized = [&loop](const base::Error& err) { (void)loop.signedOutTold(err); };
  }
  void Run(const base::Context& ctx) override { s_.Run(ctx); }
  void SetRoots(const std::vector<std::string>& roots) override { s_.SetRoots(roots); }

 private:
  cliclient::ChangeStream s_;
};

}  // namespace

base::Status runLive(const base::Context& ctx, liveArgs a) {
  watchPlanner planner;
  planner.tick = a.interval;
  planner.maxIdle = std::max(a.watchMax, a.interval);
  planner.fullEvery = a.fullEvery;

  liveLoop loop;
  loop.rep = &a.rep;
  loop.locker = &a.locks;
  loop.errOut = &a.err;
  loop.out = &a.out;
  const filesync::Store& store = a.store;
  auto filter = a.filter;
  loop.loadPairs = [&store, filter]() -> base::Result<std::vector<filesync::Pair>> {
    std::vector<filesync::Pair> pairs = TRY(store.LoadPairs());
    return filter(pairs);
  };
  loop.runPass = a.runPass;
  apiAdapter api(a.client);
  loop.localChanged = [&store, &api](const filesync::Pair& p, const std::string& folder) {
    filesync::Engine e;
    e.Pair = p;
    e.API = &api;
    e.Store = &store;
    auto [changed, st] = e.LocalDirChanged(folder);
    return changed || !st;
  };
  const cliclient::Client& client = a.client;
  loop.changes = [&client](const base::Context& cctx, const filesync::Pair& p,
                           const std::string& cursor) -> base::Result<changeAnswer> {
    auto [next, changed] = TRY(client.Changes(cctx, p.WatchRoot(), cursor));
    return changeAnswer{std::move(next), changed};
  };
  loop.localFP = [](const filesync::Pair& p) { return filesync::LocalFingerprint(p); };
  loop.planner = &planner;
  loop.window = a.window;
  loop.interval = a.interval;

  std::unique_ptr<liveStream> stream;
  std::unique_ptr<localSource> watcher;
  if (a.live) {
    stream = std::make_unique<serverStream>(a.client, loop);
    loop.stream = stream.get();
    applyWatchBudgetEnv([](std::string_view name) -> std::optional<std::string> {
      const char* v = std::getenv(std::string(name).c_str());
      if (v == nullptr) return std::nullopt;
      return std::string(v);
    });
    auto made = localWatcher::New(
        store.Dir, [&loop](const std::string& id, const std::string& folder) { loop.noteLocal(id, folder); },
        [&loop] { loop.notePairsFile(); },
        [&loop](const std::string& id, const std::optional<base::Error>& err) { loop.localState(id, err); });
    if (made) {
      watcher = std::make_unique<watcherSource>(std::move(*made));
      loop.local = watcher.get();
    } else {
      loop.localDown = made.error();
    }
  }
  if (!a.rep.asJSON()) {
    if (a.live) {
      a.out << "Watching: changes on either side are synced as they happen; a safety-net check every "
            << base::FormatDuration(a.interval) << ". Ctrl-C to stop.\n"
            << std::flush;
    } else {
      a.out << "Watching; checking every " << base::FormatDuration(a.interval) << ". Ctrl-C to stop.\n" << std::flush;
    }
  }
  return loop.Run(ctx);
}

}  // namespace tavmo::cmd
