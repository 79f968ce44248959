// How a cache of sign-in answers (sessions and API tokens checked once and
// then kept) learns that what it holds may be stale.
//
// A store that can tell implements SigninWatch; the cache implements
// SigninSink. A change may come from this process or from another one on
// the same catalogue; the store passes on every change it learns of, as
// precisely as it knows it. Implementations must be safe for concurrent
// use: a watch calls the sink from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/context.h"

namespace tavmo::db {

class SigninSink {
 public:
  virtual ~SigninSink() = default;
  // Any kept answer may be stale.
  virtual void ForgetAll() = 0;
  // The answer for the session or API token whose stored key is digest.
  virtual void ForgetKey(std::string_view digest) = 0;
  // Every answer whose account is account_id.
  virtual void ForgetAccount(int64_t account_id) = 0;
};

class SigninWatch {
 public:
  virtual ~SigninWatch() = default;
  // Whether a sign-in read beginning now may be answered from sink's kept
  // answers: true once every change committed before this call that the
  // store can learn of has reached sink. false while no change can be
  // learned of (the way they come is down, ctx carries a transaction, the
  // engine has no way): the read goes to the catalogue. The first call
  // may start the watch; sink must be the same on every call.
  virtual bool SigninCurrent(const base::Context& ctx, const std::shared_ptr<SigninSink>& sink) = 0;
};

}  // namespace tavmo::db
