#include "files/ops/leases.h"

#include <chrono>

#include "base/time.h"
#include "files/ops/queries.h"

namespace tavmo::ops {

namespace {

constexpr int64_t kLeaseSeconds = 60;

}  // namespace

int64_t leaseNow() { return std::chrono::duration_cast<std::chrono::seconds>(base::Now().time_since_epoch()).count(); }
int64_t leaseEnd() { return leaseNow() + kLeaseSeconds; }

Leases::Leases(sql::DB db, std::string dialect, std::string serverID)
    : db_(std::move(db)), dialect_(std::move(dialect)), serverID_(std::move(serverID)) {}

std::string Leases::q(std::string_view stmt) const { return dialectSQL(dialect_, stmt); }

// Requeues the running rows that whose selects (a condition on server_id
// and lease_until, its "?" bound to this server and now) and ends its
// cancelling rows. Requeued rows belong to no server until claimed again.
base::Status Leases::requeue(const base::Context& ctx, std::string_view whose, int64_t now) const {
  const std::string w(whose);
  auto r1 = db_.Exec(ctx,
                     q("UPDATE pending_ops SET status='pending', started_at=NULL, server_id='', lease_until=0 "
                       "WHERE status='running' AND kind NOT IN ('rename', 'restore', 'purge') AND " +
                       w),
                     serverID_, now);
  if (!r1) return base::Fail(base::Wrap(r1.error(), "ops: requeue stale running rows"));
  auto r2 = db_.Exec(ctx,
                     q("UPDATE pending_ops SET status='pending', server_id='', lease_until=0 WHERE "
                       "status='running' AND kind IN ('rename', 'restore', 'purge') AND " +
                       w),
                     serverID_, now);
  if (!r2) return base::Fail(base::Wrap(r2.error(), "ops: requeue stale running rows"));
  auto r3 = db_.Exec(ctx,
                     q("UPDATE pending_ops SET status='cancelled', finished_at=CURRENT_TIMESTAMP WHERE "
                       "status='cancelling' AND " +
                       w),
                     serverID_, now);
  if (!r3) return base::Fail(base::Wrap(r3.error(), "ops: finish stale cancelling rows"));
  return base::Ok();
}

base::Status Leases::Recover(const base::Context& ctx) const {
  // Rows of no server (an earlier release's) carry no lease, so they count
  // as run out.
  return requeue(ctx, "(server_id=? OR lease_until<?)", leaseNow());
}

base::Status Leases::Renew(const base::Context& ctx) const {
  int64_t now = leaseNow();
  auto renewed = db_.Exec(ctx,
                          q("UPDATE pending_ops SET lease_until=? WHERE server_id=? AND status IN "
                            "('pending', 'running', 'cancelling')"),
                          now + kLeaseSeconds, serverID_);
  if (!renewed) return base::Fail(base::Wrap(renewed.error(), "ops: renew leases"));
  return requeue(ctx, "server_id<>? AND lease_until<?", now);
}

}  // namespace tavmo::ops
