// Thumbnail rows, preview candidates, the problem list, and numbered file
// versions with their retention delete.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "catalogue/db/not_found.h"
#include "catalogue/db/sqlstore/store_fixture.h"

namespace tavmo::db::sqlstore {
namespace {

class ThumbsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    storage = MakeStorage("th").ID;
  }

  model::Thumbnail Thumb(int64_t node, std::string state, std::string error = "", std::string attempts = "") {
    model::Thumbnail t;
    t.NodeID = node;
    t.State = std::move(state);
    t.Error = std::move(error);
    t.Attempts = std::move(attempts);
    return t;
  }

  // Sets the catalogue creation and backend modification texts of a node.
  // MariaDB's DATETIMEs and PostgreSQL's TIMESTAMPTZs take no such text:
  // there the same instants go in as times.
  void Times(int64_t node, std::string_view created, std::optional<std::string> backend) {
    if (OnSQLite()) {
      Exec("UPDATE nodes SET created_at=?, backend_mtime=? WHERE id=?", created, backend, node);
      return;
    }
    std::optional<base::Time> c = sql::ParseTimeText(created), b;
    ASSERT_TRUE(c) << created;
    if (backend) {
      b = sql::ParseTimeText(*backend);
      ASSERT_TRUE(b) << *backend;
    }
    Exec("UPDATE nodes SET created_at=?, backend_mtime=? WHERE id=?", *c, b, node);
  }

  std::vector<std::string> Names(const std::vector<model::Node>& nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(n.Name);
    return out;
  }

  int64_t storage = 0;
};

TEST_F(ThumbsTest, UpsertWritesEveryColumnAndStateOnlyUpdates) {
  auto n = MakeNode(storage, "/a.jpg");
  model::Thumbnail t = Thumb(n.ID, "ready");
  t.StorageKey = ".thumbs/a";
  t.Width = 320;
  t.Height = 200;
  t.GeneratedAt = base::FromCivil({2024, 3, 5, 12, 0, 0, 0});
  t.SourceSig = "sig1";
  t.Generator = "builtin";
  t.Attempts = "[{\"at\":1}]";
  ASSERT_TRUE(store->UpsertThumbnail(ctx, t));
  auto got = store->GetThumbnail(ctx, n.ID);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Width, 320);
  EXPECT_EQ(got->GeneratedAt, t.GeneratedAt);
  EXPECT_EQ(got->Generator, "builtin");
  EXPECT_FALSE(got->AttemptedAt);

  // A second upsert replaces all other columns, emptied ones included.
  model::Thumbnail again = Thumb(n.ID, "failed", "decoder crashed");
  again.AttemptedAt = base::FromCivil({2024, 3, 6, 8, 0, 0, 0});
  ASSERT_TRUE(store->UpsertThumbnail(ctx, again));
  got = store->GetThumbnail(ctx, n.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->State, "failed");
  EXPECT_EQ(got->StorageKey, "");
  EXPECT_EQ(got->Width, 0);
  EXPECT_FALSE(got->GeneratedAt);
  EXPECT_EQ(got->AttemptedAt, again.AttemptedAt);
  EXPECT_EQ(got->Error, "decoder crashed");

  ASSERT_TRUE(store->SetThumbnailState(ctx, n.ID, "skipped", "too large"));
  got = store->GetThumbnail(ctx, n.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->State, "skipped");
  EXPECT_EQ(got->Error, "too large");

  auto other = MakeNode(storage, "/b.jpg");
  ASSERT_TRUE(store->SetThumbnailState(ctx, other.ID, "ready", ""));
  EXPECT_TRUE(IsNotFound(store->GetThumbnail(ctx, other.ID).error())) << "no row is created";

  ASSERT_TRUE(store->DeleteThumbnail(ctx, n.ID));
  EXPECT_TRUE(IsNotFound(store->GetThumbnail(ctx, n.ID).error()));
}

