// The job queue in table ops_queue of a PostgreSQL database, by default the
// catalogue's own.
//
// Init takes an open handle under "db" (shared, never closed, its settings
// left alone) or a connection string under "dsn", for which it opens a
// pool of its own (8 open, 2 idle, idle ones closed after 5 minutes). The
// driver never creates or alters the table: the catalogue migrations do. A
// claim is one transaction whose select locks the chosen row and skips rows
// other claimers hold, so concurrent workers of any number of servers never
// get one op and never wait on each other. Every "now" is the server's
// NOW(); not-before times are kept to the microsecond. Safe for concurrent
// use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "backends/queue/driver.h"
#include "lib/sql/sql.h"

namespace tavmo::queue::postgres {

class Driver final : public queue::Driver {
 public:
  base::Status Ack(const base::Context& ctx, const std::string& id) override;
  base::Status Cancel(const base::Context& ctx, const std::string& id) override;
  base::Status Close() override { return base::Ok(); }
  base::Result<Op> Dequeue(const base::Context& ctx, const std::vector<std::string>& types) override;
  base::Result<std::string> Enqueue(const base::Context& ctx, Op op) override;
  base::Status Fail(const base::Context& ctx, const std::string& id, std::string_view err, bool retry) override;
  base::Result<Op> Get(const base::Context& ctx, const std::string& id) override;
  base::Status Init(const base::Context& ctx, const Config& cfg) override;
  base::Result<Page> List(const base::Context& ctx, std::string_view status, int limit, int offset) override;
  std::string Name() const override { return "postgres"; }
  Recovered RecoverOrphans(const base::Context& ctx, base::Duration grace) override;
  Recovered RecoverExpired(const base::Context& ctx) override;
  base::Status Renew(const base::Context& ctx) override;
  base::Status Retry(const base::Context& ctx, const std::string& id) override;
  base::Result<queue::Stats> Stats(const base::Context& ctx) override;

 private:
  base::Result<std::string> insertOp(const base::Context& ctx, const Op& op, const std::string& payload);
  base::Result<std::string> enqueueDeduped(const base::Context& ctx, const Op& op, const std::string& payload);


  sql::DB db_;
  LeaseSettings lease_;
};

// Registers the driver as "postgres" (once; also done while the program
// initialises).
void Register();

// Whether err is a unique violation: SQLSTATE 23505 when the error carries
// one, else its text naming 23505 or a duplicate key value.
bool IsUniqueViolation(const base::Error& err);

}  // namespace tavmo::queue::postgres
