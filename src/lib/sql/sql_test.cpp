#include "lib/sql/sql.h"

#include <algorithm>
#include <gtest/gtest.h>

#include "base/testdir.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <thread>

#include "lib/sql/sqlite.h"
#include "lib/sql/sqlite_testing.h"

namespace tavmo::sql {
namespace {

using base::Background;
using namespace std::chrono_literals;

std::filesystem::path TempDir() {
  auto d = base::MakeTestDir("sqltest");
  EXPECT_FALSE(d.empty());
  return d;
}

class SQLiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir();
    auto db = Open("sqlite3", (dir_ / "t.db").string() +
                                  "?_pragma=journal_mode(WAL)&_pragma=busy_timeout(5000)&_pragma=foreign_keys(1)");
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
  }
  void TearDown() override {
    (void)db_.Close();
    std::filesystem::remove_all(dir_);
  }
  void MustExec(std::string_view q) {
    auto r = db_.Exec(Background(), q);
    ASSERT_TRUE(r) << q << ": " << r.error().message();
  }

  std::filesystem::path dir_;
  DB db_;
};

base::Time T(int64_t unix_nanos) { return base::Time(base::nanoseconds(unix_nanos)); }

// Every argument type goes in and comes back out through each destination
// type that accepts it.
TEST_F(SQLiteTest, BindAndScanEveryType) {
  MustExec("CREATE TABLE v(x)");
  const base::Time when = T(1709647629'123456789);  // 2024-03-05 14:07:09.123456789 UTC
  struct Case {
    std::string name;
    Value arg;
    std::function<void(Row&)> check;
  };
  std::vector<Case> cases = {
      {"int64", Value(int64_t{-9007199254740993}),
       [](Row& r) {
         int64_t i = 0;
         ASSERT_TRUE(r.Scan(i));
         EXPECT_EQ(i, -9007199254740993);
       }},
      {"int64 as string", Value(int64_t{42}),
       [](Row& r) {
         std::string s;
         ASSERT_TRUE(r.Scan(s));
         EXPECT_EQ(s, "42");
       }},
      {"double", Value(2.5),
       [](Row& r) {
         double d = 0;
         ASSERT_TRUE(r.Scan(d));
         EXPECT_EQ(d, 2.5);
       }},
      {"text", Value(std::string("héllo\0x", 7)),
       [](Row& r) {
         std::string s;
         ASSERT_TRUE(r.Scan(s));
         EXPECT_EQ(s, std::string("héllo\0x", 7));
       }},
      {"blob", Value(Bytes{std::string("\x00\xff\x01", 3)}),
       [](Row& r) {
         Bytes b;
         ASSERT_TRUE(r.Scan(b));
         EXPECT_EQ(b.data, std::string("\x00\xff\x01", 3));
       }},
      {"bool true", Value(true),
       [](Row& r) {
         bool b = false;
         ASSERT_TRUE(r.Scan(b));
         EXPECT_TRUE(b);
       }},
      {"bool false as int", Value(false),
       [](Row& r) {
         int64_t i = -1;
         ASSERT_TRUE(r.Scan(i));
         EXPECT_EQ(i, 0);
       }},
      {"time keeps nanoseconds", Value(when),
       [when](Row& r) {
         base::Time t;
         ASSERT_TRUE(r.Scan(t));
         EXPECT_EQ(t, when);
       }},
      {"time stored as canonical text", Value(when),
       [](Row& r) {
         std::string s;
         ASSERT_TRUE(r.Scan(s));
         EXPECT_EQ(s, "2024-03-05 14:07:09.123456789");
       }},
      {"null into optionals", Value(),
       [](Row& r) {
         std::optional<int64_t> i = 1;
         std::optional<double> d = 1;
         std::optional<std::string> s = "x";
         std::optional<bool> b = true;
         std::optional<base::Time> t = base::Time{};
         ASSERT_TRUE(r.Scan(i, d, s, b, t));
         EXPECT_FALSE(i || d || s || b || t);
       }},
      {"value into optionals", Value(int64_t{7}),
       [](Row& r) {
         std::optional<int64_t> i;
         std::optional<double> d;
         std::optional<std::string> s;
         std::optional<bool> b;
         std::optional<int32_t> small;
         ASSERT_TRUE(r.Scan(i, d, s, b, small));
         EXPECT_EQ(i, 7);
         EXPECT_EQ(d, 7.0);
         EXPECT_EQ(s, "7");
         EXPECT_EQ(b, true);
         EXPECT_EQ(small, 7);
       }},
      {"raw values beside typed ones, three columns", Value(std::string("héllo")),
       [](Row& r) {
         Value a(int64_t{5}), b;
         std::string s;
         ASSERT_TRUE(r.Scan(a, s, b));
         EXPECT_EQ(a, Value(std::string("héllo")));
         EXPECT_EQ(s, "héllo");
         EXPECT_EQ(b, Value(std::string("héllo")));
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    MustExec("DELETE FROM v");
    auto ins = db_.Exec(Background(), "INSERT INTO v(x) VALUES(?)", c.arg);
    ASSERT_TRUE(ins) << ins.error().message();
    // The optional cases scan one column into five destinations, the raw
    // value case into three.
    std::string cols = c.name.ends_with("optionals")       ? "x, x, x, x, x"
                       : c.name.ends_with("three columns") ? "x, x, x"
                                                           : "x";
    Row row = db_.QueryRow(Background(), "SELECT " + cols + " FROM v");
    c.check(row);
  }
}

TEST_F(SQLiteTest, TypedArgumentsAndOptionals) {
  MustExec("CREATE TABLE a(i INTEGER, u INTEGER, s TEXT, o TEXT, n INTEGER)");
  std::optional<std::string> some = "set";
  std::optional<int64_t> none;
  auto r = db_.Exec(Background(), "INSERT INTO a VALUES(?, ?, ?, ?, ?)", 3, uint16_t{65535}, std::string_view("sv"),
                    some, none);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->RowsAffected().value(), 1);
  EXPECT_EQ(r->LastInsertId().value(), 1);
  int i = 0;
  uint16_t u = 0;
  std::string s, o;
  std::optional<int64_t> n = 5;
  ASSERT_TRUE(db_.QueryRow(Background(), "SELECT i, u, s, o, n FROM a").Scan(i, u, s, o, n));
  EXPECT_EQ(i, 3);
  EXPECT_EQ(u, 65535);
  EXPECT_EQ(s, "sv");
  EXPECT_EQ(o, "set");
  EXPECT_FALSE(n);
}

TEST_F(SQLiteTest, ScanErrors) {
  struct Case {
    std::string query;
    std::string want;  // substring of the error
    std::function<base::Status(Row&)> scan;
  };
  std::vector<Case> cases = {
      {"SELECT NULL AS n", "converting NULL to int64 is unsupported",
       [](Row& r) {
         int64_t i;
         return r.Scan(i);
       }},
      {"SELECT 'abc' AS t", "column index 0, name \"t\"",
       [](Row& r) {
         int64_t i;
         return r.Scan(i);
       }},
      {"SELECT 70000 AS big", "out of range",
       [](Row& r) {
         int16_t i;
         return r.Scan(i);
       }},
      {"SELECT -1 AS neg", "out of range",
       [](Row& r) {
         uint32_t i;
         return r.Scan(i);
       }},
      {"SELECT 'not a time' AS t", "to time",
       [](Row& r) {
         base::Time t;
         return r.Scan(t);
       }},
      {"SELECT 1, 2", "expected 2 destination arguments in Scan, not 1",
       [](Row& r) {
         int64_t i;
         return r.Scan(i);
       }},
      {"SELECT * FROM missing_table", "no such table",
       [](Row& r) {
         int64_t i;
         return r.Scan(i);
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.query);
    Row row = db_.QueryRow(Background(), c.query);
    auto st = c.scan(row);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find(c.want), std::string::npos) << st.error().message();
  }
}

TEST_F(SQLiteTest, NoRowsIsASentinel) {
  MustExec("CREATE TABLE e(x INTEGER)");
  int64_t x = 0;
  auto st = db_.QueryRow(Background(), "SELECT x FROM e WHERE x = ?", 1).Scan(x);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), kErrNoRows));
  EXPECT_EQ(st.error().message(), "sql: no rows in result set");
  base::Error wrapped = base::Wrap(st.error(), "store: get");
  EXPECT_TRUE(base::Is(wrapped, kErrNoRows));
  // A text equal to the sentinel's is not the sentinel.
  EXPECT_FALSE(base::Is(base::Error("sql: no rows in result set"), kErrNoRows));
  // A query error is not "no rows".
  auto bad = db_.QueryRow(Background(), "SELECT nope FROM e").Scan(x);
  ASSERT_FALSE(bad);
  EXPECT_FALSE(base::Is(bad.error(), kErrNoRows));
}

