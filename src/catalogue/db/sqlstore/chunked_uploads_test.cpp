// Chunked and staged uploads through their states, and the transfer state
// of the nodes they publish.
#include <gtest/gtest.h>

#include "catalogue/db/not_found.h"
#include "catalogue/db/sqlstore/store_fixture.h"

namespace tavmo::db::sqlstore {
namespace {

class UploadsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    storage = MakeStorage("up").ID;
  }

  model::StagedUpload Staged(std::string id, int64_t user, int64_t size, std::string state = "staging") {
    model::StagedUpload u;
    u.ID = std::move(id);
    u.StorageID = storage;
    u.StorageKey = "/in/" + u.ID;
    u.UserID = user;
    u.TotalSize = size;
    u.ChunkSize = 1024;
    u.State = std::move(state);
    u.ExpiresAt = base::Now() + std::chrono::hours(24);
    return u;
  }

  // Adds n staged uploads "bulk1".."bulkN", last changed in 2020, in one
  // statement.
  void BulkStaged(int n) {
    Exec("INSERT INTO staged_uploads (id, storage_id, storage_key, user_id, total_size, chunk_size, updated_at,"
         " expires_at) " + Series(n) + " SELECT " + Concat("'bulk'", "x") +
             ", ?, 'k', 1, 1, 1, '2020-01-01 00:00:00', '2999-01-01 00:00:00' FROM c",
         storage);
  }

  int64_t storage = 0;
};

TEST_F(UploadsTest, ChunkedUploadKeepsItsPartsAndIsSwept) {
  model::ChunkedUpload u;
  u.ID = "c1";
  u.StorageID = storage;
  u.StorageKey = "/big.iso";
  u.UploadID = "backend-42";
  u.TotalSize = 3 << 20;
  u.Parts = std::vector<model::UploadPart>{{1, "e1", 1 << 20, ""}, {2, "e2", 1 << 20, "https://part/2"}};
  u.ExpiresAt = base::Now() + std::chrono::hours(1);
  ASSERT_TRUE(store->CreateChunkedUpload(ctx, u));
  EXPECT_FALSE(store->CreateChunkedUpload(ctx, u)) << "a second row with the same id";

  auto got = store->GetChunkedUpload(ctx, "c1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->UploadID, "backend-42");
  ASSERT_TRUE(got->Parts);
  ASSERT_EQ(got->Parts->size(), 2u);
  EXPECT_EQ((*got->Parts)[1].PartNumber, 2);
  EXPECT_EQ((*got->Parts)[1].Etag, "e2");
  EXPECT_EQ((*got->Parts)[1].URL, "https://part/2");

  std::vector<model::UploadPart> more = *u.Parts;
  more.push_back({3, "e3", 1 << 20, ""});
  ASSERT_TRUE(store->UpdateChunkedUploadParts(ctx, "c1", more));
  got = store->GetChunkedUpload(ctx, "c1");
  ASSERT_TRUE(got && got->Parts);
  EXPECT_EQ(got->Parts->size(), 3u);
  ASSERT_TRUE(store->UpdateChunkedUploadParts(ctx, "missing", more));

  // No list at all is stored as null and reads back as none.
  model::ChunkedUpload bare = u;
  bare.ID = "c2";
  bare.Parts.reset();
  bare.ExpiresAt = base::Now() - std::chrono::hours(1);
  ASSERT_TRUE(store->CreateChunkedUpload(ctx, bare));
  got = store->GetChunkedUpload(ctx, "c2");
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->Parts);

  ASSERT_TRUE(store->DeleteExpiredChunkedUploads(ctx));
  EXPECT_TRUE(store->GetChunkedUpload(ctx, "c1"));
  auto gone = store->GetChunkedUpload(ctx, "c2");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsNotFound(gone.error()));

  ASSERT_TRUE(store->DeleteChunkedUpload(ctx, "c1"));
  EXPECT_FALSE(store->GetChunkedUpload(ctx, "c1"));
}

TEST_F(UploadsTest, DamagedPartListIsAnError) {
  for (std::string_view text : {"{not json", "{\"part_number\": 1}", "[1, 2]", "[{\"part_number\": \"one\"}]", ""}) {
    if (OnPostgres() && (text.empty() || text[1] == 'n')) continue;  // a JSONB column holds only JSON
    Exec("DELETE FROM chunked_uploads");
    Exec("INSERT INTO chunked_uploads (id, storage_id, storage_key, upload_id, total_size, parts_json, expires_at)"
         " VALUES ('bad', ?, 'k', 'u', 1, ?, '2999-01-01 00:00:00')",
         storage, text);
    auto got = store->GetChunkedUpload(ctx, "bad");
    ASSERT_FALSE(got) << text;
    EXPECT_NE(got.error().message().find("chunked upload bad: parts list"), std::string::npos)
        << got.error().message();
  }
}

