#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tavmo::base {

namespace {

using Mono = std::chrono::steady_clock::time_point;

// Longest wait handed to a condition variable (about a century): larger
// durations would overflow the clock's arithmetic.
constexpr Duration kMaxWait = hours{24 * 365 * 100};

Duration Clamp(Duration d) { return d > kMaxWait ? kMaxWait : d < -kMaxWait ? -kMaxWait : d; }

// a - b without overflow, clamped to the longest wait.
Duration Between(Time a, Time b) {
  __int128 d = static_cast<__int128>(a.time_since_epoch().count()) - b.time_since_epoch().count();
  if (d > kMaxWait.count()) return kMaxWait;
  if (d < -kMaxWait.count()) return -kMaxWait;
  return Duration(static_cast<int64_t>(d));
}

// The error a plain cancel records, made once per thread: building one
// allocates, and every request's context ends with a cancel. Cancels run
// while the thread's objects are being destroyed get a fresh one.
Error CanceledError() {
  thread_local bool gone = false;
  struct Cache {
    Error e{kErrCanceled};
    ~Cache() { gone = true; }
  };
  if (gone) return Error(kErrCanceled);
  thread_local const Cache cache;
  return cache.e;
}

Mono MonoAfter(Duration d) {
  return std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(Clamp(d));
}

}  // namespace

namespace detail {

struct CancelState : std::enable_shared_from_this<CancelState> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // Set once the cancel callbacks have run; waiters wake then, so a waiter
  // sees the callbacks' effects. The cancelling thread itself waits only
  // for done (a callback may wait on its own context).
  bool settled = false;
  std::thread::id canceller;
  std::optional<Error> err;
  // The deadline as given (wall clock, for Deadline) and as the monotonic
  // instant timers and Done compare against.
  std::optional<Time> deadline;
  std::optional<Mono> mono_deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  // Linked children, oldest first (guarded by mu). Their link ids come
  // from next_id too, so cancelling runs callbacks and children in the
  // order they were registered.
  CancelState* first_child = nullptr;
  CancelState* last_child = nullptr;
  size_t children = 0;
  // The parent, and this state's place in its list of children (guarded
  // by the parent's mu); left when this state is cancelled or destroyed.
  std::weak_ptr<CancelState> parent;
  uint64_t link_id = 0;
  bool linked = false;
  CancelState* prev_sibling = nullptr;
  CancelState* next_sibling = nullptr;
  // This state's own entry in the timer queue (0: none).
  uint64_t timer_id = 0;

  ~CancelState();
  void Cancel(Error e);
  // Unregisters from the parent and the timer queue; called once.
  void Detach(const std::weak_ptr<CancelState>& p, uint64_t timer);
  // Appends child to the list; call with mu held.
  void AddChild(CancelState* child);
  // Takes child out of the list; call with mu held.
  void RemoveChild(CancelState* child);
  // Whether the state is done or past its deadline (never cancels).
  bool PastDeadline();
  // The wait predicate; call with mu held.
  bool Woken() const { return settled || (done && canceller == std::this_thread::get_id()); }
};

}  // namespace detail

namespace {

using detail::CancelState;

// One thread serves every deadline in the process. Entries are keyed by
// their monotonic instant and an id, so a cancelled or destroyed context
// takes its entry out at once.
class Timers {
 public:
  static Timers& Get() {
    static Timers* t = new Timers();  // never destroyed: threads may outlive main
    return *t;
  }
  uint64_t Add(Mono when, std::weak_ptr<CancelState> st) {
    uint64_t id;
    bool first;
    {
      std::lock_guard lock(mu_);
      id = next_id_++;
      q_.emplace(Key{when, id}, std::move(st));
      index_.emplace(id, when);
      first = q_.begin()->first.id == id;
      if (!started_) {
        started_ = true;
        std::thread([this] { Loop(); }).detach();
      }
    }
    if (first) cv_.notify_one();
    return id;
  }
  void Remove(uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = index_.find(id);
    if (it == index_.end()) return;
    q_.erase(Key{it->second, id});
    index_.erase(it);
  }
  size_t Pending() {
    std::lock_guard lock(mu_);
    return q_.size();
  }

