#include "lib/sql/mysql.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "lib/sql/mysql_testing.h"
#include "lib/sql/sql.h"

namespace tavmo::sql {
namespace {

using base::Background;

TEST(MySQLDSN, Parses) {
  struct Case {
    std::string dsn;
    std::string user, password, net, addr, db;
    std::string params;  // text after the parameters' "?", or "-" for none
  };
  const Case cases[] = {
      {"u:p@tcp(127.0.0.1:3306)/cat", "u", "p", "tcp", "127.0.0.1:3306", "cat", "-"},
      {"u:p@/cat?parseTime=true", "u", "p", "tcp", "", "cat", "parseTime=true"},
      {"/cat", "", "", "tcp", "", "cat", "-"},
      // A password holding "@", "/", "?" and "=": the user part ends at the
      // last "@" that the address follows.
      {"u:a@b/c?loc=x@tcp(h:1)/cat?x=1", "u", "a@b/c?loc=x", "tcp", "h:1", "cat", "x=1"},
      {"root@unix(/run/my.sock)/cat", "root", "", "unix", "/run/my.sock", "cat", "-"},
      {"u:p@tcp([::1]:3307)/", "u", "p", "tcp", "[::1]:3307", "", "-"},
  };
  for (const auto& c : cases) {
    auto d = mysql::ParseDSN(c.dsn);
    ASSERT_TRUE(d) << c.dsn << ": " << d.error().message();
    EXPECT_EQ(d->user, c.user) << c.dsn;
    EXPECT_EQ(d->password, c.password) << c.dsn;
    EXPECT_EQ(d->net, c.net) << c.dsn;
    EXPECT_EQ(d->addr, c.addr) << c.dsn;
    EXPECT_EQ(d->dbname, c.db) << c.dsn;
    if (c.params == "-") EXPECT_EQ(d->params_pos, std::string::npos) << c.dsn;
    else EXPECT_EQ(c.dsn.substr(d->params_pos), c.params) << c.dsn;
  }

  auto full = mysql::ParseDSN("u@/d?parseTime=true&loc=Local&timeout=2s&time_zone=%27%2B00%3A00%27&sql_mode=ANSI");
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_TRUE(full->parse_time);
  EXPECT_TRUE(full->local_time);
  EXPECT_EQ(full->timeout, std::chrono::seconds(2));
  ASSERT_EQ(full->vars.size(), 2u);
  EXPECT_EQ(full->vars[0], (std::pair<std::string, std::string>{"time_zone", "'+00:00'"}));
  EXPECT_EQ(full->vars[1], (std::pair<std::string, std::string>{"sql_mode", "ANSI"}));

  // Refused: values that would change the SET statement, unknown zones and
  // networks, malformed forms.
  for (const char* bad : {"", "u@/d?time_zone=%27x%27%3B%20DROP%20TABLE%20t", "u@/d?x%3By=1", "u@/d?loc=Mars/Base",
                          "u@/d?parseTime=maybe", "u@pipe(x)/d", "u@tcp(h:1)", "u@/d?flag"}) {
    EXPECT_FALSE(mysql::ParseDSN(bad)) << bad;
  }
}

// A server that takes the connection and never sends its greeting (a
// stopped process still has its listening socket) fails the connection
// after the DSN's timeout, and after ten seconds when none is given.
TEST(MySQLDriver, ASilentServerFailsTheConnectionInsteadOfWaiting) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::string addr = "u:p@tcp(127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + ")/d";
  struct Case {
    std::string dsn;
    std::chrono::seconds within;
  };
  for (const Case& c : {Case{addr + "?timeout=1s", std::chrono::seconds(6)}, Case{addr, std::chrono::seconds(25)}}) {
    auto start = std::chrono::steady_clock::now();
    auto db = Open("mysql", c.dsn);
    bool failed = !db || !db->Ping(Background());
    EXPECT_TRUE(failed) << c.dsn;
    EXPECT_LT(std::chrono::steady_clock::now() - start, c.within) << c.dsn;
    if (db) (void)db->Close();
  }
  ::close(fd);
}

class MySQLDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = mysql::testing::FindPrivateServer();
    if (server.dsn.empty()) GTEST_SKIP() << server.skip;
    auto scratch = mysql::testing::ScratchDatabase::Create(server.dsn, "libsql");
    ASSERT_TRUE(scratch) << scratch.error().message();
    scratch_ = std::move(*scratch);
    auto db = Open("mysql", scratch_.DSN("parseTime=true&time_zone=%27%2B00%3A00%27"));
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
  }
  void TearDown() override {
    if (db_) (void)db_.Close();
  }
  void Exec(std::string_view q) {
    auto r = db_.Exec(ctx, q);
    ASSERT_TRUE(r) << q << ": " << r.error().message();
  }

  base::Context ctx = Background();
  mysql::testing::ScratchDatabase scratch_;
  DB db_;
};

