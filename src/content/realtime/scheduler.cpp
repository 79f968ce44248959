#include "content/realtime/scheduler.h"

#include <algorithm>
#include <functional>
#include <utility>

namespace tavmo::realtime {

ManualClock::ManualClock() : now_(SteadyTime{} + std::chrono::hours(1)) {}

SteadyTime ManualClock::Now() const {
  std::lock_guard lk(mu_);
  return now_;
}

void ManualClock::Set(SteadyTime t) {
  std::lock_guard lk(mu_);
  now_ = t;
}

Scheduler::Scheduler() { thread_ = std::thread([this] { loop(); }); }

Scheduler::Scheduler(std::shared_ptr<ManualClock> clock) : manual_(std::move(clock)) {}

Scheduler::~Scheduler() { Stop(); }

SteadyTime Scheduler::Now() const { return manual_ ? manual_->Now() : std::chrono::steady_clock::now(); }

Scheduler::Handle Scheduler::After(std::chrono::nanoseconds after, Callback fn) {
  SteadyTime at = Now() + std::max(after, std::chrono::nanoseconds(0));
  std::lock_guard lk(mu_);
  Handle id = next_++;
  live_.emplace(id, std::move(fn));
  heap_.push_back(slot{at, id, id});
  std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
  cv_.notify_one();
  return id;
}

void Scheduler::Cancel(Handle h) {
  if (h == 0) return;
  std::lock_guard lk(mu_);
  live_.erase(h);
}

size_t Scheduler::Pending() const {
  std::lock_guard lk(mu_);
  return live_.size();
}

bool Scheduler::popDueLocked(SteadyTime upto, Callback* fn, Handle* id, SteadyTime* at) {
  while (!heap_.empty() && heap_.front().at <= upto) {
    std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
    slot s = heap_.back();
    heap_.pop_back();
    auto it = live_.find(s.id);
    if (it == live_.end()) continue;  // cancelled
    *fn = std::move(it->second);
    live_.erase(it);
    *id = s.id;
    *at = s.at;
    return true;
  }
  return false;
}

void Scheduler::Advance(std::chrono::nanoseconds d) {
  if (!manual_) return;
  SteadyTime target = manual_->Now() + d;
  for (;;) {
    Callback fn;
    Handle id = 0;
    SteadyTime at;
    {
      std::lock_guard lk(mu_);
      if (!popDueLocked(target, &fn, &id, &at)) break;
    }
    if (at > manual_->Now()) manual_->Set(at);
    fn(id);
  }
  manual_->Set(target);
}

void Scheduler::loop() {
  std::unique_lock lk(mu_);
  while (!stop_) {
    // Drop cancelled slots from the top so the wait aims at a live one.
    while (!heap_.empty() && !live_.contains(heap_.front().id)) {
      std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
      heap_.pop_back();
    }
    if (heap_.empty()) {
      cv_.wait(lk);
      continue;
    }
    SteadyTime at = heap_.front().at;
    if (std::chrono::steady_clock::now() < at) {
      cv_.wait_until(lk, at);
      continue;
    }
    Callback fn;
    Handle id = 0;
    SteadyTime when;
    if (!popDueLocked(std::chrono::steady_clock::now(), &fn, &id, &when)) continue;
    lk.unlock();
    fn(id);
    fn = nullptr;  // its captures go before the lock is taken again
    lk.lock();
  }
}

void Scheduler::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stop_) return;
    stop_ = true;
    live_.clear();
    heap_.clear();
  }
  cv_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  if (thread_.joinable()) thread_.detach();
}

}  // namespace tavmo::realtime