TEST_F(SQLiteTest, RowsIterateAndRelease) {
  MustExec("CREATE TABLE r(i INTEGER)");
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(db_.Exec(Background(), "INSERT INTO r VALUES(?)", i));
  db_.SetMaxOpenConns(1);
  {
    auto rows = db_.Query(Background(), "SELECT i FROM r WHERE i >= ? ORDER BY i", 2);
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ(rows->Columns(), std::vector<std::string>{"i"});
    EXPECT_FALSE(rows->Size());  // SQLite steps through rows it has not counted
    std::vector<int64_t> got;
    while (rows->Next()) {
      int64_t i;
      ASSERT_TRUE(rows->Scan(i));
      got.push_back(i);
    }
    ASSERT_TRUE(rows->Err());
    EXPECT_EQ(got, (std::vector<int64_t>{2, 3, 4}));
  }
  // Rows read to the end gave the one connection back.
  EXPECT_EQ(db_.Stats().in_use, 0);
  {
    auto rows = db_.Query(Background(), "SELECT i FROM r");
    ASSERT_TRUE(rows && rows->Next());
    // Left open: a second statement on this thread cannot get a connection.
    auto st = db_.Exec(Background(), "SELECT 1");
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), kErrConnHeld));
    // The hold is this thread's only.
    EXPECT_TRUE(db_.HeldHere());
    bool elsewhere = true;
    std::thread([&] { elsewhere = db_.HeldHere(); }).join();
    EXPECT_FALSE(elsewhere);
  }
  EXPECT_FALSE(db_.HeldHere());
  EXPECT_TRUE(db_.Exec(Background(), "SELECT 1"));
}

