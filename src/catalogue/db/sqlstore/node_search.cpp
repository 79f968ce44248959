// The node name search and its SQL functions.
#include "catalogue/db/sqlstore/node_search.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <fmt/format.h>

#include <mutex>

#include "catalogue/db/sqlstore/dialect.h"
#include "catalogue/db/sqlstore/rows.h"
#include "catalogue/db/sqlstore/store.h"
#include "lib/sql/sqlite.h"
#include "catalogue/model/apps.h"
#include "kit/namefold/namefold.h"

namespace tavmo::db::sqlstore {
namespace {

std::string_view GoTypeName(sql::Value::Kind k) {
  switch (k) {
    case sql::Value::Kind::kInt: return "int64";
    case sql::Value::Kind::kDouble: return "float64";
    case sql::Value::Kind::kBool: return "bool";
    case sql::Value::Kind::kTime: return "time.Time";
    default: return "unknown";
  }
}

base::Result<sql::Value> tvMatch(std::span<const sql::Value> args) {
  if (args.size() < 2) return base::Fail(std::string("tv_match: want a name and at least one word"));
  std::string name = namefold::String(TRY(textArg("tv_match", args[0])));
  for (size_t i = 1; i < args.size(); ++i) {
    std::string word = TRY(textArg("tv_match", args[i]));
    if (name.find(word) == std::string::npos) return sql::Value(int64_t{0});
  }
  return sql::Value(int64_t{1});
}

base::Result<sql::Value> tvRank(std::span<const sql::Value> args) {
  if (args.size() != 2) return base::Fail(std::string("tv_rank: want a name and a query"));
  std::string name = TRY(textArg("tv_rank", args[0]));
  std::string query = TRY(textArg("tv_rank", args[1]));
  return sql::Value(static_cast<int64_t>(rankName(name, query)));
}

// Registered while the program initialises, before any catalogue opens.
const bool kNameFunctions = (RegisterNameFunctions(), true);

// The canonical decomposition of s (NFD); s itself when ICU refuses it.
std::string Decomposed(std::string_view s) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) return std::string(s);
  icu::UnicodeString in = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  icu::UnicodeString out = nfd->normalize(in, status);
  if (U_FAILURE(status)) return std::string(s);
  std::string r;
  out.toUTF8String(r);
  return r;
}

std::vector<std::string> Variants(const std::string& w) {
  std::vector<std::string> v{w};
  std::string d = Decomposed(w);
  if (d != w) v.push_back(std::move(d));
  return v;
}

// name with the Turkish and combining-dot forms that the accent-insensitive
// collation keeps apart replaced, then matched by LIKE.
const std::string& MySQLNameMatch() {
  static const std::string clause = [] {
    std::string e = "name";
    const std::pair<const char*, const char*> repl[] = {
        {"\u0131", "i"}, {"i\u0307", "i"}, {"I\u0307", "i"}, {"\u0130\u0307", "i"}, {"j\u0307", "j"}, {"J\u0307", "j"}};
    for (const auto& [from, to] : repl) e = fmt::format("REPLACE({}, '{}', '{}')", e, from, to);
    return e + " COLLATE utf8mb4_uca1400_ai_ci LIKE ?";
  }();
  return clause;
}

// A node's name folded inside PostgreSQL as namefold::String folds text:
// NFC, lower case, the dotless i and the dotted capital I as i, and i or j
// followed by a combining dot above as i or j.
const std::string& PostgresFoldedName() {
  static const std::string expr =
      "replace(replace(translate(lower(normalize(name, NFC)), '\u0131\u0130', 'ii'), 'i\u0307', 'i'), "
      "'j\u0307', 'j')";
  return expr;
}

}  // namespace

std::string mysqlRunPattern(std::string_view run) {
  std::string out;
  for (unsigned char c : run) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) {
      char lower = static_cast<char>(c | 0x20);
      out += '[';
      out += lower;
      out += static_cast<char>(lower - 'a' + 'A');
      out += ']';
    } else if (c < 0x80 && !(c >= '0' && c <= '9')) {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int rankName(std::string_view name, std::string_view query) {
  std::string n = namefold::String(name);
  std::string_view nv(n);
  if (nv == query) return 0;
  if (nv.starts_with(query)) {
    if (nv.size() > query.size() && nv[query.size()] == '.') return 0;
    return 1;
  }
  return 2;
}

base::Result<std::string> textArg(std::string_view fn, const sql::Value& v) {
  switch (v.kind()) {
    case sql::Value::Kind::kNull: return std::string();
    case sql::Value::Kind::kText: return v.as_text();
    case sql::Value::Kind::kBytes: return v.as_bytes();
    default: return base::Fail(base::Errorf("{}: cannot read {}", fn, GoTypeName(v.kind())));
  }
}

bool plainText(std::string_view text) {
  for (unsigned char c : text) {
    bool digit = c >= '0' && c <= '9';
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!digit && !letter) return false;
    char l = static_cast<char>(c | 0x20);
    if (letter && (l == 'i' || l == 'j' || l == 'k')) return false;
  }
  return true;
}

