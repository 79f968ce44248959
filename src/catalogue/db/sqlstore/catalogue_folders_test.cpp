// The lazy catalogue's folder rows through the store.
#include <gtest/gtest.h>

#include "catalogue/db/catalogue_folders.h"
#include "catalogue/db/sqlstore/dialect.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store_codecs.h"

namespace tavmo::db::sqlstore {
namespace {

class FoldersTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    s = MakeStorage("lazy").ID;
    other = MakeStorage("other").ID;
  }
  model::CatalogueFolder Folder(std::string path, std::string_view state = "catalogued", int64_t storage = 0) {
    model::CatalogueFolder f;
    f.StorageID = storage ? storage : s;
    f.Path = CatalogueFolderPath(path);
    f.PathHash = pathkey::Hash(f.StorageID, f.Path == "/" ? "" : f.Path);
    f.Depth = CatalogueFolderDepth(path);
    f.State = std::string(state);
    return f;
  }
  void Record(model::CatalogueFolder f) { ASSERT_TRUE(store->RecordCatalogueFolder(ctx, f)); }
  static model::CatalogueFolderFilter Filter(std::string under, int64_t limit = 0, std::string state = "",
                                             std::optional<base::Time> before = std::nullopt) {
    model::CatalogueFolderFilter f;
    f.Under = std::move(under);
    f.Limit = limit;
    f.State = std::move(state);
    f.ReconciledBefore = before;
    return f;
  }
  std::vector<std::string> List(model::CatalogueFolderFilter filter) {
    std::vector<std::string> out;
    auto list = store->ListCatalogueFolders(ctx, s, filter);
    EXPECT_TRUE(list);
    for (const auto& f : list.value_or(std::vector<model::CatalogueFolder>{})) out.push_back(f.Path);
    return out;
  }
  int64_t s = 0, other = 0;
};

TEST_F(FoldersTest, DiscoveryAddsOnlyNewFoldersAsUncatalogued) {
  auto known = Folder("/a");
  known.ReconciledAt = base::Now();
  known.Entries = 7;
  Record(known);
  std::vector<model::CatalogueFolder> seen;
  for (int i = 0; i < 449; ++i) seen.push_back(Folder("/a/d" + std::to_string(i), "watched", other));
  seen.push_back(Folder("/a"));
  ASSERT_TRUE(store->DiscoverCatalogueFolders(ctx, s, seen));
  auto got = store->GetCatalogueFolder(ctx, s, known.PathHash).value();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->State, "catalogued");
  EXPECT_EQ(got->Entries, 7);
  EXPECT_TRUE(got->ReconciledAt);
  auto counts = store->CountCatalogueFolders(ctx, s).value();
  EXPECT_EQ(counts.Uncatalogued, 449);
  EXPECT_EQ(counts.Catalogued, 1);
  EXPECT_EQ(store->CountCatalogueFolders(ctx, other).value().Uncatalogued, 0);
  EXPECT_FALSE(store->GetCatalogueFolder(ctx, s, "nope").value());
}

TEST_F(FoldersTest, WatchesNeverStartFromUncatalogued) {
  Record(Folder("/u", "uncatalogued"));
  auto w = Folder("/w", "watched");
  w.WatchedAt = base::Now();
  Record(w);
  ASSERT_TRUE(store->SetCatalogueFolderWatch(ctx, s, Folder("/u").PathHash, base::Now(), false));
  EXPECT_EQ(store->GetCatalogueFolder(ctx, s, Folder("/u").PathHash).value()->State, "uncatalogued");
  ASSERT_TRUE(store->SetCatalogueFolderWatch(ctx, s, w.PathHash, std::nullopt, true));
  auto got = store->GetCatalogueFolder(ctx, s, w.PathHash).value();
  EXPECT_EQ(got->State, "catalogued");
  EXPECT_FALSE(got->WatchedAt);
  EXPECT_TRUE(got->ReconcileOnOpen);

  Record(w);
  Record(Folder("/c"));
  EXPECT_EQ(store->ResetCatalogueWatches(ctx, s).value(), 1);
  EXPECT_EQ(store->ResetCatalogueWatches(ctx, s).value(), 0);
  got = store->GetCatalogueFolder(ctx, s, w.PathHash).value();
  EXPECT_EQ(got->State, "catalogued");
  EXPECT_TRUE(got->ReconcileOnOpen);
  EXPECT_EQ(store->GetCatalogueFolder(ctx, s, Folder("/u").PathHash).value()->State, "uncatalogued");

  base::Time at = base::Now();
  ASSERT_TRUE(store->TouchCatalogueFolderVisit(ctx, s, Folder("/u").PathHash, at));
  EXPECT_TRUE(store->GetCatalogueFolder(ctx, s, Folder("/u").PathHash).value()->VisitedAt);
}

