#include "base/error.h"

namespace tavmo::base {

Error::Error(std::string message) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  impl_ = std::move(impl);
}

Error::Error(const Sentinel& sentinel) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::string(sentinel.message());
  impl->sentinel = &sentinel;
  impl_ = std::move(impl);
}

Error Wrap(const Error& cause, std::string_view prefix) {
  auto impl = std::make_shared<Error::Impl>();
  impl->message.reserve(prefix.size() + 2 + cause.message().size());
  impl->message.append(prefix).append(": ").append(cause.message());
  impl->cause = std::make_shared<const Error>(cause);
  Error e;
  e.impl_ = std::move(impl);
  return e;
}

Error Error::AlsoIs(const Sentinel& sentinel) const {
  auto impl = std::make_shared<Impl>();
  impl->message = impl_->message;
  impl->cause = std::make_shared<const Error>(*this);
  impl->sentinel = &sentinel;
  Error e;
  e.impl_ = std::move(impl);
  return e;
}

bool Is(const Error& err, const Sentinel& target) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->sentinel() == &target) return true;
  }
  return false;
}

}  // namespace tavmo::base