TEST_F(MySQLDriverTest, ValuesRoundTrip) {
  Exec(
      "CREATE TABLE v (id BIGINT AUTO_INCREMENT PRIMARY KEY, i BIGINT, d DOUBLE, t MEDIUMTEXT, b BLOB, f TINYINT(1), "
      "at DATETIME(6), n VARCHAR(10)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4");
  base::Time at = base::Time(std::chrono::sys_days(std::chrono::year(2024) / 2 / 29).time_since_epoch() +
                             std::chrono::hours(23) + std::chrono::minutes(59) + std::chrono::microseconds(123456));
  std::string big(300000, 'x');
  big += "ü";
  auto r = db_.Exec(ctx, "INSERT INTO v (i, d, t, b, f, at, n) VALUES (?, ?, ?, ?, ?, ?, ?)", int64_t{-42}, 2.5,
                    big, Bytes{std::string("\0\xff", 2)}, true, at, nullptr);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->LastInsertId().value_or(0), 1);
  EXPECT_EQ(r->RowsAffected().value_or(0), 1);

  int64_t i = 0;
  double d = 0;
  std::string t;
  Bytes b;
  bool f = false;
  base::Time got;
  std::optional<std::string> n = "set";
  ASSERT_TRUE(db_.QueryRow(ctx, "SELECT i, d, t, b, f, at, n FROM v WHERE id = ?", 1).Scan(i, d, t, b, f, got, n));
  EXPECT_EQ(i, -42);
  EXPECT_EQ(d, 2.5);
  EXPECT_EQ(t, big);
  EXPECT_EQ(b.data, std::string("\0\xff", 2));
  EXPECT_TRUE(f);
  EXPECT_EQ(got, at);
  EXPECT_FALSE(n.has_value());

  // Raw kinds: integers, text and bytes keep their kinds.
  Value vi, vt, vb;
  ASSERT_TRUE(db_.QueryRow(ctx, "SELECT i, n IS NULL, b FROM v").Scan(vi, vt, vb));
  EXPECT_EQ(vi.kind(), Value::Kind::kInt);
  EXPECT_EQ(vb.kind(), Value::Kind::kBytes);

  // CURRENT_TIMESTAMP runs in the session's UTC.
  base::Time now;
  ASSERT_TRUE(db_.QueryRow(ctx, "SELECT CURRENT_TIMESTAMP(6)").Scan(now));
  EXPECT_LT(std::chrono::abs(now - std::chrono::system_clock::now()), std::chrono::minutes(5));

  // Without parseTime a DATETIME reads as catalogue text.
  auto text_db = Open("mysql", scratch_.DSN());
  ASSERT_TRUE(text_db);
  std::string at_text;
  ASSERT_TRUE(text_db->QueryRow(ctx, "SELECT at FROM v").Scan(at_text));
  EXPECT_EQ(at_text, "2024-02-29 23:59:00.123456");
  (void)text_db->Close();
}

TEST_F(MySQLDriverTest, TimesPastTheTypesRangeAreItsEdgesNotWrapped) {
  Exec("CREATE TABLE far (id BIGINT PRIMARY KEY, at DATETIME(6)) ENGINE=InnoDB");
  Exec("INSERT INTO far VALUES (1, '2999-01-01 00:00:00'), (2, '1000-01-01 00:00:00'), (3, '2262-04-11 23:47:16')");
  struct Case {
    int64_t id;
    base::Time want;
  } cases[] = {{1, base::Time::max()},
               {2, base::Time::min()},
               {3, base::Time(std::chrono::sys_days(std::chrono::year(2262) / 4 / 11).time_since_epoch() +
                              std::chrono::hours(23) + std::chrono::minutes(47) + std::chrono::seconds(16))}};
  for (const auto& c : cases) {
    base::Time got;
    ASSERT_TRUE(db_.QueryRow(ctx, "SELECT at FROM far WHERE id=?", c.id).Scan(got));
    EXPECT_EQ(got, c.want) << c.id;
  }
  // The edges are written as the first and last DATETIME and come back.
  for (base::Time edge : {base::Time::max(), base::Time::min()}) {
    ASSERT_TRUE(db_.Exec(ctx, "UPDATE far SET at=? WHERE id=1", edge));
    base::Time got;
    std::string text;
    ASSERT_TRUE(db_.QueryRow(ctx, "SELECT at, CAST(at AS CHAR) FROM far WHERE id=1").Scan(got, text));
    EXPECT_EQ(got, edge);
    EXPECT_EQ(text, edge == base::Time::max() ? "9999-12-31 23:59:59.999999" : "1000-01-01 00:00:00.000000");
  }
}