void RegisterNameFunctions() {
  (void)kNameFunctions;
  static std::once_flag once;
  std::call_once(once, [] {
    sql::sqlite::RegisterFunction("tv_match", -1, &tvMatch, true);
    sql::sqlite::RegisterFunction("tv_rank", 2, &tvRank, true);
  });
}

base::Result<std::vector<model::Node>> Store::SearchNodes(const base::Context& ctx, int64_t storage_id,
                                                          const model::NameMatch& match, int64_t limit) {
  std::vector<std::string> words = namefold::Words(match.Words);
  if (words.empty()) return std::vector<model::Node>{};
  const std::string like = mysql()      ? "name COLLATE utf8mb4_uca1400_ai_ci LIKE ?"
                           : postgres() ? "name ILIKE ?"
                                        : "name LIKE ? ESCAPE '\\'";
  const std::string folded_like = PostgresFoldedName() + " LIKE ?";
  const std::string length = mysql() ? "CHAR_LENGTH(name)" : "length(name)";
  std::string stmt = fmt::format("SELECT {} FROM nodes WHERE deleted_at IS NULL AND storage_id=?", kNodeColumns);
  std::vector<sql::Value> args{sql::Value(storage_id)};
  // Runs are not folded: as SQLite's LIKE, only ASCII letters match in
  // either case, which MariaDB's collations and PostgreSQL's ILIKE cannot
  // say.
  for (const auto& run : match.Runs) {
    if (run.empty()) continue;
    if (mysql() || postgres()) {
      stmt += mysql() ? " AND name COLLATE utf8mb4_bin REGEXP ?" : " AND name ~ ?";
      args.emplace_back(mysqlRunPattern(run));
    } else {
      stmt += " AND " + like;
      args.emplace_back("%" + EscapeLike(run) + "%");
    }
  }
  std::vector<std::string> folded;
  for (const auto& w : words) {
    if (plainText(w)) {
      stmt += " AND " + like;
      args.emplace_back("%" + EscapeLike(w) + "%");
    } else {
      folded.push_back(w);
    }
  }
  if (!folded.empty()) {
    if (postgres()) {
      for (const auto& w : folded) {
        stmt += " AND " + folded_like;
        args.emplace_back("%" + EscapeLike(w) + "%");
      }
    } else if (!mysql()) {
      stmt += " AND tv_match(name";
      for (const auto& w : folded) {
        stmt += ", ?";
        args.emplace_back(w);
      }
      stmt += ")";
    } else {
      for (const auto& w : folded) {
        stmt += " AND (";
        bool first = true;
        for (const auto& v : Variants(w)) {
          if (!first) stmt += " OR ";
          first = false;
          stmt += MySQLNameMatch();
          args.emplace_back("%" + EscapeLike(v) + "%");
        }
        stmt += ")";
      }
    }
  }
  std::string r = namefold::String(match.Prefer);
  if (r.empty()) {
    stmt += " ORDER BY name";
  } else if (plainText(r) || postgres()) {
    stmt += fmt::format(" ORDER BY CASE WHEN {0} OR {0} THEN 0 WHEN {0} THEN 1 ELSE 2 END, {1}, name",
                        plainText(r) ? like : folded_like, length);
    std::string e = EscapeLike(r);
    args.emplace_back(e);
    args.emplace_back(e + ".%");
    args.emplace_back(e + "%");
  } else if (mysql()) {
    auto vs = Variants(r);
    std::string exact, prefix;
    for (size_t i = 0; i < vs.size(); ++i) {
      if (i > 0) exact += " OR ";
      exact += MySQLNameMatch() + " OR " + MySQLNameMatch();
      std::string e = EscapeLike(vs[i]);
      args.emplace_back(e);
      args.emplace_back(e + ".%");
    }
    for (size_t i = 0; i < vs.size(); ++i) {
      if (i > 0) prefix += " OR ";
      prefix += MySQLNameMatch();
      args.emplace_back(EscapeLike(vs[i]) + "%");
    }
    stmt += fmt::format(" ORDER BY CASE WHEN {} THEN 0 WHEN {} THEN 1 ELSE 2 END, {}, name", exact, prefix, length);
  } else {
    size_t head = 0;
    while (head < r.size() && plainText(std::string_view(r).substr(head, 1))) ++head;
    stmt += fmt::format(" ORDER BY CASE WHEN {} THEN tv_rank(name, ?) ELSE 2 END, {}, name", like, length);
    args.emplace_back(EscapeLike(r.substr(0, head)) + "%");
    args.emplace_back(r);
  }
  stmt += " LIMIT ?";
  args.emplace_back(limit <= 0 ? int64_t{100} : limit);
  auto rows = TRY(Conn(ctx, db_).Query(ctx, stmt, args));
  return CollectRows(rows, &ScanNode);
}

}  // namespace tavmo::db::sqlstore
