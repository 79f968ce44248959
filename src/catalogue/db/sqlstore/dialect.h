// SQL text helpers of the catalogue store for the engines it serves
// (SQLite, MySQL/MariaDB, PostgreSQL). Pure functions, safe from any
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/sqlstore/store.h"
#include "catalogue/db/tx.h"

namespace tavmo::db::sqlstore {

// Rewrites an upsert written as "INSERT ... ON CONFLICT (cols) DO UPDATE SET
// ..." for MySQL: the conflict clause becomes "\n ON DUPLICATE KEY UPDATE "
// and every "excluded.<column>" after it becomes "VALUES(<column>)". A
// statement without a conflict clause comes back unchanged.
std::string UpsertForMySQL(std::string_view stmt);

// Escapes "\", "%" and "_" with a backslash, for LIKE patterns built from
// user text and matched with ESCAPE '\'.
std::string EscapeLike(std::string_view s);

// Runs an INSERT into a table keyed by an "id" column and gives the new
// row's id: read from "RETURNING id" on PostgreSQL, which reports no last
// insert id, and from the driver's last insert id elsewhere. Joins the
// context's transaction.
template <class... A>
base::Result<int64_t> InsertID(const base::Context& ctx, const Store& s, std::string_view stmt, A&&... args) {
  if (s.postgres()) {
    int64_t id = 0;
    TRY(Conn(ctx, s.db()).QueryRow(ctx, std::string(stmt) + " RETURNING id", std::forward<A>(args)...).Scan(id));
    return id;
  }
  auto res = TRY(Conn(ctx, s.db()).Exec(ctx, stmt, std::forward<A>(args)...));
  return res.LastInsertId();
}

}  // namespace tavmo::db::sqlstore
