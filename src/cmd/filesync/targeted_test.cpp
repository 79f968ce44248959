// Targeted passes: only the asked folders are listed (flat), a folder that
// is made, deleted or meets a file widens the pass to its subtree, the
// pass climbs to a parent that exists on both sides and is plainly
// spelled, and the full pass runs where a targeted one cannot see enough.
#include <gtest/gtest.h>

#include <filesystem>

#include "cmd/filesync/pass_fixture_test.h"
#include "cmd/filesync/pass_impl.h"

namespace tavmo::filesync {
namespace {

namespace fs = std::filesystem;
using namespace testfiles;

TEST(FilesyncTargetedDirs, Cleaning) {
  EXPECT_EQ(cleanDirs({"\\a\\b\\", "/a/./b", "a//b/", "x/../a/b"}), (std::vector<std::string>{"a/b"}));
  EXPECT_EQ(cleanDirs({"b/c", "a", "", ".", "/", "b"}), (std::vector<std::string>{"", "a", "b", "b/c"}));
  EXPECT_EQ(cleanDirs({".tavmo-trash/x", "a/.DS_Store", "a/.thumbs/y", "ok"}), (std::vector<std::string>{"ok"}));
  EXPECT_TRUE(syncable(""));
  EXPECT_FALSE(syncable("a/../b"));
  EXPECT_FALSE(syncable(".versions"));
  EXPECT_EQ(rowsIn({{"a", {}}, {"a/b", {}}, {"a/b/c", {}}, {"c", {}}}, "a").size(), 1u);
  EXPECT_EQ(rowsIn({{"a", {}}, {"a/b", {}}, {"a/b/c", {}}, {"c", {}}}, "").size(), 2u);
}

class FilesyncTargeted : public PassFixture {
 protected:
  const char* prefix() const override { return "filesync-targeted"; }
  void SetUp() override {
    PassFixture::SetUp();
    put(local_ / "top.txt", "t");
    put(local_ / "a/one.txt", "1");
    put(local_ / "a/b/two.txt", "2");
    put(local_ / "a/b/c/three.txt", "3");
    put(local_ / "d/four.txt", "4");
    runOK();
    (void)server_->takeListed();
  }
  Result dirs(const std::vector<std::string>& folders) { return ok(engine().RunDirs(base::Background(), folders)); }
};

TEST_F(FilesyncTargeted, AChangedFileIsFoundByOneFlatListing) {
  put(local_ / "a/one.txt", "1 edited here");
  put(srv("d/four.txt"), "4 edited there");
  Result r = dirs({"a", "d"});
  EXPECT_FALSE(r.Full);
  EXPECT_FALSE(r.FirstRun);
  EXPECT_TRUE(r.LocalFingerprint.empty());
  EXPECT_EQ(r.Uploaded, 1);
  EXPECT_EQ(r.Downloaded, 1);
  EXPECT_EQ(server_->takeListed(), (std::vector<std::string>{"Srv://s/a", "Srv://s/d"}));
  EXPECT_EQ(slurp(srv("a/one.txt")), "1 edited here");
  EXPECT_EQ(slurp(local_ / "d/four.txt"), "4 edited there");
  // Recorded: a full pass after it finds nothing to do.
  EXPECT_EQ(runOK().Planned, 0);
}

TEST_F(FilesyncTargeted, ANewFolderWidensToItsParentsSubtree) {
  put(srv("a/n/new.txt"), "new on the server");
  put(local_ / "a/b/c/three.txt", "3 edited here");
  Result r = dirs({"a", "a/b", "a/b/c"});
  EXPECT_EQ(r.Downloaded, 1);
  EXPECT_EQ(r.Uploaded, 1);
  EXPECT_EQ(slurp(local_ / "a/n/new.txt"), "new on the server");
  EXPECT_EQ(slurp(srv("a/b/c/three.txt")), "3 edited here");
  // a listed flat once, then walked; a/b and a/b/c were covered by it.
  std::vector<std::string> listed = server_->takeListed();
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "Srv://s/a"), 2) << base::Join(listed, " ");
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "Srv://s/a/b"), 1) << base::Join(listed, " ");
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "Srv://s/d"), 0) << base::Join(listed, " ");
  EXPECT_EQ(runOK().Planned, 0);
}

TEST_F(FilesyncTargeted, TheRootFirstAndItsFoldersStillPassed) {
  put(local_ / "top.txt", "t edited");
  put(local_ / "a/one.txt", "1 edited");
  Result r = dirs({"a", ""});
  EXPECT_EQ(r.Uploaded, 2);
  EXPECT_EQ(server_->takeListed(), (std::vector<std::string>{"Srv://s", "Srv://s/a"}));
}

