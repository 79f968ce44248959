#include "catalogue/db/sqlstore/dialect.h"

#include <re2/re2.h>

#include "catalogue/db/tx.h"

namespace tavmo::db::sqlstore {
namespace {

const RE2& ConflictClause() {
  static const RE2* re = new RE2(R"((?is)(\s*ON CONFLICT\s*\([^)]*\)\s*DO UPDATE SET\s+))");
  return *re;
}

const RE2& ExcludedColumn() {
  static const RE2* re = new RE2(R"(excluded\.([A-Za-z_][A-Za-z0-9_]*))");
  return *re;
}

}  // namespace

std::string UpsertForMySQL(std::string_view stmt) {
  re2::StringPiece input(stmt.data(), stmt.size());
  re2::StringPiece match;
  if (!ConflictClause().Match(input, 0, input.size(), RE2::UNANCHORED, &match, 1)) return std::string(stmt);
  size_t start = static_cast<size_t>(match.data() - input.data());
  std::string rest(stmt.substr(start + match.size()));
  RE2::GlobalReplace(&rest, ExcludedColumn(), R"(VALUES(\1))");
  std::string out(stmt.substr(0, start));
  out += "\n ON DUPLICATE KEY UPDATE ";
  out += rest;
  return out;
}

std::string EscapeLike(std::string_view s) { return db::EscapeLike(s); }

}  // namespace tavmo::db::sqlstore
