// SQL text helpers of the SQLite store (which, with its MySQL flag set, is
// also the MySQL store). Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tavmo::db::sqlite {

// Rewrites an upsert written as "INSERT ... ON CONFLICT (cols) DO UPDATE SET
// ..." for MySQL: the conflict clause becomes "\n ON DUPLICATE KEY UPDATE "
// and every "excluded.<column>" after it becomes "VALUES(<column>)". A
// statement without a conflict clause comes back unchanged.
std::string UpsertForMySQL(std::string_view stmt);

// Escapes "\", "%" and "_" with a backslash, for LIKE patterns built from
// user text and matched with ESCAPE '\'.
std::string EscapeLike(std::string_view s);

}  // namespace tavmo::db::sqlite