// HeldHere answers for the calling thread alone while one thread, several
// threads or none hold connections, also after a hold moved to another
// thread and was let go there.
TEST_F(SQLiteTest, HeldHereWithSeveralHolders) {
  db_.SetMaxOpenConns(3);
  auto elsewhere = [&] {
    bool held = true;
    std::thread([&] { held = db_.HeldHere(); }).join();
    return held;
  };
  auto mine = db_.Pin(Background());
  ASSERT_TRUE(mine);
  EXPECT_TRUE(db_.HeldHere());
  EXPECT_FALSE(elsewhere());

  // A second thread holds one too, and a third nothing.
  std::promise<void> taken, done;
  std::future<void> leave = done.get_future();
  bool other_held = false;
  std::thread other([&] {
    auto c = db_.Pin(Background());
    other_held = c && db_.HeldHere();
    taken.set_value();
    leave.wait();
  });
  taken.get_future().wait();
  EXPECT_TRUE(other_held);
  EXPECT_TRUE(db_.HeldHere());
  EXPECT_FALSE(elsewhere());
  done.set_value();
  other.join();
  EXPECT_TRUE(db_.HeldHere());

  // Rows of this thread closed on another one end its hold.
  mine->Close();
  EXPECT_FALSE(db_.HeldHere());
  auto rows = db_.Query(Background(), "SELECT 1");
  ASSERT_TRUE(rows);
  EXPECT_TRUE(db_.HeldHere());
  std::thread([&] { rows->Close(); }).join();
  EXPECT_FALSE(db_.HeldHere());
  EXPECT_FALSE(elsewhere());
}

TEST_F(SQLiteTest, CachedStatementSeesSchemaChanges) {
  MustExec("CREATE TABLE s(a INTEGER); INSERT INTO s VALUES(1)");
  db_.SetMaxOpenConns(1);
  int64_t a = 0, b = 0;
  ASSERT_TRUE(db_.QueryRow(Background(), "SELECT * FROM s").Scan(a));
  MustExec("ALTER TABLE s ADD COLUMN b INTEGER NOT NULL DEFAULT 7");
  auto rows = db_.Query(Background(), "SELECT * FROM s");
  ASSERT_TRUE(rows && rows->Next());
  EXPECT_EQ(rows->Columns(), (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(rows->Scan(a, b));
  EXPECT_EQ(b, 7);
  rows->Close();
  // Later uses keep the new names, and see the next change too.
  for (const auto& want : {std::vector<std::string>{"a", "b"}, std::vector<std::string>{"a", "b", "c"}}) {
    if (want.size() == 3) MustExec("ALTER TABLE s ADD COLUMN c TEXT");
    auto again = db_.Query(Background(), "SELECT * FROM s");
    ASSERT_TRUE(again && again->Next());
    EXPECT_EQ(again->Columns(), want);
  }
}

TEST_F(SQLiteTest, ExecRunsSeveralStatementsAndChecksArguments) {
  auto r = db_.Exec(Background(), "CREATE TABLE m(a, b); INSERT INTO m VALUES(?, ?); INSERT INTO m VALUES(?, 'z');",
                    1, "x", 2);
  ASSERT_TRUE(r) << r.error().message();
  int64_t n = 0;
  ASSERT_TRUE(db_.QueryRow(Background(), "SELECT count(*) FROM m").Scan(n));
  EXPECT_EQ(n, 2);
  EXPECT_FALSE(db_.Exec(Background(), "INSERT INTO m VALUES(?, ?)", 1));
  EXPECT_FALSE(db_.Exec(Background(), "INSERT INTO m VALUES(?, ?)", 1, 2, 3));
  EXPECT_FALSE(db_.Query(Background(), "SELECT 1; SELECT 2"));
  // Arguments stay data: quote characters are stored, not interpreted.
  ASSERT_TRUE(db_.Exec(Background(), "INSERT INTO m VALUES(?, ?)", "'); DROP TABLE m; --", 0));
  ASSERT_TRUE(db_.QueryRow(Background(), "SELECT count(*) FROM m").Scan(n));
  EXPECT_EQ(n, 3);
  // A vector of arguments built at run time.
  std::vector<Value> args = {Value(int64_t{9}), Value(std::string("v"))};
  ASSERT_TRUE(db_.Exec(Background(), "INSERT INTO m VALUES(?, ?)", args));
}

TEST_F(SQLiteTest, TransactionsCommitAndRollBack) {
  MustExec("CREATE TABLE t(x INTEGER)");
  auto count = [&] {
    int64_t n = -1;
    EXPECT_TRUE(db_.QueryRow(Background(), "SELECT count(*) FROM t").Scan(n));
    return n;
  };
  {
    auto tx = db_.Begin(Background());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(Background(), "INSERT INTO t VALUES(1)"));
    int64_t inside = 0;
    ASSERT_TRUE(tx->QueryRow(Background(), "SELECT count(*) FROM t").Scan(inside));
    EXPECT_EQ(inside, 1);
    ASSERT_TRUE(tx->Commit());
    EXPECT_TRUE(tx->Done());
    auto again = tx->Commit();
    ASSERT_FALSE(again);
    EXPECT_TRUE(base::Is(again.error(), kErrTxDone));
    EXPECT_TRUE(base::Is(tx->Exec(Background(), "SELECT 1").error(), kErrTxDone));
  }
  EXPECT_EQ(count(), 1);
  {
    auto tx = db_.Begin(Background());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(Background(), "INSERT INTO t VALUES(2)"));
    ASSERT_TRUE(tx->Rollback());
  }
  EXPECT_EQ(count(), 1);
  {
    // Dropped without an end: rolled back.
    auto tx = db_.Begin(Background());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(Background(), "INSERT INTO t VALUES(3)"));
  }
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(db_.Stats().in_use, 0);
}

