#include <string>

#include <gtest/gtest.h>

#include "backends/appdata/appdata.h"
#include "backends/appdata/backend.h"

namespace tavmo::appdata {
namespace {

TEST(AppDataNumbered, RewritesMarksLeftToRight) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"SELECT 1", "SELECT 1"},
      {"a = ?", "a = $1"},
      {"a = ? AND b = ? AND c = ?", "a = $1 AND b = $2 AND c = $3"},
      {"VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)"},
  };
  for (const Case& c : cases) EXPECT_EQ(Numbered(c.in), c.want) << c.in;
}

// Every statement of both backends: the PostgreSQL ones numbered, with as
// many marks as the SQLite ones plus the app's, and no mark inside a literal
// (a quoted "?" would be numbered too).
TEST(AppDataNumbered, StatementsHoldNoMarkInALiteral) {
  const detail::Statements lite = detail::Statements::For(false), pg = detail::Statements::For(true);
  auto all = [](const detail::Statements& s) {
    std::vector<std::string> v{s.usage_lock, s.record_lock, s.update, s.insert,   s.usage_add, s.delete_read,
                               s.remove,     s.usage_sub,   s.get,    s.usage_read};
    for (auto& row : s.list) v.insert(v.end(), std::begin(row), std::end(row));
    if (s.pg) v.push_back(s.usage_ensure);
    return v;
  };
  for (const auto& stmt : all(lite)) {
    bool quoted = false;
    for (char c : stmt) {
      if (c == '\'' || c == '"') quoted = !quoted;
      EXPECT_FALSE(quoted && c == '?') << stmt;
    }
    EXPECT_EQ(stmt.find('$'), std::string::npos) << stmt;
  }
  for (const auto& stmt : all(pg)) {
    EXPECT_EQ(stmt.find('?'), std::string::npos) << stmt;
  }
  EXPECT_EQ(pg.record_lock, "SELECT v, rev, counter FROM tavmo_app_data WHERE app = $1 AND scope = $2 AND k = $3 FOR UPDATE");
  EXPECT_EQ(pg.update, "UPDATE tavmo_app_data SET v = $1, rev = $2, counter = $3 WHERE app = $4 AND scope = $5 AND k = $6");
  EXPECT_EQ(pg.insert,
            "INSERT INTO tavmo_app_data (app, scope, k, v, rev, counter) VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT DO "
            "NOTHING");
  EXPECT_EQ(lite.insert, "INSERT INTO kv (scope, k, v, rev, counter) VALUES (?, ?, ?, ?, ?) ON CONFLICT DO NOTHING");
  EXPECT_EQ(pg.list[1][1],
            "SELECT k, v, rev, counter FROM tavmo_app_data WHERE app = $1 AND scope = $2 AND k > $3 AND k < $4 ORDER BY "
            "k LIMIT $5");
  EXPECT_EQ(lite.list[0][0], "SELECT k, v, rev, counter FROM kv WHERE scope = ? AND k >= ? ORDER BY k LIMIT ?");
}

TEST(AppDataSameDatabase, TargetsOfBothForms) {
  struct Case {
    std::string dsn, target;
  };
  const Case cases[] = {
      {"postgresql://DBHOST/apps", "dbhost:5432/apps"},
      {"POSTGRES://u:p%40ss@Db.Example:6432/apps?sslmode=require", "db.example:6432/apps"},
      {"postgres://[::1]:5433/x", "::1:5433/x"},
      {"postgres://host", ""},
      {"postgres:///apps", ""},
      {"host=dbhost port=5432 dbname=apps", "dbhost:5432/apps"},
      {"  host=DBhost   dbname=apps  ", "dbhost:5432/apps"},
      {"host=a dbname=x host=b", "b:5432/x"},
      {"host=a dbname=x noise port=7", "a:7/x"},
      {"host=a user=me", ""},
      {"dbname=apps", ""},
      {"host='a' dbname=apps", "'a':5432/apps"},
      {"", ""},
      {"mysql://h/db", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(PostgresTarget(c.dsn), c.target) << c.dsn;

  struct Pair {
    std::string a, b;
    bool same;
  };
  const Pair pairs[] = {
      {"postgresql://DBHOST/apps", "host=dbhost port=5432 dbname=apps", true},
      {"postgresql://DBHOST/apps", "host=dbhost port=5432 dbname=main", false},
      {"postgresql://DBHOST/apps", "host=dbhost port=5433 dbname=apps", false},
      {"postgresql://DBHOST/apps", "", false},
      {"  ", "  ", false},
      {"dbname=apps", "dbname=apps", false},
      {"host=h port=1 dbname=d", "postgres://user@h:1/d", true},
  };
  for (const Pair& p : pairs) EXPECT_EQ(SameDatabase(p.a, p.b), p.same) << p.a << " | " << p.b;
}

// The same database is refused before any connection: the host named here
// does not resolve, so an attempt would fail otherwise.
TEST(AppDataSameDatabase, RefusedWithoutConnecting) {
  auto s = OpenPostgres(base::Background(), "postgresql://DBHOST.invalid/apps",
                        "host=dbhost.invalid port=5432 dbname=apps", 0);
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), ErrSameDatabase)) << s.error().message();
  EXPECT_EQ(s.error().message(),
            "appdata: TAVMO_APP_DATA_DSN names tavmo's own database; give apps a database of their own");
  // Another database on a server is tried (nothing listens on port 1).
  auto other = OpenPostgres(base::Background(), "postgresql://127.0.0.1:1/apps",
                            "host=127.0.0.1 port=1 dbname=main", 0);
  ASSERT_FALSE(other);
  EXPECT_FALSE(base::Is(other.error(), ErrSameDatabase));
  EXPECT_TRUE(other.error().message().starts_with("appdata: ")) << other.error().message();
}

}  // namespace
}  // namespace tavmo::appdata
