#include <gtest/gtest.h>

#include <map>
#include <set>

#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "catalogue/db/store_forwarding.h"
#include "httpapi/handlers/e2epolicyapi/recovery.h"
#include "kit/pathkey/pathkey.h"

namespace tavmo::handlers::e2epolicyapi {
namespace {

struct FakeVersions final : E2ECleanupVersions {
  std::map<int64_t, int> kept;  // node id -> versions
  std::set<int64_t> failing;    // nodes whose deletions fail
  base::Result<std::vector<model::NodeVersion>> List(const base::Context&, int64_t node) override {
    std::vector<model::NodeVersion> out;
    for (int i = 0; i < kept[node]; ++i) {
      model::NodeVersion v;
      v.ID = node * 100 + i;
      v.NodeID = node;
      out.push_back(v);
    }
    return out;
  }
  base::Status HardDeleteVersion(const base::Context&, int64_t id) override {
    if (failing.count(id / 100)) return base::Fail("disk gone");
    kept[id / 100]--;
    return base::Ok();
  }
};

// A storage's trash of n entries served in pages, the way the trash
// service pages it; a page may be made to fail.
struct FakeTrash final : E2ECleanupTrash {
  std::vector<E2ETrashEntry> entries;
  int64_t failAt = -1;  // the offset whose page fails
  std::vector<int64_t> purged;
  base::Result<std::pair<std::vector<E2ETrashEntry>, int64_t>> List(const base::Context&, std::optional<int64_t>,
                                                                   int64_t limit, int64_t offset) override {
    if (offset == failAt) return base::Fail("trash listing failed");
    std::vector<E2ETrashEntry> page;
    for (int64_t i = offset; i < offset + limit && i < static_cast<int64_t>(entries.size()); ++i) page.push_back(entries[i]);
    return std::make_pair(page, static_cast<int64_t>(entries.size()));
  }
  base::Status PurgeOne(const base::Context&, int64_t id) override {
    purged.push_back(id);
    return base::Ok();
  }
};

struct FakeThumbs final : E2ECleanupThumbs {
  std::vector<int64_t> forgotten;
  void Forget(const base::Context&, int64_t id) override { forgotten.push_back(id); }
};

struct FakeIndex final : E2ECleanupIndex {
  std::vector<std::string> cleared;
  base::Status IndexNodeContent(const base::Context&, const model::Node& n, std::string_view text) override {
    if (!text.empty()) return base::Fail("text given");
    cleared.push_back(n.Name);
    return base::Ok();
  }
};

class CleanupTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    db::sqlstore::StoreTest::SetUp();
    st = MakeStorage("disk");
    e2e.Store = store;
    e2e.Versions = versions;
    e2e.Trash = trash;
    e2e.Thumbs = thumbs;
    e2e.Index = index;
  }
  model::Node Dir(const std::string& path, std::optional<int64_t> parent = std::nullopt) {
    return MakeNode(st.ID, path, "dir", parent);
  }
  model::Node File(const std::string& path, std::optional<int64_t> parent) { return MakeNode(st.ID, path, "file", parent); }

  model::Storage st;
  E2E e2e;
  std::shared_ptr<FakeVersions> versions = std::make_shared<FakeVersions>();
  std::shared_ptr<FakeTrash> trash = std::make_shared<FakeTrash>();
  std::shared_ptr<FakeThumbs> thumbs = std::make_shared<FakeThumbs>();
  std::shared_ptr<FakeIndex> index = std::make_shared<FakeIndex>();
};

