#include "files/trash/service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/testdir.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "edge/apierr/apierr.h"
#include "files/trash/entries.h"
#include "files/trash/pool.h"
#include "files/trash/trash_testing.h"
#include "files/trash/tree.h"
#include "content/versioning/versioning.h"

namespace tavmo::trash {
namespace {

namespace fs = std::filesystem;

// The catalogue side of deletes as the file manager's mirror writes it.
struct TrashRowsMirror : DeleteMirror {
  explicit TrashRowsMirror(db::Store& s) : store(s) {}
  void SyncSoftDelete(const base::Context& ctx, int64_t sid, std::string_view source,
                      std::string_view key) override {
    std::string from = "/" + normalizeSource(source);
    auto row = store.GetNodeByPath(ctx, sid, pathkey::Hash(sid, from));
    ASSERT_TRUE(row) << from;
    ASSERT_TRUE(store.SoftDeleteAndRetag(ctx, row->ID, "/" + std::string(key), pathkey::Hash(sid, key), from, std::nullopt));
  }
  void SyncHardDelete(const base::Context& ctx, int64_t sid, std::string_view source) override {
    if (auto row = store.GetNodeByPath(ctx, sid, pathkey::Hash(sid, source))) (void)store.HardDeleteNode(ctx, row->ID);
  }
  db::Store& store;
};

class TrashServiceTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    root_ = base::MakeTestDir("trash-service");
    ASSERT_TRUE(local_->Init(ctx, storage::Config{{"path", root_.string()}}));
    drv_ = local_;
    st_ = MakeStorage("docs");
    auto resolve = [this](int64_t) -> base::Result<storage::DriverPtr> { return drv_; };
    svc_ = std::make_shared<Service>(store, resolve, log_.TextLogger());
    mirror_ = std::make_unique<TrashRowsMirror>(*store);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
    StoreTest::TearDown();
  }
  void put(const std::string& rel, const std::string& body = "x") {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << body;
  }
  bool has(const std::string& rel) { return fs::exists(root_ / rel); }
  // A folder row, or a file row with content, at "/" + rel.
  model::Node dir(const std::string& rel, std::optional<int64_t> parent = std::nullopt) {
    fs::create_directories(root_ / rel);
    return MakeNode(st_.ID, "/" + rel, "dir", parent);
  }
  model::Node file(const std::string& rel, std::optional<int64_t> parent, const std::string& body = "x") {
    put(rel, body);
    return MakeNode(st_.ID, "/" + rel, "file", parent, static_cast<int64_t>(body.size()));
  }
  // Deletes rel the way the delete step does; the trash key.
  std::string trashIt(const std::string& rel) {
    auto r = DeleteSource(ctx, *drv_, st_.ID, rel, mirror_.get(), nullptr);
    EXPECT_TRUE(r) << rel << ": " << (r ? "" : r.error().message());
    EXPECT_FALSE(r->Key.empty());
    return r ? r->Key : "";
  }
  model::Node row(int64_t id) { return store->GetNode(ctx, id).value_or(model::Node{}); }
  bool rowExists(int64_t id) { return store->GetNode(ctx, id).has_value(); }

  base::CapturedLog log_;
  fs::path root_;
  std::shared_ptr<storage::local::Driver> local_ = std::make_shared<storage::local::Driver>();
  storage::DriverPtr drv_;
  model::Storage st_;
  std::shared_ptr<Service> svc_;
  std::unique_ptr<TrashRowsMirror> mirror_;
};

TEST(TrashServicePaths, OriginalPathCutoffAndPrefixes) {
  model::Node n;
  n.Path = "/.tavmo-trash/1-abcdef__a.txt";
  n.StorageKey = "/docs/a.txt";
  EXPECT_EQ(OriginalPath(&n), (std::pair<std::string, bool>{"/docs/a.txt", true}));
  n.StorageKey.clear();
  EXPECT_EQ(OriginalPath(&n), (std::pair<std::string, bool>{"/.tavmo-trash/1-abcdef__a.txt", false}));
  EXPECT_EQ(OriginalPath(nullptr), (std::pair<std::string, bool>{"", false}));

  base::Time t = base::Now();
  EXPECT_EQ(EmptyCutoff(t, 2), t - std::chrono::hours(48));
  EXPECT_EQ(EmptyCutoff(t, 0), t + std::chrono::seconds(1));  // the whole of t's second
  EXPECT_EQ(EmptyCutoff(t, -3), t + std::chrono::seconds(1));
  EXPECT_EQ(prefixVariants("a/b/"), (std::vector<std::string>{"/a/b/", "a/b/"}));
  EXPECT_TRUE(prefixVariants("/").empty());
}