TEST_F(SQLiteTest, OneConnectionPool) {
  MustExec("CREATE TABLE t(x INTEGER)");
  db_.SetMaxOpenConns(1);
  auto tx = db_.Begin(Background());
  ASSERT_TRUE(tx);
  // This thread holds the only connection: a statement outside the
  // transaction fails at once instead of waiting forever.
  auto st = db_.Exec(Background(), "INSERT INTO t VALUES(1)");
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), kErrConnHeld));

  // Another thread waits for the transaction to end.
  std::atomic<bool> ran{false};
  auto other = std::async(std::launch::async, [&] {
    auto r = db_.Exec(Background(), "INSERT INTO t VALUES(2)");
    ran = true;
    return r.has_value();
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(ran);
  // A waiter whose context ends gives up.
  auto timed = std::async(std::launch::async, [&] {
    auto [ctx, cancel] = base::WithTimeout(Background(), 50ms);
    return db_.Exec(ctx, "SELECT 1");
  }).get();
  ASSERT_FALSE(timed);
  EXPECT_TRUE(base::Is(timed.error(), base::kErrDeadlineExceeded)) << timed.error().message();
  ASSERT_TRUE(tx->Exec(Background(), "INSERT INTO t VALUES(1)"));
  ASSERT_TRUE(tx->Commit());
  EXPECT_TRUE(other.get());
  EXPECT_GE(db_.Stats().wait_count, 1);
  EXPECT_LE(db_.Stats().open, 1);
}

// A pinned connection runs its statements one by one outside any
// transaction while nobody else's run; its data version moves exactly when
// something was committed since its last read began, by itself or by
// another connection.
TEST_F(SQLiteTest, PinnedConnectionAndItsDataVersion) {
  MustExec("CREATE TABLE d(x INTEGER)");
  db_.SetMaxOpenConns(1);
  auto other = Open("sqlite3", (dir_ / "t.db").string() + "?_pragma=busy_timeout(5000)");
  ASSERT_TRUE(other);
  auto conn = db_.Pin(Background());
  ASSERT_TRUE(conn) << conn.error().message();
  auto read = [&] {
    int64_t n = -1;
    EXPECT_TRUE(conn->QueryRow(Background(), "SELECT count(*) FROM d").Scan(n));
    return n;
  };
  auto version = [&] {
    auto v = conn->DataVersion();
    EXPECT_TRUE(v) << v.error().message();
    return v.value_or(0);
  };
  // The one connection is this thread's while pinned.
  auto held = db_.Exec(Background(), "SELECT 1");
  ASSERT_FALSE(held);
  EXPECT_TRUE(base::Is(held.error(), kErrConnHeld));
  EXPECT_TRUE(db_.HeldHere());

  EXPECT_EQ(read(), 0);
  uint64_t v0 = version();
  EXPECT_EQ(read(), 0);
  EXPECT_EQ(version(), v0) << "nothing committed";

  // Each statement commits on its own: another connection sees it at once.
  ASSERT_TRUE(conn->Exec(Background(), "INSERT INTO d VALUES(1)"));
  uint64_t v1 = version();
  EXPECT_NE(v1, v0) << "own commit";
  int64_t seen = -1;
  ASSERT_TRUE(other->QueryRow(Background(), "SELECT count(*) FROM d").Scan(seen));
  EXPECT_EQ(seen, 1);

  // Another connection's commit shows from the next read that begins.
  ASSERT_TRUE(other->Exec(Background(), "INSERT INTO d VALUES(2)"));
  EXPECT_EQ(version(), v1) << "no read began since";
  EXPECT_EQ(read(), 2);
  EXPECT_NE(version(), v1) << "other connection's commit";
  uint64_t v2 = version();
  EXPECT_EQ(read(), 2);
  EXPECT_EQ(version(), v2);

  // ReadDataVersion begins a read of its own, again and again.
  auto fresh = [&] {
    auto v = conn->ReadDataVersion(Background());
    EXPECT_TRUE(v) << v.error().message();
    return v.value_or(0);
  };
  EXPECT_EQ(fresh(), v2) << "nothing committed";
  EXPECT_EQ(fresh(), v2);
  ASSERT_TRUE(other->Exec(Background(), "INSERT INTO d VALUES(3)"));
  EXPECT_EQ(version(), v2) << "no read began since";
  const uint64_t v3 = fresh();
  EXPECT_NE(v3, v2) << "other connection's commit";
  EXPECT_EQ(version(), v3);
  EXPECT_EQ(fresh(), v3);
  ASSERT_TRUE(conn->Exec(Background(), "INSERT INTO d VALUES(4)"));
  EXPECT_NE(fresh(), v3) << "own commit";
  ASSERT_TRUE(other->Exec(Background(), "INSERT INTO d VALUES(5)"));
  EXPECT_EQ(read(), 5) << "the statements around it are unaffected";
  const uint64_t v4 = version();
  EXPECT_EQ(fresh(), v4);
  // Not inside a read already begun: it would not see a later commit.
  {
    auto rows = conn->Query(Background(), "SELECT x FROM d");
    ASSERT_TRUE(rows);
    ASSERT_TRUE(rows->Next());
    ASSERT_TRUE(other->Exec(Background(), "INSERT INTO d VALUES(6)"));
    EXPECT_FALSE(conn->ReadDataVersion(Background())) << "rows open";
    rows->Close();
  }
  EXPECT_NE(fresh(), v4) << "other connection's commit";

  // The serial names the connection: the same one pinned again keeps it;
  // one that takes its place (the old one went back inside a transaction)
  // and another handle's connection have their own.
  const uint64_t serial = conn->Serial();
  EXPECT_NE(serial, 0u);
  conn->Close();
  EXPECT_EQ(conn->Serial(), 0u);
  EXPECT_FALSE(conn->Exec(Background(), "SELECT 1"));
  auto closed = conn->ReadDataVersion(Background());
  ASSERT_FALSE(closed);
  EXPECT_TRUE(base::Is(closed.error(), kErrDBClosed));
  EXPECT_FALSE(db_.HeldHere());
  EXPECT_TRUE(db_.Exec(Background(), "SELECT 1"));
  {
    auto again = db_.Pin(Background());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Serial(), serial);
    ASSERT_TRUE(again->Exec(Background(), "BEGIN"));
  }
  auto replaced = db_.Pin(Background());
  ASSERT_TRUE(replaced);
  EXPECT_NE(replaced->Serial(), serial);
  EXPECT_NE(replaced->Serial(), 0u);
  auto others = other->Pin(Background());
  ASSERT_TRUE(others);
  EXPECT_NE(others->Serial(), serial);
  EXPECT_NE(others->Serial(), replaced->Serial());
  others->Close();
  replaced->Close();
  (void)other->Close();
}