TEST_F(FoldersTest, SubtreeFiltersOrdersAndDeletes) {
  for (auto p : {"/", "/a", "/a/b", "/a/b/c", "/ab", "/a-b", "/a0"}) Record(Folder(p));
  EXPECT_EQ(List(Filter("/a")), (std::vector<std::string>{"/a", "/a/b", "/a/b/c"}));
  EXPECT_EQ(List(Filter("a\\b")), (std::vector<std::string>{"/a/b", "/a/b/c"}));
  EXPECT_EQ(List(Filter("\\")).size(), 7u);
  EXPECT_EQ(List(Filter("/", 2)), (std::vector<std::string>{"/", "/a"}));

  // Reconciled before a time: oldest first; only "catalogued" rows.
  auto old1 = Folder("/a/b");
  old1.ReconciledAt = base::Now() - std::chrono::hours(3);
  Record(old1);
  auto old2 = Folder("/ab");
  old2.ReconciledAt = base::Now() - std::chrono::hours(5);
  Record(old2);
  EXPECT_EQ(List(Filter("", 0, "", base::Now() - std::chrono::hours(1))),
            (std::vector<std::string>{"/ab", "/a/b"}));
  EXPECT_TRUE(List(Filter("", 0, "watched", base::Now())).empty());

  ASSERT_TRUE(store->DeleteCatalogueFoldersUnder(ctx, s, "/a"));
  EXPECT_EQ(List(Filter("")), (std::vector<std::string>{"/", "/a-b", "/a0", "/ab"}));
  Record(Folder("/x", "catalogued", other));
  ASSERT_TRUE(store->DeleteCatalogueFoldersUnder(ctx, s, "/"));
  EXPECT_TRUE(List(Filter("")).empty());
  EXPECT_EQ(store->ListCatalogueFolders(ctx, other, {}).value().size(), 1u);
}

TEST_F(FoldersTest, CountsAndUncataloguedBelow) {
  auto counts = store->CountCatalogueFolders(ctx, s).value();
  EXPECT_EQ(counts.Uncatalogued + counts.Catalogued + counts.Watched + counts.HeldBack, 0);
  EXPECT_FALSE(counts.RootCatalogued);

  auto root = Folder("/", "watched");
  Record(root);
  EXPECT_FALSE(store->CountCatalogueFolders(ctx, s).value().RootCatalogued);  // never reconciled
  root.ReconciledAt = base::Now();
  root.HeldBack = 4;
  Record(root);
  auto held = Folder("/h");
  held.HeldBack = 9;
  Record(held);
  counts = store->CountCatalogueFolders(ctx, s).value();
  EXPECT_TRUE(counts.RootCatalogued);
  EXPECT_EQ(counts.Watched, 1);
  EXPECT_EQ(counts.HeldBack, 2);  // folders with held-back deletions, not their sum

  Record(Folder("/", "uncatalogued"));
  EXPECT_FALSE(store->HasUncataloguedUnder(ctx, s, "/").value());  // only the root's own row
  Record(Folder("/h/u", "uncatalogued"));
  EXPECT_TRUE(store->HasUncataloguedUnder(ctx, s, "/").value());
  EXPECT_TRUE(store->HasUncataloguedUnder(ctx, s, "h").value());
  EXPECT_FALSE(store->HasUncataloguedUnder(ctx, s, "/h/u").value());
}

}  // namespace
}  // namespace tavmo::db::sqlstore

namespace tavmo::db::sqlstore {
namespace {

// The component with numbered "$N" marks and plain time values, as another
// dialect wires it, gives the same rows.
TEST_F(FoldersTest, NumberedMarksAndPlainTimes) {
  CatalogueDialect d;
  // MariaDB has no numbered marks: there "?" stays, with its own upsert.
  if (OnMySQL()) d.Upsert = [](std::string_view stmt) { return UpsertForMySQL(stmt); };
  else d.Placeholders = &DollarPlaceholders;
  d.Time = &PlainTime;
  CatalogueFolderSQL folders(db_, d);
  auto f = Folder("/a/b");
  f.ReconciledAt = base::Now() - std::chrono::hours(2);
  ASSERT_TRUE(folders.RecordCatalogueFolder(ctx, f));
  ASSERT_TRUE(folders.DiscoverCatalogueFolders(ctx, s, {Folder("/a/b/c"), Folder("/a")}));
  auto list = folders.ListCatalogueFolders(ctx, s, Filter("/a/b"));
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].State, "uncatalogued");
  auto old = folders.ListCatalogueFolders(ctx, s, Filter("", 0, "", base::Now() - std::chrono::hours(1)));
  ASSERT_TRUE(old);
  ASSERT_EQ(old->size(), 1u);
  EXPECT_EQ(folders.CountCatalogueFolders(ctx, s).value().Uncatalogued, 2);
  EXPECT_TRUE(folders.HasUncataloguedUnder(ctx, s, "/a").value());
}

}  // namespace
}  // namespace tavmo::db::sqlstore
