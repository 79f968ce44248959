// Leases on the rows of the operations queue when several servers share
// one catalogue: a server's claimed rows carry its id and a lease it
// renews; start-up recovery and each renewal put back the rows whose lease
// ran out, so that another server may claim them.
//
// Holds no state beyond its construction; safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace tavmo::db {
class Store;
struct PendingOpLapse;
}  // namespace tavmo::db

namespace tavmo::ops {

// Unix seconds now, and the end of a lease taken now (a minute; the runner
// renews every 15 seconds).
int64_t leaseNow();
int64_t leaseEnd();

class Leases {
 public:
  Leases(std::shared_ptr<db::Store> store, std::string serverID);

  // Restart recovery, once at start: requeues the running rows of this
  // server, of no server, and those whose lease ran out.
  base::Status Recover(const base::Context& ctx) const;
  // Renews this server's leases and requeues the running rows of other
  // servers whose lease ran out.
  base::Status Renew(const base::Context& ctx) const;

 private:
  base::Status requeue(const base::Context& ctx, const db::PendingOpLapse& lapse) const;

  std::shared_ptr<db::Store> store_;
  std::string serverID_;
};

}  // namespace tavmo::ops