// A handle with a pool of read-only connections: a SELECT or WITH read
// outside a transaction runs there, beside a transaction open on the
// writer, and sees every commit made before it began; a statement that
// writes (even through Query) and every transaction stay on the writer.
TEST_F(SQLiteTest, ReadersTakeReadsOutsideTransactions) {
  MustExec("CREATE TABLE r(x INTEGER)");
  MustExec("INSERT INTO r VALUES(1)");
  db_.SetMaxOpenConns(1);
  auto readers = Open("sqlite3", (dir_ / "t.db").string() + "?mode=ro&_pragma=busy_timeout(5000)");
  ASSERT_TRUE(readers) << readers.error().message();
  readers->SetMaxOpenConns(2);
  db_.SetReaders(*readers);
  EXPECT_TRUE(db_.Readers() == *readers);
  auto count = [&] {
    int64_t n = -1;
    auto st = db_.QueryRow(Background(), " /* c */ SELECT count(*) FROM r").Scan(n);
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    return n;
  };

  // The writer's one connection is held by an open transaction: a read
  // through the handle does not wait for it, and sees only what was
  // committed.
  auto tx = db_.Begin(Background());
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec(Background(), "INSERT INTO r VALUES(2)"));
  EXPECT_EQ(count(), 1);
  int64_t in_tx = 0;
  ASSERT_TRUE(tx->QueryRow(Background(), "SELECT count(*) FROM r").Scan(in_tx));
  EXPECT_EQ(in_tx, 2) << "a transaction reads its own writes";
  ASSERT_TRUE(tx->Commit());
  EXPECT_EQ(count(), 2) << "a read begun after a commit sees it";

  // A statement the readers refuse as writing runs on the writer.
  int64_t id = 0;
  ASSERT_TRUE(db_.QueryRow(Background(), "WITH v(x) AS (SELECT 3) INSERT INTO r SELECT x FROM v RETURNING x").Scan(id));
  EXPECT_EQ(id, 3);
  ASSERT_TRUE(db_.QueryRow(Background(), "INSERT INTO r VALUES(4) RETURNING x").Scan(id));
  EXPECT_EQ(id, 4);
  EXPECT_EQ(count(), 4);
  auto refused = readers->Query(Background(), "INSERT INTO r VALUES(5) RETURNING x");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), kErrNotReadOnly)) << refused.error().message();

  // Reads run on the readers: the writer stays free, and rows open on
  // every reader send the next read to the writer instead of waiting.
  {
    auto a = db_.Query(Background(), "SELECT x FROM r");
    auto b = db_.Query(Background(), "SELECT x FROM r");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(db_.Stats().in_use, 0);
    EXPECT_EQ(readers->Stats().in_use, 2);
    EXPECT_EQ(count(), 4);
  }
  EXPECT_EQ(readers->Stats().in_use, 0);
  ASSERT_TRUE(db_.Close());
  EXPECT_FALSE(readers->Ping(Background())) << "closed with the handle";
}

