#include "files/trash/tree.h"

#include <gtest/gtest.h>

#include <set>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/testdir.h"
#include "backends/storage/guards.h"
#include "files/trash/trash_testing.h"

namespace tavmo::trash {
namespace {

namespace fs = std::filesystem;
using testing::TrashCopyOnlyView;
using testing::TrashExclusiveView;
using testing::TrashView;

class TrashTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = base::MakeTestDir("trash-tree");
    ASSERT_TRUE(local_->Init(ctx_, storage::Config{{"path", root_.string()}}));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void put(const std::string& rel, const std::string& body = "x") {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << body;
  }
  bool has(const std::string& rel) { return fs::exists(root_ / rel); }

  base::Context ctx_ = base::Background();
  fs::path root_;
  std::shared_ptr<storage::local::Driver> local_ = std::make_shared<storage::local::Driver>();
};

TEST(TrashKeys, FormAndRandomDigits) {
  std::string k = NewKey("report final.txt");
  ASSERT_TRUE(k.starts_with(".tavmo-trash/")) << k;
  std::string rest = k.substr(13);
  auto dash = rest.find('-');
  auto sep = rest.find("__");
  ASSERT_NE(dash, std::string::npos);
  ASSERT_EQ(sep, dash + 7) << k;
  int64_t secs = std::stoll(rest.substr(0, dash));
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(base::Now().time_since_epoch()).count();
  EXPECT_LE(std::abs(now - secs), 5);
  EXPECT_EQ(rest.substr(dash + 1, 6).find_first_not_of("0123456789abcdef"), std::string::npos) << k;
  EXPECT_EQ(rest.substr(sep + 2), "report final.txt");
  EXPECT_NE(NewKey("a"), NewKey("a"));
}

// Every name a storage accepts gets an entry whose segment the storage
// accepts too; long names that share their head stay apart.
TEST(TrashKeys, LongNamesFitOneSegment) {
  std::string turkish;
  while (turkish.size() < 250) turkish += "ğ";  // two bytes each
  const std::vector<std::string> names = {std::string(236, 'a'), std::string(237, 'a'), std::string(255, 'a'),
                                          std::string(250, 'b') + ".docx", turkish + ".txt", turkish,
                                          std::string(254, 'c') + "."};
  std::set<std::string> keys;
  for (const std::string& name : names) {
    std::string segment = NewKey(name).substr(std::string(".tavmo-trash/").size());
    EXPECT_LE(segment.size(), kMaxKeySegment) << name;
    std::string kept = segment.substr(segment.find("__") + 2);
    if (name.size() <= 236) {
      EXPECT_EQ(kept, name);
      continue;
    }
    EXPECT_TRUE(kept.starts_with(name.substr(0, 100))) << kept;
    EXPECT_NE(kept.find('~'), std::string::npos) << kept;
    keys.insert(kept);
  }
  EXPECT_EQ(keys.size(), 6u);
  EXPECT_TRUE(KeptName(std::string(250, 'b') + ".docx", 236).ends_with(".docx"));
  // A cut never splits a character.
  std::string cut = KeptName(turkish, 200);
  std::string head = cut.substr(0, cut.find('~'));
  EXPECT_EQ(head.size() % 2, 0u) << head.size();
  EXPECT_NE(KeptName(std::string(240, 'x') + "1", 200), KeptName(std::string(240, 'x') + "2", 200));
}

TEST_F(TrashTreeTest, RefusesBadPathsAndDriversWithoutTrash) {
  struct Case {
    const char* path;
    const base::Sentinel* want;
  };
  for (const auto& c : std::vector<Case>{{"", &ErrEmptyPath},
                                         {"///", &ErrEmptyPath},
                                         {".tavmo-trash", &ErrAlreadyInTrash},
                                         {"/.tavmo-trash/1-abcdef__a.txt/", &ErrAlreadyInTrash}}) {
    auto r = Put(ctx_, *local_, c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_TRUE(base::Is(r.error(), *c.want)) << c.path << ": " << r.error().message();
  }
  auto dot = Put(ctx_, *local_, "a/.");
  ASSERT_FALSE(dot);
  EXPECT_EQ(dot.error().message(), "trash: bad base for \"a/.\"");

  put("keep.txt");
  TrashCopyOnlyView copyOnly(local_);
  auto none = Put(ctx_, copyOnly, "keep.txt");
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrNoMoveOrCopy));
  EXPECT_TRUE(has("keep.txt"));
}

