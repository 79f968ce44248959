// The warm pool and its breaker (hot.h).
#include "apps/runtime/hot.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>

#include "apps/runtime/call_impl.h"
#include "apps/runtime/runtime.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "lib/wasmkernel/kernel.h"

namespace tavmo::runtime {

namespace {

constexpr base::Duration kWarmStartLimit = std::chrono::seconds(30);
constexpr int64_t kMaxPool = 16;

base::Error busyNow() { return NewCallError("busy", "", "the app is busy; try again in a moment").Err(); }

base::Error notAnswering() {
  return NewCallError("busy", "", "the app is not answering; it is left alone for a moment").Err();
}

// The processors this process may run on.
int64_t usableProcessors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return std::max<int64_t>(1, std::thread::hardware_concurrency());
}

}  // namespace

int64_t PoolSize(int64_t setting, int64_t processors) {
  int64_t n = setting > 0 ? setting : processors / 2;
  return std::clamp<int64_t>(n, 1, kMaxPool);
}

bool Breaker::Allow(base::Time now, bool* trial) {
  std::lock_guard lock(mu_);
  if (trial) *trial = false;
  if (openUntil_ == base::Time{}) return true;
  if (now < openUntil_ || probing_) return false;
  probing_ = true;
  if (trial) *trial = true;
  return true;
}

void Breaker::Record(base::Time now, bool failed) {
  std::lock_guard lock(mu_);
  if (probing_) {
    probing_ = false;
    if (failed) {
      openUntil_ = now + kBreakerPause;
    } else {
      ring_.fill(false);
      n_ = next_ = fails_ = 0;
      openUntil_ = base::Time{};
    }
    return;
  }
  if (n_ == kRing && ring_[next_]) --fails_;
  ring_[next_] = failed;
  if (failed) ++fails_;
  next_ = (next_ + 1) % kRing;
  if (n_ < kRing) ++n_;
  if (n_ == kRing && fails_ * 2 >= kRing) openUntil_ = now + kBreakerPause;
}

void Breaker::Abandon() {
  std::lock_guard lock(mu_);
  probing_ = false;
}

Breaker::State Breaker::StateAt(base::Time now) const {
  std::lock_guard lock(mu_);
  if (openUntil_ == base::Time{}) return State::kClosed;
  if (probing_) return State::kTrial;
  return now < openUntil_ ? State::kOpen : State::kHalfOpen;
}

HotPool::HotPool(Compiled& c, int64_t size, std::function<base::Time()> now)
    : c_(c), size_(std::clamp<int64_t>(size, 1, kMaxPool)), queue_(2 * size_), now_(std::move(now)) {
  if (!now_) now_ = [] { return base::Now(); };
}

HotPool::~HotPool() { Close(); }

int64_t HotPool::Started() const {
  std::lock_guard lock(mu_);
  return started_;
}

int64_t HotPool::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

int64_t HotPool::InUse() const {
  std::lock_guard lock(mu_);
  return slots_ - static_cast<int64_t>(idle_.size());
}

int64_t HotPool::Alive() const {
  std::lock_guard lock(mu_);
  return slots_;
}

base::Result<std::unique_ptr<HotPool::warm>> HotPool::start(const base::Context& ctx) {
  auto [startCtx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), kWarmStartLimit);
  auto inst = c_.cp_->Instance(startCtx, AppInstanceConfig(c_.rt_->Clock(), c_.rt_->options().Limits.MaxOutputBytes));
  cancel();
  if (!inst) return base::Fail(NewCallError(kPluginTrap, "", "the plugin could not be started", inst.error()).Err());
  (*inst)->SetLogger(GuestLog(c_.logger_));
  auto w = std::make_unique<warm>();
  w->inst = std::move(*inst);
  std::lock_guard lock(mu_);
  ++started_;
  return w;
}

