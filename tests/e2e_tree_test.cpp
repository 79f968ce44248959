// Whole folder trees through the e2e_vectors tool, run as a shell runs it:
// the name pass over a plain tree on disk, and run again.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/command.h"

namespace e2etree {

namespace fs = std::filesystem;

const std::string kTool = TAVMO_E2E_VECTORS;

struct E2ETree : ::testing::Test {
  fs::path dir;
  void SetUp() override {
    const char* tmp = std::getenv("TAVMO_TEST_TMP");
    dir = fs::path(tmp ? tmp : "/tmp") / ("e2e-tree-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  tavmo::testcmd::Result Tool(std::vector<std::string> args) {
    args.insert(args.begin(), kTool);
    return tavmo::testcmd::Run(args);
  }
  void Write(const fs::path& p, const std::string& s) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << s;
  }
  // Every path below root, relative, sorted.
  std::vector<std::string> Paths(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(e.path(), root).string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(E2ETree, NamePassEncryptsEveryPlainNameOnce) {
  fs::path t = dir / "plain";
  Write(t / "photos/cat.jpg", "cat");
  Write(t / "photos/2026/dog.jpg", "dog");
  Write(t / std::string(200, 'L'), "long");
  Write(t / "notes.txt", "notes");
  auto made = Tool({"create", "--password", "secret123", "--iter", "600000", "--names", "--out",
                    (t / ".tavmo-e2e.json").string()});
  ASSERT_EQ(made.code, 0) << made.out;

  auto first = Tool({"name-pass", "--password", "secret123", t.string()});
  ASSERT_EQ(first.code, 0) << first.out;
  EXPECT_EQ(first.out, "Needed 6, Encrypted 6, Moved 0, Failed 0\n");
  for (const auto& p : Paths(t)) {
    std::string leaf = fs::path(p).filename().string();
    EXPECT_TRUE(leaf == ".tavmo-e2e.json" || leaf.find_first_of(" ") == std::string::npos) << p;
    EXPECT_EQ(p.find("photos"), std::string::npos) << p;
    EXPECT_EQ(p.find("notes"), std::string::npos) << p;
  }
  // Every name opens again under the folder it lies in.
  auto names = Paths(t);
  int opened = 0;
  for (const auto& p : names) {
    if (fs::path(p).has_parent_path() || p == ".tavmo-e2e.json" || p.ends_with(".tvl.name")) continue;
    auto o = Tool({"open-name", "--key", (t / ".tavmo-e2e.json").string(), "--password", "secret123", "--in-root",
                   "--sidecars", t.string(), p});
    ASSERT_EQ(o.code, 0) << p << ": " << o.out;
    EXPECT_TRUE(o.out.find("photos") != std::string::npos || o.out.find("notes.txt") != std::string::npos ||
                o.out.find(std::string(200, 'L')) != std::string::npos)
        << o.out;
    opened++;
  }
  EXPECT_EQ(opened, 3);

  auto again = Tool({"name-pass", "--password", "secret123", t.string()});
  ASSERT_EQ(again.code, 0) << again.out;
  EXPECT_EQ(again.out, "Needed 0, Encrypted 0, Moved 0, Failed 0\n");
  EXPECT_EQ(Paths(t), names);

  auto wrong = Tool({"name-pass", "--password", "not-the-one", t.string()});
  EXPECT_EQ(wrong.code, 2);
  EXPECT_EQ(wrong.out, "wrong password\n");
}

}  // namespace e2etree
