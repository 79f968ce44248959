// One database API over every engine the server speaks.
//
// DB is a handle to a database behind a pool of connections: open it by
// driver name and DSN (no connection is made until the first statement),
// then run statements with Exec, Query and QueryRow, or open a transaction
// with Begin. Caller values are always bound as parameters, never spliced
// into the statement; the marks are the engine's ("?" for SQLite and
// MariaDB, "$1" for PostgreSQL). Every call takes a Context first: a
// cancelled context fails the call before it starts or while it waits for a
// connection; a statement already running is not interrupted.
//
// DB and Tx are cheap copyable handles; copies share one pool or one
// transaction. A DB is safe for concurrent use. A Tx, and the Rows read
// from it, belong to one task at a time.
//
//   auto db = TRY(sql::Open("sqlite3", path));
//   TRY(db.Exec(ctx, "INSERT INTO t(a, b) VALUES(?, ?)", 1, "x"));
//   int64_t n = 0;
//   base::Status st = db.QueryRow(ctx, "SELECT count(*) FROM t").Scan(n);
//   if (!st && base::Is(st.error(), sql::kErrNoRows)) ...
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "lib/sql/driver.h"
#include "lib/sql/value.h"

namespace tavmo::sql {

// A single-row read found no row.
inline const base::Sentinel kErrNoRows{"sql: no rows in result set"};
// A statement, commit or rollback on a transaction that already ended.
inline const base::Sentinel kErrTxDone{"sql: transaction has already been committed or rolled back"};
// The handle was closed.
inline const base::Sentinel kErrDBClosed{"sql: database is closed"};
// Waiting for a connection would wait forever: every open connection is held
// by the calling thread itself (an open transaction or unread rows), so the
// statement must run inside that transaction instead.
inline const base::Sentinel kErrConnHeld{
    "sql: every open connection is held by this thread's own transaction or rows; "
    "run the statement inside that transaction"};

// The database server could not be reached: a connection could not be
// made, or the one a statement ran on broke under it. An outage rather
// than an answer about the statement: the drivers add this identity to
// their own error, whose text (with the server's address) stays.
inline const base::Sentinel kErrUnreachable{"sql: the database cannot be reached"};

// A read-only connection was handed a statement that writes (the driver
// tells before running it); DB::SetReaders runs such a statement on the
// writing pool instead.
inline const base::Sentinel kErrNotReadOnly{"sql: the statement writes and the connection is read-only"};

class Rows;
class Row;

// Anything Scan can read: a single row or the current row of a result set.
// Scan(a, b, ...) converts the columns, in order, into the destinations
// (see Scannable in value.h); the number of destinations must match the
// number of columns.
class RowScanner {
 public:
  template <Scannable... T>
  base::Status Scan(T&... dest) {
    std::array<Dest, sizeof...(T)> d{MakeDest(dest)...};
    return ScanDests(d);
  }
  virtual base::Status ScanDests(std::span<const Dest> dests) = 0;

 protected:
  ~RowScanner() = default;
};

namespace detail {
struct Lease;
struct RowsState;
}  // namespace detail

// A result set. Read it with `while (rows.Next()) { rows.Scan(...); }` and
// check Err() afterwards. The connection it runs on is held until the rows
// are closed (Close, reading to the end, or destruction).
class Rows final : public RowScanner {
 public:
  Rows();
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  // Moves to the next row; false at the end or on an error (see Err).
  bool Next();
  // The error that ended Next early, if any.
  base::Status Err() const;
  const std::vector<std::string>& Columns() const;
  // The number of rows of the whole set when the driver knows it before
  // they are read (PostgreSQL does), otherwise nothing; for reserving.
  std::optional<size_t> Size() const;
  // Releases the statement and the connection; safe to call twice.
  void Close();
  base::Status ScanDests(std::span<const Dest> dests) override;

  // internal
  Rows(std::unique_ptr<driver::Rows> rows, std::shared_ptr<detail::Lease> lease);

