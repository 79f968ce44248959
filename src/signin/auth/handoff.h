// Hand-off tickets: short-lived, single-use tickets that carry a sign-in
// from the platform's host to a tenant's own host, where the ticket is
// redeemed and a session of that host is opened.
//
// Tickets live in memory only, keyed by the SHA-256 of their text (the
// text itself is never kept). One lock guards issue and redemption; a
// redemption takes the ticket out in the same step, so a ticket is
// redeemed by at most one request, even when two race. Safe from any
// thread.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "catalogue/db/areas/audit.h"
#include "catalogue/db/store_fwd.h"
#include "catalogue/model/accounts.h"

namespace tavmo::auth {

using HandoffPurpose = std::string;
inline constexpr std::string_view kHandoffLogin = "login_handoff";

struct HandoffTicket {
  HandoffPurpose Purpose;
  int64_t ActorID = 0;
  int64_t SubjectID = 0;
  std::string Host;
  int64_t ProviderID = 0;
  std::string OAuthRequest;
  std::string ReturnTo;
  base::Time IssuedAt;
  base::Time ExpiresAt;
};

// Why a ticket was refused: "unknown", "expired", "wrong_purpose",
// "wrong_host", "actor_is_not_subject", "actor_gone", "subject_gone",
// "wrong_tenant". Errors carrying it are ErrHandoffRefused.
struct HandoffRefusal {
  std::string Reason;
};
base::Error HandoffRefused(std::string_view reason);

class HandoffStore {
 public:
  HandoffStore() = default;
  // The clock; the system clock when empty.
  std::function<base::Time()> Now;

  // A new ticket of the given lifetime; its text (43 characters).
  base::Result<std::string> Issue(base::Duration lifetime, HandoffTicket ticket);

  struct Redeemed {
    std::optional<HandoffTicket> Ticket;  // also set for a refused known ticket
    std::optional<base::Error> Err;
  };
  // Takes the ticket out, whatever happens next, and checks it.
  Redeemed Redeem(std::string_view text, std::string_view purpose, std::string_view host);

  size_t Size() const;

 private:
  base::Time now() const { return Now ? Now() : base::Now(); }
  mutable std::mutex mu_;
  std::map<std::string, HandoffTicket> tickets_;
};

std::unique_ptr<HandoffStore> NewHandoffStore();

// The account a redeemed ticket signs in on the presented host, after the
// accounts and the host's tenant are checked again.
base::Result<model::User> CheckHandoffTarget(const base::Context& ctx, db::Store& store, bool multi_tenant,
                                             const HandoffTicket* ticket, std::string_view host);

// The audit row of a hand-off event; store may be null.
void AuditHandoff(const base::Context& ctx, db::AuditStore* store, std::string_view action,
                  const HandoffTicket* ticket, std::string_view presented_host, std::string_view reason);

}  // namespace tavmo::auth
