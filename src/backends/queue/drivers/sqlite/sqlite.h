// The job queue in the catalogue's own database: table ops_queue on SQLite,
// or on MySQL for a MySQL catalogue (one code path, a dialect flag).
//
// Init takes the catalogue's open handle under "db" (shared, never closed)
// or, on SQLite only, a connection string under "dsn". The driver never
// creates or alters the table: the catalogue migrations do. On SQLite the
// claim is one UPDATE ... RETURNING with a deterministic order, so two
// claimers never get one op and a busy database fails the claim as a whole.
// On MySQL the claim locks its row with SKIP LOCKED. Every "now" is the
// database's clock. Safe for concurrent use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/sql/sql.h"
#include "backends/queue/driver.h"

namespace tavmo::queue::sqlite {

class Driver final : public queue::Driver {
 public:
  explicit Driver(bool mysql = false) : mysql_(mysql) {}

  base::Status Ack(const base::Context& ctx, const std::string& id) override;
  base::Status Cancel(const base::Context& ctx, const std::string& id) override;
  base::Status Close() override { return base::Ok(); }
  base::Result<Op> Dequeue(const base::Context& ctx, const std::vector<std::string>& types) override;
  base::Result<std::string> Enqueue(const base::Context& ctx, Op op) override;
  base::Status Fail(const base::Context& ctx, const std::string& id, std::string_view err, bool retry) override;
  base::Result<Op> Get(const base::Context& ctx, const std::string& id) override;
  base::Status Init(const base::Context& ctx, const Config& cfg) override;
  base::Result<Page> List(const base::Context& ctx, std::string_view status, int limit, int offset) override;
  std::string Name() const override { return mysql_ ? "mysql" : "sqlite"; }
  Recovered RecoverOrphans(const base::Context& ctx, base::Duration grace) override;
  Recovered RecoverExpired(const base::Context& ctx) override;
  base::Status Renew(const base::Context& ctx) override;
  base::Status Retry(const base::Context& ctx, const std::string& id) override;
  base::Result<queue::Stats> Stats(const base::Context& ctx) override;

 private:
  std::string nowExpr() const;
  std::string nowOffset(int64_t seconds) const;
  base::Result<Op> dequeueSQLite(const base::Context& ctx, const std::vector<std::string>& types);
  base::Result<Op> dequeueMySQL(const base::Context& ctx, const std::vector<std::string>& types);
  base::Result<std::string> insertOp(const base::Context& ctx, const Op& op, const std::string& payload);
  base::Result<std::string> enqueueDeduped(const base::Context& ctx, const Op& op, const std::string& payload);

  sql::DB db_;
  bool mysql_;
  LeaseSettings lease_;
};

// Registers the driver as "sqlite" and, in MySQL mode, as "mysql" (once;
// also done while the program initialises).
void Register();

// A not-before time as stored: UTC, rounded up to a whole second,
// "2006-01-02 15:04:05"; null when absent.
sql::Value SQLTime(const std::optional<base::Time>& t);

}  // namespace tavmo::queue::sqlite
