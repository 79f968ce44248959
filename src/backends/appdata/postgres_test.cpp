#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backends/appdata/appdata.h"
#include "backends/appdata/appdata_testing.h"
#include "base/testdir.h"
#include "lib/sql/postgres_testing.h"
#include "lib/sql/sql.h"

namespace tavmo::appdata {
namespace {

namespace fs = std::filesystem;
namespace pgt = sql::postgres::testing;
using testing::ErrText;

class PostgresStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = pgt::FindPrivateServer();
    if (server_.dsn.empty()) GTEST_SKIP() << server_.skip;
  }
  // A store over a scratch database of its own.
  std::unique_ptr<Store> Open(int64_t maxBytes = 0) {
    auto db = pgt::ScratchDatabase::Create(server_.dsn, "appdata");
    EXPECT_TRUE(db) << ErrText(db);
    if (!db) return nullptr;
    dbs_.push_back(std::make_unique<pgt::ScratchDatabase>(std::move(*db)));
    auto s = OpenPostgres(base::Background(), dbs_.back()->DSN(), "", maxBytes);
    EXPECT_TRUE(s) << ErrText(s);
    return s ? std::move(*s) : nullptr;
  }
  void TearDown() override {
    // Stores close before their databases are dropped.
    dbs_.clear();
  }

  pgt::PrivateServer server_;
  std::vector<std::unique_ptr<pgt::ScratchDatabase>> dbs_;
};

TEST_F(PostgresStoreTest, Validation) {
  auto s = Open();
  ASSERT_TRUE(s);
  testing::CheckValidation(*s);
}

TEST_F(PostgresStoreTest, WriteRules) {
  auto s = Open();
  ASSERT_TRUE(s);
  testing::CheckWriteRules(*s);
}

TEST_F(PostgresStoreTest, BudgetAndUsage) {
  testing::CheckBudgetAndUsage([&](int64_t max) { return Open(max); });
}

TEST_F(PostgresStoreTest, List) {
  auto s = Open();
  ASSERT_TRUE(s);
  testing::CheckList(*s);
}

TEST_F(PostgresStoreTest, ConcurrentWriters) {
  auto s = Open();
  ASSERT_TRUE(s);
  testing::CheckConcurrentWriters(*s);
}

// The tables, one pair for every app; opening again keeps the records; the
// catalogue's own database is refused, another one on its server is not.
TEST_F(PostgresStoreTest, TablesAndTheCataloguesDatabase) {
  auto s = Open();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Driver(), "postgres");
  EXPECT_FALSE(s->NodeLocal());
  const base::Context ctx = base::Background();
  ASSERT_TRUE(s->Put(ctx, "ocr", "app", "k", "v", {}));
  ASSERT_TRUE(s->Put(ctx, "other", "t:4", "k", "w", {}));
  const std::string dsn = dbs_.back()->DSN();
  auto db = sql::Open("postgres", dsn);
  ASSERT_TRUE(db);
  int64_t tables = 0;
  ASSERT_TRUE(db->QueryRow(ctx,
                           "SELECT count(*) FROM information_schema.tables WHERE table_name IN "
                           "('tavmo_app_data', 'tavmo_app_usage')")
                  .Scan(tables));
  EXPECT_EQ(tables, 2);
  int64_t rows = 0;
  ASSERT_TRUE(db->QueryRow(ctx, "SELECT count(*) FROM tavmo_app_usage").Scan(rows));
  EXPECT_EQ(rows, 2) << "a usage row per app that wrote";
  ASSERT_TRUE(s->Close());
  (void)db->Close();

  auto again = OpenPostgres(ctx, dsn, "", 0);
  ASSERT_TRUE(again) << ErrText(again);
  EXPECT_EQ((*again)->Get(ctx, "other", "t:4", "k")->E, (Entry{"k", "w", 1, false}));
  ASSERT_TRUE((*again)->Drop(ctx, "other"));
  EXPECT_EQ((*again)->Usage(ctx, "other").value_or(UsageFigures{-1, -1}), (UsageFigures{0, 0}));
  EXPECT_EQ((*again)->Usage(ctx, "ocr").value_or(UsageFigures{-1, -1}), (UsageFigures{1, 2}));
  ASSERT_TRUE((*again)->Close());

  auto same = OpenPostgres(ctx, dsn, dsn, 0);
  ASSERT_FALSE(same);
  EXPECT_TRUE(base::Is(same.error(), ErrSameDatabase));
  auto beside = OpenPostgres(ctx, dsn, server_.dsn + " dbname=postgres", 0);
  ASSERT_TRUE(beside) << ErrText(beside);
  ASSERT_TRUE((*beside)->Close());
}

