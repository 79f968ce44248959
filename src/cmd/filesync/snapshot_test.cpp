// Snapshots of both sides: what the local walk keeps, skips and ignores;
// the breadth-first server walk with its 8 listings in flight; relative
// paths that cannot leave the sync folder; fingerprints.
#include "cmd/filesync/snapshot.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/testdir.h"
#include "cmd/filesync/errors.h"
#include "cmd/filesync/files_test.h"

namespace tavmo::filesync {
namespace {

namespace fs = std::filesystem;
using namespace testfiles;

class FilesyncSnapshot : public ScratchDirTest {
 protected:
  const char* prefix() const override { return "filesync-snap"; }
  void SetUp() override {
    ScratchDirTest::SetUp();
    root_ = dir_ / "root";
    fs::create_directories(root_);
  }
  fs::path root_;
};

TEST_F(FilesyncSnapshot, LocalWalkKeepsSkipsAndIgnores) {
  put(root_ / "a.txt", "12345");
  ASSERT_TRUE(stamp(root_ / "a.txt", 1700000000456));
  put(root_ / "docs/b.md", "b");
  put(root_ / "docs/.DS_Store", "junk");
  put(root_ / "DESKTOP.INI", "junk");
  fs::create_directories(root_ / "$Recycle.Bin/inner");
  put(root_ / "$Recycle.Bin/inner/x", "x");
  fs::create_directories(root_ / ".thumbs");
  fs::create_directories(root_ / ".Thumbs");  // reserved names compare exactly
  put(root_ / (std::string(kPartPrefix) + "123"), "half a download");
  put(root_ / ".tavmo-part-", "the prefix alone is a part file's name too");
  fs::create_symlink("/etc", root_ / "sub");
  fs::create_symlink(root_ / "a.txt", root_ / "docs/link.txt");
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  put(root_ / "locked/secret", "s");
  fs::permissions(root_ / "locked", fs::perms::none);

  auto w = WalkLocal(root_.string());
  ASSERT_TRUE(w) << w.error().message();
  std::vector<std::string> kept;
  for (const auto& [rel, n] : w->Nodes) kept.push_back(rel + (n.IsDir ? "/" : ""));
  if (::geteuid() == 0) {
    // root reads the locked folder anyway.
    EXPECT_EQ(kept, (std::vector<std::string>{".Thumbs/", "a.txt", "docs/", "docs/b.md", "locked/",
                                              "locked/secret"}));
    EXPECT_EQ(w->Skipped, (std::vector<std::string>{"docs/link.txt", "pipe", "sub"}));
  } else {
    EXPECT_EQ(kept, (std::vector<std::string>{".Thumbs/", "a.txt", "docs/", "docs/b.md", "locked/"}));
    EXPECT_EQ(w->Skipped, (std::vector<std::string>{"docs/link.txt", "locked", "pipe", "sub"}));
  }
  const Node& a = w->Nodes.at("a.txt");
  EXPECT_EQ(a.Size, 5);
  EXPECT_EQ(a.ModMillis, 1700000000456);
  EXPECT_EQ(a.Signature(), "5:1700000000456");
  EXPECT_EQ(w->Nodes.at("docs").Signature(), "dir");

  auto docs = ListLocalDir(root_.string(), "docs");
  ASSERT_TRUE(docs) << docs.error().message();
  ASSERT_EQ(docs->size(), 1u);
  EXPECT_EQ(docs->begin()->first, "docs/b.md");
  auto top = ListLocalDir(root_.string(), "");
  ASSERT_TRUE(top);
  EXPECT_TRUE(top->contains("a.txt"));
  EXPECT_FALSE(top->contains("sub"));
  auto missing = ListLocalDir(root_.string(), "nope");
  ASSERT_FALSE(missing);
  // Through a link: refused before the disk is touched.
  auto viaLink = ListLocalDir(root_.string(), "sub");
  ASSERT_FALSE(viaLink);

  // A root that cannot be read gives nothing, reported as the empty path.
  auto gone = WalkLocal((dir_ / "no-such-root").string());
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->Nodes.empty());
  EXPECT_EQ(gone->Skipped, (std::vector<std::string>{""}));
}

TEST_F(FilesyncSnapshot, LocalPathsStayInsideTheFolder) {
  fs::create_directories(root_ / "real/deeper");
  fs::create_symlink("/etc", root_ / "sub");
  fs::create_symlink(root_ / "real", root_ / "inner-link");
  const std::string root = root_.string();
  struct Case {
    std::string rel, err;
  };
  const std::vector<Case> cases = {
      {"a.txt", ""},
      {"real/deeper/x", ""},
      {"not/there/yet.txt", ""},
      {"sub", ""},  // the link itself: removing or replacing it never follows it
      {"", "refusing suspicious path \"\""},
      {"/etc/passwd", "refusing suspicious path \"/etc/passwd\""},
      {"../escape", "refusing suspicious path \"../escape\""},
      {"a/../../x", "refusing suspicious path \"a/../../x\""},
      {"a//b", "refusing suspicious path \"a//b\""},
      {"a/./b", "refusing suspicious path \"a/./b\""},
      {"a/../b", "refusing suspicious path \"a/../b\""},
      {"a/", "refusing suspicious path \"a/\""},
      {"sub/passwd", "refusing path through a symbolic link: \"sub/passwd\""},
      {"inner-link/deeper/x", "refusing path through a symbolic link: \"inner-link/deeper/x\""},
  };
  for (const Case& c : cases) {
    auto got = localPathOf(root, c.rel);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.rel << ": " << got.error().message();
      EXPECT_EQ(*got, root + "/" + c.rel);
    } else {
      ASSERT_FALSE(got) << c.rel << " gave " << *got;
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
  // The root itself may be reached through a link of the user's choosing.
  fs::create_symlink(root_, dir_ / "root-link");
  EXPECT_TRUE(localPathOf((dir_ / "root-link").string(), "real/deeper/x"));
  EXPECT_EQ(relOf("/a/b", "/a/b/c/d"), "c/d");
  EXPECT_EQ(relOf("/a/b", "/a/b"), "");
  EXPECT_EQ(relOf("/a/b", "/a/bc"), "");
}

// A server tree in memory, counting the listings in flight.
class TreeLister : public RemoteLister {
 public:
  std::map<std::string, std::vector<ListedFile>> folders;  // remote path -> entries
  std::set<std::string> vanish;                            // listed by the parent, gone when listed
  std::atomic<int> inFlight{0}, most{0}, calls{0};
  std::chrono::milliseconds delay{0};

  base::Result<Listing> List(const base::Context& ctx, const std::string& remote) override {
    int now = ++inFlight;
    for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
    }
    ++calls;
    std::this_thread::sleep_for(delay);
    --inFlight;
    auto it = folders.find(remote);
    if (it == folders.end() || vanish.contains(remote)) {
      return base::Fail(base::Errorf("{}: HTTP 404", ErrRemoteFolderNotFound.message()).WithSentinel(ErrRemoteFolderNotFound));
    }
    return Listing{it->second};
  }
};

TEST(FilesyncRemoteWalk, BreadthFirstWithEightInFlight) {
  TreeLister t;
  t.delay = std::chrono::milliseconds(20);
  std::vector<ListedFile> top;
  for (int i = 0; i < 20; ++i) {
    std::string name = "d" + std::to_string(i);
    top.push_back({name, true, 0, 0});
    t.folders["Files://s/" + name] = {{"f.txt", false, 3, 1000 + i}};
  }
  top.push_back({"gone", true, 0, 0});
  t.folders["Files://s/gone"] = {};
  t.vanish.insert("Files://s/gone");
  top.push_back({"Thumbs.db", false, 1, 1});      // never synced
  top.push_back({".tavmo-part-x", false, 1, 1});  // listed on this side
  top.push_back({"..", true, 0, 0});              // a name no entry may have
  top.push_back({"../escape", false, 1, 1});
  top.push_back({"a/b", false, 1, 1});
  top.push_back({"", false, 1, 1});
  t.folders["Files://s"] = top;
  std::vector<std::pair<int, int>> calls;
  auto snap = WalkRemote(base::Background(), t, "Files://s", [&](int f, int n) { calls.emplace_back(f, n); });
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ(snap->size(), 20u + 20u + 1u + 1u);  // folders, their files, .tavmo-part-x, gone
  EXPECT_TRUE(snap->contains("d7/f.txt"));
  EXPECT_EQ(snap->at("d7/f.txt").ModMillis, 1007);
  EXPECT_TRUE(snap->contains(".tavmo-part-x"));
  EXPECT_TRUE(snap->contains("gone"));
  for (const auto& [rel, n] : *snap) {
    EXPECT_EQ(rel.find(".."), std::string::npos) << rel;
    EXPECT_TRUE(localPathOf("/tmp/x", rel)) << rel;
  }
  EXPECT_LE(t.most.load(), 8);
  EXPECT_GE(t.most.load(), 2);
  // One progress call per listed folder; the vanished one is passed over.
  ASSERT_EQ(calls.size(), 21u);
  EXPECT_EQ(calls.front(), std::make_pair(1, 22));
  EXPECT_EQ(calls.back().first, 21);
  EXPECT_EQ(calls.back().second, static_cast<int>(snap->size()));

  // A root ending in "/" is joined without a second one.
  TreeLister root;
  root.folders["Files://"] = {{"x", true, 0, 0}};
  root.folders["Files://x"] = {{"y", false, 1, 1}};
  auto r = WalkRemote(base::Background(), root, "Files://");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->contains("x/y"));