 private:
  struct Key {
    Mono when;
    uint64_t id;
    bool operator<(const Key& o) const { return when != o.when ? when < o.when : id < o.id; }
  };
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(lock);
        continue;
      }
      Mono when = q_.begin()->first.when;
      if (std::chrono::steady_clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      auto st = q_.begin()->second;
      index_.erase(q_.begin()->first.id);
      q_.erase(q_.begin());
      lock.unlock();
      if (auto s = st.lock()) s->Cancel(Error(kErrDeadlineExceeded));
      st.reset();
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<CancelState>> q_;
  std::map<uint64_t, Mono> index_;
  uint64_t next_id_ = 1;
  bool started_ = false;
};

}  // namespace

namespace detail {

CancelState::~CancelState() {
  // A parent cancelling now skips this state (it can no longer be locked)
  // and the wait for the parent's mu below keeps it readable meanwhile.
  if (!done) Detach(parent, timer_id);
}

void CancelState::AddChild(CancelState* child) {
  child->linked = true;
  child->prev_sibling = last_child;
  child->next_sibling = nullptr;
  if (last_child) last_child->next_sibling = child;
  else first_child = child;
  last_child = child;
  children++;
}

void CancelState::RemoveChild(CancelState* child) {
  if (child->prev_sibling) child->prev_sibling->next_sibling = child->next_sibling;
  else first_child = child->next_sibling;
  if (child->next_sibling) child->next_sibling->prev_sibling = child->prev_sibling;
  else last_child = child->prev_sibling;
  child->prev_sibling = child->next_sibling = nullptr;
  child->linked = false;
  children--;
}

void CancelState::Detach(const std::weak_ptr<CancelState>& p, uint64_t timer) {
  if (timer != 0) Timers::Get().Remove(timer);
  if (auto ps = p.lock()) {
    std::lock_guard lock(ps->mu);
    if (linked) ps->RemoveChild(this);
  }
}

void CancelState::Cancel(Error e) {
  std::map<uint64_t, std::function<void()>> to_run;
  // Children still alive, with their link ids, oldest first.
  std::vector<std::pair<uint64_t, std::shared_ptr<CancelState>>> kids;
  std::weak_ptr<CancelState> p;
  uint64_t timer = 0;
  {
    std::lock_guard lock(mu);
    if (done) return;
    done = true;
    canceller = std::this_thread::get_id();
    err = std::move(e);
    to_run.swap(callbacks);
    if (children != 0) kids.reserve(children);
    while (CancelState* c = first_child) {
      RemoveChild(c);
      // A child being destroyed cannot be locked and needs no cancelling.
      if (auto sc = c->weak_from_this().lock()) kids.emplace_back(c->link_id, std::move(sc));
    }
    p = std::move(parent);
    timer = timer_id;
  }
  Detach(p, timer);
  // Callbacks and children run without the lock (they may take locks of
  // their own and call back into this context), in registration order;
  // then waiters are woken.
  auto cb = to_run.begin();
  for (auto& [id, child] : kids) {
    for (; cb != to_run.end() && cb->first < id; ++cb) cb->second();
    child->Cancel(*err);
  }
  for (; cb != to_run.end(); ++cb) cb->second();
  to_run.clear();
  kids.clear();
  {
    std::lock_guard lock(mu);
    settled = true;
  }
  cv.notify_all();
}

bool CancelState::PastDeadline() {
  // Reports a passed deadline without cancelling here: callers of Done and
  // Err may hold locks that the cancel callbacks take; the timer thread
  // runs those.
  std::lock_guard lock(mu);
  if (done) return true;
  return mono_deadline && std::chrono::steady_clock::now() >= *mono_deadline;
}

size_t CallbackCount(const Context& ctx) {
  if (!ctx.cancel_state()) return 0;
  std::lock_guard lock(ctx.cancel_state()->mu);
  return ctx.cancel_state()->callbacks.size() + ctx.cancel_state()->children;
}

size_t PendingTimers() { return Timers::Get().Pending(); }

}  // namespace detail

