// The job queue's administration endpoints: counts by state, a paged list
// of jobs with what each is about, one job in full, retrying a failed job
// and cancelling a pending one. The queue is shared by every tenant and
// its payloads name every tenant's paths, so each endpoint answers only
// requests of the platform's own tenant.
//
// A Queue is built once at start and only read afterwards; its operations
// run on many request threads at once through the driver, which is safe
// for concurrent use.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "backends/queue/driver.h"
#include "catalogue/db/areas/nodes.h"
#include "catalogue/db/store_fwd.h"
#include "lib/http/handler.h"
#include "httpapi/routes/handler_set.h"

namespace tavmo::handlers::queueadmin {

class Queue {
 public:
  // The job queue; absent: every endpoint answers 503 "queue offline".
  std::shared_ptr<queue::Driver> Driver;
  // The catalogue, used only to word subjects; may be absent.
  std::shared_ptr<db::Store> Store;

  void AttachStore(std::shared_ptr<db::Store> store) { Store = std::move(store); }

  // GET /api/admin/queue/stats.
  void Stats(http::ResponseWriter& w, http::Request& r) const;
  // GET /api/admin/queue?status=&limit=&offset=.
  void List(http::ResponseWriter& w, http::Request& r) const;
  // GET /api/admin/queue/{id}.
  void Get(http::ResponseWriter& w, http::Request& r) const;
  // POST /api/admin/queue/{id}/retry.
  void Retry(http::ResponseWriter& w, http::Request& r) const;
  // DELETE /api/admin/queue/{id}.
  void Cancel(http::ResponseWriter& w, http::Request& r) const;

 private:
  // The platform-operator gate and the driver check; false after answering.
  bool open(http::ResponseWriter& w, const http::Request& r) const;
};

std::shared_ptr<Queue> NewQueue(std::shared_ptr<queue::Driver> driver);
// Registers Queue.Stats, .List, .Get, .Retry and .Cancel.
void RegisterQueue(routes::HandlerSet& set, const std::shared_ptr<Queue>& q);

// What a job is about: "<storage>:<path>" of its node_id's node, else of
// its path and storage_id, else the storage's name ("" when none of it is
// known).
std::string queueSubject(const base::Context& ctx, db::NodesStore* nodes, const nlohmann::json& payload,
                         const std::map<int64_t, std::string>& storage_names);

}  // namespace tavmo::handlers::queueadmin