TEST_F(SQLiteTest, PoolUnderConcurrentUse) {
  MustExec("CREATE TABLE c(th INTEGER, i INTEGER)");
  db_.SetMaxOpenConns(3);
  constexpr int kThreads = 8, kOps = 40;
  std::vector<std::future<std::string>> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.push_back(std::async(std::launch::async, [this, t]() -> std::string {
      for (int i = 0; i < kOps; ++i) {
        if (i % 2 == 0) {
          auto r = db_.Exec(Background(), "INSERT INTO c VALUES(?, ?)", t, i);
          if (!r) return r.error().message();
          continue;
        }
        auto tx = db_.Begin(Background());
        if (!tx) return tx.error().message();
        auto r = tx->Exec(Background(), "INSERT INTO c VALUES(?, ?)", t, i);
        if (!r) return r.error().message();
        if (i % 4 == 1) {
          if (auto st = tx->Commit(); !st) return st.error().message();
        } else {
          if (auto st = tx->Rollback(); !st) return st.error().message();
        }
      }
      return "";
    }));
  }
  for (auto& w : workers) EXPECT_EQ(w.get(), "");
  int64_t n = 0;
  ASSERT_TRUE(db_.QueryRow(Background(), "SELECT count(*) FROM c").Scan(n));
  // Per thread: 20 plain inserts and 10 committed ones (i % 4 == 1).
  EXPECT_EQ(n, kThreads * (kOps / 2 + kOps / 4));
  DBStats st = db_.Stats();
  EXPECT_LE(st.open, 3);
  EXPECT_EQ(st.in_use, 0);
}

// One connection, waiters that spin and waiters that sleep (holds longer
// than a spin), and waiters that give up: every wake-up reaches a waiter,
// so no one is left asleep beside an idle connection.
TEST_F(SQLiteTest, OneConnectionReachesEveryWaiter) {
  MustExec("CREATE TABLE w(th INTEGER, i INTEGER)");
  db_.SetMaxOpenConns(1);
  constexpr int kThreads = 8, kOps = 30;
  std::vector<std::future<std::string>> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.push_back(std::async(std::launch::async, [this, t]() -> std::string {
      for (int i = 0; i < kOps; ++i) {
        if (i % 3 == 0) {
          auto tx = db_.Begin(Background());
          if (!tx) return tx.error().message();
          if (auto r = tx->Exec(Background(), "INSERT INTO w VALUES(?, ?)", t, i); !r) return r.error().message();
          std::this_thread::sleep_for(std::chrono::microseconds(200 * (1 + (t + i) % 5)));
          if (auto st = tx->Commit(); !st) return st.error().message();
        } else if (i % 3 == 1) {
          auto [ctx, cancel] = base::WithTimeout(Background(), std::chrono::microseconds(300));
          auto r = db_.Exec(ctx, "SELECT 1");
          if (!r && !base::Is(r.error(), base::kErrDeadlineExceeded)) return r.error().message();
        } else {
          int64_t n = 0;
          if (auto st = db_.QueryRow(Background(), "SELECT count(*) FROM w").Scan(n); !st) return st.error().message();
        }
      }
      return "";
    }));
  }
  for (auto& w : workers) {
    ASSERT_EQ(w.wait_for(120s), std::future_status::ready) << "a waiter was never woken";
    EXPECT_EQ(w.get(), "");
  }
  int64_t n = 0;
  ASSERT_TRUE(db_.QueryRow(Background(), "SELECT count(*) FROM w").Scan(n));
  EXPECT_EQ(n, kThreads * kOps / 3);
  EXPECT_EQ(db_.Stats().in_use, 0);
}