 private:
  std::unique_ptr<detail::RowsState> s_;
};

// The result of QueryRow: its error, if any, surfaces in Scan. Scan fails
// with kErrNoRows when the query returned no row; rows after the first are
// ignored.
class Row final : public RowScanner {
 public:
  explicit Row(base::Error err) : err_(std::move(err)) {}
  explicit Row(Rows rows) : rows_(std::move(rows)) {}
  Row(Row&&) noexcept = default;
  Row& operator=(Row&&) noexcept = default;

  base::Status ScanDests(std::span<const Dest> dests) override;
  // The query's error (not kErrNoRows, which only Scan can tell).
  base::Status Err() const;

 private:
  std::optional<base::Error> err_;
  Rows rows_;
};

// What statements run on: a DB or a Tx.
class Querier {
 public:
  virtual ~Querier() = default;

  base::Result<ExecResult> Exec(const base::Context& ctx, std::string_view query,
                                std::span<const Value> args = {}) const {
    return DoExec(ctx, query, args);
  }
  base::Result<Rows> Query(const base::Context& ctx, std::string_view query,
                           std::span<const Value> args = {}) const {
    return DoQuery(ctx, query, args);
  }
  Row QueryRow(const base::Context& ctx, std::string_view query, std::span<const Value> args = {}) const;

  template <Bindable... A>
    requires(sizeof...(A) > 0)
  base::Result<ExecResult> Exec(const base::Context& ctx, std::string_view query, A&&... args) const {
    std::array<Value, sizeof...(A)> v{ToValue(std::forward<A>(args))...};
    return DoExec(ctx, query, v);
  }
  template <Bindable... A>
    requires(sizeof...(A) > 0)
  base::Result<Rows> Query(const base::Context& ctx, std::string_view query, A&&... args) const {
    std::array<Value, sizeof...(A)> v{ToValue(std::forward<A>(args))...};
    return DoQuery(ctx, query, v);
  }
  template <Bindable... A>
    requires(sizeof...(A) > 0)
  Row QueryRow(const base::Context& ctx, std::string_view query, A&&... args) const {
    std::array<Value, sizeof...(A)> v{ToValue(std::forward<A>(args))...};
    return QueryRow(ctx, query, std::span<const Value>(v));
  }

 protected:
  virtual base::Result<ExecResult> DoExec(const base::Context& ctx, std::string_view query,
                                          std::span<const Value> args) const = 0;
  virtual base::Result<Rows> DoQuery(const base::Context& ctx, std::string_view query,
                                     std::span<const Value> args) const = 0;
};

namespace detail {
struct DBImpl;
struct TxImpl;
}  // namespace detail

class Tx;
class Conn;

struct DBStats {
  int max_open = 0;  // 0: no limit
  int max_idle = 0;  // idle connections kept for reuse
  int open = 0;      // connections open, in use or idle
  int in_use = 0;
  int idle = 0;
  int64_t wait_count = 0;  // callers that had to wait for a connection
};

class DB final : public Querier {
 public:
  // A null handle; every call fails with kErrDBClosed.
  DB();

  base::Result<Tx> Begin(const base::Context& ctx, const TxOptions& opts = {}) const;
  // Takes one connection and keeps it until the Conn is closed: its
  // statements run one after another on that connection, each on its own
  // (no transaction), and nobody else's run in between.
  base::Result<Conn> Pin(const base::Context& ctx) const;
  // Makes (or reuses) a connection and checks it.
  base::Status Ping(const base::Context& ctx) const;
  // Closes idle connections and refuses new work; connections in use close
  // when they come back.
  base::Status Close() const;

  // 0 or less: no limit (the default).
  void SetMaxOpenConns(int n) const;
  // Idle connections kept for reuse (default 2; 0 or less keeps none).
  void SetMaxIdleConns(int n) const;
  // Connections older than d, or idle longer than d, are closed instead of
  // reused (zero or less: forever).
  void SetConnMaxLifetime(base::Duration d) const;
  void SetConnMaxIdleTime(base::Duration d) const;
  DBStats Stats() const;
  // Whether the calling thread holds one of the handle's connections (open
  // rows, a transaction): it must not wait for another caller's statement.
  bool HeldHere() const;
  // Gives the handle a second pool, of read-only connections to the same
  // database: Query and QueryRow on the handle itself (not in a
  // transaction, not on a pinned connection) run a SELECT or WITH
  // statement there; one the readers refuse as writing (kErrNotReadOnly),
  // or when this thread holds every reader, runs here. Every other call
  // stays on this pool. The engine must let a read begun after a commit on
  // this pool see it (SQLite in WAL mode does). Call before the handle is
  // shared; Close closes both.
  void SetReaders(DB readers) const;
  // The pool SetReaders gave, or a null handle.
  DB Readers() const;

