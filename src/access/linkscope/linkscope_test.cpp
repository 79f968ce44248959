#include "access/linkscope/linkscope.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "backends/storage/drivers/local/local.h"
#include "base/testdir.h"

namespace tavmo::linkscope {
namespace {

namespace fs = std::filesystem;

class LinkScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = base::MakeTestDir("linkscope");
    ASSERT_FALSE(dir_.empty());
    root_ = dir_ / "root";
    for (const char* d : {"pub/sub", "priv", "outside"}) fs::create_directories((d[0] == 'o' ? dir_ : root_) / d);
    std::ofstream(root_ / "priv/secret.txt") << "S";
    std::ofstream(root_ / "pub/open.txt") << "O";
    fs::create_symlink("../priv", root_ / "pub/lnk_priv_dir");
    fs::create_symlink("../priv/secret.txt", root_ / "pub/lnk_priv_file");
    fs::create_symlink("sub", root_ / "pub/lnk_sub");
    fs::create_symlink("../pub/open.txt", root_ / "priv/back_to_pub");
    fs::create_symlink(dir_ / "outside", root_ / "pub/lnk_out");
    fs::create_symlink("pub", root_ / "linked_pub");
    ASSERT_TRUE(d_.Init(ctx_, storage::Config{{"path", root_.string()}}));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  base::Context ctx_;
  fs::path dir_, root_;
  storage::local::Driver d_;
};

TEST_F(LinkScopeTest, AFolderScopeHoldsWhatItsLinksReach) {
  struct Case {
    std::string root, path;
    bool within;
  } cases[] = {
      {"pub", "pub/open.txt", true},
      {"pub", "pub", true},
      {"pub", "pub/new/file.txt", true},
      {"pub", "pub/lnk_sub/x.txt", true},  // a link that stays inside
      {"pub", "pub/lnk_priv_dir", false},
      {"pub", "pub/lnk_priv_dir/secret.txt", false},
      {"pub", "pub/lnk_priv_dir/new.txt", false},  // where a write would land
      {"pub", "pub/lnk_priv_file", false},
      {"pub", "pub/lnk_out", false},  // out of the storage: nowhere
      {"pub", "pub/lnk_out/x", false},
      {"pub", "priv/secret.txt", false},  // outside already as named
      {"pub", "pub/../priv/secret.txt", false},
      {"", "pub/lnk_priv_dir/secret.txt", true},  // the whole storage
      {"", "pub/lnk_out", false},
      {"priv", "priv/back_to_pub", false},
      {"/pub/", "pub/lnk_sub", true},
      {"pu", "pub/open.txt", false},
      // A folder that is itself a link holds what lies in its target.
      {"linked_pub", "linked_pub", true},
      {"linked_pub/open.txt", "linked_pub/open.txt", true},
      {"linked_pub", "linked_pub/open.txt", true},
      {"linked_pub", "linked_pub/lnk_sub/x", true},
      {"linked_pub", "linked_pub/lnk_priv_dir/secret.txt", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Within(ctx_, &d_, c.root, c.path), c.within) << c.root << " holds " << c.path;
  }
}

TEST_F(LinkScopeTest, WithoutAFollowerThePathStandsAsNamed) {
  auto r = Of(ctx_, nullptr, "/pub//lnk_priv_dir/./x/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Entry, "pub/lnk_priv_dir/x");
  EXPECT_EQ(r->Content, r->Entry);
  EXPECT_FALSE(r->Linked);
  EXPECT_TRUE(Within(ctx_, nullptr, "pub", "pub/lnk_priv_dir/x"));
  EXPECT_FALSE(Within(ctx_, nullptr, "pub", "priv"));
}

}  // namespace
}  // namespace tavmo::linkscope