// A server that cannot be reached fails the open with "appdata: ..."; one
// that goes away under the store fails the calls, changes nothing, and the
// store answers again once it is back.
TEST_F(PostgresStoreTest, ServerStoppedAndBack) {
  auto refused = OpenPostgres(base::Background(), "host=127.0.0.1 port=1 dbname=apps connect_timeout=5", "", 0);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("appdata: ")) << refused.error().message();

  // A cluster of this test's own, so that stopping it harms no other test.
  const fs::path dir = base::MakeTestDir("appdata-pg");
  ASSERT_FALSE(dir.empty());
  const std::string script =
      (fs::path(__FILE__).parent_path() / "../../../scripts/postgres-private.sh").lexically_normal().string();
  auto run = [&](const std::string& what) {
    return base::CommandOutput("bash '" + script + "' " + what + " '" + dir.string() + "' 2>&1; echo rc=$?");
  };
  std::string out = run("start");
  struct Stop {
    std::function<void()> f;
    ~Stop() { f(); }
  } stop{[&] {
    (void)run("stop");
    std::error_code ec;
    fs::remove_all(dir, ec);
  }};
  ASSERT_NE(out.find("rc=0"), std::string::npos) << out;
  if (fs::exists(dir / "skip")) GTEST_SKIP() << "no cluster of its own: " << out;
  std::ifstream in(dir / "dsn");
  std::string base;
  std::getline(in, base);
  ASSERT_FALSE(base.empty());
  const base::Context ctx = base::Background();
  auto s = OpenPostgres(ctx, base + " dbname=postgres connect_timeout=5", "", 0);
  ASSERT_TRUE(s) << ErrText(s);
  ASSERT_EQ((*s)->Incr(ctx, "ocr", "app", "n", 1).value_or(-1), 1);
  {
    // The test cluster commits without waiting for its log: what came
    // before the kill is made to stay.
    auto admin = sql::Open("postgres", base + " dbname=postgres");
    ASSERT_TRUE(admin);
    ASSERT_TRUE(admin->Exec(ctx, "CHECKPOINT"));
    (void)admin->Close();
  }

  out = run("kill");
  ASSERT_NE(out.find("rc=0"), std::string::npos) << out;
  auto failed = (*s)->Incr(ctx, "ocr", "app", "n", 1);
  EXPECT_FALSE(failed) << "a write to a stopped server";
  EXPECT_FALSE((*s)->Get(ctx, "ocr", "app", "n")) << "a read from a stopped server";

  out = run("revive");
  ASSERT_NE(out.find("rc=0"), std::string::npos) << out;
  // The pool makes new connections; the failed write changed nothing.
  base::Result<Store::Found> got = base::Fail("not asked");
  for (int i = 0; i < 50 && !got; ++i) {
    got = (*s)->Get(ctx, "ocr", "app", "n");
    if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(got) << ErrText(got);
  EXPECT_EQ(got->E.Value, "1");
  // Connections the pool kept from before may still fail once each; a
  // failed write changes nothing, so it is tried again.
  base::Result<int64_t> incr = base::Fail("not asked");
  for (int i = 0; i < 50 && !incr; ++i) {
    incr = (*s)->Incr(ctx, "ocr", "app", "n", 1);
    if (!incr) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(incr.value_or(-1), 2) << ErrText(incr);
  EXPECT_EQ((*s)->Usage(ctx, "ocr").value_or(UsageFigures{}), (UsageFigures{1, 2}));
  ASSERT_TRUE((*s)->Close());
}

}  // namespace
}  // namespace tavmo::appdata
