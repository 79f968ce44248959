#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backends/appdata/appdata.h"
#include "backends/appdata/appdata_testing.h"
#include "base/testdir.h"

namespace tavmo::appdata {
namespace {

namespace fs = std::filesystem;
using testing::ErrText;

std::set<std::string> Files(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    out.insert(fs::relative(e.path(), dir).string());
  }
  return out;
}

class SQLiteStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = base::MakeTestDir("appdata-sqlite");
    ASSERT_FALSE(root_.empty());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // A store over a folder of its own, not made yet.
  std::unique_ptr<Store> Open(int64_t maxBytes = 0) {
    auto s = OpenSQLite((root_ / ("data" + std::to_string(n_++))).string(), maxBytes);
    EXPECT_TRUE(s) << ErrText(s);
    return s ? std::move(*s) : nullptr;
  }
  fs::path Dir(int n) const { return root_ / ("data" + std::to_string(n)); }

  fs::path root_;
  int n_ = 0;
};

TEST_F(SQLiteStoreTest, Validation) {
  auto s = Open();
  ASSERT_TRUE(s);
  testing::CheckValidation(*s);
  // Names that are no app names reach no file: nothing beside the folder,
  // nothing for them inside it.
  const std::string ok32 = "data0/" + std::string(32, 'a') + ".db";
  for (const auto& f : Files(root_)) {
    EXPECT_TRUE(f == "data0" || f.starts_with("data0/ocr.db") || f.starts_with(ok32)) << f;
  }
}

TEST_F(SQLiteStoreTest, WriteRules) {
  auto s = Open();
  ASSERT_TRUE(s);
  testing::CheckWriteRules(*s);
}

TEST_F(SQLiteStoreTest, BudgetAndUsage) { testing::CheckBudgetAndUsage([&](int64_t max) { return Open(max); }); }

TEST_F(SQLiteStoreTest, List) {
  auto s = Open();
  ASSERT_TRUE(s);
  testing::CheckList(*s);
}

TEST_F(SQLiteStoreTest, ConcurrentWriters) {
  auto s = Open();
  ASSERT_TRUE(s);
  testing::CheckConcurrentWriters(*s);
}

TEST_F(SQLiteStoreTest, FolderAndFiles) {
  EXPECT_EQ(ErrText(OpenSQLite("", 0)), "appdata: no directory");
  const fs::path dir = root_ / "app-plugins" / "data";
  auto s = OpenSQLite(dir.string(), 0);
  ASSERT_TRUE(s) << ErrText(s);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(Files(dir).empty()) << "no database before the first use";

  const base::Context ctx = base::Background();
  // Asking for the figures of an app that never kept data makes no file.
  EXPECT_EQ((*s)->Usage(ctx, "ocr").value_or(UsageFigures{-1, -1}), (UsageFigures{0, 0}));
  EXPECT_TRUE(Files(dir).empty());
  // A read makes it.
  EXPECT_FALSE((*s)->Get(ctx, "ocr", "app", "k").value_or(Store::Found{{}, true}).Found);
  EXPECT_TRUE(fs::exists(dir / "ocr.db"));
  ASSERT_TRUE((*s)->Put(ctx, "ocr", "app", "k", "v", {}));
  EXPECT_TRUE(fs::exists(dir / "ocr.db-wal"));
  EXPECT_TRUE(fs::exists(dir / "ocr.db-shm"));
  EXPECT_EQ((*s)->Driver(), "sqlite");
  EXPECT_TRUE((*s)->NodeLocal());

  // Dropping takes the file and its journal files, and the handle: the next
  // use starts an empty file.
  ASSERT_TRUE((*s)->Put(ctx, "keep", "app", "k", "v", {}));
  ASSERT_TRUE((*s)->Drop(ctx, "ocr")) << "drop";
  EXPECT_FALSE(fs::exists(dir / "ocr.db"));
  EXPECT_FALSE(fs::exists(dir / "ocr.db-wal"));
  EXPECT_FALSE(fs::exists(dir / "ocr.db-shm"));
  EXPECT_TRUE(fs::exists(dir / "keep.db"));
  EXPECT_TRUE((*s)->Drop(ctx, "ocr")) << "dropping again: nothing to remove is no error";
  EXPECT_TRUE(base::Is((*s)->Drop(ctx, "Bad").error(), ErrBadApp));
  EXPECT_EQ((*s)->Put(ctx, "ocr", "app", "k", "v", {}).value_or(-1), 1);

  // The records outlive the store.
  ASSERT_TRUE((*s)->Close());
  auto again = OpenSQLite(dir.string(), 0);
  ASSERT_TRUE(again);
  auto got = (*again)->Get(ctx, "keep", "app", "k");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->E, (Entry{"k", "v", 1, false}));
  EXPECT_EQ((*again)->Usage(ctx, "keep").value_or(UsageFigures{}), (UsageFigures{1, 2}));

  // A folder that cannot be made is said.
  std::ofstream(root_ / "plain-file") << "x";
  auto bad = OpenSQLite((root_ / "plain-file" / "data").string(), 0);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("appdata: ")) << bad.error().message();
}

