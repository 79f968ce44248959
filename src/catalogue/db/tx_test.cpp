#include "catalogue/db/tx.h"

#include <gtest/gtest.h>

#include "base/testdir.h"

#include <cstdlib>
#include <filesystem>

namespace tavmo::db {
namespace {

using base::Background;

std::filesystem::path TxDir() {
  auto d = base::MakeTestDir("tx");
  EXPECT_FALSE(d.empty());
  return d;
}

sql::DB OpenOne(const std::filesystem::path& file) {
  sql::DB db = sql::Open("sqlite3", file.string() + "?_pragma=busy_timeout(5000)&_pragma=foreign_keys(1)").value();
  db.SetMaxOpenConns(1);
  EXPECT_TRUE(db.Exec(Background(), "CREATE TABLE IF NOT EXISTS t (k TEXT PRIMARY KEY, rev INTEGER NOT NULL)"));
  return db;
}

class TxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TxDir();
    db_ = OpenOne(dir_ / "a.db");
  }
  void TearDown() override {
    (void)db_.Close();
    std::filesystem::remove_all(dir_);
  }
  int64_t Rows(const sql::DB& db) {
    int64_t n = -1;
    EXPECT_TRUE(db.QueryRow(Background(), "SELECT count(*) FROM t").Scan(n));
    return n;
  }
  static base::Status Insert(const base::Context& ctx, const sql::DB& db, std::string_view k) {
    TRY(Conn(ctx, db).Exec(ctx, "INSERT INTO t (k, rev) VALUES (?, 1)", k));
    return base::Ok();
  }

  std::filesystem::path dir_;
  sql::DB db_;
};

TEST_F(TxTest, RunInTxCommitsOrRollsBack) {
  ASSERT_TRUE(RunInTx(Background(), db_, [&](const base::Context& ctx) { return Insert(ctx, db_, "a"); }));
  EXPECT_EQ(Rows(db_), 1);
  auto st = RunInTx(Background(), db_, [&](const base::Context& ctx) -> base::Status {
    TRY(Insert(ctx, db_, "b"));
    return base::Fail("boom");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "boom");
  EXPECT_EQ(Rows(db_), 1);
}

TEST_F(TxTest, NestedRunInTxIsOneUnit) {
  // The inner failure, passed on, undoes the outer work too.
  auto st = RunInTx(Background(), db_, [&](const base::Context& ctx) -> base::Status {
    TRY(Insert(ctx, db_, "outer"));
    return RunInTx(ctx, db_, [&](const base::Context& inner) -> base::Status {
      TRY(Insert(inner, db_, "inner"));
      return base::Fail("inner failed");
    });
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "inner failed");
  EXPECT_EQ(Rows(db_), 0);

  // Handled by the outer function, the inner failure still undoes the
  // inner writes (a savepoint), and the outer work commits.
  ASSERT_TRUE(RunInTx(Background(), db_, [&](const base::Context& ctx) -> base::Status {
    TRY(Insert(ctx, db_, "outer"));
    (void)RunInTx(ctx, db_, [&](const base::Context& inner) -> base::Status {
      TRY(Insert(inner, db_, "inner"));
      return base::Fail("handled");
    });
    // Two levels deep: the middle level succeeds, the innermost fails.
    TRY(RunInTx(ctx, db_, [&](const base::Context& mid) -> base::Status {
      TRY(Insert(mid, db_, "mid"));
      (void)RunInTx(mid, db_, [&](const base::Context& deep) -> base::Status {
        TRY(Insert(deep, db_, "deep"));
        return base::Fail("handled too");
      });
      return Insert(mid, db_, "mid2");
    }));
    return base::Ok();
  }));
  std::vector<std::string> keys;
  auto rows = db_.Query(Background(), "SELECT k FROM t ORDER BY k").value();
  while (rows.Next()) {
    std::string k;
    ASSERT_TRUE(rows.Scan(k));
    keys.push_back(k);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"mid", "mid2", "outer"}));

  // A successful inner call's writes fall with the outer failure.
  auto st2 = RunInTx(Background(), db_, [&](const base::Context& ctx) -> base::Status {
    TRY(RunInTx(ctx, db_, [&](const base::Context& inner) { return Insert(inner, db_, "gone"); }));
    return base::Fail("outer failed");
  });
  ASSERT_FALSE(st2);
  EXPECT_EQ(Rows(db_), 3);
}

TEST_F(TxTest, StatementOutsideTheCarriedTransactionFailsInsteadOfWaiting) {
  auto st = RunInTx(Background(), db_, [&](const base::Context& ctx) -> base::Status {
    TRY(Insert(ctx, db_, "in"));
    EXPECT_EQ(&Conn(ctx, db_), CarriedTx(ctx, db_));
    // The bare handle, not Conn: the one connection is taken by this very
    // transaction.
    auto bare = db_.Exec(ctx, "INSERT INTO t (k, rev) VALUES ('out', 1)");
    EXPECT_FALSE(bare);
    if (!bare) {
      EXPECT_TRUE(base::Is(bare.error(), sql::kErrConnHeld)) << bare.error().message();
    }
    return base::Ok();
  });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(Rows(db_), 1);
  EXPECT_EQ(&Conn(Background(), db_), &db_);
}

TEST_F(TxTest, AnotherHandleGetsItsOwnTransaction) {
  sql::DB other = OpenOne(dir_ / "b.db");
  auto st = RunInTx(Background(), db_, [&](const base::Context& ctx) -> base::Status {
    TRY(Insert(ctx, db_, "a1"));
    (void)RunInTx(ctx, other, [&](const base::Context& inner) -> base::Status {
      TRY(Insert(inner, other, "b1"));
      // The outer handle's statements still join the outer transaction.
      TRY(Insert(inner, db_, "a2"));
      return base::Fail("roll back b only");
    });
    return base::Ok();
  });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(Rows(db_), 2);
  EXPECT_EQ(Rows(other), 0);
  (void)other.Close();
}