  const std::string& DriverName() const;
  // The DSN the handle was opened with, for a connection of its own that
  // the driver's package opens beside the pool (a notification listener).
  // It may hold a password: never log or show it.
  const std::string& ConnectionString() const;
  // Whether two handles share one pool.
  bool operator==(const DB& other) const { return impl_ == other.impl_; }
  explicit operator bool() const { return impl_ != nullptr; }

  // internal
  explicit DB(std::shared_ptr<detail::DBImpl> impl) : impl_(std::move(impl)) {}

 protected:
  base::Result<ExecResult> DoExec(const base::Context& ctx, std::string_view query,
                                  std::span<const Value> args) const override;
  base::Result<Rows> DoQuery(const base::Context& ctx, std::string_view query,
                             std::span<const Value> args) const override;

 private:
  std::shared_ptr<detail::DBImpl> impl_;
};

// An open transaction. Commit or Rollback ends it; a Tx whose last handle
// goes away unfinished is rolled back.
class Tx final : public Querier {
 public:
  Tx() = default;

  base::Status Commit() const;
  base::Status Rollback() const;
  // Whether Commit or Rollback has run.
  bool Done() const;
  // Whether two handles are one transaction.
  bool operator==(const Tx& other) const { return impl_ == other.impl_; }
  explicit operator bool() const { return impl_ != nullptr; }

  // internal
  explicit Tx(std::shared_ptr<detail::TxImpl> impl) : impl_(std::move(impl)) {}

 protected:
  base::Result<ExecResult> DoExec(const base::Context& ctx, std::string_view query,
                                  std::span<const Value> args) const override;
  base::Result<Rows> DoQuery(const base::Context& ctx, std::string_view query,
                             std::span<const Value> args) const override;

 private:
  std::shared_ptr<detail::TxImpl> impl_;
};

// One connection of a DB, held until Close (or the last copy goes). Like
// a Tx, a Conn and the Rows read from it belong to one task at a time.
class Conn final : public Querier {
 public:
  Conn() = default;

  // A number that changes whenever the database's contents change, by
  // this connection or any other, as of the last read this connection
  // began: equal answers around a later read mean nothing was committed
  // in between. Fails when the engine cannot tell.
  base::Result<uint64_t> DataVersion() const;
  // Begins a read on the connection and ends it, then tells DataVersion as
  // of that read. Fails while a transaction or rows are open on the
  // connection (no new read would begin). Cheaper than a statement run
  // through Query.
  base::Result<uint64_t> ReadDataVersion(const base::Context& ctx) const;
  // Tells the connection behind this handle apart from every other one the
  // process opened, also one that later takes its place in the pool (whose
  // data version counts anew); 0 for a closed handle.
  uint64_t Serial() const;
  // Lets go of the connection; it goes back to the pool once the rows
  // read from it (and other copies) are gone too.
  void Close();
  explicit operator bool() const { return lease_ != nullptr; }

  // internal
  explicit Conn(std::shared_ptr<detail::Lease> lease) : lease_(std::move(lease)) {}

 protected:
  base::Result<ExecResult> DoExec(const base::Context& ctx, std::string_view query,
                                  std::span<const Value> args) const override;
  base::Result<Rows> DoQuery(const base::Context& ctx, std::string_view query,
                             std::span<const Value> args) const override;

 private:
  std::shared_ptr<detail::Lease> lease_;
};

// Opens a handle for a registered driver ("sqlite3"). No connection is made
// yet; a malformed DSN is refused here. An unregistered name fails with
// `sql: unknown driver "x"`.
base::Result<DB> Open(std::string_view driver_name, std::string_view dsn);

}  // namespace tavmo::sql