TEST_F(TrashTreeTest, PutAndTakeBackFilesAndFolders) {
  put("docs/a.txt", "file body");
  auto r = Put(ctx_, *local_, "docs/a.txt/");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Trashed);
  EXPECT_FALSE(r->Missing);
  EXPECT_EQ(r->Files, 1);
  EXPECT_TRUE(r->Key.ends_with("__a.txt")) << r->Key;
  EXPECT_FALSE(has("docs/a.txt"));
  EXPECT_TRUE(has(r->Key));

  put("tree/x/1.txt");
  put("tree/2.txt");
  auto folder = Put(ctx_, *local_, "tree");
  ASSERT_TRUE(folder) << folder.error().message();
  EXPECT_TRUE(has(folder->Key + "/x/1.txt"));

  ASSERT_TRUE(TakeBack(ctx_, *local_, r->Key, "docs/a.txt"));
  ASSERT_TRUE(TakeBack(ctx_, *local_, folder->Key + "/", "tree/"));
  EXPECT_TRUE(has("docs/a.txt"));
  EXPECT_TRUE(has("tree/x/1.txt"));
  EXPECT_TRUE(has("tree/2.txt"));
  EXPECT_FALSE(has(r->Key));

  auto missing = Put(ctx_, *local_, "no/such/thing");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->Missing);
  EXPECT_FALSE(missing->Trashed);
  EXPECT_TRUE(missing->Key.empty());
  auto gone = TakeBack(ctx_, *local_, ".tavmo-trash/1-000000__gone", "gone");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), storage::ErrNotFound));
}

TEST_F(TrashTreeTest, SameNamesNeverShareAKey) {
  // The local driver's no-replace move refuses a taken file destination.
  put("one/a.txt", "one");
  put("two/a.txt", "two");
  auto taken = local_->MoveNoReplace(ctx_, "one/a.txt", "two/a.txt");
  ASSERT_FALSE(taken);
  EXPECT_TRUE(base::Is(taken.error(), storage::ErrExist));
  EXPECT_TRUE(has("one/a.txt"));

  // A taken key is drawn again, with or without a no-replace move.
  TrashExclusiveView exclusive(local_);
  int refusals = 0;
  exclusive.onExclusive = [&](const base::Context&, std::string_view, std::string_view) -> std::optional<base::Status> {
    if (refusals++ == 0) return base::Fail(storage::ErrDestinationTaken());
    return std::nullopt;
  };
  auto first = Put(ctx_, exclusive, "one/a.txt");
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(exclusive.exclusive.size(), 2u);
  EXPECT_EQ(exclusive.exclusive[1], first->Key);

  TrashView plain(local_);
  int looks = 0;
  plain.onStat = [&](const base::Context&, std::string_view p) -> std::optional<base::Result<storage::Object>> {
    if (!p.starts_with(".tavmo-trash/") || looks++ > 0) return std::nullopt;
    return storage::Object{};  // the first key drawn is taken
  };
  auto second = Put(ctx_, plain, "two/a.txt");
  ASSERT_TRUE(second);
  EXPECT_NE(first->Key, second->Key);
  EXPECT_EQ(looks, 2);
  ASSERT_EQ(plain.moves.size(), 1u);
  std::ifstream a(root_ / first->Key), b(root_ / second->Key);
  std::string sa, sb;
  a >> sa;
  b >> sb;
  EXPECT_EQ(sa, "one");
  EXPECT_EQ(sb, "two");
}