TEST_F(ThumbsTest, BatchReadsCoverManyIdsAndTrashedNodes) {
  IDs ids;
  std::vector<int64_t> with_thumb;
  for (int i = 0; i < 30; ++i) {
    auto n = MakeNode(storage, "/f" + std::to_string(i));
    ids.push_back(n.ID);
    if (i % 3 == 0) {
      ASSERT_TRUE(store->UpsertThumbnail(ctx, Thumb(n.ID, "ready")));
      with_thumb.push_back(n.ID);
    }
  }
  ASSERT_TRUE(store->SoftDeleteNode(ctx, ids[1]));
  ASSERT_TRUE(store->HardDeleteNode(ctx, ids[2]));
  // Pad past two batches with ids that have no row.
  IDs asked = ids;
  for (int64_t i = 0; i < 1100; ++i) asked.push_back(100000 + i);

  auto thumbs = store->GetThumbnails(ctx, asked);
  ASSERT_TRUE(thumbs) << thumbs.error().message();
  ASSERT_EQ(thumbs->size(), with_thumb.size());
  for (int64_t id : with_thumb) EXPECT_EQ(thumbs->at(id).NodeID, id);

  auto existing = store->ExistingNodeIDs(ctx, asked);
  ASSERT_TRUE(existing);
  EXPECT_EQ(existing->size(), ids.size() - 1);
  EXPECT_TRUE(existing->contains(ids[1])) << "trashed nodes exist";
  EXPECT_FALSE(existing->contains(ids[2]));

  EXPECT_TRUE(store->GetThumbnails(ctx, {})->empty());
  EXPECT_TRUE(store->ExistingNodeIDs(ctx, {})->empty());
}

TEST_F(ThumbsTest, PreviewCandidatesAreTheNewestFilesOfEachFolder) {
  auto dir = MakeNode(storage, "/d", "dir");
  for (int i = 0; i < 10; ++i) {
    auto f = MakeNode(storage, "/d/f" + std::to_string(i), "file", dir.ID);
    Times(f.ID, fmt::format("2024-01-{:02d} 00:00:00", i + 1), std::nullopt);
  }
  auto list = store->ListPreviewCandidates(ctx, storage, {dir.ID}, 6);
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(Names(list->at(dir.ID)), (std::vector<std::string>{"f9", "f8", "f7", "f6", "f5", "f4"}));

  // Ties come in name order; a later backend time wins over the creation
  // time; an offset in the stored text is taken off to reach UTC.
  auto d2 = MakeNode(storage, "/e", "dir");
  auto tie_b = MakeNode(storage, "/e/b", "file", d2.ID);
  auto tie_a = MakeNode(storage, "/e/a", "file", d2.ID);
  auto backend = MakeNode(storage, "/e/backend", "file", d2.ID);
  auto zoned = MakeNode(storage, "/e/zoned", "file", d2.ID);
  auto zoned_west = MakeNode(storage, "/e/west", "file", d2.ID);
  Times(tie_b.ID, "2024-05-01 12:00:00", std::nullopt);
  Times(tie_a.ID, "2024-05-01 12:00:00", std::nullopt);
  Times(backend.ID, "2024-01-01 00:00:00", "2024-06-01 00:00:00");
  // 14:30 at +0300 is 11:30 UTC: before the ties at 12:00.
  Times(zoned.ID, "2024-01-01 00:00:00", "2024-05-01 14:30:00.25 +0300 MSK");
  // 08:00 at -0500 is 13:00 UTC: after the ties.
  Times(zoned_west.ID, "2024-01-01 00:00:00", "2024-05-01 08:00:00 -0500 EST");
  // Never candidates: a folder inside, a trashed file, another storage.
  auto sub = MakeNode(storage, "/e/sub", "dir", d2.ID);
  Times(sub.ID, "2030-01-01 00:00:00", std::nullopt);
  auto trashed = MakeNode(storage, "/e/trashed", "file", d2.ID);
  Times(trashed.ID, "2030-01-01 00:00:00", std::nullopt);
  ASSERT_TRUE(store->SoftDeleteNode(ctx, trashed.ID));
  int64_t other = MakeStorage("other").ID;
  auto foreign = MakeNode(other, "/e/foreign", "file", d2.ID);
  Times(foreign.ID, "2030-01-01 00:00:00", std::nullopt);

  list = store->ListPreviewCandidates(ctx, storage, {d2.ID, dir.ID}, 10);
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(Names(list->at(d2.ID)), (std::vector<std::string>{"backend", "west", "a", "b", "zoned"}));
  EXPECT_EQ(list->at(dir.ID).size(), 10u);

  // More folders than one statement reads: each keeps its own newest,
  // however the folders are cut into statements.
  IDs many;
  for (int i = 0; i < 130; ++i) {
    auto m = MakeNode(storage, "/m" + std::to_string(i), "dir");
    many.push_back(m.ID);
    for (int k = 0; k < 3; ++k) {
      auto f = MakeNode(storage, fmt::format("/m{}/g{}", i, k), "file", m.ID);
      Times(f.ID, fmt::format("2024-02-{:02d} 00:00:00", (i + k) % 28 + 1), std::nullopt);
    }
  }
  list = store->ListPreviewCandidates(ctx, storage, many, 2);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), many.size());
  for (int i = 0; i < 130; ++i) {
    // Days (i+k)%28+1: the largest two of the three, newest first.
    std::vector<std::pair<int, std::string>> days;
    for (int k = 0; k < 3; ++k) days.emplace_back((i + k) % 28, "g" + std::to_string(k));
    std::ranges::sort(days, std::greater<>());
    EXPECT_EQ(Names(list->at(many[static_cast<size_t>(i)])),
              (std::vector<std::string>{days[0].second, days[1].second}))
        << "folder " << i;
  }

  EXPECT_TRUE(store->ListPreviewCandidates(ctx, storage, {dir.ID}, 0)->empty());
  EXPECT_TRUE(store->ListPreviewCandidates(ctx, storage, {}, 5)->empty());
}

