// The storage loops that follow change events: the local file system's
// (fsnotify mode) and a driver's own change stream.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "backends/storage/drivers/local/local.h"
#include "base/defer.h"
#include "content/sync/syncer.h"
#include "content/sync/watchset.h"
#include "kit/fswatch/fswatch.h"

namespace tavmo::sync {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A one-shot timer that a relevant event arms unless it is armed already.
struct debounceTimer {
  bool armed = false;
  Clock::time_point due{};
  void arm(base::Duration d) {
    if (armed) return;
    armed = true;
    due = Clock::now() + d;
  }
  // The wait until it fires; negative when disarmed.
  base::Duration left() const {
    if (!armed) return base::Duration(-1);
    return std::max(base::Duration::zero(), std::chrono::duration_cast<base::Duration>(due - Clock::now()));
  }
  bool fired() {
    if (!armed || Clock::now() < due) return false;
    armed = false;
    return true;
  }
};

// Watches the folders below start (itself included), in name order, that
// watched calls relevant; links are never entered. Gives the kernel's
// refusal when it had no room for a watch.
std::optional<base::Error> addRecursive(fswatch::Watcher& w, const std::string& root, const std::string& start,
                                        const scanrule::Rule& rule, const base::Logger& log) {
  std::optional<base::Error> noRoom;
  std::vector<std::string> stack{start};
  while (!stack.empty()) {
    std::string dir = std::move(stack.back());
    stack.pop_back();
    if (auto added = w.Add(dir); !added && !noRoom && base::Is(added.error(), fswatch::kErrNoRoom))
      noRoom = added.error();
    std::error_code ec;
    fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    if (ec) {
      if (dir == root) log.Warn("sync: fsnotify add roots", {{"err", ec.message()}});
      continue;
    }
    std::vector<std::string> kids;
    for (const auto& e : it) {
      std::error_code sec;
      if (e.symlink_status(sec).type() != fs::file_type::directory || sec) continue;
      std::string p = e.path().string();
      if (!watched(root, p, rule)) continue;
      kids.push_back(std::move(p));
    }
    // Last first on the stack, so the walk goes in name order.
    std::sort(kids.begin(), kids.end(), std::greater<>());
    for (auto& k : kids) stack.push_back(std::move(k));
  }
  return noRoom;
}

}  // namespace

std::string localRoot(const storage::DriverPtr& driver) {
  auto* local = storage::As<storage::local::Driver>(driver);
  if (local == nullptr || local->Root().empty()) return "";
  // The configured root may itself be a link; what lies below it never is
  // followed.
  std::error_code ec;
  fs::path real = fs::canonical(local->Root(), ec);
  return ec ? local->Root() : real.string();
}

bool watched(const std::string& root, const std::string& path, const scanrule::Rule& rule) {
  std::error_code ec;
  fs::path rel = fs::path(path).lexically_relative(root);
  if (rel.empty()) return true;
  std::string r = rel.generic_string();
  if (r == ".") return true;
  if (r == ".." || r.starts_with("../")) return false;
  return !rule.Skips("/" + r);
}

