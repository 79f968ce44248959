// The contract between the database API (sql.h) and a database engine.
//
// A Driver opens Conns from a DSN; a Conn runs statements one at a time and
// is never used by two threads at once (the pool in sql.h guarantees it).
// Statements reach the driver with the caller's parameter marks untouched
// ("?" for SQLite and MariaDB, "$1" for PostgreSQL) and the arguments as
// Values; how a Value (a time, a boolean) is bound is the driver's choice.
// Drivers are registered by name; Register and Lookup are thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "lib/sql/value.h"

namespace tavmo::sql {

// What an executed statement changed.
struct ExecResult {
  std::optional<int64_t> rows_affected;
  std::optional<int64_t> last_insert_id;

  // The number of rows the statement changed, or an error when the driver
  // cannot tell.
  base::Result<int64_t> RowsAffected() const;
  // The row id the statement inserted last, or an error when the driver
  // has no such notion.
  base::Result<int64_t> LastInsertId() const;
};

// How long a statement on a database server (PostgreSQL, MariaDB) may go
// unanswered before it is given up: the server is then taken as
// unreachable (kErrUnreachable with kErrStatementTimeout), the statement
// is cancelled where the engine can, and its connection is dropped rather
// than reused. A stopped server whose kernel still takes the bytes gives
// no other sign: without a deadline the caller would wait for as long as
// it stays stopped. SQLite, a file on this machine, has none.
//
// The deadline depends on what the call is: statements run with a context
// from WithStatementTimeout get that one (zero or less: none), the others
// the process default (DefaultStatementTimeout).
//   ordinary statements (requests, sweeps)  the default, 30 s
//   jobs of the work queue, big scans       kLongStatementTimeout
//   schema migrations                       none
inline const base::Sentinel kErrStatementTimeout{"sql: the database gave no answer within the statement's deadline"};
inline constexpr base::Duration kDefaultStatementTimeout = std::chrono::seconds(30);
inline constexpr base::Duration kLongStatementTimeout = std::chrono::minutes(10);

// The deadline of statements run with the context returned.
base::Context WithStatementTimeout(const base::Context& ctx, base::Duration timeout);
// The deadline of a statement run with ctx; zero: none.
base::Duration StatementTimeout(const base::Context& ctx);
// Sets the default (zero or less: none); for the server's configuration
// and tests.
void SetDefaultStatementTimeout(base::Duration timeout);
base::Duration DefaultStatementTimeout();

enum class IsolationLevel { kDefault, kReadCommitted, kRepeatableRead, kSerializable };

struct TxOptions {
  IsolationLevel isolation = IsolationLevel::kDefault;
  bool read_only = false;
  // False: the commit returns without waiting for the disk. The
  // transaction is atomic and survives the process's end; a power loss may
  // take it, never half of it, and the next commit that waits makes it
  // durable too. SQLite does it in WAL mode (synchronous=NORMAL for that
  // transaction), PostgreSQL with synchronous_commit off for it; an engine
  // that has no per-transaction form (MySQL, MariaDB) commits as usual.
  bool wait_for_disk = true;
};

namespace driver {

// A result set being read. Column values are valid until the next Next().
class Rows {
 public:
  virtual ~Rows() = default;
  virtual const std::vector<std::string>& Columns() const = 0;
  // Moves to the next row: true when there is one, false at the end.
  virtual base::Result<bool> Next() = 0;
  // The value of column i (0-based) of the current row.
  virtual base::Status Column(size_t i, Value& out) = 0;
  // Releases the statement; called once, also when not read to the end.
  virtual void Close() = 0;
  // The number of rows in the whole set when the engine already holds it
  // (a result read in full), otherwise nothing.
  virtual std::optional<size_t> Size() const { return std::nullopt; }
};

class Conn {
 public:
  virtual ~Conn() = default;
  virtual base::Result<ExecResult> Exec(const base::Context& ctx, std::string_view query,
                                        std::span<const Value> args) = 0;
  virtual base::Result<std::unique_ptr<Rows>> Query(const base::Context& ctx, std::string_view query,
                                                    std::span<const Value> args) = 0;
  virtual base::Status Begin(const base::Context& ctx, const TxOptions& opts) = 0;
  virtual base::Status Commit() = 0;
  virtual base::Status Rollback() = 0;
  virtual base::Status Ping(const base::Context& ctx) = 0;
  // False once the connection is broken and must not go back to the pool.
  virtual bool Healthy() const { return true; }
  // True once the connection was given up because the server left a
  // statement unanswered past its deadline, or broke: the server may be
  // gone.
  virtual bool Lost() const { return false; }
  // See sql::Conn::DataVersion.
  virtual base::Result<uint64_t> DataVersion() {
    return base::Fail("sql: the driver does not tell the data version");
  }
  // See sql::Conn::ReadDataVersion.
  virtual base::Result<uint64_t> ReadDataVersion(const base::Context& ctx) {
    return base::Fail("sql: the driver does not tell the data version");
  }
};

class Driver {
 public:
  virtual ~Driver() = default;
  virtual base::Result<std::unique_ptr<Conn>> Open(const base::Context& ctx, std::string_view dsn) = 0;
  // Checks a DSN without connecting (called once by sql::Open).
  virtual base::Status CheckDSN(std::string_view dsn) { return base::Ok(); }
};

// Registers a driver; a second registration of one name is refused.
base::Status Register(std::string name, std::shared_ptr<Driver> driver);
// The driver registered under exactly this name, or nullptr.
std::shared_ptr<Driver> Lookup(std::string_view name);
// Registered names, sorted.
std::vector<std::string> Drivers();

}  // namespace driver
}  // namespace tavmo::sql
