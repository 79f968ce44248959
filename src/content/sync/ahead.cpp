#include "content/sync/ahead.h"

#include <algorithm>

#include "backends/rowgate/rowgate.h"

namespace tavmo::sync {

listAhead::listAhead(const base::Context& ctx, storage::DriverPtr driver, int64_t storage_id, size_t depth,
                     size_t threads, size_t max_objects)
    : ctx_(ctx),
      driver_(std::move(driver)),
      storage_(storage_id),
      depth_(std::max<size_t>(depth, 1)),
      maxObjects_(max_objects) {
  threads = std::max<size_t>(threads, 1);
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { loop(); });
}

listAhead::~listAhead() { stop(); }

void listAhead::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    queue_.clear();
  }
  cv_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

int64_t listAhead::served() const {
  std::lock_guard lock(mu_);
  return served_;
}

void listAhead::expect(const std::vector<std::string>& folders) {
  if (folders.empty()) return;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    std::vector<std::shared_ptr<slot>> add;
    add.reserve(folders.size());
    for (const auto& f : folders) {
      auto s = std::make_shared<slot>();
      s->folder = f;
      add.push_back(std::move(s));
    }
    queue_.insert(queue_.begin(), std::make_move_iterator(add.begin()), std::make_move_iterator(add.end()));
  }
  cv_.notify_all();
}

void listAhead::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    std::shared_ptr<slot> next;
    cv_.wait(lock, [&] {
      if (stopping_) return true;
      const size_t n = std::min(depth_, queue_.size());
      // The walk waits for the front one, whatever is held behind it.
      if (n > 0 && !queue_.front()->started) {
        next = queue_.front();
        return true;
      }
      size_t held = 0;
      for (size_t i = 0; i < n; ++i) {
        if (queue_[i]->done && queue_[i]->got) held += queue_[i]->got->size();
      }
      if (held >= maxObjects_) return false;
      for (size_t i = 1; i < n; ++i) {
        if (!queue_[i]->started) {
          next = queue_[i];
          return true;
        }
      }
      return false;
    });
    if (stopping_) return;
    next->started = true;
    // Taken before the listing: a change that finishes while it runs
    // makes it unusable.
    next->moves = rowgate::Moves(storage_);
    lock.unlock();
    base::Result<std::vector<storage::Object>> got = base::Fail("sync: listing ahead threw");
    // What a driver throws is thrown again on the walk's own thread, by
    // its live listing of the folder.
    try {
      got = driver_->List(ctx_, next->folder);
    } catch (...) {
    }
    lock.lock();
    next->got = std::move(got);
    next->done = true;
    cv_.notify_all();
  }
}

base::Result<std::vector<storage::Object>> listAhead::list(const base::Context& c, std::string_view folder) {
  {
    std::unique_lock lock(mu_);
    while (!queue_.empty() && queue_.front()->folder != folder) queue_.pop_front();
    if (!queue_.empty() && !stopping_) {
      // At the front the thread lists it next, if it has not yet; only the
      // walk's own thread adds to the queue, so it stays at the front.
      std::shared_ptr<slot> mine = queue_.front();
      cv_.notify_all();
      cv_.wait(lock, [&] { return mine->done; });
      queue_.pop_front();
      cv_.notify_all();  // room for one more ahead
      if (mine->got && mine->moves == rowgate::Moves(storage_)) {
        served_++;
        return std::move(mine->got);
      }
      // A store found out of reach has had its retries already: listing it
      // again would only double the time the run takes to say so.
      if (!mine->got && base::Is(mine->got.error(), storage::ErrUnavailable)) return std::move(mine->got);
    }
  }
  return driver_->List(c, folder);
}

}  // namespace tavmo::sync