TEST_F(UploadsTest, StagedUploadMovesThroughItsStates) {
  ASSERT_TRUE(store->CreateStagedUpload(ctx, Staged("s1", 7, 4096)));
  auto u = store->GetStagedUpload(ctx, "s1");
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->State, "staging");
  EXPECT_EQ(u->ReceivedBytes, 0);
  EXPECT_FALSE(u->NodeID);
  EXPECT_EQ(u->Error, "");

  ASSERT_TRUE(store->UpdateStagedUploadProgress(ctx, "s1", 2048));
  ASSERT_TRUE(store->AttachStagedUploadTarget(ctx, "s1", 55, 66));
  ASSERT_TRUE(store->UpdateStagedUploadState(ctx, "s1", "committing", ""));
  u = store->GetStagedUpload(ctx, "s1");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->ReceivedBytes, 2048);
  EXPECT_EQ(u->NodeID, 55);
  EXPECT_EQ(u->OpID, 66);
  EXPECT_EQ(u->State, "committing");

  ASSERT_TRUE(store->UpdateStagedUploadState(ctx, "s1", "failed", "storage refused"));
  u = store->GetStagedUpload(ctx, "s1");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->State, "failed");
  EXPECT_EQ(u->Error, "storage refused");
  auto by_node = store->GetStagedUploadByNode(ctx, 55);
  ASSERT_TRUE(by_node);
  EXPECT_EQ(by_node->ID, "s1");

  ASSERT_TRUE(store->DeleteStagedUpload(ctx, "s1"));
  auto gone = store->GetStagedUpload(ctx, "s1");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsNotFound(gone.error()));
  EXPECT_TRUE(IsNotFound(store->GetStagedUploadByNode(ctx, 55).error()));
  // Writes to a missing id change nothing and are no error.
  EXPECT_TRUE(store->UpdateStagedUploadProgress(ctx, "s1", 1));
}

TEST_F(UploadsTest, ByNodeTakesTheLatestUpdate) {
  ASSERT_TRUE(store->CreateStagedUpload(ctx, Staged("old", 1, 1)));
  ASSERT_TRUE(store->CreateStagedUpload(ctx, Staged("new", 1, 1)));
  ASSERT_TRUE(store->AttachStagedUploadTarget(ctx, "old", 9, 1));
  ASSERT_TRUE(store->AttachStagedUploadTarget(ctx, "new", 9, 2));
  Exec("UPDATE staged_uploads SET updated_at='2020-01-01 00:00:00' WHERE id='new'");
  Exec("UPDATE staged_uploads SET updated_at='2021-01-01 00:00:00' WHERE id='old'");
  auto u = store->GetStagedUploadByNode(ctx, 9);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->ID, "old");
}

TEST_F(UploadsTest, IdleUploadsAreFoundOldestFirst) {
  for (std::string id : {"a", "b", "c"}) ASSERT_TRUE(store->CreateStagedUpload(ctx, Staged(id, 1, 1)));
  Exec("UPDATE staged_uploads SET updated_at='2020-01-01 10:00:00' WHERE id='b'");
  Exec("UPDATE staged_uploads SET updated_at='2020-01-01 09:00:00' WHERE id='c'");
  base::Time cutoff = base::Now() - std::chrono::minutes(10);
  auto idle = store->ListIdleStagedUploads(ctx, cutoff, 0);
  ASSERT_TRUE(idle) << idle.error().message();
  ASSERT_EQ(idle->size(), 2u);
  EXPECT_EQ((*idle)[0].ID, "c");
  EXPECT_EQ((*idle)[1].ID, "b");

  // Progress stamps the row, so an upload that keeps receiving is not idle.
  ASSERT_TRUE(store->UpdateStagedUploadProgress(ctx, "c", 1));
  idle = store->ListIdleStagedUploads(ctx, cutoff, 10);
  ASSERT_TRUE(idle);
  ASSERT_EQ(idle->size(), 1u);
  EXPECT_EQ((*idle)[0].ID, "b");

  // The cut-off is an instant: 10:30 UTC lies after b's 10:00 stamp.
  base::Time half_past = base::FromCivil({2020, 1, 1, 10, 30, 0, 0});
  idle = store->ListIdleStagedUploads(ctx, half_past, 10);
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->size(), 1u);
  idle = store->ListIdleStagedUploads(ctx, half_past - std::chrono::hours(1), 10);
  ASSERT_TRUE(idle);
  EXPECT_TRUE(idle->empty());
}

