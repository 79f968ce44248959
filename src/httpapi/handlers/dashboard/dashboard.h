// The administration's first page at GET /api/admin/dashboard: every
// storage the caller sees with its files, bytes and sync state, totals,
// users, live sessions, the job queue's depth, the ten newest audit rows in
// readable words and whether the video and PDF thumbnailers and the office
// document server are there. A tenant's administrator sees the figures of
// the tenant's people: live sessions and the queue are instance-wide and
// read 0 for them. On a public demo client addresses are hidden.
//
// Only a failing storage list fails the answer; any other failure turns its
// figure into 0, false, "stale" or nothing. The record is built once at
// start and only read afterwards; requests run concurrently.
#pragma once

#include <memory>

#include "backends/queue/driver.h"
#include "catalogue/db/store_fwd.h"
#include "content/capability/capability.h"
#include "httpapi/routes/handler_set.h"
#include "lib/http/handler.h"

namespace tavmo::handlers::dashboard {

// The job queue's counters.
class QueueStats {
 public:
  virtual ~QueueStats() = default;
  virtual base::Result<queue::Stats> Stats(const base::Context& ctx) = 0;
};

class Dashboard {
 public:
  std::shared_ptr<db::Store> Store;
  std::shared_ptr<capability::Service> Caps;  // may be absent
  std::shared_ptr<QueueStats> Queue;          // may be absent
  bool DemoMode = false;

  void Get(http::ResponseWriter& w, http::Request& r) const;
};

// The queue driver's counters.
std::shared_ptr<QueueStats> QueueStatsOf(std::shared_ptr<queue::Driver> driver);

// Registers "Dashboard.Get".
void RegisterDashboard(routes::HandlerSet& set, std::shared_ptr<const Dashboard> d);

}  // namespace tavmo::handlers::dashboard