namespace {

// Links child to parent so cancelling parent cancels child.
void Link(const std::shared_ptr<CancelState>& parent, const std::shared_ptr<CancelState>& child) {
  if (!parent) return;
  std::optional<Error> already;
  {
    std::lock_guard lock(parent->mu);
    if (parent->done) {
      already = parent->err;
    } else {
      {
        std::lock_guard cl(child->mu);
        child->parent = parent;
        child->link_id = parent->next_id++;
      }
      parent->AddChild(child.get());
    }
    if (parent->mono_deadline) {
      std::lock_guard cl(child->mu);
      if (!child->mono_deadline || *parent->mono_deadline < *child->mono_deadline) {
        child->mono_deadline = parent->mono_deadline;
        child->deadline = parent->deadline;
      }
    }
  }
  if (already) child->Cancel(*already);
}

}  // namespace

bool CancelRegistration::Unregister() {
  auto st = state_.lock();
  if (!st) return false;
  decltype(st->callbacks)::node_type node;
  std::lock_guard lock(st->mu);
  node = st->callbacks.extract(id_);
  return !node.empty();
}

Context::Context() = default;

Context Background() { return Context(); }

bool Context::Done() const {
  if (!cancel_) return false;
  return cancel_->PastDeadline();
}

Status Context::Err() const {
  if (!cancel_) return Ok();
  if (!cancel_->PastDeadline()) return Ok();
  std::lock_guard lock(cancel_->mu);
  if (!cancel_->done) return Fail(Error(kErrDeadlineExceeded));
  return Fail(*cancel_->err);
}

std::optional<Time> Context::Deadline() const {
  if (!cancel_) return std::nullopt;
  std::lock_guard lock(cancel_->mu);
  return cancel_->deadline;
}

bool Context::WaitFor(Duration d) const {
  if (!cancel_) {
    std::this_thread::sleep_for(Clamp(d));
    return false;
  }
  Mono until = MonoAfter(d);
  std::unique_lock lock(cancel_->mu);
  if (cancel_->cv.wait_until(lock, until, [&] { return cancel_->Woken(); })) return true;
  // Timed out while callbacks were still running: the context is done all the same.
  return cancel_->done;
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
  cancel_->cv.wait(lock, [&] { return cancel_->Woken(); });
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
  // The cancel function keeps the state alive so a late cancel still works.
  return {c, [st] { st->Cancel(CanceledError()); }};
}

std::pair<Context, std::function<void(Error)>> WithCancelCause(const Context& parent) {
  auto st = std::make_shared<CancelState>();
  Link(parent.cancel_state(), st);
  Context c = ContextAccess::WithState(parent, st);
  return {c, [st](Error e) { st->Cancel(std::move(e)); }};
}

namespace {

// A context ending at the monotonic instant mono (shown as wall).
std::pair<Context, CancelFunc> WithMonoDeadline(const Context& parent, Mono mono, Time wall) {
  auto st = std::make_shared<CancelState>();
  st->deadline = wall;
  st->mono_deadline = mono;
  Link(parent.cancel_state(), st);
  Context c = ContextAccess::WithState(parent, st);
  bool own;  // the parent's deadline may come first; then its timer serves
  {
    std::lock_guard lock(st->mu);
    own = !st->done && st->mono_deadline == mono;
  }
  if (own) {
    if (std::chrono::steady_clock::now() >= mono) {
      st->Cancel(Error(kErrDeadlineExceeded));
    } else {
      uint64_t id = Timers::Get().Add(mono, st);
      bool cancelled;
      {
        std::lock_guard lock(st->mu);
        cancelled = st->done;
        if (!cancelled) st->timer_id = id;
      }
      if (cancelled) Timers::Get().Remove(id);
    }
  }
  return {c, [st] { st->Cancel(CanceledError()); }};
}

}  // namespace

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline) {
  return WithMonoDeadline(parent, MonoAfter(Between(deadline, Now())), deadline);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  Duration d = Clamp(timeout);
  return WithMonoDeadline(parent, MonoAfter(d), Now() + d);
}

Context WithoutCancel(const Context& parent) { return ContextAccess::WithState(parent, nullptr); }

Status Sleep(const Context& ctx, Duration d) {
  if (ctx.WaitFor(d)) return ctx.Err();
  return Ok();
}

}  // namespace tavmo::base