TEST_F(MySQLDriverTest, ErrorsAndTransactions) {
  Exec("CREATE TABLE u (k VARCHAR(20) PRIMARY KEY, n INT NOT NULL) ENGINE=InnoDB");
  ASSERT_TRUE(db_.Exec(ctx, "INSERT INTO u VALUES (?, ?)", "a", 1));
  auto dup = db_.Exec(ctx, "INSERT INTO u VALUES (?, ?)", "a", 2);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(mysql::IsDuplicateKey(dup.error())) << dup.error().message();
  EXPECT_TRUE(mysql::IsConstraintError(dup.error()));
  EXPECT_TRUE(dup.error().message().starts_with("Error 1062 (23000): Duplicate entry")) << dup.error().message();

  auto syntax = db_.Exec(ctx, "SELEC ?", 1);
  ASSERT_FALSE(syntax);
  EXPECT_FALSE(mysql::IsConstraintError(syntax.error()));
  EXPECT_FALSE(db_.Exec(ctx, "INSERT INTO u VALUES (?, ?)", "b"));  // argument count
  EXPECT_FALSE(db_.Exec(ctx, "INSERT INTO u VALUES ('c', 1); INSERT INTO u VALUES ('d', 1)"));  // one statement a call

  int64_t n = 0;
  auto none = db_.QueryRow(ctx, "SELECT n FROM u WHERE k = ?", "zz").Scan(n);
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), kErrNoRows));

  // Rolled back work is gone; committed work stays; the connection goes
  // back to the pool usable.
  {
    auto tx = db_.Begin(ctx);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(ctx, "INSERT INTO u VALUES (?, ?)", "r", 1));
    ASSERT_TRUE(tx->Rollback());
  }
  {
    auto tx = db_.Begin(ctx, TxOptions{IsolationLevel::kReadCommitted});
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(ctx, "UPDATE u SET n = n + ? WHERE k = ?", 5, "a"));
    ASSERT_TRUE(tx->Commit());
    EXPECT_TRUE(base::Is(tx->Commit().error(), kErrTxDone));
  }
  ASSERT_TRUE(db_.QueryRow(ctx, "SELECT COUNT(*) FROM u WHERE k = ?", "r").Scan(n));
  EXPECT_EQ(n, 0);
  ASSERT_TRUE(db_.QueryRow(ctx, "SELECT n FROM u WHERE k = ?", "a").Scan(n));
  EXPECT_EQ(n, 6);

  // A wrong password fails on first use, naming the server's refusal.
  auto server = mysql::testing::FindPrivateServer();
  auto colon = server.dsn.find(':');
  auto at = server.dsn.find('@');
  std::string wrong = server.dsn.substr(0, colon + 1) + "wrong" + server.dsn.substr(at);
  auto bad = Open("mysql", wrong);
  ASSERT_TRUE(bad);
  auto ping = bad->Ping(ctx);
  ASSERT_FALSE(ping);
  EXPECT_NE(ping.error().message().find("Access denied"), std::string::npos) << ping.error().message();
}

TEST_F(MySQLDriverTest, CachedStatementsWhileRowsAreOpen) {
  Exec("CREATE TABLE r (id INT PRIMARY KEY, name VARCHAR(40))");
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(db_.Exec(ctx, "INSERT INTO r VALUES (?, ?)", i, "n" + std::to_string(i)));
  auto tx = db_.Begin(ctx);
  ASSERT_TRUE(tx);
  // The same text twice on one connection while the first is being read,
  // and another statement in between.
  auto outer = tx->Query(ctx, "SELECT id, name FROM r WHERE id >= ? ORDER BY id", 1);
  ASSERT_TRUE(outer);
  int rows = 0;
  while (outer->Next()) {
    int id = 0;
    std::string name;
    ASSERT_TRUE(outer->Scan(id, name));
    EXPECT_EQ(name, "n" + std::to_string(id));
    int inner = 0;
    ASSERT_TRUE(tx->QueryRow(ctx, "SELECT id, name FROM r WHERE id >= ? ORDER BY id", id).Scan(inner, name));
    EXPECT_EQ(inner, id);
    ASSERT_TRUE(tx->Exec(ctx, "UPDATE r SET name = ? WHERE id = ?", "n" + std::to_string(id), id));
    ++rows;
  }
  ASSERT_TRUE(outer->Err());
  EXPECT_EQ(rows, 5);
  outer->Close();
  ASSERT_TRUE(tx->Commit());

  // Many threads through one pool.
  db_.SetMaxOpenConns(4);
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        std::string name;
        if (db_.QueryRow(ctx, "SELECT name FROM r WHERE id = ?", 1 + i % 5).Scan(name) && name.size() == 2) ++ok;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 400);
  EXPECT_LE(db_.Stats().open, 4);
}

}  // namespace
}  // namespace tavmo::sql