TEST_F(TrashServiceTest, DeleteListAndRestoreSameNamesFromTwoFolders) {
  model::Node docs = dir("docs");
  model::Node pics = dir("pics");
  model::Node a1 = file("docs/a.txt", docs.ID, "from docs");
  model::Node a2 = file("pics/a.txt", pics.ID, "from pics");
  std::string k1 = trashIt("docs/a.txt");
  std::string k2 = trashIt("pics/a.txt");
  EXPECT_NE(k1, k2);

  auto listed = svc_->List(ctx, st_.ID, 50, 0);
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->second, 2);
  std::set<std::string> paths;
  for (const auto& e : listed->first) {
    EXPECT_EQ(e.Name, "a.txt");
    EXPECT_EQ(e.StorageName, "docs");
    EXPECT_EQ(e.TTLDays, 30);
    EXPECT_FALSE(e.Vanished);
    paths.insert(e.Path);
  }
  EXPECT_EQ(paths, (std::set<std::string>{"/docs/a.txt", "/pics/a.txt"}));
  nlohmann::ordered_json j = listed->first[0];
  EXPECT_EQ(j["name"], "a.txt");
  EXPECT_FALSE(j.contains("deleted_by_id"));
  EXPECT_FALSE(j.contains("Vanished"));

  ASSERT_TRUE(svc_->Restore(ctx, a1.ID));
  ASSERT_TRUE(svc_->Restore(ctx, a2.ID));
  for (const auto& [n, folder, body] :
       {std::tuple{a1, docs, "from docs"}, std::tuple{a2, pics, "from pics"}}) {
    model::Node back = row(n.ID);
    EXPECT_FALSE(back.DeletedAt);
    EXPECT_EQ(back.Path, n.Path);
    EXPECT_EQ(back.ParentID, folder.ID);
    std::ifstream in(root_ / n.Path.substr(1));
    std::string got;
    std::getline(in, got);
    EXPECT_EQ(got, body);
  }
  EXPECT_FALSE(has(k1));
  EXPECT_EQ(svc_->List(ctx, st_.ID, 50, 0)->second, 0);
  // A row that is not deleted: nothing to do.
  EXPECT_TRUE(svc_->Restore(ctx, a1.ID));
}

TEST_F(TrashServiceTest, RestoreRefusals) {
  model::Node a = file("a.txt", std::nullopt, "old");
  std::string key = trashIt("a.txt");
  model::Node fresh = file("a.txt", std::nullopt, "new");
  auto taken = svc_->Restore(ctx, a.ID);
  ASSERT_FALSE(taken);
  EXPECT_TRUE(base::Is(taken.error(), storage::ErrExist));
  const ConflictError* c = base::As<ConflictError>(taken.error());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(taken.error().message(), "trash: \"/a.txt\" already exists");
  EXPECT_TRUE(row(a.ID).DeletedAt);
  EXPECT_TRUE(has(key));

  // A row deleted in place is not a trash entry.
  Exec("UPDATE nodes SET deleted_at=CURRENT_TIMESTAMP WHERE id=?", fresh.ID);
  auto inPlace = svc_->Restore(ctx, fresh.ID);
  ASSERT_FALSE(inPlace);
  EXPECT_TRUE(base::Is(inPlace.error(), ErrNotInTrash));
}

TEST_F(TrashServiceTest, EntriesAsTheRunnerSeesThem) {
  Entries entries(svc_);
  model::Node a = file("docs/a.txt", std::nullopt, "old");
  trashIt("docs/a.txt");
  file("docs/a.txt", std::nullopt, "new");
  auto taken = entries.RestoreNode(ctx, st_.ID, a.ID);
  ASSERT_FALSE(taken);
  const apierr::Error* coded = apierr::From(taken.error());
  ASSERT_NE(coded, nullptr);
  EXPECT_EQ(coded->Code, "name_taken");
  EXPECT_EQ(coded->Params, (srvtext::Vars{{"name", "a.txt"}}));
  EXPECT_EQ(taken.error().message(), "something already exists at this path: a.txt");

  EXPECT_TRUE(base::Is(entries.RestoreNode(ctx, st_.ID + 1, a.ID).error(), ErrOtherStorage));
  EXPECT_TRUE(base::Is(entries.PurgeNode(ctx, st_.ID + 1, a.ID).error(), ErrOtherStorage));
  ASSERT_TRUE(entries.PurgeNode(ctx, st_.ID, a.ID));
  EXPECT_FALSE(rowExists(a.ID));
  // Purged already: nothing left to do.
  EXPECT_TRUE(entries.PurgeNode(ctx, st_.ID, a.ID));
  EXPECT_TRUE(base::Is(entries.RestoreNode(ctx, st_.ID, a.ID).error(), ErrNotInTrash));
}