base::Result<std::unique_ptr<HotPool::warm>> HotPool::acquire(const base::Context& ctx, base::Duration wait) {
  // The context's end wakes a waiting caller; registered before the lock
  // is held, since it runs at once on a context already ended.
  base::CancelRegistration reg = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  struct unregisterAtEnd {
    base::CancelRegistration& r;
    ~unregisterAtEnd() { r.Unregister(); }
  } unregistered{reg};

  std::unique_lock lock(mu_);
  auto take = [&]() -> std::unique_ptr<warm> {
    std::unique_ptr<warm> w = std::move(idle_.front());
    idle_.pop_front();
    return w;
  };
  auto startOne = [&]() -> base::Result<std::unique_ptr<warm>> {
    ++slots_;
    lock.unlock();
    auto w = start(ctx);
    if (!w) {
      lock.lock();
      --slots_;
      cv_.notify_one();
    }
    return w;
  };
  if (closed_) return base::Fail(NewCallError(kPluginTrap, "", "the plugin could not be started").Err());
  if (!idle_.empty()) return take();
  if (slots_ < size_) return startOne();
  if (waiting_ + 1 > queue_) return base::Fail(busyNow());
  ++waiting_;
  auto until = std::chrono::steady_clock::now() + wait;
  // A slot freed by a closed instance serves a waiting caller as an idle
  // instance does.
  cv_.wait_until(lock, until, [&] { return closed_ || ctx.Done() || !idle_.empty() || slots_ < size_; });
  --waiting_;
  if (!closed_ && !ctx.Done()) {
    if (!idle_.empty()) return take();
    if (slots_ < size_) return startOne();
  }
  return base::Fail(busyNow());
}

void HotPool::release(std::unique_ptr<warm> w, bool keep) {
  {
    std::lock_guard lock(mu_);
    if (keep && !closed_ && w->calls < kMaxWarmCalls && static_cast<int64_t>(idle_.size()) < size_) {
      idle_.push_back(std::move(w));
      cv_.notify_one();
      return;
    }
  }
  (void)w->inst->Close(base::Background());
  w.reset();
  std::lock_guard lock(mu_);
  --slots_;
  cv_.notify_one();
}

void HotPool::Close() {
  std::deque<std::unique_ptr<warm>> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    idle.swap(idle_);
    slots_ -= static_cast<int64_t>(idle.size());
  }
  cv_.notify_all();
  for (auto& w : idle) (void)w->inst->Close(base::Background());
}

base::Result<std::string> HotPool::Call(const base::Context& ctx, std::string_view name, std::string_view input,
                                        base::Duration limit, base::Duration wait) {
  bool trial = false;
  if (!br_.Allow(now_(), &trial)) return base::Fail(notAnswering());
  // A trial that reaches no instance leaves the breaker to the next call.
  auto w = acquire(ctx, wait);
  if (!w) {
    if (trial) br_.Abandon();
    return base::Fail(w.error());
  }
  if (limit <= base::Duration::zero()) limit = CallTimeout(c_.manifest_);
  auto [cctx, cancel] = base::WithTimeout(ctx, limit);
  struct cancelAtEnd {
    base::CancelFunc& f;
    ~cancelAtEnd() { f(); }
  } cancelled{cancel};
  base::Context after = base::WithoutCancel(ctx);
  wasmkernel::Plugin& inst = *(*w)->inst;
  if (!inst.FunctionExists(name)) {
    release(std::move(*w), true);
    if (trial) br_.Abandon();
    return base::Fail(NewCallError(kPluginError, name, "the plugin has no " + std::string(name) + " export").Err());
  }
  ++(*w)->calls;
  wasmkernel::Plugin::Outcome o = inst.Call(cctx, name, input);
  if (CallFailed(o)) {
    CallError e = OutcomeError(o, inst, cctx, after, name, limit);
    release(std::move(*w), false);
    br_.Record(now_(), true);
    return base::Fail(e.Err());
  }
  if (o.ExitCode == 0 && !o.Err) {
    std::string out = std::move(o.Output);
    release(std::move(*w), true);
    br_.Record(now_(), false);
    return out;
  }
  std::string message = ExitMessage(inst.GetError(after), o.ExitCode);
  release(std::move(*w), true);
  br_.Record(now_(), true);
  return base::Fail(NewCallError(kPluginError, name, std::move(message)).Err());
}

std::shared_ptr<HotPool> Compiled::Hot(int64_t size) {
  std::lock_guard lock(hotMu_);
  if (!hot_) hot_ = std::make_shared<HotPool>(*this, size, rt_->options().Now);
  return hot_;
}

void Compiled::CloseHot() {
  std::shared_ptr<HotPool> pool;
  {
    std::lock_guard lock(hotMu_);
    pool.swap(hot_);
  }
  if (pool) pool->Close();
}

base::Result<std::string> Compiled::HotCall(const base::Context& ctx, ScopePtr scope, std::string_view name,
                                            std::string_view input, base::Duration limit, base::Duration wait) {
  if (!cp_) return base::Fail(NewCallError(kPluginTrap, "", "the plugin could not be started").Err());
  std::shared_ptr<HotPool> pool = Hot(PoolSize(rt_->options().RoutePool, usableProcessors()));
  base::Context c = scope ? WithScope(ctx, std::move(scope)) : ctx;
  return pool->Call(c, name, input, limit, wait);
}

}  // namespace tavmo::runtime