TEST_F(UploadsTest, ListingsFilterByStateAndClampTheirLimit) {
  BulkStaged(1005);
  ASSERT_TRUE(store->CreateStagedUpload(ctx, Staged("f", 1, 1, "failed")));
  struct Case {
    int64_t limit;
    size_t want;
  };
  for (Case c : {Case{0, 200}, Case{-3, 200}, Case{5000, 200}, Case{1000, 1000}, Case{7, 7}}) {
    auto all = store->ListStagedUploads(ctx, "", c.limit);
    ASSERT_TRUE(all) << all.error().message();
    EXPECT_EQ(all->size(), c.want) << c.limit;
    auto idle = store->ListIdleStagedUploads(ctx, base::Now() + std::chrono::hours(1), c.limit);
    ASSERT_TRUE(idle);
    EXPECT_EQ(idle->size(), c.want) << c.limit;
  }
  auto failed = store->ListStagedUploads(ctx, "failed", 10);
  ASSERT_TRUE(failed);
  ASSERT_EQ(failed->size(), 1u);
  EXPECT_EQ((*failed)[0].ID, "f");
  auto every = store->ListStagedUploads(ctx, "", 1000);
  ASSERT_TRUE(every);
  ASSERT_FALSE(every->empty());
  EXPECT_EQ(every->front().ID, "f") << "an empty state lists every state, latest first";
}

TEST_F(UploadsTest, OpenBytesCountDeclaredSizesOfOpenUploads) {
  ASSERT_TRUE(store->CreateStagedUpload(ctx, Staged("a", 3, 100)));
  ASSERT_TRUE(store->CreateStagedUpload(ctx, Staged("b", 3, 50, "committing")));
  ASSERT_TRUE(store->CreateStagedUpload(ctx, Staged("c", 3, 1000, "failed")));
  ASSERT_TRUE(store->CreateStagedUpload(ctx, Staged("d", 4, 7)));
  ASSERT_TRUE(store->UpdateStagedUploadProgress(ctx, "a", 10));
  EXPECT_EQ(store->SumOpenStagedUploadBytes(ctx, 3).value_or(-1), 150);
  EXPECT_EQ(store->SumOpenStagedUploadBytes(ctx, 9).value_or(-1), 0);
  ASSERT_TRUE(store->CreateStagedUpload(ctx, Staged("nouser", 0, 99)));
  EXPECT_EQ(store->SumOpenStagedUploadBytes(ctx, 0).value_or(-1), 0);
  EXPECT_EQ(store->SumOpenStagedUploadBytes(ctx, -1).value_or(-1), 0);
}

TEST_F(UploadsTest, UnstoredNodesPageByIdAndSkipStoredAndTrashed) {
  std::vector<int64_t> want;
  for (int i = 0; i < 5; ++i) {
    auto n = MakeNode(storage, "/f" + std::to_string(i));
    ASSERT_TRUE(store->SetNodeTransferState(ctx, n.ID, i % 2 ? "failed" : "staged"));
    want.push_back(n.ID);
  }
  MakeNode(storage, "/stored");
  auto trashed = MakeNode(storage, "/trashed");
  ASSERT_TRUE(store->SetNodeTransferState(ctx, trashed.ID, "staged"));
  ASSERT_TRUE(store->SoftDeleteNode(ctx, trashed.ID));

  std::vector<int64_t> seen;
  int64_t after = 0;
  for (;;) {
    auto page = store->ListUnstoredNodes(ctx, after, 2);
    ASSERT_TRUE(page) << page.error().message();
    if (page->empty()) break;
    for (const auto& n : *page) seen.push_back(n.ID);
    after = page->back().ID;
  }
  EXPECT_EQ(seen, want);

  ASSERT_TRUE(store->SetNodeTransferState(ctx, want[0], "stored"));
  auto n = store->GetNode(ctx, want[0]);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->TransferState, "stored");
  auto rest = store->ListUnstoredNodes(ctx, 0, 0);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->size(), 4u);
}

}  // namespace
}  // namespace tavmo::db::sqlstore