TEST_F(TrashServiceTest, FailedMoveBackLeavesTheEntryInTheTrash) {
  model::Node box = dir("box");
  model::Node f = file("box/f.txt", box.ID);
  std::string key = trashIt("box/f.txt");
  model::Node before = row(f.ID);
  // The destination folder refuses writes.
  auto view = std::make_shared<testing::TrashView>(local_);
  view->onMove = [](const base::Context&, std::string_view, std::string_view to) -> std::optional<base::Status> {
    if (base::Trim(to, "/").starts_with("box")) return base::Fail(storage::Detail(storage::ErrReadOnly, "box"));
    return std::nullopt;
  };
  drv_ = view;
  auto r = svc_->Restore(ctx, f.ID);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrRestoreMove));
  EXPECT_TRUE(base::Is(r.error(), storage::ErrReadOnly));
  model::Node after = row(f.ID);
  EXPECT_TRUE(after.DeletedAt);
  EXPECT_EQ(after.Path, before.Path);
  EXPECT_EQ(after.StorageKey, before.StorageKey);
  EXPECT_TRUE(has(key));
  EXPECT_FALSE(has("box/f.txt"));
  EXPECT_NE(log_.Text().find("trash restore move failed"), std::string::npos);
}

// A driver that walks trees: restores of its folders fence their paths.
class TrashWalkingView final : public testing::TrashView, public storage::TreeWalker {
 public:
  using TrashView::TrashView;
  base::Status WalkTree(const base::Context&, std::string_view, const Visit&) override { return base::Ok(); }
};

TEST_F(TrashServiceTest, RestoreFenceOnlyForTrashedFoldersOfWalkingDrivers) {
  model::Node box = dir("box");
  file("box/f.txt", box.ID);
  model::Node loose = file("loose.txt", std::nullopt);
  std::string key = trashIt("box");
  trashIt("loose.txt");
  EXPECT_TRUE(svc_->RestoreFence(ctx, st_.ID, box.ID).empty());  // the local driver walks no trees
  drv_ = std::make_shared<TrashWalkingView>(local_);
  EXPECT_EQ(svc_->RestoreFence(ctx, st_.ID, box.ID), (std::vector<std::string>{"/" + key, "/box"}));
  EXPECT_TRUE(svc_->RestoreFence(ctx, st_.ID + 1, box.ID).empty());
  EXPECT_TRUE(svc_->RestoreFence(ctx, st_.ID, loose.ID).empty());
}

TEST_F(TrashServiceTest, TimeToLiveFollowsTheRetentionSetting) {
  model::Node a = file("a.txt", std::nullopt);
  model::Node b = file("b.txt", std::nullopt);
  trashIt("a.txt");
  trashIt("b.txt");
  Exec("UPDATE nodes SET deleted_at=datetime('now', '-9 days') WHERE id=?", a.ID);
  struct Case {
    const char* value;
    int64_t oldRow, newRow;
  };
  for (const auto& c : std::vector<Case>{{"", 21, 30}, {"0", 21, 30}, {"soon", 21, 30}, {"7", 0, 7}}) {
    ASSERT_TRUE(store->UpsertSetting(ctx, "trash.retention_days", c.value));
    auto page = svc_->List(ctx, std::nullopt, 0, 0);
    ASSERT_TRUE(page);
    for (const auto& e : page->first) EXPECT_EQ(e.TTLDays, e.ID == a.ID ? c.oldRow : c.newRow) << c.value;
  }
}