TEST_F(SQLiteTest, ManyDistinctStatementsOnOneConnection) {
  db_.SetMaxOpenConns(1);
  // More texts than the statement cache holds, each used twice.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 150; ++i) {
      int64_t v = 0;
      ASSERT_TRUE(db_.QueryRow(Background(), "SELECT ? + " + std::to_string(i), 1).Scan(v));
      ASSERT_EQ(v, i + 1);
    }
  }
  // A statement text in use by open rows can run again at the same time.
  auto a = db_.Query(Background(), "SELECT 1 UNION ALL SELECT 2");
  ASSERT_TRUE(a && a->Next());
  auto tx = db_.Begin(Background());
  ASSERT_FALSE(tx);  // the rows hold the one connection
  a->Close();
  tx = db_.Begin(Background());
  ASSERT_TRUE(tx);
  auto r1 = tx->Query(Background(), "SELECT 1 UNION ALL SELECT 2");
  auto r2 = tx->Query(Background(), "SELECT 1 UNION ALL SELECT 2");
  ASSERT_TRUE(r1 && r2);
  int64_t x = 0, y = 0;
  ASSERT_TRUE(r1->Next() && r2->Next() && r2->Next());
  ASSERT_TRUE(r1->Scan(x));
  ASSERT_TRUE(r2->Scan(y));
  EXPECT_EQ(x, 1);
  EXPECT_EQ(y, 2);
}

TEST_F(SQLiteTest, PragmasFromTheDSNApplyToEveryConnection) {
  db_.SetMaxOpenConns(2);
  auto tx = db_.Begin(Background());  // holds connection 1
  ASSERT_TRUE(tx);
  std::string mode;
  int64_t timeout = 0, fk = 0;
  auto other = std::async(std::launch::async, [&] {
    return db_.QueryRow(Background(), "SELECT journal_mode, timeout, foreign_keys FROM pragma_journal_mode, "
                                      "pragma_busy_timeout, pragma_foreign_keys")
        .Scan(mode, timeout, fk);
  });
  auto st = other.get();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(mode, "wal");
  EXPECT_EQ(timeout, 5000);
  EXPECT_EQ(fk, 1);
  EXPECT_EQ(db_.Stats().open, 2);
}

TEST(SQLiteDSN, Parse) {
  struct Case {
    std::string dsn;
    bool ok;
    std::string uri;
    std::vector<std::string> pragmas;
  };
  std::vector<Case> cases = {
      {"/data/x.sqlite", true, "file:/data/x.sqlite", {}},
      {"/data/a?b#c%d.db?_pragma=foreign_keys(1)", false, "", {}},  // '?' ends the path
      {"/d/x.db?_pragma=journal_mode(WAL)&_pragma=busy_timeout(5000)", true, "file:/d/x.db",
       {"journal_mode=WAL", "busy_timeout=5000"}},
      {"file:x.db?mode=ro&_pragma=foreign_keys%281%29", true, "file:x.db?mode=ro", {"foreign_keys=1"}},
      {"x.db?_pragma=foreign_keys(1);DROP", false, "", {}},
      {"x.db?_pragma=journal_mode(WAL", false, "", {}},
      {"x.db?_pragma=foreign_keys%2", false, "", {}},  // cut-off escape
      {"x.db?_unknown=1", false, "", {}},
      {"x.db?_txlock=immediate", true, "file:x.db", {}},
      {"", false, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto d = sqlite::ParseDSN(c.dsn);
    if (c.dsn.starts_with("/data/a?")) {
      // Path "/data/a", then a query "b#c%d.db..." that is passed through.
      ASSERT_TRUE(d);
      EXPECT_EQ(d->uri.substr(0, 13), "file:/data/a?");
      continue;
    }
    ASSERT_EQ(d.has_value(), c.ok) << (d ? d->uri : d.error().message());
    if (!c.ok) continue;
    EXPECT_EQ(d->uri, c.uri);
    EXPECT_EQ(d->pragmas, c.pragmas);
  }
  auto esc = sqlite::ParseDSN("/tmp/100%#x");
  ASSERT_TRUE(esc);
  EXPECT_EQ(esc->uri, "file:/tmp/100%25%23x");
}

TEST(SQLiteOpen, UnknownDriverAndBadDSN) {
  auto d = Open("sqlite", "x.db");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "sql: unknown driver \"sqlite\"");
  EXPECT_FALSE(Open("sqlite3", "x.db?_pragma=(1)"));
  DB null;
  EXPECT_TRUE(base::Is(null.Exec(Background(), "SELECT 1").error(), kErrDBClosed));
}

