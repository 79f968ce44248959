#include "lib/sql/postgres.h"
#include "lib/sql/mysql.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "lib/sql/mysql_testing.h"
#include "lib/sql/postgres_testing.h"
#include "lib/sql/sql.h"

namespace tavmo::sql {
namespace {

using base::Background;

TEST(PostgresNumberMarks, NumbersOnlyMarksOutsideQuotesAndComments) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"SELECT a FROM t WHERE b=? AND c IN (?,?)", "SELECT a FROM t WHERE b=$1 AND c IN ($2,$3)"},
      {"UPDATE t SET s = ? || ',x' WHERE id = ?", "UPDATE t SET s = $1 || ',x' WHERE id = $2"},
      {"SELECT '?', 'it''s ?', ? FROM t", "SELECT '?', 'it''s ?', $1 FROM t"},
      {"SELECT E'\\'?', ?", "SELECT E'\\'?', $1"},                 // backslash escapes in E'' only
      {"SELECT '\\', ?", "SELECT '\\', $1"},                       // a plain '' ends at its quote
      {"SELECT \"a?b\" FROM t WHERE x = ?", "SELECT \"a?b\" FROM t WHERE x = $1"},
      {"SELECT $$ ? $$, $f$ ?$$? $f$, ?", "SELECT $$ ? $$, $f$ ?$$? $f$, $1"},
      {"SELECT ? -- why?\n, ? /* a ? /* nested ? */ ? */ , ?", "SELECT $1 -- why?\n, $2 /* a ? /* nested ? */ ? */ , $3"},
      {"SELECT a$b FROM t WHERE x = ?", "SELECT a$b FROM t WHERE x = $1"},  // $ inside a name
      // Numbered already: as written, jsonb's ? operator included.
      {"SELECT doc ? 'k' FROM t WHERE id = $1", "SELECT doc ? 'k' FROM t WHERE id = $1"},
      {"SELECT 1", "SELECT 1"},
      {"'unterminated ?", "'unterminated ?"},
      // Backtick names as PostgreSQL quotes them, marks numbered or not.
      {"SELECT `key`, 'a`b' FROM t WHERE `key`=?", "SELECT \"key\", 'a`b' FROM t WHERE \"key\"=$1"},
      {"SELECT `a\"b?` FROM t WHERE x = $1", "SELECT \"a\"\"b?\" FROM t WHERE x = $1"},
      {"SELECT `open ?", "SELECT `open ?"},
  };
  for (const auto& c : cases) EXPECT_EQ(postgres::NumberMarks(c.in), c.want) << c.in;
}

TEST(PostgresDSN, TellsWhereItConnectsWithoutQuotingIt) {
  struct Case {
    const char* dsn;
    bool local;
    bool verifies;
  };
  const Case cases[] = {
      {"host=127.0.0.1 port=5432 user=u password=p dbname=d", true, false},
      {"host=/var/run/postgresql dbname=d", true, false},
      {"dbname=d", true, false},
      {"host=db.example.com dbname=d sslmode=require", false, false},
      {"host=db.example.com dbname=d sslmode=verify-full", false, true},
      {"host=localhost,db2.example.com dbname=d", false, false},
      {"postgres://u:p@db.example.com:5433/d?sslmode=verify-ca", false, true},
      {"postgresql://u@[::1]/d", true, false},
      {"host=db.example.com hostaddr=127.0.0.1 dbname=d", true, false},  // hostaddr is where it goes
  };
  for (const auto& c : cases) {
    auto t = postgres::ParseDSN(c.dsn);
    ASSERT_TRUE(t) << c.dsn << ": " << t.error().message();
    EXPECT_EQ(postgres::IsLocal(*t), c.local) << c.dsn;
    EXPECT_EQ(postgres::VerifiesServer(*t), c.verifies) << c.dsn;
  }
  for (const char* bad : {"host=h password=s3cret-Value oops", "host='h password=s3cret-Value",
                          "postgres://u:s3cret-Value@h/d?s3cret-Value", "host=h secret-Value=1"}) {
    auto t = postgres::ParseDSN(bad);
    ASSERT_FALSE(t) << bad;
    EXPECT_EQ(t.error().message().find("s3cret"), std::string::npos) << t.error().message();
    EXPECT_TRUE(t.error().message().starts_with("postgres: DSN: ")) << t.error().message();
    auto db = Open("postgres", bad);
    EXPECT_FALSE(db) << bad;
  }
}

class PostgresDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = postgres::testing::FindPrivateServer();
    if (server.dsn.empty()) GTEST_SKIP() << server.skip;
    base_dsn_ = server.dsn;
    auto scratch = postgres::testing::ScratchDatabase::Create(server.dsn, "libsql");
    ASSERT_TRUE(scratch) << scratch.error().message();
    scratch_ = std::move(*scratch);
    auto db = Open("postgres", scratch_.DSN());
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
  std::string base_dsn_;
  postgres::testing::ScratchDatabase scratch_;
  DB db_;
};

// Untyped arguments take the type of the column they land in; results come
// back typed by their columns.
TEST_F(PostgresDriverTest, ArgumentsTakeTheColumnsTypeAndResultsAreTyped) {
  Exec(
      "CREATE TABLE v (id BIGSERIAL PRIMARY KEY, flag BOOLEAN, n INTEGER, big BIGINT, at TIMESTAMPTZ, "
      "doc JSONB, raw BYTEA, txt TEXT, r DOUBLE PRECISION)");
  using namespace std::chrono;
  // Nanoseconds are cut to microseconds, never rounded up.
  base::Time at = base::Time(sys_days(year(2024) / 2 / 29).time_since_epoch() + hours(23) + minutes(59) +
                             seconds(59) + nanoseconds(999'999'999));
  const std::string raw("a\0\xff\x01", 4);
  auto ins = db_.Exec(ctx, "INSERT INTO v (flag, n, big, at, doc, raw, txt, r) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                      true, 7, int64_t{1} << 40, at, R"({"k": [1, 2]})", Bytes{raw}, "héllo", 0.1);
  ASSERT_TRUE(ins) << ins.error().message();
  EXPECT_EQ(*ins->rows_affected, 1);
  EXPECT_FALSE(ins->last_insert_id);  // no such thing here: RETURNING tells
  // A flag from an integer, as statements shared with other engines bind it.
  ASSERT_TRUE(db_.Exec(ctx, "INSERT INTO v (flag, n) VALUES (?, ?)", 0, true));

  auto rows = db_.Query(ctx, "SELECT flag, n, big, at, doc, raw, txt, r, COUNT(*) OVER (), SUM(big) OVER () FROM v "
                             "ORDER BY id");
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_TRUE(rows->Next());
  Value flag, n, big, t, doc, b, txt, r, count, sum;
  ASSERT_TRUE(rows->Scan(flag, n, big, t, doc, b, txt, r, count, sum));
  EXPECT_EQ(flag, Value(true));
  EXPECT_EQ(n, Value(int64_t{7}));
  EXPECT_EQ(big, Value(int64_t{1} << 40));
  EXPECT_EQ(t, Value(base::Time(floor<microseconds>(at.time_since_epoch()))));
  EXPECT_EQ(doc, Value(std::string(R"({"k": [1, 2]})")));
  EXPECT_EQ(b, Value(Bytes{raw}));
  EXPECT_EQ(txt, Value(std::string("héllo")));
  EXPECT_EQ(r, Value(0.1));
  EXPECT_EQ(count, Value(int64_t{2}));
  EXPECT_EQ(sum, Value(int64_t{1} << 40));  // a whole numeric reads as an integer
  ASSERT_TRUE(rows->Next());
  bool second_flag = true;
  int64_t second_n = 0;
  std::optional<base::Time> no_time = base::Time{};
  Value nulls[3];
  ASSERT_TRUE(rows->Scan(second_flag, second_n, nulls[0], no_time, nulls[1], nulls[2], txt, r, count, sum));
  EXPECT_FALSE(second_flag);
  EXPECT_EQ(second_n, 1);
  EXPECT_FALSE(no_time);
  EXPECT_FALSE(rows->Next());
  ASSERT_TRUE(rows->Err());

  // Text moved into one scan's destinations is read again by the next.
  auto texts = db_.Query(ctx, "SELECT txt, raw FROM v WHERE txt IS NOT NULL");
  ASSERT_TRUE(texts) << texts.error().message();
  ASSERT_TRUE(texts->Next());
  for (int i = 0; i < 2; ++i) {
    std::string s;
    Bytes bytes;
    ASSERT_TRUE(texts->Scan(s, bytes));
    EXPECT_EQ(s, "héllo");
    EXPECT_EQ(bytes.data, raw);
  }
  texts->Close();

  // Text cannot hold a NUL byte: refused, not cut short.
  auto nul = db_.Exec(ctx, "INSERT INTO v (txt) VALUES (?)", std::string("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_NE(nul.error().message().find("NUL"), std::string::npos) << nul.error().message();

  // The first and last instants go as -infinity and infinity and come back.
  for (base::Time bound : {base::Time::max(), base::Time::min()}) {
    base::Time edge;
    ASSERT_TRUE(db_.QueryRow(ctx, "SELECT ?::timestamptz", bound).Scan(edge));
    EXPECT_EQ(edge, bound);
  }
  std::string word;
  ASSERT_TRUE(db_.QueryRow(ctx, "SELECT (?::timestamptz)::text", base::Time::max()).Scan(word));
  EXPECT_EQ(word, "infinity");
  // CHAR(n) reads without its padding, as PostgreSQL's own cast to text.
  ASSERT_TRUE(db_.QueryRow(ctx, "SELECT CAST(? AS CHAR(8))", " ab").Scan(word));
  EXPECT_EQ(word, " ab");
}

// A result set tells its size before it is read; statements one after
// another, with more and fewer arguments of every kind, each bind their own.
TEST_F(PostgresDriverTest, ResultsTellTheirSizeAndEachStatementBindsItsOwnArguments) {
  for (int64_t n : {0, 1, 1000}) {
    auto rows = db_.Query(ctx, "SELECT g FROM generate_series(1, ?::int) g", n);
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_TRUE(rows->Size());
    EXPECT_EQ(*rows->Size(), static_cast<size_t>(n));
    size_t read = 0;
    while (rows->Next()) ++read;
    EXPECT_EQ(read, static_cast<size_t>(n));
    EXPECT_FALSE(rows->Size());  // closed at the end
  }
  using namespace std::chrono;
  const base::Time at = base::Time(sys_days(year(2001) / 9 / 9).time_since_epoch() + seconds(6400));
  const std::string big(100'000, 'x');
  std::string text, when, flag, num, real;
  for (int round = 0; round < 3; ++round) {
    auto row = db_.QueryRow(ctx, "SELECT ?::text, (?::timestamptz)::text, ?::int::text, (?::bigint + 1)::text, "
                                 "?::float8::text, ?::text IS NULL, length(?::text)",
                            "a" + std::to_string(round), at, round % 2 == 1, int64_t{1} << (40 + round), -2.5,
                            Value(), big);
    bool null = false;
    int64_t len = 0;
    ASSERT_TRUE(row.Scan(text, when, flag, num, real, null, len));
    EXPECT_EQ(text, "a" + std::to_string(round));
    EXPECT_EQ(when, "2001-09-09 01:46:40+00");
    EXPECT_EQ(flag, round % 2 == 1 ? "1" : "0");
    EXPECT_EQ(num, std::to_string((int64_t{1} << (40 + round)) + 1));
    EXPECT_EQ(real, "-2.5");
    EXPECT_TRUE(null);
    EXPECT_EQ(len, 100'000);
    // A statement with a single argument after seven.
    ASSERT_TRUE(db_.QueryRow(ctx, "SELECT ?::int8::text", round).Scan(num));
    EXPECT_EQ(num, std::to_string(round));
  }
}

// Times read and bound are UTC whatever zone the server or database is set
// to: a time text without a zone (as statements shared with SQLite bind)
// means UTC.
TEST_F(PostgresDriverTest, SessionsAreInUTCWhateverTheDatabaseSays) {
  Exec("ALTER DATABASE " + scratch_.Name() + " SET TimeZone = 'Asia/Kolkata'");
  Exec("ALTER DATABASE " + scratch_.Name() + " SET DateStyle = 'SQL, DMY'");
  auto db = Open("postgres", scratch_.DSN());
  ASSERT_TRUE(db);
  base::Time t;
  ASSERT_TRUE(db->QueryRow(ctx, "SELECT ?::timestamptz", "2024-03-01 10:00:00").Scan(t));
  EXPECT_EQ(sql::FormatTimeText(t), "2024-03-01 10:00:00");
  std::string shown;
  ASSERT_TRUE(db->QueryRow(ctx, "SELECT ?::timestamptz::text", t).Scan(shown));
  EXPECT_EQ(shown, "2024-03-01 10:00:00+00");
  (void)db->Close();
}

// COMMIT of a transaction that failed half way rolls back and says nothing:
// the driver turns that into an error.
TEST_F(PostgresDriverTest, CommitAfterAFailedStatementIsAnError) {
  Exec("CREATE TABLE u (k TEXT PRIMARY KEY)");
  auto tx = db_.Begin(ctx);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec(ctx, "INSERT INTO u VALUES (?)", "a"));
  auto dup = tx->Exec(ctx, "INSERT INTO u VALUES (?)", "a");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(postgres::IsDuplicateKey(dup.error()));
  EXPECT_TRUE(postgres::IsConstraintError(dup.error()));
  EXPECT_NE(dup.error().message().find("(SQLSTATE 23505)"), std::string::npos) << dup.error().message();
  // The detail quotes the row's values; errors leave it out.
  EXPECT_EQ(dup.error().message().find("(k)=(a)"), std::string::npos) << dup.error().message();
  auto commit = tx->Commit();
  ASSERT_FALSE(commit);
  EXPECT_NE(commit.error().message().find("rolled back"), std::string::npos) << commit.error().message();
  int64_t n = -1;
  ASSERT_TRUE(db_.QueryRow(ctx, "SELECT COUNT(*) FROM u").Scan(n));
  EXPECT_EQ(n, 0);
}

// A transaction that does not wait for the disk turns synchronous_commit
// off for itself alone; the connection's next ones wait again.
TEST_F(PostgresDriverTest, ATransactionThatDoesNotWaitForTheDiskIsItsOwn) {
  db_.SetMaxOpenConns(1);
  Exec("CREATE TABLE lazy (k TEXT PRIMARY KEY)");
  auto level = [&](const Querier& q) {
    std::string v;
    EXPECT_TRUE(q.QueryRow(ctx, "SHOW synchronous_commit").Scan(v));
    return v;
  };
  // The private test cluster does not wait for its disk at all; the
  // connection (the pool's only one) is set as a server that waits.
  Exec("SET synchronous_commit = on");
  const std::string usual = level(db_);
  ASSERT_EQ(usual, "on");
  TxOptions lazy;
  lazy.wait_for_disk = false;
  auto tx = db_.Begin(ctx, lazy);
  ASSERT_TRUE(tx) << tx.error().message();
  EXPECT_EQ(level(*tx), "off");
  ASSERT_TRUE(tx->Exec(ctx, "INSERT INTO lazy VALUES (?)", "a"));
  ASSERT_TRUE(tx->Commit());
  EXPECT_EQ(level(db_), usual);
  auto plain = db_.Begin(ctx);
  ASSERT_TRUE(plain);
  EXPECT_EQ(level(*plain), usual);
  ASSERT_TRUE(plain->Rollback());
  int64_t n = -1;
  ASSERT_TRUE(db_.QueryRow(ctx, "SELECT COUNT(*) FROM lazy").Scan(n));
  EXPECT_EQ(n, 1);
}

// Prepared statements are kept per connection; another connection's schema
// change under one of them does not break it.
TEST_F(PostgresDriverTest, KeptStatementsSurviveSchemaChanges) {
  db_.SetMaxOpenConns(1);
  Exec("CREATE TABLE s (a INTEGER)");
  Exec("INSERT INTO s VALUES (1)");
  const char* q = "SELECT * FROM s WHERE a = ?";
  for (int round = 0; round < 2; ++round) {
    auto rows = db_.Query(ctx, q, 1);
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ(rows->Columns().size(), 1u);
  }
  {
    auto other = Open("postgres", scratch_.DSN());
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->Exec(ctx, "ALTER TABLE s ADD COLUMN b TEXT"));
    (void)other->Close();
  }
  auto rows = db_.Query(ctx, q, 1);
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(rows->Columns().size(), 2u);
}

TEST_F(PostgresDriverTest, RefusesADatabaseThatIsNotUTF8) {
  auto latin = postgres::testing::ScratchDatabase::Create(base_dsn_, "libsql_latin", "ENCODING 'LATIN1' LOCALE 'C'");
  ASSERT_TRUE(latin) << latin.error().message();
  auto db = Open("postgres", latin->DSN());
  ASSERT_TRUE(db);  // no connection yet
  auto st = db->Ping(ctx);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("encoding is LATIN1"), std::string::npos) << st.error().message();
  (void)db->Close();
}

TEST_F(PostgresDriverTest, ConnectionFailuresNeverShowThePassword) {
  auto db = Open("postgres", base_dsn_ + " dbname=" + scratch_.Name() + " password=Not-The-Password-42");
  ASSERT_TRUE(db);
  auto st = db->Ping(ctx);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("password authentication failed"), std::string::npos)
      << st.error().message();
  EXPECT_EQ(st.error().message().find("Not-The-Password-42"), std::string::npos) << st.error().message();
  (void)db->Close();
}

// A statement the server leaves unanswered past its deadline is given up
// as an outage and its connection is not reused, on both server engines;
// PostgreSQL also cancels it on the server. A call of a longer kind (a job,
// a migration) runs under its own deadline and is not cut.
TEST(StatementDeadline, AnUnansweredStatementIsGivenUpAndALongerKindIsNot) {
  using namespace std::chrono_literals;
  postgres::Register();
  mysql::Register();
  struct Engine {
    const char* driver;
    std::string dsn;
    std::string skip;
    const char* sleep;  // a statement that takes {} seconds
  };
  auto pg = postgres::testing::FindPrivateServer();
  auto my = mysql::testing::FindPrivateServer();
  std::optional<postgres::testing::ScratchDatabase> pgScratch;
  std::optional<mysql::testing::ScratchDatabase> myScratch;
  std::vector<Engine> engines;
  if (pg.dsn.empty()) {
    engines.push_back({"postgres", "", pg.skip, ""});
  } else {
    auto s = postgres::testing::ScratchDatabase::Create(pg.dsn, "libsql_deadline");
    ASSERT_TRUE(s) << s.error().message();
    pgScratch.emplace(std::move(*s));
    engines.push_back({"postgres", pgScratch->DSN(), "", "SELECT pg_sleep({})"});
  }
  if (my.dsn.empty()) {
    engines.push_back({"mysql", "", my.skip, ""});
  } else {
    auto s = mysql::testing::ScratchDatabase::Create(my.dsn, "libsql_deadline");
    ASSERT_TRUE(s) << s.error().message();
    myScratch.emplace(std::move(*s));
    engines.push_back({"mysql", myScratch->DSN(""), "", "SELECT SLEEP({})"});
  }
  const base::Duration before = DefaultStatementTimeout();
  SetDefaultStatementTimeout(1s);
  for (const Engine& e : engines) {
    SCOPED_TRACE(e.driver);
    if (!e.skip.empty()) {
      std::cout << "[  SKIPPED ] " << e.driver << ": " << e.skip << "\n";
      continue;
    }
    auto db = Open(e.driver, e.dsn);
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE(db->Ping(Background()));
    // Past the default deadline: given up in about that time.
    const std::string slow = fmt::format(fmt::runtime(e.sleep), 5);
    auto start = std::chrono::steady_clock::now();
    auto r = db->Exec(Background(), slow);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), kErrStatementTimeout)) << r.error().message();
    EXPECT_TRUE(base::Is(r.error(), kErrUnreachable)) << r.error().message();
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 3s);
    EXPECT_EQ(db->Stats().open, 0) << "the connection given up went back to the pool";
    if (std::string_view(e.driver) == "postgres") {
      // The server was told to stop it.
      int64_t running = 1;
      for (int i = 0; i < 20 && running != 0; ++i) {
        ASSERT_TRUE(db->QueryRow(Background(),
                                 "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query = $1",
                                 slow)
                        .Scan(running));
        if (running != 0) std::this_thread::sleep_for(100ms);
      }
      EXPECT_EQ(running, 0) << "the statement given up still runs on the server";
    }
    // A longer kind is not cut, in a transaction too.
    base::Context job = WithStatementTimeout(Background(), kLongStatementTimeout);
    const std::string longer = fmt::format(fmt::runtime(e.sleep), 2);
    auto ok = db->Exec(job, longer);
    EXPECT_TRUE(ok) << ok.error().message();
    auto tx = db->Begin(job);
    ASSERT_TRUE(tx) << tx.error().message();
    EXPECT_TRUE(tx->Exec(job, longer));
    EXPECT_TRUE(tx->Commit());
    // No deadline at all (a migration).
    EXPECT_TRUE(db->Exec(WithStatementTimeout(Background(), base::Duration::zero()), longer));
    // And the ordinary statement after them still has its deadline.
    EXPECT_FALSE(db->Exec(Background(), longer));
    (void)db->Close();
  }
  SetDefaultStatementTimeout(before);
}

}  // namespace
}  // namespace tavmo::sql

namespace tavmo::sql {
namespace {

// A port nothing listens on, found by binding and closing.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(EngineUnreachable, AServerThatIsNotThereIsAnOutageOnEveryEngine) {
  postgres::Register();
  mysql::Register();
  int port = ClosedPort();
  struct Case {
    const char* driver;
    std::string dsn;
  } cases[] = {
      {"postgres", "host=127.0.0.1 port=" + std::to_string(port) + " user=u password=p dbname=d"},
      {"mysql", "u:p@tcp(127.0.0.1:" + std::to_string(port) + ")/d"},
  };
  for (const auto& c : cases) {
    auto db = Open(c.driver, c.dsn);
    ASSERT_TRUE(db) << c.driver << ": " << db.error().message();
    auto st = db->Exec(base::Background(), "SELECT 1");
    ASSERT_FALSE(st) << c.driver;
    EXPECT_TRUE(base::Is(st.error(), kErrUnreachable)) << c.driver << ": " << st.error().message();
    // The engine's own text, with the address, stays for the log.
    EXPECT_NE(st.error().message().find("127.0.0.1"), std::string::npos)
        << c.driver << ": " << st.error().message();
    (void)db->Close();
  }
}

}  // namespace
}  // namespace tavmo::sql
