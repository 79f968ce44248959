// The folder size refresher: every announced change of a storage asks for
// its folder sizes to be recomputed; the changes of a burst are gathered
// per storage and recomputed once the storage has been quiet for a moment
// (or has waited long enough): the recompute is told the folders touched,
// after which they and their ancestors are announced once each as derived
// changes. Changes made while
// a storage's recompute runs gather into its next burst, so a storage
// written without pause is recomputed once per longest wait, not back to
// back. The folders of a recompute that failed join the storage's next
// burst, which then waits the longest wait: they are tried again without
// another change naming them.
//
// Touch may be called from any thread. Recomputes run on the refresher's
// own tasks, one per storage at a time; the lock is never held during a
// recompute or an announcement. Stop (or destruction) ends the timers and
// waits for running recomputes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/taskgroup.h"
#include "base/time.h"
#include "content/realtime/emitter.h"

namespace tavmo::sync {

class SizeRefresher final : public std::enable_shared_from_this<SizeRefresher> {
 public:
  // Told the storage and the folders whose entries changed in the burst
  // (storage-relative, "" the root).
  using RecomputeFunc =
      std::function<base::Status(const base::Context& ctx, int64_t storage_id, const std::set<std::string>& dirs)>;

  // emit may be null (no announcements).
  SizeRefresher(RecomputeFunc recompute, std::shared_ptr<realtime::Emitter> emit, base::Duration quiet,
                base::Duration max_wait, base::Duration timeout, base::Logger log = base::DefaultLogger());
  ~SizeRefresher();
  SizeRefresher(const SizeRefresher&) = delete;
  SizeRefresher& operator=(const SizeRefresher&) = delete;

  // Notes a change of path on a storage (ids below 1 are ignored).
  void Touch(int64_t storage_id, std::string_view path);
  // An emitter that passes each change to inner (when set), then touches
  // this refresher. The refresher must be owned by a shared_ptr.
  std::shared_ptr<realtime::Emitter> Wrap(std::shared_ptr<realtime::Emitter> inner);
  // Ends the timers; waits for the recomputes that run.
  void Stop();

 private:
  using clock = std::chrono::steady_clock;
  struct burst {
    clock::time_point first, due;
    std::set<std::string> dirs;
  };
  void timers();
  void fire(int64_t storage_id, std::set<std::string> paths);
  void announce(int64_t storage_id, const std::set<std::string>& paths);

  RecomputeFunc recompute_;
  std::shared_ptr<realtime::Emitter> emit_;
  base::Duration quiet_, maxWait_, timeout_;
  base::Logger log_;
  base::Context root_;
  base::CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::map<int64_t, burst> pending_;
  std::set<int64_t> running_;
  base::TaskGroup tasks_;
};

// Storage-relative without surrounding blanks and "/", cleaned; the root
// ("", "/", ".") is "".
std::string cleanDir(std::string_view path);

}  // namespace tavmo::sync
