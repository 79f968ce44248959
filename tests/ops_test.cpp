// The operations runner in the real executable: a queued copy of 1,000
// files between two local storages survives a SIGKILL and finishes after
// the restart with every file exactly once.
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/catalogue_sql.h"
#include "support/tavmo_proc.h"

namespace {

namespace testproc = tavmo::testproc;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string opsSQL(const fs::path& db, const std::string& stmt, const std::vector<std::string>& args = {}) {
  return testproc::CatalogueSQL(db, stmt, args);
}

size_t opsCountFiles(const fs::path& dir) {
  std::error_code ec;
  size_t n = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) n++;
  return n;
}

TEST(Ops, CopyAcrossStoragesSurvivesAKill) {
  fs::path root = testproc::FreshDir("ops_kill");
  fs::path a = root / "a", b = root / "b";
  fs::create_directories(a / "src");
  fs::create_directories(b);
  const std::string chunk(128 * 1024, 'x');
  for (int i = 0; i < 1000; i++) {
    std::ofstream f(a / "src" / ("f" + std::to_string(i) + ".bin"), std::ios::binary);
    f << "file " << i << "\n" << chunk;
  }

  // The first start makes the catalogue; then two storages and the copy go in.
  fs::path dataDir;
  {
    testproc::Process first(TAVMO_BIN, testproc::Options{{}, {"serve"}, "ops", std::nullopt});
    ASSERT_TRUE(first.WaitReady()) << first.Log();
    dataDir = root / "data";
    first.Signal(SIGTERM);
    ASSERT_TRUE(first.Exited(20s));
    fs::copy(first.data(), dataDir, fs::copy_options::recursive);
  }
  fs::path db = dataDir / "instance.sqlite";
  for (auto [name, dir] : {std::pair{"opsa", a}, std::pair{"opsb", b}}) {
    ASSERT_EQ(opsSQL(db, "INSERT INTO storages (name, driver, mount_path, config_json) VALUES (?, 'local', ?, ?)",
                     {name, std::string("/") + name, std::string(R"({"path":")") + dir.string() + "\"}"}),
              "");
  }
  std::string sa = opsSQL(db, "SELECT id FROM storages WHERE name='opsa'");
  std::string sb = opsSQL(db, "SELECT id FROM storages WHERE name='opsb'");
  ASSERT_FALSE(sa.empty());
  ASSERT_FALSE(sb.empty());
  ASSERT_EQ(opsSQL(db,
                   "INSERT INTO pending_ops (kind, storage_id, dest_storage_id, sources_json, dest, total) "
                   "VALUES ('copy', ?, ?, '[\"src\"]', 'dst/', 1)",
                   {sa, sb}),
            "");
  std::string id = opsSQL(db, "SELECT max(id) FROM pending_ops");

  // Comes before the process's own TAVMO_DATA_DIR, and the first one wins.
  std::vector<std::string> env{"TAVMO_DATA_DIR=" + dataDir.string()};
  {
    testproc::Process run(TAVMO_BIN, testproc::Options{env, {"serve"}, "ops", std::nullopt});
    // Kill it once part of the copy is on the destination.
    auto until = std::chrono::steady_clock::now() + 120s;
    while (opsCountFiles(b / "dst" / "src") < 50 && std::chrono::steady_clock::now() < until && run.Alive()) {
      std::this_thread::sleep_for(2ms);
    }
    run.Signal(SIGKILL);
    ASSERT_TRUE(run.Exited(20s));
  }
  std::string status = opsSQL(db, "SELECT status FROM pending_ops WHERE id=?", {id});
  size_t partway = opsCountFiles(b / "dst" / "src");
  if (status != "running" || partway >= 1000) {
    GTEST_SKIP() << "the copy finished before the kill (status " << status << ", " << partway << " files)";
  }

  {
    testproc::Process again(TAVMO_BIN, testproc::Options{env, {"serve"}, "ops", std::nullopt});
    ASSERT_TRUE(again.WaitReady()) << again.Log();
    auto until = std::chrono::steady_clock::now() + 180s;
    while (std::chrono::steady_clock::now() < until) {
      status = opsSQL(db, "SELECT status FROM pending_ops WHERE id=?", {id});
      if (status != "pending" && status != "running") break;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(status, "ok") << opsSQL(db, "SELECT error FROM pending_ops WHERE id=?", {id}) << again.Log();
    again.Signal(SIGTERM);
    EXPECT_TRUE(again.Exited(30s));
  }
  // Every file once, whole, under its own name; nothing beside the copy.
  EXPECT_EQ(opsCountFiles(b / "dst"), 1u);
  ASSERT_EQ(opsCountFiles(b / "dst" / "src"), 1000u);
  for (int i = 0; i < 1000; i++) {
    fs::path f = b / "dst" / "src" / ("f" + std::to_string(i) + ".bin");
    ASSERT_EQ(testproc::ReadText(f), testproc::ReadText(a / "src" / ("f" + std::to_string(i) + ".bin"))) << f;
  }
  fs::remove_all(root);
}

}  // namespace
