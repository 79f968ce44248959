// Error values, results and the TRY macro.
//
// An Error is a cheap, immutable value: a message, an optional cause (the
// error it wraps), an optional sentinel identity and an optional typed
// payload. Wrap(err, "server: migrate") gives "server: migrate: <cause>"
// and keeps the cause so Is and As still see through it. Errors are safe to
// copy and share between threads.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

#include <fmt/format.h>

namespace tavmo::base {

// A sentinel is an error identity compared by address:
//   inline const base::Sentinel kErrEmpty{"queue: empty"};
//   if (base::Is(err, kErrEmpty)) ...
class Sentinel {
 public:
  explicit constexpr Sentinel(std::string_view message) : message_(message) {}
  Sentinel(const Sentinel&) = delete;
  Sentinel& operator=(const Sentinel&) = delete;
  constexpr std::string_view message() const { return message_; }

 private:
  std::string_view message_;
};

class Error {
 public:
  // An error with a plain message.
  explicit Error(std::string message);
  // The sentinel itself, as an error (Is(Error(kX), kX) is true).
  Error(const Sentinel& sentinel);  // NOLINT: implicit on purpose

  // Full text, causes included ("a: b: c").
  const std::string& message() const { return impl_->message; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return impl_->cause.get(); }
  // This error's own sentinel (not its causes'), or nullptr.
  const Sentinel* sentinel() const { return impl_->sentinel; }

  // A copy of this error that also has the sentinel's identity, keeping its
  // own message: Error("storage \"x\" is busy").WithSentinel(kErrBusy).
  Error WithSentinel(const Sentinel& sentinel) const {
    Error e = *this;
    auto impl = std::make_shared<Impl>(*impl_);
    impl->sentinel = &sentinel;
    e.impl_ = std::move(impl);
    return e;
  }

  // This error with the sentinel's identity added to those it has: the
  // message stays, and every identity and payload it had is still seen
  // through Is and As (it becomes the result's cause). One layer's answer
  // given the identity of the layer above: sql's no-row as the catalogue's
  // not-found.
  Error AlsoIs(const Sentinel& sentinel) const;

  // A copy of this error carrying a typed payload, read back with As<T>.
  template <class T>
  Error WithPayload(T value) const {
    Error e = *this;
    auto impl = std::make_shared<Impl>(*impl_);
    impl->payload = std::make_shared<T>(std::move(value));
    impl->payload_type = &typeid(T);
    e.impl_ = std::move(impl);
    return e;
  }

  // This error's own payload of type T (not its causes'), or nullptr.
  template <class T>
  const T* payload() const {
    if (impl_->payload_type == nullptr || *impl_->payload_type != typeid(T)) return nullptr;
    return static_cast<const T*>(impl_->payload.get());
  }

 private:
  friend Error Wrap(const Error& cause, std::string_view prefix);
  struct Impl {
    std::string message;
    std::shared_ptr<const Error> cause;
    const Sentinel* sentinel = nullptr;
    std::shared_ptr<const void> payload;
    const std::type_info* payload_type = nullptr;
  };
  Error() = default;
  std::shared_ptr<const Impl> impl_;
};

// "prefix: <cause message>", keeping cause for Is/As.
Error Wrap(const Error& cause, std::string_view prefix);

// An error whose message is formatted with fmt.
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Wrap with a formatted prefix.
template <class... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Wrap(cause, fmt::format(f, std::forward<Args>(args)...));
}

// Whether err or any error it wraps has the sentinel's identity.
bool Is(const Error& err, const Sentinel& target);

// The first payload of type T along err's cause chain, or nullptr.
template <class T>
const T* As(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (const T* p = e->payload<T>()) return p;
  }
  return nullptr;
}

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

// Returns an error from a function returning Result<T> or Status:
//   return base::Fail(base::Errorf("bad {}", x));
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string message) { return Fail(Error(std::move(message))); }
inline std::unexpected<Error> Fail(const Sentinel& s) { return Fail(Error(s)); }
inline Status Ok() { return {}; }

}  // namespace tavmo::base

template <>
struct fmt::formatter<tavmo::base::Error> : fmt::formatter<std::string_view> {
  auto format(const tavmo::base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};

// TRY(expr): evaluates a Result or Status; on error returns the error from
// the enclosing function, otherwise yields the value (GNU statement
// expression). Each use names its result apart, so TRY nested in TRY
// shadows nothing.
#define TAVMO_TRY_JOIN_(a, b) a##b
#define TAVMO_TRY_JOIN(a, b) TAVMO_TRY_JOIN_(a, b)
#define TAVMO_TRY_AS(name, ...)                                                  \
  ({                                                                             \
    auto&& name = (__VA_ARGS__);                                                 \
    if (!name) [[unlikely]]                                                      \
      return ::std::unexpected<::tavmo::base::Error>(::std::move(name).error()); \
    ::std::move(name).value();                                                   \
  })
#define TRY(...) TAVMO_TRY_AS(TAVMO_TRY_JOIN(tavmo_try_, __COUNTER__), __VA_ARGS__)
