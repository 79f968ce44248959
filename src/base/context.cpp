#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace tavmo::base {

namespace detail {

struct CancelState : std::enable_shared_from_this<CancelState> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Error> err;
  std::optional<Time> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  // Registration on the parent, removed when this state is cancelled.
  std::weak_ptr<CancelState> parent;
  uint64_t parent_reg = 0;

  void Cancel(Error e);
};

void CancelState::Cancel(Error e) {
  std::map<uint64_t, std::function<void()>> to_run;
  std::weak_ptr<CancelState> p;
  uint64_t preg = 0;
  {
    std::lock_guard lock(mu);
    if (done) return;
    done = true;
    err = std::move(e);
    to_run.swap(callbacks);
    p = parent;
    preg = parent_reg;
  }
  cv.notify_all();
  for (auto& [id, fn] : to_run) fn();
  if (auto ps = p.lock()) {
    std::lock_guard lock(ps->mu);
    ps->callbacks.erase(preg);
  }
}

}  // namespace detail

namespace {

using detail::CancelState;

// One thread serves every deadline in the process.
class Timers {
 public:
  static Timers& Get() {
    static Timers* t = new Timers();  // never destroyed: threads may outlive main
    return *t;
  }
  void Add(Time when, std::weak_ptr<CancelState> st) {
    {
      std::lock_guard lock(mu_);
      q_.push(Entry{when, std::move(st)});
      if (!started_) {
        started_ = true;
        std::thread([this] { Loop(); }).detach();
      }
    }
    cv_.notify_one();
  }

 private:
  struct Entry {
    Time when;
    std::weak_ptr<CancelState> st;
    bool operator>(const Entry& o) const { return when > o.when; }
  };
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(lock);
        continue;
      }
      Time when = q_.top().when;
      if (Now() < when) {
        cv_.wait_until(lock, std::chrono::system_clock::time_point(
                                 std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                     when.time_since_epoch())));
        continue;
      }
      auto st = q_.top().st;
      q_.pop();
      lock.unlock();
      if (auto s = st.lock()) s->Cancel(Error(kErrDeadlineExceeded));
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> q_;
  bool started_ = false;
};

// Links child to parent so cancelling parent cancels child.
void Link(const std::shared_ptr<CancelState>& parent, const std::shared_ptr<CancelState>& child) {
  if (!parent) return;
  std::optional<Error> already;
  {
    std::lock_guard lock(parent->mu);
    if (parent->done) {
      already = parent->err;
    } else {
      uint64_t id = parent->next_id++;
      std::weak_ptr<CancelState> wc = child;
      parent->callbacks.emplace(id, [wc, parent_raw = parent.get()] {
        if (auto c = wc.lock()) {
          Error e = Error(kErrCanceled);
          {
            std::lock_guard l(parent_raw->mu);
            if (parent_raw->err) e = *parent_raw->err;
          }
          c->Cancel(e);
        }
      });
      std::lock_guard cl(child->mu);
      child->parent = parent;
      child->parent_reg = id;
    }
    if (parent->deadline) {
      std::lock_guard cl(child->mu);
      if (!child->deadline || *parent->deadline < *child->deadline) child->deadline = parent->deadline;
    }
  }
  if (already) child->Cancel(*already);
}

}  // namespace

bool CancelRegistration::Unregister() {
  auto st = state_.lock();
  if (!st) return false;
  std::lock_guard lock(st->mu);
  return st->callbacks.erase(id_) > 0;
}

Context::Context() = default;

Context Background() { return Context(); }

bool Context::Done() const {
  if (!cancel_) return false;
  std::lock_guard lock(cancel_->mu);
  return cancel_->done;
}

Status Context::Err() const {
  if (!cancel_) return Ok();
  std::lock_guard lock(cancel_->mu);
  if (!cancel_->done) return Ok();
  return Fail(*cancel_->err);
}

std::optional<Time> Context::Deadline() const {
  if (!cancel_) return std::nullopt;
  std::lock_guard lock(cancel_->mu);
  return cancel_->deadline;
}

bool Context::WaitFor(Duration d) const {
  if (!cancel_) {
    std::this_thread::sleep_for(d);
    return false;
  }
  std::unique_lock lock(cancel_->mu);
  return cancel_->cv.wait_for(lock, d, [&] { return cancel_->done; });
}

void Context::Wait() const {
  if (!cancel_) {
    // Never done: block forever.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    cv.wait(lock, [] { return false; });
  }
  std::unique_lock lock(cancel_->mu);
  cancel_->cv.wait(lock, [&] { return cancel_->done; });
}

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  CancelRegistration reg;
  if (!cancel_) return reg;
  {
    std::lock_guard lock(cancel_->mu);
    if (!cancel_->done) {
      reg.id_ = cancel_->next_id++;
      reg.state_ = cancel_;
      cancel_->callbacks.emplace(reg.id_, std::move(fn));
      return reg;
    }
  }
  fn();
  return reg;
}

struct ContextAccess {
  static Context WithState(const Context& parent, std::shared_ptr<CancelState> st) {
    Context c = parent;
    c.cancel_ = std::move(st);
    return c;
  }
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto st = std::make_shared<CancelState>();
  Link(parent.cancel_state(), st);
  Context c = ContextAccess::WithState(parent, st);
  std::weak_ptr<CancelState> w = st;
  // The cancel function keeps the state alive so a late cancel still works.
  return {c, [st] { st->Cancel(Error(kErrCanceled)); }};
}

std::pair<Context, std::function<void(Error)>> WithCancelCause(const Context& parent) {
  auto st = std::make_shared<CancelState>();
  Link(parent.cancel_state(), st);
  Context c = ContextAccess::WithState(parent, st);
  return {c, [st](Error e) { st->Cancel(std::move(e)); }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline) {
  auto st = std::make_shared<CancelState>();
  st->deadline = deadline;
  Link(parent.cancel_state(), st);
  Context c = ContextAccess::WithState(parent, st);
  if (Now() >= deadline) {
    st->Cancel(Error(kErrDeadlineExceeded));
  } else {
    Timers::Get().Add(deadline, st);
  }
  return {c, [st] { st->Cancel(Error(kErrCanceled)); }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, Now() + timeout);
}

Context WithoutCancel(const Context& parent) { return ContextAccess::WithState(parent, nullptr); }

Status Sleep(const Context& ctx, Duration d) {
  if (ctx.WaitFor(d)) return ctx.Err();
  return Ok();
}

}  // namespace tavmo::base