TEST_F(SQLiteStoreTest, AFileThatCannotBeOpenedIsNotKept) {
  auto s = Open();
  ASSERT_TRUE(s);
  const base::Context ctx = base::Background();
  // A folder where the app's file belongs.
  fs::create_directories(Dir(0) / "ocr.db");
  auto r = s->Put(ctx, "ocr", "app", "k", "v", {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("appdata: ocr: ")) << r.error().message();
  // Once the way is clear the next use opens the file: nothing was cached.
  fs::remove(Dir(0) / "ocr.db");
  EXPECT_EQ(s->Put(ctx, "ocr", "app", "k", "v", {}).value_or(-1), 1);
}

// The writer of the test below, run as a process of its own (this test
// executable started again with the folder in TAVMO_APPDATA_WRITER): it
// writes until it is killed. Skipped in an ordinary run.
TEST(SQLiteStoreWriter, WritesUntilKilled) {
  const char* dir = std::getenv("TAVMO_APPDATA_WRITER");
  if (dir == nullptr || *dir == '\0') GTEST_SKIP() << "the killed writer's child; run by KilledWriterLeavesConsistentData";
  auto s = OpenSQLite(dir, 0);
  if (!s) ::_exit(2);
  const base::Context ctx = base::Background();
  for (int64_t i = 0;; ++i) {
    std::string key = "k" + std::to_string(i % 300);
    if (i % 3 == 0) (void)(*s)->Incr(ctx, "ocr", "t:1", "n" + std::to_string(i % 7), 1);
    else if (i % 5 == 0) (void)(*s)->Delete(ctx, "ocr", "app", key, 0);
    else (void)(*s)->Put(ctx, "ocr", "app", key, std::string(static_cast<size_t>(i % 97), 'x'), {});
    if (i == 200) std::ofstream(fs::path(dir) / "started") << "1";
  }
}

// A writer killed with SIGKILL in the middle of its writes leaves records and
// figures that agree: each write is whole or absent.
TEST_F(SQLiteStoreTest, KilledWriterLeavesConsistentData) {
  const fs::path dir = Dir(0);
  ASSERT_TRUE(Open());
  const std::string env = "TAVMO_APPDATA_WRITER=" + dir.string();
  std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=SQLiteStoreWriter.WritesUntilKilled"};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envs = {env};
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("TAVMO_APPDATA_WRITER=")) envs.emplace_back(*e);
  }
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()), 0);
  // The child ends with the test, whatever happens below.
  struct Reap {
    pid_t pid;
    int status = 0;
    bool done = false;
    void Kill() {
      if (done) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      done = true;
    }
    ~Reap() { Kill(); }
  } reap{child};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!fs::exists(dir / "started") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(fs::exists(dir / "started")) << "the writer never got going";
  reap.Kill();
  ASSERT_TRUE(WIFSIGNALED(reap.status));

  auto s = OpenSQLite(dir.string(), 0);
  ASSERT_TRUE(s);
  auto u = (*s)->Usage(base::Background(), "ocr");
  ASSERT_TRUE(u) << ErrText(u);
  EXPECT_GT(u->Keys, 0);
  EXPECT_EQ(*u, testing::Counted(**s, "ocr", {"app", "t:1"}));
  // And the store goes on writing.
  EXPECT_TRUE((*s)->Incr(base::Background(), "ocr", "t:1", "n0", 1));
}

}  // namespace
}  // namespace tavmo::appdata