TEST_F(TxTest, BeginOwnTxRefusesInsideACarriedTransaction) {
  auto own = BeginOwnTx(Background(), db_);
  ASSERT_TRUE(own);
  ASSERT_TRUE(own->Rollback());
  auto st = RunInTx(Background(), db_, [&](const base::Context& ctx) -> base::Status {
    auto tx = BeginOwnTx(ctx, db_);
    EXPECT_FALSE(tx);
    if (!tx) return base::Fail(tx.error());
    return base::Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), kErrOwnTx));
  EXPECT_EQ(st.error().message(), "db: this operation opens its own transaction and cannot run inside another");
}

TEST_F(TxTest, InsertFirstAndUpdateAtRev) {
  int64_t rev = 0;
  ASSERT_TRUE(insertFirst(Background(), db_, "lock", rev, "INSERT INTO t (k, rev) VALUES ('x', 1)").value());
  EXPECT_EQ(rev, 1);
  int64_t loser = 0;
  auto second = insertFirst(Background(), db_, "lock", loser, "INSERT INTO t (k, rev) VALUES (?, 1);", "x");
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_EQ(loser, 0);
  int64_t none = 0;
  auto bad = insertFirst(Background(), db_, "lock", none, "INSERT INTO nowhere VALUES (1)");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("lock: no such table")) << bad.error().message();
  // Other failures than the conflict stay failures.
  auto null_rev = insertFirst(Background(), db_, "lock", none, "INSERT INTO t (k, rev) VALUES ('y', NULL)");
  ASSERT_FALSE(null_rev);
  EXPECT_TRUE(null_rev.error().message().starts_with("lock: ")) << null_rev.error().message();

  // Losing inside a transaction leaves it usable: no failed statement.
  ASSERT_TRUE(RunInTx(Background(), db_, [&](const base::Context& ctx) -> base::Status {
    int64_t r = 0;
    bool won = TRY(insertFirst(ctx, db_, "lock", r, "INSERT INTO t (k, rev) VALUES ('x', 1)"));
    EXPECT_FALSE(won);
    won = TRY(insertFirst(ctx, db_, "lock", r, "INSERT INTO t (k, rev) VALUES ('z', 1)"));
    EXPECT_TRUE(won);
    return base::Ok();
  }));
  EXPECT_EQ(Rows(db_), 2);

  const char* upd = "UPDATE t SET rev = ? WHERE k = 'x' AND rev = ?";
  ASSERT_TRUE(updateAtRev(Background(), db_, "save", rev, 1, upd, 2, 1).value());
  EXPECT_EQ(rev, 2);
  int64_t stale = 1;
  auto lost = updateAtRev(Background(), db_, "save", stale, 1, upd, 2, 1);
  ASSERT_TRUE(lost);
  EXPECT_FALSE(*lost);
  EXPECT_EQ(stale, 1);
  auto failed = updateAtRev(Background(), db_, "save", stale, 1, "UPDATE nowhere SET x = 1");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("save: ")) << failed.error().message();
}

TEST_F(TxTest, QueryHelpers) {
  ASSERT_TRUE(db_.Exec(Background(), "INSERT INTO t VALUES ('a', 1), ('b', 2)"));
  RowReader<std::string> reader = [](RowScanner& r) -> base::Result<std::string> {
    std::string k;
    TRY(r.Scan(k));
    return k;
  };
  auto all = queryRows(Background(), db_, reader, "list", "SELECT k FROM t ORDER BY k").value();
  EXPECT_EQ(all, (std::vector<std::string>{"a", "b"}));
  auto some = queryRows(Background(), db_, reader, "list", "SELECT k FROM t WHERE rev > ?", 1).value();
  EXPECT_EQ(some, std::vector<std::string>{"b"});
  auto bad = queryRows(Background(), db_, reader, "list", "SELECT k FROM nowhere");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("list: no such table")) << bad.error().message();

  auto one = queryRow(Background(), db_, reader, "get", "SELECT k FROM t WHERE rev = ?", 2).value();
  EXPECT_EQ(one, "b");
  auto missing = queryRow(Background(), db_, reader, "get", "SELECT k FROM t WHERE rev = ?", 9);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  auto failed = queryRow(Background(), db_, reader, "get", "SELECT nope FROM t");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("get: ")) << failed.error().message();
}

TEST(Claimed, Cases) {
  sql::ExecResult none{0, std::nullopt}, one{1, std::nullopt}, unknown{};
  EXPECT_FALSE(Claimed(none).value());
  EXPECT_TRUE(Claimed(one).value());
  EXPECT_FALSE(Claimed(unknown));
  auto err = Claimed(base::Result<sql::ExecResult>(base::Fail("exec failed")));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "exec failed");
}

TEST(AuditActionPrefixes, Cases) {
  using V = std::vector<std::string>;
  struct Case {
    std::string filter;
    std::optional<V> want;
  };
  std::vector<Case> cases = {
      {"file., share.", V{"file.%", "share.%"}},
      {"file.", V{"file.%"}},
      {"file.upload", std::nullopt},
      {"file., share", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
      {"file.,.", std::nullopt},
      {"app_plugin.", V{"app\\_plugin.%"}},
      {"100%.,a\\b.", V{"100\\%.%", "a\\\\b.%"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    EXPECT_EQ(AuditActionPrefixes(c.filter), c.want);
  }
}

}  // namespace
}  // namespace tavmo::db