void storageSyncer::loopFSNotify() {
  std::string root = localRoot(driver);
  if (root.empty()) {
    auto* w = storage::As<storage::Watcher>(driver);
    if (w != nullptr) {
      log.Info("sync: driver is not local but streams its own changes - using them", {{"storage", storage.Name}});
      loopDriverWatch(*w);
      return;
    }
    log.Warn("sync: fsnotify mode requested but the driver is not local and streams no changes - falling back to poll",
             {{"storage", storage.Name}});
    loopPoll();
    return;
  }
  auto [reason, fsType] = watchUntrusted(root);
  if (!reason.empty()) {
    log.Warn("sync: fsnotify mode on a filesystem a watch cannot be trusted on; scanning at the storage's interval instead",
             {{"storage", storage.Name}, {"reason", reason}, {"fs_type", fsType}});
    loopPoll();
    return;
  }
  auto made = fswatch::Watcher::New();
  if (!made) {
    log.Error("sync: fsnotify new watcher", {{"err", made.error()}});
    loopPoll();
    return;
  }
  std::unique_ptr<fswatch::Watcher> w = std::move(*made);
  fswatch::Watcher* raw = w.get();
  auto reg = ctx.OnCancel([raw] { raw->Wake(); });
  base::Defer unregister{[&] { reg.Unregister(); }};

  bool noRoomTold = false;
  auto tellNoRoom = [&](const std::optional<base::Error>& refused) {
    if (!refused || noRoomTold) return;
    noRoomTold = true;
    log.Warn("sync: fsnotify: the kernel refused another watch; changes in the folders left unwatched reach only the next pass",
             {{"storage", storage.Name}, {"err", *refused}});
  };
  tellNoRoom(addRecursive(*w, root, root, rule, log));
  noteRun(RunOnce(ctx));

  debounceTimer timer;
  fswatch::Event ev;
  base::Error err("");
  for (;;) {
    if (ctx.Done()) {
      w->Close();
      return;
    }
    if (timer.fired()) {
      auto st = RunOnce(ctx);
      if (!st) noteRun(st);
      continue;
    }
    switch (w->Next(ev, err, timer.left())) {
      case fswatch::Got::Timeout:
      case fswatch::Got::Woken:
        break;
      case fswatch::Got::Closed:
        return;
      case fswatch::Got::Error:
        log.Warn("sync: fsnotify error", {{"err", err}});
        // Lost events: only a pass can tell what changed.
        if (base::Is(err, fswatch::kErrOverflow)) timer.arm(debounce);
        break;
      case fswatch::Got::Event:
        if (!watched(root, ev.Path, rule)) break;
        // A new folder, or a tree moved in: watch all of it.
        if (ev.Has(fswatch::Create) && ev.Dir) tellNoRoom(addRecursive(*w, root, ev.Path, rule, log));
        timer.arm(debounce);
        break;
    }
  }
}

namespace {

// A driver's change stream read on a task of its own, so that the loop can
// wait for events and its timer together.
class streamReader {
 public:
  explicit streamReader(std::shared_ptr<storage::EventQueue> q) : q_(std::move(q)) {
    t_ = std::thread([this] { read(); });
  }
  ~streamReader() { t_.join(); }
  enum class Got { Event, Timeout, Ended };
  Got next(storage::Event& ev, base::Duration timeout, const base::Context& ctx) {
    std::unique_lock lock(mu_);
    auto ready = [&] { return !events_.empty() || ended_ || ctx.Done(); };
    if (timeout < base::Duration::zero()) {
      cv_.wait(lock, ready);
    } else if (!cv_.wait_for(lock, timeout, ready)) {
      return Got::Timeout;
    }
    if (!events_.empty()) {
      ev = std::move(events_.front());
      events_.pop_front();
      return Got::Event;
    }
    return ended_ ? Got::Ended : Got::Timeout;
  }
  void wake() { cv_.notify_all(); }

 private:
  void read() {
    storage::Event ev;
    while (q_->Next(ev)) {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(ev));
      cv_.notify_all();
    }
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  std::shared_ptr<storage::EventQueue> q_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<storage::Event> events_;
  bool ended_ = false;
  std::thread t_;
};

}  // namespace

void storageSyncer::loopDriverWatch(storage::Watcher& watcher) {
  noteRun(RunOnce(ctx));
  auto q = watcher.Subscribe(ctx);
  if (!q) {
    log.Warn("sync: driver watch failed, falling back to poll", {{"storage", storage.Name}, {"err", q.error()}});
    loopPoll();
    return;
  }
  bool ended = false;
  {
    // The stream ends with the loop's context (it was subscribed with it).
    streamReader stream(*q);
    auto reg = ctx.OnCancel([&stream] { stream.wake(); });
    debounceTimer timer;
    storage::Event ev;
    for (;;) {
      if (ctx.Done()) break;
      if (timer.fired()) {
        if (auto st = RunOnce(ctx); !st)
          log.Warn("sync: run after driver event failed", {{"storage", storage.Name}, {"err", st.error()}});
        continue;
      }
      auto got = stream.next(ev, timer.left(), ctx);
      if (got == streamReader::Got::Ended) {
        ended = true;
        break;
      }
      if (got == streamReader::Got::Event) {
        log.Debug("sync: driver event", {{"storage", storage.Name}, {"op", ev.Op}, {"path", ev.Path}});
        timer.arm(debounce);
      }
    }
    reg.Unregister();
  }
  if (ended && !ctx.Done()) {
    log.Info("sync: driver watch stream ended, falling back to poll", {{"storage", storage.Name}});
    loopPoll();
  }
}

}  // namespace tavmo::sync