TEST_F(CleanupTest, EveryLiveFileBelowTheRootAndTheTrashFromInsideIt) {
  auto safe = Dir("/safe");
  auto key = File("/safe/.tavmo-e2e.json", safe.ID);
  auto a = File("/safe/a.txt", safe.ID);
  auto sub = Dir("/safe/sub", safe.ID);
  auto deep = Dir("/safe/sub/deep", sub.ID);
  auto b = File("/safe/sub/deep/b.txt", deep.ID);
  auto gone = File("/safe/gone.txt", safe.ID);
  ASSERT_TRUE(store->SoftDeleteNode(ctx, gone.ID));
  auto sibling = Dir("/safe2");
  auto c = File("/safe2/c.txt", sibling.ID);
  versions->kept = {{key.ID, 2}, {a.ID, 3}, {b.ID, 1}, {c.ID, 4}};
  versions->failing = {b.ID};
  // 1,203 trash entries: those from the folder itself or below it are on
  // every page, among entries of a sibling whose name begins the same.
  for (int64_t i = 0; i < 1203; ++i) {
    std::string from = i % 3 == 0 ? "/safe2/x" + std::to_string(i) : i % 3 == 1 ? "safe/sub/y" + std::to_string(i) : "/safe";
    trash->entries.push_back({5000 + i, from});
  }

  auto n = e2e.cleanUp(ctx, st.ID, "/safe/", true, true);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(n->ThumbnailsDropped, 3);
  EXPECT_EQ(std::set<int64_t>(thumbs->forgotten.begin(), thumbs->forgotten.end()), (std::set<int64_t>{key.ID, a.ID, b.ID}));
  EXPECT_EQ(n->IndexCleared, 2);  // the key file's own text is left alone
  EXPECT_EQ(std::set<std::string>(index->cleared.begin(), index->cleared.end()), (std::set<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(n->VersionsDeleted, 5);  // b's deletion failed and is not counted
  EXPECT_EQ(versions->kept[c.ID], 4);
  EXPECT_EQ(versions->kept[b.ID], 1);
  EXPECT_EQ(n->TrashPurged, 802);
  EXPECT_EQ(trash->purged.size(), 802u);
  EXPECT_EQ(trash->purged.back(), 5000 + 1202);

  // Without the flags only the derived copies go.
  trash->purged.clear();
  auto light = e2e.cleanUp(ctx, st.ID, "safe", false, false);
  ASSERT_TRUE(light);
  EXPECT_EQ(light->VersionsDeleted, 0);
  EXPECT_EQ(light->TrashPurged, 0);
  EXPECT_TRUE(trash->purged.empty());
  EXPECT_EQ(light->ThumbnailsDropped, 3);
}

TEST_F(CleanupTest, AtTheStorageTopEveryFileAndTrashEntryIsInside) {
  auto key = File("/.tavmo-e2e.json", std::nullopt);
  auto top = File("/top.txt", std::nullopt);
  auto d = Dir("/d");
  auto inner = File("/d/in.txt", d.ID);
  trash->entries = {{1, "/d/old"}, {2, "elsewhere/x"}, {3, ""}};
  // A failing second page ends the paging; the first page's ids still go.
  for (int64_t i = 4; i < 600; ++i) trash->entries.push_back({i, "/p" + std::to_string(i)});
  trash->failAt = kCleanupTrashPage;
  auto n = e2e.cleanUp(ctx, st.ID, "", false, true);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(n->ThumbnailsDropped, 3);
  EXPECT_EQ(std::set<int64_t>(thumbs->forgotten.begin(), thumbs->forgotten.end()),
            (std::set<int64_t>{key.ID, top.ID, inner.ID}));
  EXPECT_EQ(n->TrashPurged, kCleanupTrashPage);
}

// The store's node reads of a clean-up: how many rows each one answered.
class PageCountingStore final : public db::ForwardingStore {
 public:
  using db::ForwardingStore::ForwardingStore;
  std::vector<size_t> pages;
  base::Result<std::vector<model::Node>> ListLiveNodesUnderPage(const base::Context& ctx, int64_t storage_id,
                                                                std::string_view path, int64_t after_id,
                                                                int64_t limit) override {
    auto rows = inner().ListLiveNodesUnderPage(ctx, storage_id, path, after_id, limit);
    if (rows) pages.push_back(rows->size());
    return rows;
  }
  base::Result<std::vector<model::Node>> ListNodesUnder(const base::Context&, int64_t, std::string_view,
                                                        bool) override {
    return base::Fail("the clean-up read a whole tree at once");
  }
  base::Result<std::vector<model::Node>> ListNodesByParent(const base::Context&, int64_t, std::optional<int64_t>) override {
    return base::Fail("the clean-up read a folder at a time");
  }
};

// A folder of a few thousand files (one folder holding most of them, the
// rest nested, both stored path forms) is read in pages of 1000 rows and
// each file is visited exactly once; a sibling whose name begins the same
// and deleted rows are not visited. At the storage's top the sibling's
// files come in too.
TEST_F(CleanupTest, AFolderOfThousandsIsReadInPagesAndEachFileVisitedOnce) {
  auto big = Dir("/big");
  auto nested = Dir("big/nested", big.ID);
  std::vector<model::Node> batch;
  auto node = [&](const std::string& path, std::optional<int64_t> parent) {
    model::Node n;
    n.StorageID = st.ID;
    n.ParentID = parent;
    n.Path = path;
    n.PathHash = pathkey::Hash(st.ID, path);
    n.StorageKey = path;
    n.Name = path.substr(path.rfind('/') + 1);
    n.Type = "file";
    batch.push_back(n);
  };
  for (int i = 0; i < 2000; ++i) node("/big/f" + std::to_string(i) + ".bin", big.ID);
  for (int i = 0; i < 700; ++i) node("big/nested/g" + std::to_string(i) + ".bin", nested.ID);
  auto sibling = Dir("/big2");
  for (int i = 0; i < 300; ++i) node("/big2/h" + std::to_string(i) + ".bin", sibling.ID);
  auto made = store->CreateNodes(ctx, batch);
  ASSERT_TRUE(made) << made.error().message();
  std::set<int64_t> inside, outside;
  for (const auto& n : *made) (n.Path.starts_with("/big2/") ? outside : inside).insert(n.ID);
  int64_t gone = *inside.begin();
  ASSERT_TRUE(store->SoftDeleteNode(ctx, gone));
  inside.erase(gone);

  auto counting = std::make_shared<PageCountingStore>(store);
  e2e.Store = counting;
  auto n = e2e.cleanUp(ctx, st.ID, "big", false, false);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(n->ThumbnailsDropped, static_cast<int64_t>(inside.size()));
  EXPECT_EQ(n->IndexCleared, static_cast<int64_t>(inside.size()));
  std::multiset<int64_t> visited(thumbs->forgotten.begin(), thumbs->forgotten.end());
  EXPECT_EQ(visited.size(), inside.size());
  EXPECT_EQ(std::set<int64_t>(visited.begin(), visited.end()), inside) << "each live file below the folder, once";
  // 2,699 files and 2 folders: three pages, the last one short.
  EXPECT_EQ(counting->pages, (std::vector<size_t>{1000, 1000, 701}));

  thumbs->forgotten.clear();
  counting->pages.clear();
  auto all = e2e.cleanUp(ctx, st.ID, "/", false, false);
  ASSERT_TRUE(all) << all.error().message();
  std::set<int64_t> every = inside;
  every.insert(outside.begin(), outside.end());
  EXPECT_EQ(thumbs->forgotten.size(), every.size());
  EXPECT_EQ(std::set<int64_t>(thumbs->forgotten.begin(), thumbs->forgotten.end()), every);
  EXPECT_EQ(counting->pages, (std::vector<size_t>{1000, 1000, 1000, 2}));
}

}  // namespace
}  // namespace tavmo::handlers::e2epolicyapi
