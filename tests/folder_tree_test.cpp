// A folder of 10,000 files through the file manager of the real
// executable: renamed, deleted into the trash (one entry there, its files
// reached through it) and restored, every file and row following each step.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fm_server.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tavmo::testproc::FmServer;

constexpr int kTreeFiles = 10000;

size_t treeFilesOnDisk(const fs::path& dir) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file()) n++;
  return n;
}

TEST(FolderTree, TenThousandFilesRenamedTrashedAndRestored) {
  FmServer srv("foldertree");
  fs::path many = srv.root() / "files" / "many";
  fs::create_directories(many / "inner");
  for (int i = 0; i < kTreeFiles - 1; ++i) std::ofstream(many / ("file-" + std::to_string(i) + ".txt")) << i;
  std::ofstream(many / "inner" / "deep.txt") << "deep";
  srv.Start();
  srv.answer_wait_s = 120;  // each step handles 10,000 rows: correctness here, speed in bench/
  std::string admin = srv.SignIn("admin");

  ASSERT_EQ(srv.List(admin, "Files://many").size(), static_cast<size_t>(kTreeFiles));  // the files and "inner"
  ASSERT_EQ(srv.List(admin, "Files://many/inner").count("deep.txt"), 1u);
  // Listings answer from the disk while the catalogue fills behind them;
  // the steps below are judged by the rows they leave, so every row is
  // waited for first (the files, "inner" and deep.txt).
  const std::string liveRows =
      "SELECT COUNT(*) FROM nodes WHERE deleted_at IS NULL AND (path LIKE '/many/%' OR path LIKE 'many/%')";
  for (int i = 0; i < 1200 && srv.SQL(liveRows) != std::to_string(kTreeFiles + 1); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(srv.SQL(liveRows), std::to_string(kTreeFiles + 1)) << "the catalogue never held the whole folder";

  auto renamed = srv.PostJSON("/api/files/manager?q=rename", admin,
                              {{"path", "Files://"}, {"item", "Files://many"}, {"name", "moved"}});
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(srv.List(admin, "Files://moved").size(), static_cast<size_t>(kTreeFiles));
  EXPECT_EQ(srv.List(admin, "Files://moved/inner").count("deep.txt"), 1u);
  EXPECT_FALSE(fs::exists(many));
  EXPECT_EQ(srv.SQL("SELECT COUNT(*) FROM nodes WHERE deleted_at IS NULL AND (path LIKE '/many/%' OR path LIKE 'many/%')"),
            "0");

  auto deleted = srv.PostJSON("/api/files/manager?q=delete", admin,
                              {{"path", "Files://"}, {"items", {{{"path", "Files://moved"}}}}});
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(srv.List(admin, "Files://").count("moved"), 0u);
  EXPECT_FALSE(fs::exists(srv.root() / "files" / "moved"));
  // The trash shows the folder once, not each file below it.
  auto trash = srv.Get("/api/files/manager/trash", admin);
  ASSERT_EQ(trash.status, 200) << trash.body;
  json t = json::parse(trash.body, nullptr, false);
  ASSERT_TRUE(t.is_object() && t["entries"].is_array()) << trash.body;
  ASSERT_EQ(t["entries"].size(), 1u) << trash.body.substr(0, 600);
  EXPECT_EQ(t["entries"][0]["name"], "moved");
  EXPECT_EQ(t["total"], 1);
  EXPECT_EQ(srv.SQL("SELECT COUNT(*) FROM nodes WHERE deleted_at IS NOT NULL AND path LIKE '/.tavmo-trash/%'"),
            std::to_string(kTreeFiles + 2));  // the files, "inner" and deep.txt, and the folder

  auto restored = srv.PostJSON("/api/files/manager/restore", admin, {{"node_id", t["entries"][0]["id"]}});
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(srv.List(admin, "Files://moved").size(), static_cast<size_t>(kTreeFiles));
  EXPECT_EQ(srv.List(admin, "Files://moved/inner").count("deep.txt"), 1u);
  EXPECT_EQ(treeFilesOnDisk(srv.root() / "files" / "moved"), static_cast<size_t>(kTreeFiles));  // 9,999 and deep.txt
  EXPECT_EQ(srv.SQL("SELECT COUNT(*) FROM nodes WHERE deleted_at IS NOT NULL"), "0");
  EXPECT_EQ(json::parse(srv.Get("/api/files/manager/trash", admin).body, nullptr, false)["total"], 0);
}

}  // namespace
