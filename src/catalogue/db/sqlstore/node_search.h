// Name matching of the node name search: the SQL functions tv_match and
// tv_rank that every SQLite connection of the process carries (registered
// while the program initialises), and the helpers behind them. Pure and
// thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "lib/sql/value.h"

namespace tavmo::db::sqlstore {

// 0 when the folded name equals query or begins with query + "."; 1 when
// it begins with query; 2 otherwise. The query is taken as folded.
int rankName(std::string_view name, std::string_view query);

// An argument of the name functions as text: NULL is "", text and blobs
// as they are; anything else fails with "<fn>: cannot read <type>".
base::Result<std::string> textArg(std::string_view fn, const sql::Value& v);

// Whether text is matched by a plain LIKE: only ASCII digits and ASCII
// letters other than i, j and k (either case).
bool plainText(std::string_view text);

// The MariaDB (under a binary collation) and PostgreSQL regular expression
// that finds run in a name as SQLite's LIKE does: ASCII letters in either case, every
// other character only as it is (ASCII punctuation escaped).
std::string mysqlRunPattern(std::string_view run);

// Registers tv_match and tv_rank (done once at start; idempotent).
void RegisterNameFunctions();

}  // namespace tavmo::db::sqlstore