TEST_F(FilesyncTargeted, AFolderGoneOnBothSidesIsPassedFromItsParent) {
  fs::remove_all(local_ / "a/b");
  fs::remove_all(srv("a/b"));
  put(local_ / "a/one.txt", "1 edited");
  Result r = dirs({"a/b/c"});
  EXPECT_EQ(r.Uploaded, 1);
  auto b = store_.LoadBaseline("pair-1");
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->Rows.contains("a/b")) << "the rows of what is gone on both sides go too";
  EXPECT_FALSE(b->Rows.contains("a/b/c/three.txt"));
  EXPECT_EQ(runOK().Planned, 0);
}

TEST_F(FilesyncTargeted, AFolderDeletedHereIsDeletedThereWithItsContents) {
  fs::remove_all(local_ / "a/b");
  Result r = dirs({"a"});
  EXPECT_EQ(r.DeletedRemot, 4);  // b/c/three.txt, b/two.txt, b/c and b, nothing else
  EXPECT_FALSE(fs::exists(srv("a/b")));
  EXPECT_EQ(slurp(srv("a/one.txt")), "1");
}

TEST_F(FilesyncTargeted, FallsBackToTheFullPass) {
  // No folders asked for.
  put(local_ / "d/five.txt", "5");
  Result r = dirs({});
  EXPECT_TRUE(r.Full);
  EXPECT_EQ(r.Uploaded, 1);
  // Only never-synced folders asked for: nothing to pass, still targeted.
  EXPECT_FALSE(dirs({".tavmo-trash"}).Full);
  // No baseline yet.
  ASSERT_TRUE(fs::remove(store_.pairFile("baseline", "pair-1")));
  EXPECT_TRUE(dirs({"a"}).Full);
  // The local root is a link.
  fs::path real = dir_ / "real";
  fs::rename(local_, real);
  fs::create_directory_symlink(real, local_);
  EXPECT_TRUE(dirs({"a"}).Full);
}

TEST_F(FilesyncTargeted, ARootThatCannotBeListedFailsThatFolder) {
  Engine e = engine();
  e.Pair.Remote = "Srv://missing";
  auto [r, st] = e.RunDirs(base::Background(), {"a"});
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_EQ(r.Errors.size(), 1u);
  EXPECT_TRUE(r.Errors[0].starts_with("folder \"a\": the pair's root cannot be listed: remote folder not found"))
      << r.Errors[0];
  EXPECT_EQ(r.Retry, (std::vector<std::string>{"a"}));
}

TEST_F(FilesyncTargeted, AFittedNameIsPassedFromAPlainlySpelledParent) {
  // The server's "d/Q?" is kept here as another name on Windows' rules.
  put(srv("d/Q?/x.txt"), "x");
  Engine full = engine();
  full.GOOS = "windows";
  ok(full.Run(base::Background()));
  ASSERT_FALSE(fs::exists(local_ / "d/Q?"));
  (void)server_->takeListed();
  put(srv("d/Q?/x.txt"), "x edited there");
  Engine e = engine();
  e.GOOS = "windows";
  Result r = ok(e.RunDirs(base::Background(), {"d/Q?"}));
  EXPECT_EQ(r.Downloaded, 1);
  // Passed from d, with its subtree: the flat look at d alone would miss it.
  std::vector<std::string> listed = server_->takeListed();
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed[0], "Srv://s/d");
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "Srv://s/d/Q?"), 1) << base::Join(listed, " ");
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "Srv://s/a"), 0) << base::Join(listed, " ");
}

TEST_F(FilesyncTargeted, LocalDirChanged) {
  Engine e = engine();
  auto changed = [&](std::string_view folder) {
    auto [c, st] = e.LocalDirChanged(folder);
    EXPECT_TRUE(st);
    return c;
  };
  EXPECT_FALSE(changed("a"));
  EXPECT_FALSE(changed(""));
  put(local_ / "a/added.txt", "+");
  EXPECT_TRUE(changed("a"));
  fs::remove(local_ / "a/added.txt");
  EXPECT_FALSE(changed("a"));
  put(local_ / "a/one.txt", "longer now");
  EXPECT_TRUE(changed("a"));
  put(local_ / "a/one.txt", "1");
  ASSERT_TRUE(stamp(local_ / "a/one.txt", 1500000000000));
  EXPECT_TRUE(changed("a")) << "same size, new time";
  EXPECT_TRUE(changed("missing"));
  fs::remove_all(local_ / "d/four.txt");
  EXPECT_TRUE(changed("d"));
  fs::create_directory(local_ / "d/four.txt");
  EXPECT_TRUE(changed("d")) << "a file replaced by a folder of its name";
  Engine file = engine();
  file.Pair.File = true;
  EXPECT_TRUE(file.LocalDirChanged("").first);
}

}  // namespace
}  // namespace tavmo::filesync