TEST_F(TrashTreeTest, FolderKnownOnlyByItsFilesMovesFileByFile) {
  put("pfx/a.txt");
  put("pfx/sub/b.txt");
  TrashView view(local_);
  // Like an object store: the folder itself is not an object.
  view.onMove = [](const base::Context& c, std::string_view from, std::string_view) -> std::optional<base::Status> {
    if (from != "pfx") return std::nullopt;
    return base::Fail(storage::Detail(storage::ErrNotFound, "pfx"));
  };
  auto tally = std::make_shared<storage::Tally>();
  auto r = Put(storage::WithTally(ctx_, tally), view, "pfx");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Trashed);
  EXPECT_EQ(r->Files, 2);
  EXPECT_TRUE(has(r->Key + "/a.txt"));
  EXPECT_TRUE(has(r->Key + "/sub/b.txt"));
  EXPECT_EQ(tally->Load(), (std::pair<int64_t, int64_t>{2, 2}));
  EXPECT_NE(std::find(view.deletes.begin(), view.deletes.end(), "pfx"), view.deletes.end());
  EXPECT_NE(std::find(view.deletes.begin(), view.deletes.end(), "pfx/"), view.deletes.end());

  // Back the same way, file by file.
  std::string key = r->Key;
  view.onMove = [key](const base::Context&, std::string_view from, std::string_view) -> std::optional<base::Status> {
    if (from != key) return std::nullopt;
    return base::Fail(storage::Detail(storage::ErrNotFound, key));
  };
  ASSERT_TRUE(TakeBack(ctx_, view, key, "pfx"));
  EXPECT_TRUE(has("pfx/a.txt"));
  EXPECT_TRUE(has("pfx/sub/b.txt"));
}

TEST_F(TrashTreeTest, FailedWholeMoveIsNotCountedTwice) {
  put("big/a.txt");
  put("big/b.txt");
  TrashView view(local_);
  view.onMove = [](const base::Context& c, std::string_view from, std::string_view) -> std::optional<base::Status> {
    if (from != "big") return std::nullopt;
    // The driver counted the objects it found, then gave up.
    storage::TallyOf(c)->Found(5);
    storage::TallyOf(c)->Done(1);
    return base::Fail(base::Error("backend hiccup"));
  };
  auto tally = std::make_shared<storage::Tally>();
  auto r = Put(storage::WithTally(ctx_, tally), view, "big");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Files, 2);
  // One done by the failed attempt plus two by the fallback; found matches.
  EXPECT_EQ(tally->Load(), (std::pair<int64_t, int64_t>{3, 3}));

  // With nothing movable, the whole attempt's error is what the caller sees.
  put("stuck/c.txt");
  view.onMove = [](const base::Context&, std::string_view, std::string_view) -> std::optional<base::Status> {
    return base::Fail(base::Error("backend hiccup"));
  };
  auto stuck = Put(ctx_, view, "stuck");
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().message(), "trash \"stuck/c.txt\": backend hiccup");
}

TEST_F(TrashTreeTest, WalkLimits) {
  TrashView wide(local_);
  wide.onList = [](const base::Context&, std::string_view folder)
      -> std::optional<base::Result<std::vector<storage::Object>>> {
    if (folder != "wide") return std::nullopt;
    std::vector<storage::Object> out(kMaxWalkFiles + 1);
    for (size_t i = 0; i < out.size(); ++i) {
      out[i].Path = "wide/f" + std::to_string(i);
      out[i].Kind = std::string(storage::KindFile);
    }
    return out;
  };
  wide.onMove = [](const base::Context&, std::string_view, std::string_view) -> std::optional<base::Status> {
    return base::Fail(base::Error("no whole moves"));
  };
  auto r = Put(ctx_, wide, "wide");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no whole moves");
  auto walk = walkFiles(ctx_, wide, "wide", true);
  ASSERT_FALSE(walk);
  EXPECT_EQ(walk.error().message(), "trash: more than 50000 entries under \"wide\"");
  EXPECT_EQ(wide.moves.size(), 1u);

  std::string deep = "d";
  for (int i = 0; i < kMaxWalkDepth + 1; ++i) deep += "/d";
  put(deep + "/leaf.txt");
  auto tooDeep = walkFiles(ctx_, *local_, "d", true);
  ASSERT_FALSE(tooDeep);
  EXPECT_TRUE(base::Is(tooDeep.error(), ErrTreeTooDeep));
}

}  // namespace
}  // namespace tavmo::trash
