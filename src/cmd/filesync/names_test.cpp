// Fitting server names to the local file system: twins that fold together,
// names Windows refuses, names in the way, names the server refuses, and
// pairings remembered from pass to pass; on a real FAT volume when one can
// be mounted.
#include "cmd/filesync/names.h"

#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "base/strings.h"
#include "base/testdir.h"
#include "cmd/filesync/engine.h"
#include "cmd/filesync/files_test.h"

namespace tavmo::filesync {
namespace {

namespace fs = std::filesystem;
using namespace testfiles;

// A snapshot from "path" (a file of 1 byte) and "path/" (a folder) texts.
Snapshot snap(std::initializer_list<std::string> items) {
  Snapshot s;
  for (std::string i : items) {
    bool dir = i.ends_with('/');
    if (dir) i.pop_back();
    s.emplace(i, Node{i, dir, dir ? 0 : 1, dir ? 0 : 1000});
  }
  return s;
}

template <class M>
std::vector<std::string> keys(const M& s) {
  std::vector<std::string> out;
  for (const auto& [k, _] : s) out.push_back(k);
  return out;
}

class FilesyncNameFit : public ScratchDirTest {
 protected:
  const char* prefix() const override { return "filesync-names"; }
  void SetUp() override {
    ScratchDirTest::SetUp();
    store_.Dir = (dir_ / "store").string();
    e_.Pair.ID = "pair-1";
    e_.Pair.Local = (dir_ / "local").string();
    e_.Pair.Remote = "Files://s";
    e_.Store = &store_;
  }
  Engine::MappedNames map(const std::string& goos, const Snapshot& local, const Snapshot& remote,
                          const Baseline& base = {}, bool full = true) {
    e_.GOOS = goos;
    e_.loadNames();
    auto m = e_.mapNames(local, remote, base, full);
    EXPECT_TRUE(e_.saveNames());
    return m;
  }
  Store store_;
  Engine e_;
};

TEST_F(FilesyncNameFit, TwinsOnACaseFoldingSystem) {
  // Nothing local: the first in byte order keeps its name, the other is
  // numbered, as a twin.
  auto m = map("darwin", {}, snap({"README.md", "Readme.md"}));
  EXPECT_EQ(keys(m.remote), (std::vector<std::string>{"README.md", "Readme (2).md"}));
  EXPECT_EQ(m.remote.at("Readme (2).md").Rel, "Readme (2).md");
  ASSERT_EQ(m.reports.size(), 1u);
  EXPECT_EQ(m.reports[0], (NameReport{"Readme.md", "synced_as", "Readme (2).md", "twin"}));
  EXPECT_EQ(*store_.LoadNames("pair-1"), (NamePairings{{"Readme.md", "Readme (2).md"}}));
  // The next pass, with both downloaded, keeps both names and says the same.
  auto again = map("darwin", snap({"README.md", "Readme (2).md"}), snap({"README.md", "Readme.md"}));
  EXPECT_EQ(keys(again.remote), (std::vector<std::string>{"README.md", "Readme (2).md"}));
  EXPECT_EQ(again.reports, m.reports);
  EXPECT_EQ(e_.remotePath("Readme (2).md"), "Files://s/Readme.md");
  EXPECT_EQ(e_.remotePath("README.md"), "Files://s/README.md");
}

TEST_F(FilesyncNameFit, LocalSpellingsAndNamesInTheWay) {
  // A local name of another case is the same item on macOS: paired, the
  // local spelling stays, nothing to report, the pairing remembered.
  auto m = map("darwin", snap({"readme.md"}), snap({"README.md"}));
  EXPECT_EQ(keys(m.remote), (std::vector<std::string>{"readme.md"}));
  EXPECT_TRUE(m.reports.empty());
  EXPECT_EQ(*store_.LoadNames("pair-1"), (NamePairings{{"README.md", "readme.md"}}));
  // On Linux the two are different files.
  std::filesystem::remove_all(store_.Dir);
  auto plain = map("linux", snap({"readme.md"}), snap({"README.md"}));
  EXPECT_EQ(keys(plain.remote), (std::vector<std::string>{"README.md"}));

  // An unrelated local "Readme (2).md": numbering stops at 2 (only names
  // given out in this folder count), and Readme.md is left out as taken.
  std::filesystem::remove_all(store_.Dir);
  auto taken = map("darwin", snap({"Readme (2).md"}), snap({"README.md", "Readme.md"}));
  EXPECT_EQ(keys(taken.remote), (std::vector<std::string>{"README.md"}));
  ASSERT_EQ(taken.reports.size(), 1u);
  EXPECT_EQ(taken.reports[0], (NameReport{"Readme.md", "taken", "Readme (2).md", ""}));
}

TEST_F(FilesyncNameFit, WindowsNames) {
  std::string longName = std::string(296, 'n') + ".pdf";
  auto m = map("windows", {}, snap({"a:b.txt", "CON", longName, "Report.txt", "report.txt", "what?/", "what?/in.txt"}));
  std::string fitted = std::string(251, 'n') + ".pdf";
  EXPECT_EQ(keys(m.remote), (std::vector<std::string>{"Report.txt", "_CON", "a_b.txt", fitted, "report (2).txt",
                                                      "what_", "what_/in.txt"}));
  std::vector<NameReport> want = {{"CON", "synced_as", "_CON", "reserved"},
                                  {"a:b.txt", "synced_as", "a_b.txt", "forbidden"},
                                  {longName, "synced_as", fitted, "too_long"},
                                  {"report.txt", "synced_as", "report (2).txt", "twin"},
                                  {"what?", "synced_as", "what_", "forbidden"}};
  EXPECT_EQ(m.reports, want);
  // Uploads and deletions find their way back through the pairings.
  EXPECT_EQ(e_.remotePath("what_/in.txt"), "Files://s/what?/in.txt");
  EXPECT_EQ(e_.remotePath(""), "Files://s");

  // An unrelated local a_b.txt is in the way of a:b.txt.
  std::filesystem::remove_all(store_.Dir);
  auto inWay = map("windows", snap({"a_b.txt"}), snap({"a:b.txt", "x:y/", "x:y/deep.txt"}), {}, true);
  EXPECT_EQ(keys(inWay.remote), (std::vector<std::string>{"x_y", "x_y/deep.txt"}));
  EXPECT_EQ(inWay.reports[0], (NameReport{"a:b.txt", "taken", "a_b.txt", ""}));
  // A folder blocked as taken takes its contents along, without more reports.
  std::filesystem::remove_all(store_.Dir);
  auto blocked = map("windows", snap({"x_y"}), snap({"x:y/", "x:y/deep.txt"}));
  EXPECT_TRUE(blocked.remote.empty());
  ASSERT_EQ(blocked.reports.size(), 1u);
  EXPECT_EQ(blocked.reports[0].Reason, "taken");
}

TEST_F(FilesyncNameFit, WindowsImagesOfTrailingNames) {
  // Server folder "name." beside an unrelated local file "name": the folder
  // is kept as name_, the local file is what Windows made of it, left out.
  auto m = map("windows", snap({"name"}), snap({"name./"}));
  EXPECT_EQ(keys(m.remote), (std::vector<std::string>{"name_"}));
  EXPECT_EQ(keys(m.local), (std::vector<std::string>{}));
  EXPECT_EQ(m.reports, (std::vector<NameReport>{{"name", "image", "name.", ""}, {"name.", "synced_as", "name_", "trailing"}}));
  // When the local one is a folder too, the two are paired.
  std::filesystem::remove_all(store_.Dir);
  auto paired = map("windows", snap({"name/"}), snap({"name./"}));
  EXPECT_EQ(keys(paired.remote), (std::vector<std::string>{"name"}));
  EXPECT_EQ(keys(paired.local), (std::vector<std::string>{"name"}));
}

TEST_F(FilesyncNameFit, NamesTheServerRefuses) {
  Baseline base{{"bad\\dir/x", {"1:1000", "1:1000", false}}, {"ok.txt", {"1:1000", "1:1000", false}}};
  auto m = map("linux", snap({"ok.txt", "a\\b.txt", "tab\tname", "...", "bad\\dir/", "bad\\dir/x", "bad\\dir/y"}),
               snap({"ok.txt"}), base);
  EXPECT_EQ(keys(m.local), (std::vector<std::string>{"ok.txt"}));
  EXPECT_EQ(keys(m.base), (std::vector<std::string>{"ok.txt"}));
  std::vector<NameReport> want = {{"...", "server_refuses", "", ""},
                                  {"a\\b.txt", "server_refuses", "", ""},
                                  {"bad\\dir", "server_refuses", "", ""},
                                  {"tab\tname", "server_refuses", "", ""}};
  EXPECT_EQ(m.reports, want);

  // The plan's steps that would send such a name are taken out.
  std::vector<NameReport> reports;
  auto act = [](std::string kind, std::string rel, bool mixed = false) {
    Action a;
    a.Kind = std::move(kind);
    a.Rel = std::move(rel);
    a.Mixed = mixed;
    return a;
  };
  std::vector<Action> kept = e_.serverRefused({act("upload", "dir/a\\b"), act("download", "c\\d"), act("mkdir_remote", ".."),
                                               act("conflict", "x\\y", true), act("upload", "fine")},
                                              reports);
  std::vector<std::string> rels;
  for (const Action& a : kept) rels.push_back(a.Rel);
  EXPECT_EQ(rels, (std::vector<std::string>{"c\\d", "x\\y", "fine"}));
  EXPECT_EQ(reports.size(), 2u);
}

TEST_F(FilesyncNameFit, RememberedPairingsComeAndGo) {
  map("windows", {}, snap({"a:b/", "a:b/x/", "a:b/x/y.txt", "gone:too.txt"}));
  EXPECT_EQ(store_.LoadNames("pair-1")->size(), 2u);
  EXPECT_EQ(translate(e_.names->toRemote, "a_b/x/y.txt"), "a:b/x/y.txt");
  EXPECT_EQ(translate(e_.names->toLocal, "a:b/x/y.txt"), "a_b/x/y.txt");
  EXPECT_EQ(translate({}, "p/q"), "p/q");
  EXPECT_TRUE(e_.names->covers("a_b/x"));
  EXPECT_TRUE(e_.names->covers("a:b"));
  EXPECT_FALSE(e_.names->covers("other"));
  // A targeted pass (a partial listing) keeps what it did not see; a full
  // pass drops the pairing of a server entry that is gone.
  map("windows", snap({"a_b/"}), snap({"a:b/"}), {}, false);
  EXPECT_EQ(store_.LoadNames("pair-1")->size(), 2u);
  map("windows", snap({"a_b/"}), snap({"a:b/"}), {}, true);
  EXPECT_EQ(*store_.LoadNames("pair-1"), (NamePairings{{"a:b", "a_b"}}));
  // The server entry reaches the local name: the pairing goes.
  map("windows", snap({"a_b/"}), snap({"a_b/"}), {}, true);
  EXPECT_TRUE(store_.LoadNames("pair-1")->empty());
}

TEST_F(FilesyncNameFit, SpelledOnDisk) {
  fs::path root = dir_ / "local";
  fs::create_directories(root / "Docs/Sub");
  EXPECT_TRUE(localSpelled(root.string(), "Docs/Sub", localname::Rules::kDarwin));
  EXPECT_FALSE(localSpelled(root.string(), "docs/Sub", localname::Rules::kDarwin));
  EXPECT_TRUE(localSpelled(root.string(), "docs/Sub", localname::Rules::kPlain));
  EXPECT_TRUE(localSpelled(root.string(), "New/Thing", localname::Rules::kWindows));
  EXPECT_FALSE(localSpelled(root.string(), "a:b", localname::Rules::kWindows));
  EXPECT_FALSE(localSpelled(root.string(), std::string(300, 'x'), localname::Rules::kPlain));
}

// A FAT volume on a loop device as the local side, its rules told by the
// file system itself: five server names that FAT cannot hold as they are
// become five distinct files, the pairings are stored, and a second
// mapping over what is now on the volume keeps every name.
TEST_F(FilesyncNameFit, OnAFatVolume) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a FAT image needs root";
  std::string fsList = slurp("/proc/filesystems");
  if (fsList.find("\tvfat\n") == std::string::npos) GTEST_SKIP() << "this kernel has no vfat file system";
  if (std::system("command -v mkfs.fat >/dev/null 2>&1") != 0) GTEST_SKIP() << "mkfs.fat (dosfstools) is not installed";
  fs::path image = dir_ / "fat.img", mnt = dir_ / "local";
  fs::create_directories(mnt);
  ASSERT_EQ(std::system(("truncate -s 16M '" + image.string() + "' && mkfs.fat -F 16 '" + image.string() +
                         "' >/dev/null")
                            .c_str()),
            0);
  if (std::system(("mount -o loop '" + image.string() + "' '" + mnt.string() + "' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "no loop device could be set up here";
  }
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{mnt};
  ASSERT_EQ(e_.nameRules(), localname::Rules::kWindows);
  std::string longName = std::string(300, 'L') + ".txt";
  Snapshot server = snap({"Report.txt", "report.txt", "a:b", "CON", longName});
  auto m = map("", {}, server);
  ASSERT_EQ(m.remote.size(), 5u);
  for (const auto& [rel, n] : m.remote) {
    std::ofstream(mnt / rel) << rel;
    ASSERT_TRUE(fs::exists(mnt / rel)) << rel;
  }
  std::set<std::string> onDisk;
  for (const auto& e : fs::directory_iterator(mnt)) onDisk.insert(e.path().filename().string());
  EXPECT_EQ(onDisk.size(), 5u) << "two server names share one local file";
  EXPECT_EQ(store_.LoadNames("pair-1")->size(), 4u);
  auto walked = WalkLocal(mnt.string());
  ASSERT_TRUE(walked);
  auto again = map("", walked->Nodes, server);
  EXPECT_EQ(keys(again.remote), keys(m.remote));
  EXPECT_EQ(again.reports, m.reports);
}

}  // namespace
}  // namespace tavmo::filesync
