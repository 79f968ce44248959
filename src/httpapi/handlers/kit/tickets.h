// One-shot tickets held in memory (upload links, download links): minted
// under a random text, claimed by one request at a time, then consumed, or
// released for another try. They do not survive a restart.
//
// A table holds its own lock; every operation is short and holds it for
// its whole run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"
#include "base/strings.h"
#include "base/time.h"
#include "lib/crypto/random.h"

namespace tavmo::handlers::kit {

inline const base::Sentinel kErrUnknownTicket{"unknown ticket"};
inline const base::Sentinel kErrTicketExpired{"ticket expired"};
inline const base::Sentinel kErrTicketInUse{"ticket already in use"};
// A mint past the table's limits; the error's message says which.
inline const base::Sentinel kErrTooManyTickets{"too many tickets"};

struct TicketLimits {
  size_t randomBytes = 24;  // of the ticket text (URL-safe Base64 of them)
  size_t perOwner = 0;      // live tickets of one owner; 0: no limit
  size_t total = 0;         // live tickets in the table; 0: no limit
  // A claim older than this no longer holds the ticket; zero: a claim
  // holds until the ticket is consumed, released or expired.
  base::Duration claimHold{};
};

// T carries OwnerID, ExpiresAt and claimedAt.
template <class T>
class TicketTable {
 public:
  explicit TicketTable(TicketLimits limits = {}) : limits_(limits) {}
  // The clock (the system's when unset); for tests.
  std::function<base::Time()> Now;

  // Drops the expired tickets, then stores t under a new random text.
  base::Result<std::string> mint(T t) {
    std::string raw = TRY(crypto::RandomBytes(limits_.randomBytes));
    std::string text = base::Base64RawURLEncode(raw);
    std::lock_guard lock(mu_);
    base::Time at = now();
    std::erase_if(tickets_, [&](const auto& kv) { return kv.second.ExpiresAt < at; });
    if (limits_.total > 0 && tickets_.size() >= limits_.total) {
      return base::Fail(base::Error(fmt::format("{} live tickets are the most this server holds at once; try again "
                                                "once some have been used or expired",
                                                limits_.total))
                            .WithSentinel(kErrTooManyTickets));
    }
    if (limits_.perOwner > 0) {
      size_t mine = 0;
      for (const auto& [k, v] : tickets_) mine += v.OwnerID == t.OwnerID ? 1 : 0;
      if (mine >= limits_.perOwner) {
        return base::Fail(base::Error(fmt::format("{} live tickets are the most one account may hold; use one or let "
                                                  "it expire first",
                                                  limits_.perOwner))
                              .WithSentinel(kErrTooManyTickets));
      }
    }
    tickets_[text] = std::move(t);
    return text;
  }

  // The ticket, now claimed; or kErrUnknownTicket, kErrTicketExpired (the
  // ticket is then gone) or kErrTicketInUse.
  base::Result<T> claim(std::string_view text) {
    std::lock_guard lock(mu_);
    auto it = tickets_.find(text);
    if (it == tickets_.end()) return base::Fail(kErrUnknownTicket);
    base::Time at = now();
    if (it->second.ExpiresAt < at) {
      tickets_.erase(it);
      return base::Fail(kErrTicketExpired);
    }
    if (!base::IsZero(it->second.claimedAt) &&
        (limits_.claimHold == base::Duration::zero() || at - it->second.claimedAt < limits_.claimHold)) {
      return base::Fail(kErrTicketInUse);
    }
    it->second.claimedAt = at;
    return it->second;
  }

  void consume(std::string_view text) {
    std::lock_guard lock(mu_);
    if (auto it = tickets_.find(text); it != tickets_.end()) tickets_.erase(it);
  }

  void release(std::string_view text) {
    std::lock_guard lock(mu_);
    if (auto it = tickets_.find(text); it != tickets_.end()) it->second.claimedAt = base::Time{};
  }

  size_t size() {
    std::lock_guard lock(mu_);
    return tickets_.size();
  }

 private:
  base::Time now() const { return Now ? Now() : base::Now(); }

  TicketLimits limits_;
  std::mutex mu_;
  std::map<std::string, T, std::less<>> tickets_;
};

}  // namespace tavmo::handlers::kit