TEST_F(TrashServiceTest, PurgeFolderDeepestFirstWithItsVersions) {
  versioning::Service versions(store, [this](int64_t) -> base::Result<storage::DriverPtr> { return drv_; });
  model::Node tree = dir("tree");
  model::Node x = dir("tree/x", tree.ID);
  model::Node one = file("tree/x/1.txt", x.ID);
  model::Node two = file("tree/2.txt", tree.ID);
  ASSERT_TRUE(versions.Snapshot(ctx, two.ID));
  ASSERT_TRUE(has(versioning::versionKey(two.ID, 1)));
  std::string key = trashIt("tree");
  ASSERT_TRUE(row(one.ID).DeletedAt);

  std::vector<int64_t> reclaimed;
  svc_->Reclaim = [&](const base::Context&, int64_t id) { reclaimed.push_back(id); };
  // A live row that came under the trashed folder keeps the folder; its
  // trashed descendants go all the same.
  model::Node live = MakeNode(st_.ID, "/stray.txt", "file", tree.ID);
  auto held = svc_->PurgeOne(ctx, tree.ID);
  ASSERT_FALSE(held);
  EXPECT_TRUE(base::Is(held.error(), ErrLiveRows));
  EXPECT_NE(held.error().message().find("still has 1"), std::string::npos) << held.error().message();
  EXPECT_TRUE(rowExists(tree.ID));
  EXPECT_EQ(reclaimed.size(), 3u);
  ASSERT_TRUE(store->HardDeleteNode(ctx, live.ID));

  ASSERT_TRUE(svc_->PurgeOne(ctx, tree.ID));
  for (int64_t id : {tree.ID, x.ID, one.ID, two.ID}) EXPECT_FALSE(rowExists(id)) << id;
  EXPECT_FALSE(has(key));
  EXPECT_FALSE(has(versioning::nodeDir(two.ID)));
  ASSERT_EQ(reclaimed.size(), 4u);
  EXPECT_EQ(reclaimed[0], one.ID);  // the deepest row first
  EXPECT_EQ(reclaimed.back(), tree.ID);

  model::Node kept = file("kept.txt", std::nullopt);
  auto notTrashed = svc_->PurgeOne(ctx, kept.ID);
  ASSERT_FALSE(notTrashed);
  EXPECT_TRUE(base::Is(notTrashed.error(), ErrNotInTrash));
  // Deleted in place: the row goes, the path is left alone.
  Exec("UPDATE nodes SET deleted_at=CURRENT_TIMESTAMP WHERE id=?", kept.ID);
  ASSERT_TRUE(svc_->PurgeOne(ctx, kept.ID));
  EXPECT_FALSE(rowExists(kept.ID));
  EXPECT_TRUE(has("kept.txt"));
}

