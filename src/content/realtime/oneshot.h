// One-shot tickets: a random token that stands, once and for a short
// time, for a small record of what a socket may be. A socket request
// presents the token instead of credentials and the store gives the record
// back at most once, up to and including the instant of its expiry.
//
// Thread safety: one mutex per store guards its map; Mint and Consume may
// run at once from any number of threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "base/error.h"

namespace tavmo::realtime {

// 32 bytes of the system's random source as 64 lower-case hex digits.
base::Result<std::string> randToken();

template <typename T>
class OneShot {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit OneShot(Clock now = [] { return std::chrono::steady_clock::now(); }) : now_(std::move(now)) {}

  // Stores v under a new token valid for lifetime; fails only when no
  // random bytes could be read (nothing is stored then).
  base::Result<std::string> Mint(T v, std::chrono::nanoseconds lifetime) {
    auto token = randToken();
    if (!token) return token;
    auto at = now_();
    std::lock_guard lk(mu_);
    std::erase_if(m_, [&](const auto& e) { return e.second.expiry < at; });
    m_[*token] = entry{std::move(v), at + lifetime};
    return token;
  }

  // The record and true once for a live token; an empty record and false
  // for an unknown, used or expired one (an expired one is gone after).
  std::pair<T, bool> Consume(const std::string& token) {
    std::lock_guard lk(mu_);
    auto it = m_.find(token);
    if (it == m_.end()) return {T{}, false};
    entry e = std::move(it->second);
    m_.erase(it);
    if (now_() > e.expiry) return {T{}, false};
    return {std::move(e.v), true};
  }

  size_t Size() {
    std::lock_guard lk(mu_);
    return m_.size();
  }

 private:
  struct entry {
    T v;
    std::chrono::steady_clock::time_point expiry;
  };
  Clock now_;
  std::mutex mu_;
  std::map<std::string, entry> m_;
};

// What a realtime socket's ticket carries.
struct Ticket {
  int64_t UserID = 0;
  std::string Name;
  std::string Avatar;
  std::string PresenceKey;
  std::string ConfineAdapter;  // empty when the minter was not confined
  std::string ConfineRel;
  std::string SessionKey;  // the minter's session (its catalogue key); empty for a token
};

// The tickets of realtime sockets; one per server.
class TicketStore {
 public:
  static constexpr std::chrono::seconds kLifetime{60};
  explicit TicketStore(OneShot<Ticket>::Clock now = [] { return std::chrono::steady_clock::now(); })
      : shots_(std::move(now)) {}
  base::Result<std::string> Mint(Ticket t) { return shots_.Mint(std::move(t), kLifetime); }
  std::pair<Ticket, bool> Consume(const std::string& token) { return shots_.Consume(token); }

 private:
  OneShot<Ticket> shots_;
};

}  // namespace tavmo::realtime
