#include "backends/storage/leftovers.h"

#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "base/log.h"

namespace tavmo::storage {
namespace {

constexpr auto kLeftoverKept = std::chrono::hours(24);
// The first try is short: the write it follows has often just failed
// because the storage stopped answering, and the caller waits for it.
constexpr auto kLeftoverFirstTry = std::chrono::seconds(5);

struct leftover {
  std::weak_ptr<Driver> driver;
  std::string path;
  std::chrono::steady_clock::time_point since;
};

// Never destroyed: the retry thread may outlive every static.
struct leftoverQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::list<leftover> items;
  bool running = false;
};

leftoverQueue& queue() {
  static auto* q = new leftoverQueue;
  return *q;
}

// One try: true when the temporary is gone (or can never be removed by
// trying again: the driver is gone, or it cannot delete).
bool tryRemove(const base::Context& ctx, Driver& d, const std::string& path) {
  auto* del = As<Deleter>(d);
  if (del == nullptr) return true;
  auto st = del->Delete(ctx, path);
  return st || base::Is(st.error(), ErrNotFound);
}

void retryLoop() {
  leftoverQueue& q = queue();
  std::unique_lock lk(q.mu);
  while (!q.items.empty()) {
    q.cv.wait_for(lk, kLeftoverRetry);
    std::list<leftover> batch;
    batch.swap(q.items);
    lk.unlock();
    std::list<leftover> again;
    for (auto& it : batch) {
      auto d = it.driver.lock();
      if (!d) continue;
      auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::minutes(2));
      bool gone = tryRemove(ctx, *d, it.path);
      cancel();
      if (gone) {
        base::DefaultLogger().Info("storage: removed the temporary of a failed write once the storage answered",
                                   {{"path", it.path}, {"driver", d->Name()}});
        continue;
      }
      if (std::chrono::steady_clock::now() - it.since > kLeftoverKept) {
        base::DefaultLogger().Warn("storage: gave up removing the temporary of a failed write; a scan removes it",
                                   {{"path", it.path}, {"driver", d->Name()}});
        continue;
      }
      again.push_back(std::move(it));
    }
    lk.lock();
    q.items.splice(q.items.end(), again);
  }
  q.running = false;
}

}  // namespace

void RemoveTemporary(const base::Context& ctx, const DriverPtr& driver, std::string path) {
  if (!driver || path.empty()) return;
  {
    auto [dctx, cancel] = DetachMutation(ctx);
    auto [tctx, stop] = base::WithTimeout(dctx, kLeftoverFirstTry);
    bool gone = tryRemove(tctx, *driver, path);
    stop();
    cancel();
    if (gone) return;
  }
  base::DefaultLogger().Warn("storage: the temporary of a failed write stays until the storage answers again",
                             {{"path", path}, {"driver", driver->Name()}});
  leftoverQueue& q = queue();
  std::lock_guard lk(q.mu);
  q.items.push_back({driver, std::move(path), std::chrono::steady_clock::now()});
  if (!q.running) {
    q.running = true;
    std::thread(retryLoop).detach();
  }
}

size_t PendingTemporaries() {
  leftoverQueue& q = queue();
  std::lock_guard lk(q.mu);
  return q.items.size();
}

}  // namespace tavmo::storage
