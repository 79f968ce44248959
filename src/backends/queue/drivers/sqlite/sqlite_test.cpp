#include "backends/queue/drivers/sqlite/sqlite.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/testdir.h"
#include "catalogue/db/driver.h"
#include "catalogue/db/drivers/sqlite/driver.h"
#include "catalogue/db/tx.h"
#include "backends/queue/registry.h"

namespace tavmo::queue::sqlite {
namespace {

using namespace std::chrono_literals;

class SQLiteQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    base::SetDefaultLogger(base::Logger(base::NewTextHandler(base::StderrSink(), base::Level::kWarn)));
    dir_ = base::MakeTestDir("queue-sqlite");
    ASSERT_FALSE(dir_.empty());
    db::sqlite::Driver d;
    auto db = d.Open(ctx, (dir_ / "c.sqlite").string());
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE(db::Migrate(ctx, d, *db));
    db_ = *db;
    ASSERT_TRUE(drv.Init(ctx, {{"db", db_}}));
  }
  void TearDown() override {
    (void)db_.Close();
    std::filesystem::remove_all(dir_);
  }
  std::string Enq(Op op) {
    if (op.Type.empty()) op.Type = "t";
    auto r = drv.Enqueue(ctx, op);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or("");
  }

  base::Context ctx;
  std::filesystem::path dir_;
  sql::DB db_;
  Driver drv;
};

TEST(SQLTime, RoundsUpToAWholeSecond) {
  EXPECT_TRUE(SQLTime(std::nullopt).is_null());
  base::Time t = base::FromCivil({2026, 3, 1, 10, 0, 0, 200'000'000});
  EXPECT_EQ(SQLTime(t).as_text(), "2026-03-01 10:00:01");
  EXPECT_EQ(SQLTime(base::FromCivil({2026, 3, 1, 7, 5, 9, 0})).as_text(), "2026-03-01 07:05:09");
}