TEST_F(TrashServiceTest, BackgroundRunPurgesExpiredEntries) {
  ASSERT_TRUE(store->UpsertSetting(ctx, "trash.retention_days", "1"));
  model::Node old = file("old.txt", std::nullopt);
  model::Node recent = file("recent.txt", std::nullopt);
  std::string oldKey = trashIt("old.txt");
  std::string recentKey = trashIt("recent.txt");
  Exec("UPDATE nodes SET deleted_at=datetime('now', '-2 days') WHERE id=?", old.ID);

  auto [loop, stop] = base::WithCancel(ctx);
  std::thread t([&, loop = loop] { svc_->RunDailyLoop(loop, std::chrono::milliseconds(20)); });
  for (int i = 0; i < 500 && rowExists(old.ID); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop();
  t.join();
  EXPECT_FALSE(rowExists(old.ID));
  EXPECT_FALSE(has(oldKey));
  EXPECT_TRUE(rowExists(recent.ID));
  EXPECT_TRUE(has(recentKey));
  EXPECT_NE(log_.Text().find("trash purge complete"), std::string::npos);
}

TEST_F(TrashServiceTest, SweepsReachAndExcludeEachOther) {
  model::Node a = file("a.txt", std::nullopt);
  trashIt("a.txt");
  base::Time later = base::Now() + std::chrono::hours(1);
  PurgeResult none;
  ASSERT_TRUE(svc_->purgeOlderThan(ctx, later, db::IDs{}, nullptr, none));
  EXPECT_EQ(none.Scanned, 0);
  EXPECT_TRUE(rowExists(a.ID));

  ASSERT_TRUE(svc_->acquireSweep(ctx));
  auto [short_, cancel] = base::WithTimeout(ctx, std::chrono::milliseconds(50));
  EXPECT_FALSE(svc_->PurgeExpired(short_));
  cancel();
  std::atomic<bool> finished{false};
  std::thread second([&] {
    EXPECT_TRUE(svc_->PurgeExpired(ctx));
    finished = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(finished.load());
  svc_->releaseSweep();
  second.join();
  EXPECT_TRUE(finished.load());

  std::vector<int64_t> seen;
  PurgeResult all;
  ASSERT_TRUE(svc_->purgeOlderThan(ctx, later, std::nullopt,
                                   [&](int64_t scanned, int64_t, int64_t, int64_t) { seen.push_back(scanned); }, all));
  EXPECT_EQ(all.Deleted, 1);
  EXPECT_EQ(all.Bytes, 1);
  EXPECT_EQ(seen, (std::vector<int64_t>{1}));
  EXPECT_FALSE(rowExists(a.ID));
}

}  // namespace
TEST_F(TrashServiceTest, EmptyingTalliesItsScopeAndPurgesInBatches) {
  versioning::Service versions(store, [this](int64_t) -> base::Result<storage::DriverPtr> { return drv_; });
  // More files than one batch holds, a folder among them, one file with a
  // kept version.
  std::vector<model::Node> files;
  for (int i = 0; i < 1000; ++i) files.push_back(file("f" + std::to_string(i) + ".txt", std::nullopt, "12"));
  model::Node folder = dir("sub");
  model::Node inner = file("sub/in.txt", folder.ID, "abc");
  for (int i = 1000; i < 1010; ++i) files.push_back(file("f" + std::to_string(i) + ".txt", std::nullopt, "12"));
  ASSERT_TRUE(versions.Snapshot(ctx, files[3].ID));
  for (int i = 0; i < 1010; ++i) trashIt("f" + std::to_string(i) + ".txt");
  trashIt("sub");

  EmptyJob all{EmptyCutoff(base::Now(), 0), 0, std::nullopt};
  auto tally = svc_->Tally(ctx, all);
  ASSERT_TRUE(tally) << tally.error().message();
  EXPECT_EQ(tally->first, 1012);
  EXPECT_EQ(tally->second, 1010 * 2 + 3);
  // One storage outside the reach, or an empty reach, counts nothing.
  EXPECT_EQ(svc_->Tally(ctx, {all.Before, st_.ID + 1, std::nullopt})->first, 0);
  EXPECT_EQ(svc_->Tally(ctx, {all.Before, st_.ID, db::IDs{st_.ID + 1}})->first, 0);
  EXPECT_EQ(svc_->Tally(ctx, {all.Before, 0, db::IDs{}})->first, 0);
  EXPECT_EQ(svc_->Tally(ctx, {all.Before, st_.ID, db::IDs{st_.ID}})->first, 1012);
  EXPECT_EQ(svc_->Tally(ctx, {EmptyCutoff(base::Now(), 1), 0, std::nullopt})->first, 0);

  auto withdrawn = svc_->RunEmpty(ctx, all, [] { return false; }, nullptr);
  ASSERT_FALSE(withdrawn);
  EXPECT_TRUE(base::Is(withdrawn.error(), ErrEmptyWithdrawn));
  EXPECT_TRUE(rowExists(files[0].ID));

  int64_t calls = 0;
  PurgeResult lastSeen;
  auto done = svc_->RunEmpty(ctx, all, [] { return true; }, [&](const PurgeResult& r) {
    ++calls;
    lastSeen = r;
  });
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->Scanned, 1012);
  EXPECT_EQ(done->Deleted, 1012);
  EXPECT_EQ(done->Failed, 0);
  EXPECT_EQ(calls, 1012);
  EXPECT_EQ(lastSeen.Scanned, 1012);
  for (const auto& f : files) ASSERT_FALSE(rowExists(f.ID)) << f.ID;
  EXPECT_FALSE(rowExists(folder.ID));
  EXPECT_FALSE(rowExists(inner.ID));
  EXPECT_FALSE(has(versioning::nodeDir(files[3].ID)));
  auto count = [&](const char* q) {
    int64_t n = -1;
    EXPECT_TRUE(db_.QueryRow(ctx, q).Scan(n));
    return n;
  };
  EXPECT_EQ(count("SELECT count(*) FROM node_versions"), 0);
  EXPECT_FALSE(fs::exists(root_ / ".tavmo-trash") && !fs::is_empty(root_ / ".tavmo-trash") &&
               std::any_of(fs::recursive_directory_iterator(root_ / ".tavmo-trash"), fs::recursive_directory_iterator(),
                           [](const fs::directory_entry& e) { return e.is_regular_file(); }));
}

}  // namespace tavmo::trash