TEST_F(ThumbsTest, ProblemsAreFailuresSkipsAndRetriedReadyOnes) {
  struct Case {
    std::string name;
    std::string state;
    std::string error;
    std::string attempts;
    std::optional<std::string> attempted;
    bool problem;
  };
  std::vector<Case> cases = {
      {"failed", "failed", "bad", "", "2024-01-02 00:00:00", true},
      {"skipped", "skipped", "too big", "", std::nullopt, true},
      {"ready-once", "ready", "", "[{\"n\":1}]", "2024-01-01 00:00:00", false},
      {"ready-twice", "ready", "", "[{\"n\":1},{\"n\":2}]", "2024-01-03 00:00:00", true},
      {"pending", "pending", "", "", std::nullopt, false},
      {"e2e", "failed", "e2e-encrypted: no key", "", "2024-01-04 00:00:00", false},
  };
  std::map<std::string, int64_t> ids;
  for (const auto& c : cases) {
    auto n = MakeNode(storage, "/" + c.name);
    ids[c.name] = n.ID;
    ASSERT_TRUE(store->UpsertThumbnail(ctx, Thumb(n.ID, c.state, c.error, c.attempts)));
    Exec("UPDATE thumbnails SET attempted_at=? WHERE node_id=?", c.attempted, n.ID);
  }
  int64_t other = MakeStorage("other").ID;
  auto elsewhere = MakeNode(other, "/x");
  ASSERT_TRUE(store->UpsertThumbnail(ctx, Thumb(elsewhere.ID, "failed", "bad")));
  auto trashed = MakeNode(storage, "/trashed");
  ASSERT_TRUE(store->UpsertThumbnail(ctx, Thumb(trashed.ID, "failed", "bad")));
  ASSERT_TRUE(store->SoftDeleteNode(ctx, trashed.ID));

  auto list = store->ListThumbnailProblems(ctx, IDs{storage}, 0);
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> names;
  for (const auto& p : *list) names.push_back(p.Name);
  // Attempted ones first, latest attempt first; then the rest.
  EXPECT_EQ(names, (std::vector<std::string>{"ready-twice", "failed", "skipped"}));
  EXPECT_EQ((*list)[1].Error, "bad");
  EXPECT_EQ((*list)[1].StorageID, storage);

  auto all = store->ListThumbnailProblems(ctx, std::nullopt, 50);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 4u);
  EXPECT_TRUE(store->ListThumbnailProblems(ctx, IDs{}, 50)->empty());
  auto one = store->ListThumbnailProblems(ctx, std::nullopt, 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
}

