#include "backends/jobpool/jobpool.h"

#include <exception>

#include "base/log.h"

namespace tavmo::jobpool {

Pool::Pool(std::string name, size_t workers, size_t capacity)
    : name_(std::move(name)), capacity_(capacity == 0 ? 1 : capacity) {
  if (workers == 0) workers = 1;
  threads_.reserve(workers);
  for (size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
}

Pool::~Pool() { Close(); }

bool Pool::TryGo(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (closed_ || jobs_.size() >= capacity_) return false;
    jobs_.push_back(std::move(fn));
  }
  cv_.notify_one();
  return true;
}

void Pool::Drain() {
  std::unique_lock lk(mu_);
  idle_.wait(lk, [this] { return jobs_.empty() && busy_ == 0; });
}

void Pool::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_ && threads_.empty()) return;
    closed_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

size_t Pool::Queued() const {
  std::lock_guard lk(mu_);
  return jobs_.size();
}

void Pool::work() {
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this] { return closed_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      fn = std::move(jobs_.front());
      jobs_.pop_front();
      ++busy_;
    }
    try {
      fn();
    } catch (...) {
      base::DefaultLogger().Warn("jobpool: job panic", {{"pool", name_}, {"recover", PanicText(std::current_exception())}});
    }
    {
      std::lock_guard lk(mu_);
      --busy_;
      if (jobs_.empty() && busy_ == 0) idle_.notify_all();
    }
  }
}

std::string PanicText(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace tavmo::jobpool