TEST(Registration, SQLiteAndMySQLNames) {
  Register();
  auto s = queue::Get("sqlite");
  auto m = queue::Get("mysql");
  ASSERT_TRUE(s && m);
  EXPECT_EQ((*s)->Name(), "sqlite");
  EXPECT_EQ((*m)->Name(), "mysql");
  base::Context ctx;
  auto st = (*m)->Init(ctx, {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("queue/mysql: supply the application")) << st.error().message();
  st = (*s)->Init(ctx, {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("queue/sqlite: dsn required")) << st.error().message();
}

TEST_F(SQLiteQueue, NotBeforeIsStoredRoundedUp) {
  Op op;
  op.NotBefore = base::Now() + 1h + 200ms;
  std::string id = Enq(op);
  std::string stored;
  ASSERT_TRUE(db_.QueryRow(ctx, "SELECT not_before FROM ops_queue WHERE id = ?", id).Scan(stored));
  EXPECT_EQ(stored, SQLTime(op.NotBefore).as_text());
  EXPECT_TRUE(base::Is(drv.Dequeue(ctx, {}).error(), kErrEmpty));
  // Due once the database's clock passes it.
  ASSERT_TRUE(db_.Exec(ctx, "UPDATE ops_queue SET not_before = DATETIME('now', '-1 seconds') WHERE id = ?", id));
  EXPECT_EQ(drv.Dequeue(ctx, {})->ID, id);
}

// An op queued inside the catalogue's transaction on the same database
// commits and rolls back with it; a refused duplicate leaves the rest of
// that transaction to commit.
TEST_F(SQLiteQueue, OpsQueuedInACarriedTransactionFollowIt) {
  auto count = [&](const std::string& type) {
    int64_t n = -1;
    EXPECT_TRUE(db_.QueryRow(ctx, "SELECT COUNT(*) FROM ops_queue WHERE type = ?", type).Scan(n));
    return n;
  };
  Op op;
  op.Type = "rolled";
  auto st = db::RunInTx(ctx, db_, [&](const base::Context& tx) -> base::Status {
    TRY(drv.Enqueue(tx, op));
    return base::Fail("the caller gives up");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(count("rolled"), 0);

  Op first;
  first.Type = "kept";
  first.DedupKey = "kept:1";
  Op again = first;
  st = db::RunInTx(ctx, db_, [&](const base::Context& tx) -> base::Status {
    TRY(drv.Enqueue(tx, first));
    auto dup = drv.Enqueue(tx, again);
    EXPECT_FALSE(dup);
    if (!dup) {
      EXPECT_TRUE(base::Is(dup.error(), kErrDuplicate)) << dup.error().message();
    }
    Op other;
    other.Type = "kept";
    TRY(drv.Enqueue(tx, other));
    return base::Ok();
  });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(count("kept"), 2);
}

TEST_F(SQLiteQueue, OrphanGraceInWholeSeconds) {
  Op three;
  three.MaxAttempts = 3;
  Op spent;
  spent.MaxAttempts = 3;
  std::string young = Enq(three), old = Enq(three), done = Enq(spent);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(drv.Dequeue(ctx, {}));
  auto age = [&](const std::string& id, int secs, int attempts) {
    ASSERT_TRUE(db_.Exec(ctx,
                         "UPDATE ops_queue SET started_at = DATETIME('now', '-' || ? || ' seconds'), attempts = ? "
                         "WHERE id = ?",
                         secs, attempts, id));
  };
  // Two seconds either side of the grace: the database clock has whole
  // seconds, and one may tick between the ageing and the recovery.
  age(young, 298, 1);
  age(old, 302, 1);
  age(done, 302, 3);
  Recovered r = drv.RecoverOrphans(ctx, 300s);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Count, 2);
  EXPECT_EQ(drv.Get(ctx, young)->Status, "running");
  Op o = drv.Get(ctx, old).value();
  EXPECT_EQ(o.Status, "pending");
  EXPECT_EQ(o.Attempts, 1);
  EXPECT_FALSE(o.StartedAt.has_value());
  Op d = drv.Get(ctx, done).value();
  EXPECT_EQ(d.Status, "failed");
  EXPECT_EQ(d.LastError, InterruptedError);
  // A running row without a start time is always an orphan.
  ASSERT_TRUE(db_.Exec(ctx, "UPDATE ops_queue SET started_at = NULL WHERE id = ?", young));
  EXPECT_EQ(drv.RecoverOrphans(ctx, 1h).Count, 1);
}

TEST_F(SQLiteQueue, CallerIDsAndPayloads) {
  Op op;
  op.Type = "t";
  op.ID = "fixed";
  op.Payload = {{"n", 3}, {"s", "x"}};
  ASSERT_EQ(Enq(op), "fixed");
  Op again = op;
  auto plain = drv.Enqueue(ctx, again);
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().message().starts_with("queue/sqlite: insert: ")) << plain.error().message();
  again.DedupKey = "k";
  EXPECT_TRUE(base::Is(drv.Enqueue(ctx, again).error(), kErrDuplicate));  // primary key, read as unique
  Op got = drv.Get(ctx, "fixed").value();
  EXPECT_EQ(got.Payload["n"], 3.0);
  EXPECT_EQ(got.Payload["s"], "x");
  ASSERT_TRUE(db_.Exec(ctx, "UPDATE ops_queue SET payload = 'not json' WHERE id = 'fixed'"));
  EXPECT_TRUE(drv.Get(ctx, "fixed")->Payload->empty());
}

TEST_F(SQLiteQueue, ListBoundsAndOrder) {
  for (int i = 0; i < 120; ++i) Enq(Op{});
  for (int limit : {0, 501, -1}) {
    Page p = drv.List(ctx, "", limit, 0).value();
    EXPECT_EQ(p.Ops.size(), 100u) << limit;
    EXPECT_EQ(p.Total, 120);
  }
  Page tail = drv.List(ctx, "pending", 50, 100).value();
  EXPECT_EQ(tail.Ops.size(), 20u);
  EXPECT_EQ(tail.Total, 120);
  EXPECT_EQ(drv.List(ctx, "failed", 10, -3)->Total, 0);
}

// Claims from many threads on the shared handle: each op once.
TEST_F(SQLiteQueue, ConcurrentClaimsNeverShareAnOp) {
  for (int i = 0; i < 300; ++i) Enq(Op{});
  std::mutex mu;
  std::set<std::string> ids;
  std::atomic<int> dupes{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      for (;;) {
        auto op = drv.Dequeue(ctx, {"t"});
        if (!op) {
          if (base::Is(op.error(), kErrEmpty)) return;
          continue;
        }
        std::lock_guard lock(mu);
        if (!ids.insert(op->ID).second) ++dupes;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ids.size(), 300u);
  EXPECT_EQ(dupes.load(), 0);
  EXPECT_EQ(drv.Stats(ctx)->Running, 300);
}

}  // namespace
}  // namespace tavmo::queue::sqlite
