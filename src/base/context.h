// Request and task contexts: cancellation, deadlines and typed values.
//
// A Context is a cheap copyable handle. Cancelling a context cancels every
// context derived from it; a derived context that goes away uncancelled
// (every handle and its cancel function dropped) leaves its parent, and a
// cancelled one leaves the deadline queue at once. Deadlines are kept on
// the monotonic clock, so a step of the wall clock neither fires nor
// delays them; Deadline() reports the wall time they were set for. Values are attached with WithValue under a
// ValueKey object (compared by address) and read with Value. All members
// are safe to call from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/time.h"

namespace tavmo::base {

inline const Sentinel kErrCanceled{"context canceled"};
inline const Sentinel kErrDeadlineExceeded{"context deadline exceeded"};

// Identity of a context value of type T:
//   inline const base::ValueKey<TxHandle> kTxKey{"db.tx"};
template <class T>
class ValueKey {
 public:
  explicit constexpr ValueKey(std::string_view name) : name_(name) {}
  ValueKey(const ValueKey&) = delete;
  ValueKey& operator=(const ValueKey&) = delete;
  std::string_view name() const { return name_; }

 private:
  std::string_view name_;
};

namespace detail {
struct CancelState;
struct ValueNode;
}  // namespace detail

// Handle returned by Context::OnCancel; dropping it does not unregister.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  // Removes the callback if it has not run yet; returns whether it was removed.
  bool Unregister();

 private:
  friend class Context;
  std::weak_ptr<detail::CancelState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The background context: never cancelled, no values.
  Context();

  // Whether the context is cancelled or past its deadline.
  bool Done() const;
  // kErrCanceled, kErrDeadlineExceeded (or a custom cause), or success.
  Status Err() const;
  // The deadline, if any context on the chain has one.
  std::optional<Time> Deadline() const;

  // Blocks until the context is done or d has passed; true when done.
  bool WaitFor(Duration d) const;
  // Blocks until the context is done.
  void Wait() const;

  // Runs fn once, on the cancelling thread, when the context is cancelled
  // (at once, on this thread, when it already is).
  CancelRegistration OnCancel(std::function<void()> fn) const;

  // internal
  const std::shared_ptr<detail::CancelState>& cancel_state() const { return cancel_; }
  const std::shared_ptr<const detail::ValueNode>& values() const { return values_; }

 private:
  template <class T>
  friend Context WithValue(const Context&, const ValueKey<T>&, T);
  friend struct ContextAccess;
  std::shared_ptr<detail::CancelState> cancel_;  // null: never cancelled
  std::shared_ptr<const detail::ValueNode> values_;
};

// Cancels the context it came with. Safe to call many times and from any
// thread; the first call wins.
using CancelFunc = std::function<void()>;

Context Background();
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// Like WithCancel; cancel(err) records err as the cause Err() reports.
std::pair<Context, std::function<void(Error)>> WithCancelCause(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
// A context with the parent's values but none of its cancellation.
Context WithoutCancel(const Context& parent);

namespace detail {
struct ValueNode {
  const void* key;
  std::shared_ptr<const void> value;
  std::shared_ptr<const ValueNode> next;
};
}  // namespace detail

template <class T>
Context WithValue(const Context& parent, const ValueKey<T>& key, T value) {
  Context c = parent;
  c.values_ = std::make_shared<const detail::ValueNode>(
      detail::ValueNode{&key, std::make_shared<const T>(std::move(value)), parent.values_});
  return c;
}

// The nearest value stored under key, or nullptr. The pointer stays valid
// while any context holding it lives.
template <class T>
const T* Value(const Context& ctx, const ValueKey<T>& key) {
  for (const detail::ValueNode* n = ctx.values().get(); n != nullptr; n = n->next.get()) {
    if (n->key == &key) return static_cast<const T*>(n->value.get());
  }
  return nullptr;
}

namespace detail {
// For tests: callbacks and child links registered on ctx, and entries
// waiting in the process's deadline queue.
size_t CallbackCount(const Context& ctx);
size_t PendingTimers();
}  // namespace detail

// Sleeps for d unless ctx ends first; returns ctx.Err() when it did.
Status Sleep(const Context& ctx, Duration d);

}  // namespace tavmo::base