  auto listed = ListRemoteDir(base::Background(), t, "Files://s", "d3");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->begin()->first, "d3/f.txt");
}

TEST(FilesyncRemoteWalk, MissingRootAndCancel) {
  TreeLister t;
  auto missing = WalkRemote(base::Background(), t, "Files://nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrRemoteFolderNotFound));
  EXPECT_EQ(missing.error().message(), "list Files://nope: remote folder not found: HTTP 404");

  t.folders["Files://s"] = {{"a", true, 0, 0}};
  t.folders["Files://s/a"] = {};
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto stopped = WalkRemote(ctx, t, "Files://s");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(t.calls.load(), 1);  // only the missing root above was asked
}

TEST_F(FilesyncSnapshot, Fingerprints) {
  put(root_ / "a.txt", "aaaa");
  ASSERT_TRUE(stamp(root_ / "a.txt", 1700000000000));
  put(root_ / "d/b.txt", "b");
  ASSERT_TRUE(stamp(root_ / "d/b.txt", 1700000000000));
  Pair p;
  p.Local = root_.string();
  auto first = LocalFingerprint(p);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 32u);

  put(root_ / ".DS_Store", "ignored");
  fs::create_symlink("/etc", root_ / "skipped-link");
  EXPECT_EQ(*LocalFingerprint(p), *first);
  // Same size and time, other bytes: not seen.
  put(root_ / "a.txt", "bbbb");
  ASSERT_TRUE(stamp(root_ / "a.txt", 1700000000000));
  EXPECT_EQ(*LocalFingerprint(p), *first);
  ASSERT_TRUE(stamp(root_ / "a.txt", 1700000000001));
  std::string touched = *LocalFingerprint(p);
  EXPECT_NE(touched, *first);
  fs::rename(root_ / "d/b.txt", root_ / "d/c.txt");
  EXPECT_NE(*LocalFingerprint(p), touched);

  auto w = WalkLocal(root_.string());
  ASSERT_TRUE(w);
  EXPECT_EQ(FingerprintSnapshot(w->Nodes), fingerprintSigs(newLocalView(w->Nodes).sigs));

  // A single-file pair: its file, or the empty snapshot when it is missing.
  Pair f;
  f.File = true;
  f.Local = (root_ / "a.txt").string();
  std::string present = *LocalFingerprint(f);
  EXPECT_NE(present, FingerprintSnapshot({}));
  f.Local = (root_ / "missing.txt").string();
  EXPECT_EQ(*LocalFingerprint(f), FingerprintSnapshot({}));
}

TEST(FilesyncNames, NeverSynced) {
  for (const char* n : {".tavmo-sync", ".DS_Store", "thumbs.db", "DESKTOP.INI", ".Trash-1000", "$RECYCLE.BIN",
                        "System Volume Information", ".thumbs", ".versions", ".tavmo-open", ".tavmo-trash",
                        ".tavmo-drafts", ".keepdir"}) {
    EXPECT_TRUE(skipName(n)) << n;
    EXPECT_TRUE(IgnoredName(n)) << n;
  }
  for (const char* n : {".Thumbs", ".VERSIONS", "thumbs.db.txt", "a.txt", ".tavmo-part-"}) {
    EXPECT_FALSE(skipName(n)) << n;
  }
  EXPECT_TRUE(IgnoredName(".tavmo-part-"));
  EXPECT_FALSE(IgnoredName(".tavmo-part"));
  EXPECT_TRUE(IgnoredName(".tavmo-part-x"));
  EXPECT_FALSE(skipName(".tavmo-part-x"));
}

}  // namespace
}  // namespace tavmo::filesync