TEST_F(ThumbsTest, VersionsAreNumberedAndPrunedToTheNewest) {
  auto n = MakeNode(storage, "/doc.txt");
  EXPECT_EQ(store->NextNodeVersionNumber(ctx, n.ID).value_or(-1), 1);
  std::vector<int64_t> made;
  for (int i = 0; i < 3; ++i) {
    model::NodeVersion v;
    v.NodeID = n.ID;
    auto next = store->NextNodeVersionNumber(ctx, n.ID);
    ASSERT_TRUE(next) << next.error().message();
    v.VersionN = *next;
    v.StorageKey = ".versions/doc." + std::to_string(v.VersionN);
    v.Size = 10 * (i + 1);
    auto created = store->CreateNodeVersion(ctx, v);
    ASSERT_TRUE(created) << created.error().message();
    EXPECT_EQ(created->VersionN, i + 1);
    EXPECT_GT(created->ID, 0);
    made.push_back(created->ID);
  }
  auto list = store->ListNodeVersions(ctx, n.ID);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].VersionN, 3);
  EXPECT_EQ((*list)[2].VersionN, 1);
  auto one = store->GetNodeVersion(ctx, made[1]);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->StorageKey, ".versions/doc.2");
  EXPECT_EQ(one->Size, 20);

  model::NodeVersion dup;
  dup.NodeID = n.ID;
  dup.VersionN = 2;
  EXPECT_FALSE(store->CreateNodeVersion(ctx, dup)) << "numbers are unique per node";

  model::NodeVersion five = dup;
  five.VersionN = 5;
  ASSERT_TRUE(store->CreateNodeVersion(ctx, five));
  EXPECT_EQ(store->NextNodeVersionNumber(ctx, n.ID).value_or(-1), 6);

  // Keep the two highest (5 and 3): 2 and 1 go, highest first.
  auto removed = store->DeleteOldNodeVersions(ctx, n.ID, 2);
  ASSERT_TRUE(removed) << removed.error().message();
  std::vector<int64_t> numbers;
  for (const auto& v : *removed) numbers.push_back(v.VersionN);
  EXPECT_EQ(numbers, (std::vector<int64_t>{2, 1}));
  EXPECT_EQ(store->ListNodeVersions(ctx, n.ID)->size(), 2u);
  EXPECT_TRUE(store->DeleteOldNodeVersions(ctx, n.ID, 10)->empty());

  auto other = MakeNode(storage, "/other.txt");
  model::NodeVersion ov;
  ov.NodeID = other.ID;
  ov.VersionN = 1;
  ASSERT_TRUE(store->CreateNodeVersion(ctx, ov));
  EXPECT_EQ(*store->ListNodeIDsWithVersions(ctx), (IDs{n.ID, other.ID}));

  // A negative keep removes everything; numbering starts over.
  EXPECT_EQ(store->DeleteOldNodeVersions(ctx, n.ID, -1)->size(), 2u);
  EXPECT_EQ(store->NextNodeVersionNumber(ctx, n.ID).value_or(-1), 1);
  EXPECT_EQ(*store->ListNodeIDsWithVersions(ctx), (IDs{other.ID}));
  ASSERT_TRUE(store->DeleteNodeVersion(ctx, made[0]));
  EXPECT_TRUE(IsNotFound(store->GetNodeVersion(ctx, made[0]).error()));
}

}  // namespace
}  // namespace tavmo::db::sqlstore
