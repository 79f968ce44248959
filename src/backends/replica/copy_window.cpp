#include "backends/replica/copy_window.h"

#include <algorithm>

namespace tavmo::replica {

CopyWindow::CopyWindow(size_t workers, size_t ahead, Work fn, Settle settle)
    : workers_(std::max<size_t>(workers, 1)),
      ahead_(std::max(ahead, std::max<size_t>(workers, 1))),
      work_(std::move(fn)),
      settle_(std::move(settle)) {
  threads_.reserve(workers_);
  for (size_t i = 0; i < workers_; ++i) threads_.emplace_back([this] { run(); });
}

CopyWindow::~CopyWindow() {
  {
    std::lock_guard lk(mu_);
    closing_ = true;
  }
  take_.notify_all();
  for (auto& t : threads_) t.join();
}

void CopyWindow::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    take_.wait(lk, [&] { return closing_ || !todo_.empty(); });
    if (todo_.empty()) return;
    auto slot = todo_.front();
    todo_.pop_front();
    ++running_;
    FileResult r;
    if (stopped_ || closing_) {
      r.Path = slot->path;
      r.Out = Outcome::Cancelled;
    } else {
      lk.unlock();
      r = work_(slot->path, slot->obj);
      lk.lock();
    }
    slot->result = std::move(r);
    slot->done = true;
    --running_;
    ended_.notify_all();
  }
}

base::Status CopyWindow::stoppedStatus() const {
  if (stopped_) return base::Fail(*stopped_);
  return base::Ok();
}

base::Status CopyWindow::settleReady(std::unique_lock<std::mutex>& lk) {
  while (!stopped_ && !order_.empty() && order_.front()->done) {
    auto slot = order_.front();
    order_.pop_front();
    lk.unlock();
    auto st = settle_(slot->result);
    lk.lock();
    if (!st) stopped_ = st.error();
  }
  return stoppedStatus();
}

base::Status CopyWindow::push(std::shared_ptr<Slot> slot, bool alone) {
  std::unique_lock lk(mu_);
  for (;;) {
    TRY(settleReady(lk));
    // Files wait in todo_ for the next free worker, so a worker that ends
    // one takes the next at once; at most ahead_ wait to be settled.
    bool room = order_.size() < ahead_ && (!alone || (running_ == 0 && todo_.empty()));
    if (room) break;
    ended_.wait(lk);
  }
  order_.push_back(slot);
  if (!slot->done) {
    todo_.push_back(slot);
    take_.notify_one();
  }
  if (!alone) return base::Ok();
  ended_.wait(lk, [&] { return slot->done; });
  return settleReady(lk);
}

base::Status CopyWindow::Add(std::string path, storage::Object obj, bool alone) {
  auto slot = std::make_shared<Slot>();
  slot->path = std::move(path);
  slot->obj = std::move(obj);
  return push(std::move(slot), alone);
}

base::Status CopyWindow::AddDone(FileResult result) {
  auto slot = std::make_shared<Slot>();
  slot->path = result.Path;
  slot->result = std::move(result);
  slot->done = true;
  return push(std::move(slot), false);
}

base::Status CopyWindow::Finish() {
  std::unique_lock lk(mu_);
  for (;;) {
    auto st = settleReady(lk);
    if (!st) {
      // Nothing more is settled; the files in flight end on their own and
      // those not taken yet end unrun.
      ended_.wait(lk, [&] { return running_ == 0 && todo_.empty(); });
      order_.clear();
      return st;
    }
    if (order_.empty()) return base::Ok();
    ended_.wait(lk);
  }
}

}  // namespace tavmo::replica