TEST_F(SQLiteTest, DeterministicFunctionCallableFromSQL) {
  sqlite::RegisterFunction("test_reverse", 1, [](std::span<const Value> args) -> base::Result<Value> {
    if (args[0].is_null()) return Value();
    if (args[0].kind() != Value::Kind::kText) return base::Fail("test_reverse: text expected");
    std::string s = args[0].as_text();
    std::reverse(s.begin(), s.end());
    return Value(std::move(s));
  });
  sqlite::RegisterFunction("test_sum", -1, [](std::span<const Value> args) -> base::Result<Value> {
    int64_t sum = 0;
    for (const auto& a : args) sum += TRY(ValueToInt(a));
    return Value(sum);
  });
  // Registered after this handle opened: new connections carry it.
  auto db = Open("sqlite3", (dir_ / "f.db").string());
  ASSERT_TRUE(db);
  std::string s;
  ASSERT_TRUE(db->QueryRow(Background(), "SELECT test_reverse(?)", "abc").Scan(s));
  EXPECT_EQ(s, "cba");
  int64_t sum = 0;
  ASSERT_TRUE(db->QueryRow(Background(), "SELECT test_sum(1, 2, 3, ?)", 4).Scan(sum));
  EXPECT_EQ(sum, 10);
  // Only deterministic functions may appear in an index expression.
  ASSERT_TRUE(db->Exec(Background(), "CREATE TABLE n(name TEXT); CREATE INDEX n_rev ON n(test_reverse(name))"));
  ASSERT_TRUE(db->Exec(Background(), "INSERT INTO n VALUES('hello')"));
  ASSERT_TRUE(db->QueryRow(Background(), "SELECT name FROM n WHERE test_reverse(name) = 'olleh'").Scan(s));
  EXPECT_EQ(s, "hello");
  // A function's error is the statement's error.
  auto bad = db->QueryRow(Background(), "SELECT test_reverse(1)").Scan(s);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("test_reverse: text expected"), std::string::npos);
}

TEST_F(SQLiteTest, ConstraintErrorsCarryTheEngineCode) {
  MustExec("CREATE TABLE p(id INTEGER PRIMARY KEY); CREATE TABLE c(p INTEGER REFERENCES p(id))");
  auto st = db_.Exec(Background(), "INSERT INTO c VALUES(5)");
  ASSERT_FALSE(st);
  EXPECT_TRUE(sqlite::IsConstraintError(st.error())) << st.error().message();
  EXPECT_FALSE(sqlite::IsConstraintError(db_.Exec(Background(), "SELEC 1").error()));
}

TEST_F(SQLiteTest, CancelledContextFailsBeforeRunning) {
  auto [ctx, cancel] = base::WithCancel(Background());
  cancel();
  auto st = db_.Exec(ctx, "CREATE TABLE never(x)");
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::kErrCanceled));
  EXPECT_FALSE(db_.Exec(Background(), "SELECT * FROM never"));
}

TEST(TimeText, ReadsEveryForm) {
  using base::Time;
  const Time sec = T(1709647629'000000000);  // 2024-03-05 14:07:09 UTC
  struct Case {
    std::string text;
    std::optional<Time> want;
  };
  std::vector<Case> cases = {
      {"2024-03-05 16:07:09.5 +0200 EET", sec + base::milliseconds(500)},
      {"2024-03-05 14:07:09 +0000 UTC m=+0.012345", sec},
      {"2024-03-05 15:07:09.000000001+01:00", sec + base::nanoseconds(1)},
      {"2024-03-05T12:07:09-02:00", sec},
      {"2024-03-05 14:07:09", sec},
      {"2024-03-05T14:07:09.25Z", sec + base::milliseconds(250)},
      {"2024-03-05 14:07", sec - base::seconds(9)},
      {"2024-03-05T14:07", sec - base::seconds(9)},
      {"2024-03-05", sec - base::seconds(14 * 3600 + 7 * 60 + 9)},
      {"2024-03-05Z", sec - base::seconds(14 * 3600 + 7 * 60 + 9)},
      // Past what Time spans: its first or last instant, not wrapped.
      {"2999-01-01 00:00:00", Time::max()},
      {"2262-04-11 23:47:16.854775808", Time::max()},
      {"2262-04-11 23:47:16.854775807", Time::max()},
      {"1000-01-01", Time::min()},
      {"2024-02-30", std::nullopt},
      {"2024-03-05 25:00:00", std::nullopt},
      {"2024-03-05 14:07:09.1234567891", std::nullopt},
      {"2024-03-05T14:07:09 +0000 UTC", std::nullopt},
      {"2024-03-05 14:07:09+0100", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseTimeText(c.text), c.want);
  }
  EXPECT_EQ(FormatTimeText(sec), "2024-03-05 14:07:09");
  EXPECT_EQ(FormatTimeText(sec + base::milliseconds(120)), "2024-03-05 14:07:09.12");
}

}  // namespace
}  // namespace tavmo::sql
