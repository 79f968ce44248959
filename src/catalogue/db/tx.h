// Transactions carried in the request context, and the small write
// patterns the catalogue store shares.
//
// RunInTx opens a transaction on a handle and hands the function a context
// that carries it; every statement of the store goes through Conn, which
// answers with that transaction when the context carries one opened on the
// same handle, and with the handle otherwise. A nested RunInTx runs inside
// a savepoint of the outer transaction: its failure rolls back its own
// writes (the outer work stays), its success keeps them for the outermost
// call, which alone commits or rolls back. A
// carried transaction belongs to the task that opened it: tasks sharing its
// context must not run statements through it at the same time.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "lib/sql/sql.h"

namespace tavmo::db {

using Querier = sql::Querier;
using RowScanner = sql::RowScanner;

// BeginOwnTx inside a carried transaction.
inline const base::Sentinel kErrOwnTx{"db: this operation opens its own transaction and cannot run inside another"};

// The transaction the context carries for db, or db itself. The result
// stays valid while ctx and db do.
const Querier& Conn(const base::Context& ctx, const sql::DB& db);
// The transaction the context carries for db, if any.
const sql::Tx* CarriedTx(const base::Context& ctx, const sql::DB& db);

using TxFunc = std::function<base::Status(const base::Context&)>;

// Runs fn inside a transaction on db (joining the carried one if there is
// one): commit when fn succeeds, rollback and fn's error when it fails.
base::Status RunInTx(const base::Context& ctx, const sql::DB& db, const TxFunc& fn);

// ctx carrying the innermost transaction carrier carries (ctx itself when
// it carries none): work done for another task, with that task's context
// values, joins the transaction. Statements through it still run one at a
// time, on the carrier's thread.
base::Context WithCarriedTx(const base::Context& ctx, const base::Context& carrier);

// A transaction the caller ends itself; refused with kErrOwnTx inside a
// transaction carried for the same handle.
base::Result<sql::Tx> BeginOwnTx(const base::Context& ctx, const sql::DB& db);

// Whether a conditional update took the row: an error passed in comes back
// as it is; otherwise true when at least one row changed.
base::Result<bool> Claimed(const base::Result<sql::ExecResult>& res);

// An audit action filter that lists prefixes ("file., share.") as LIKE
// patterns ("file.%", "share.%"); nothing when the filter is no prefix list
// and must match exactly.
std::optional<std::vector<std::string>> AuditActionPrefixes(std::string_view filter);

// Escapes "\", "%" and "_" with a backslash for a LIKE pattern with "\" as
// the escape character.
std::string EscapeLike(std::string_view s);

// ---- query helpers -----------------------------------------------------------

template <class T>
using RowReader = std::function<base::Result<T>(RowScanner&)>;

// Every row of the query read by reader. A query failure is
// "<label>: <cause>"; a reader's error comes back unchanged.
template <class T>
base::Result<std::vector<T>> queryRows(const base::Context& ctx, const sql::DB& db, const RowReader<T>& reader,
                                       std::string_view label, std::string_view query,
                                       std::span<const sql::Value> args = {}) {
  auto rows = Conn(ctx, db).Query(ctx, query, args);
  if (!rows) return base::Fail(base::Wrap(rows.error(), label));
  std::vector<T> out;
  if (auto n = rows->Size()) out.reserve(*n);
  while (rows->Next()) out.push_back(TRY(reader(*rows)));
  TRY(rows->Err());
  return out;
}

template <class T, sql::Bindable... A>
  requires(sizeof...(A) > 0)
base::Result<std::vector<T>> queryRows(const base::Context& ctx, const sql::DB& db, const RowReader<T>& reader,
                                       std::string_view label, std::string_view query, A&&... args) {
  std::array<sql::Value, sizeof...(A)> v{sql::ToValue(std::forward<A>(args))...};
  return queryRows<T>(ctx, db, reader, label, query, std::span<const sql::Value>(v));
}

// One row read by reader; no row is no record and no error. Any other
// failure is "<label>: <cause>".
template <class T>
base::Result<std::optional<T>> queryRow(const base::Context& ctx, const sql::DB& db, const RowReader<T>& reader,
                                        std::string_view label, std::string_view query,
                                        std::span<const sql::Value> args = {}) {
  sql::Row row = Conn(ctx, db).QueryRow(ctx, query, args);
  auto rec = reader(row);
  if (!rec) {
    if (base::Is(rec.error(), sql::kErrNoRows)) return std::optional<T>();
    return base::Fail(base::Wrap(rec.error(), label));
  }
  return std::optional<T>(std::move(*rec));
}

template <class T, sql::Bindable... A>
  requires(sizeof...(A) > 0)
base::Result<std::optional<T>> queryRow(const base::Context& ctx, const sql::DB& db, const RowReader<T>& reader,
                                        std::string_view label, std::string_view query, A&&... args) {
  std::array<sql::Value, sizeof...(A)> v{sql::ToValue(std::forward<A>(args))...};
  return queryRow<T>(ctx, db, reader, label, query, std::span<const sql::Value>(v));
}

// First writer wins: runs the plain INSERT with "ON CONFLICT DO NOTHING"
// appended. One inserted row sets rev to 1 and answers true; no row means
// another writer came first: false and no error (rev untouched). The
// transaction stays usable either way (no statement fails on a conflict).
// Failures are "<label>: <cause>". SQLite and PostgreSQL handles only.
base::Result<bool> insertFirst(const base::Context& ctx, const sql::DB& db, std::string_view label, int64_t& rev,
                               std::string_view query, std::span<const sql::Value> args = {});

template <sql::Bindable... A>
  requires(sizeof...(A) > 0)
base::Result<bool> insertFirst(const base::Context& ctx, const sql::DB& db, std::string_view label, int64_t& rev,
                               std::string_view query, A&&... args) {
  std::array<sql::Value, sizeof...(A)> v{sql::ToValue(std::forward<A>(args))...};
  return insertFirst(ctx, db, label, rev, query, std::span<const sql::Value>(v));
}

// Optimistic update: the statement sets the revision to expected + 1 where
// the row still has expected. Exactly one changed row sets rev to
// expected + 1 and answers true; any other count answers false (rev
// untouched). Failures are "<label>: <cause>".
base::Result<bool> updateAtRev(const base::Context& ctx, const sql::DB& db, std::string_view label, int64_t& rev,
                               int64_t expected, std::string_view query, std::span<const sql::Value> args = {});

template <sql::Bindable... A>
  requires(sizeof...(A) > 0)
base::Result<bool> updateAtRev(const base::Context& ctx, const sql::DB& db, std::string_view label, int64_t& rev,
                               int64_t expected, std::string_view query, A&&... args) {
  std::array<sql::Value, sizeof...(A)> v{sql::ToValue(std::forward<A>(args))...};
  return updateAtRev(ctx, db, label, rev, expected, query, std::span<const sql::Value>(v));
}

}  // namespace tavmo::db
