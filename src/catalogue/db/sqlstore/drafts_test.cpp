#include <gtest/gtest.h>

#include "catalogue/db/not_found.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/model/accounts.h"
#include "catalogue/model/apps.h"

namespace tavmo::db::sqlstore {
namespace {

class DraftsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    user = store->CreateUser(ctx, "d@x.test", "", "user", "en", "UTC").value().ID;
    other = store->CreateUser(ctx, "o@x.test", "", "user", "en", "UTC").value().ID;
    storage = MakeStorage("drafts").ID;
  }
  base::Result<model::Draft> draftsCreate(int64_t owner, std::string key, std::string_view dir = "") {
    model::Node n = MakeNode(storage, "/.tavmo-drafts/" + std::to_string(++files) + ".docx", "file", std::nullopt, 42);
    model::Draft d;
    d.Key = std::move(key);
    d.UserID = owner;
    d.StorageID = storage;
    d.NodeID = n.ID;
    d.TargetDir = std::string(dir);
    d.TargetName = "Report.docx";
    d.DocType = "docx";
    return store->CreateDraft(ctx, d);
  }
  int64_t user = 0, other = 0, storage = 0, files = 0;
};

TEST_F(DraftsTest, CreateReadsBackWithTheNodesFacts) {
  model::Draft bad;
  bad.Key = "k";
  bad.UserID = user;
  bad.StorageID = storage;
  bad.NodeID = 1;
  EXPECT_EQ(store->CreateDraft(ctx, bad).error().message(), "draft: missing key, user, storage, node or name");

  auto d = draftsCreate(user, "k1");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_GT(d->ID, 0);
  EXPECT_EQ(d->TargetDir, "");
  EXPECT_EQ(d->TargetName, "Report.docx");
  EXPECT_EQ(d->Path, "/.tavmo-drafts/1.docx");
  EXPECT_EQ(d->Size, 42);
  EXPECT_TRUE(d->NodeLive);
  EXPECT_NE(d->CreatedAt, base::Time{});
  EXPECT_EQ(store->GetDraftByNode(ctx, d->NodeID).value().Key, "k1");
  EXPECT_TRUE(IsNotFound(store->GetDraftByKey(ctx, "nope").error()));

  // The same key again is refused by the unique index.
  auto again = draftsCreate(user, "k1");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().message().starts_with("insert draft: ")) << again.error().message();
}

TEST_F(DraftsTest, TrashedDraftsAreFoundButNotListedOrCounted) {
  auto a = draftsCreate(user, "a", "/Docs").value();
  auto b = draftsCreate(user, "b").value();
  draftsCreate(other, "c").value();
  auto live = store->ListLiveDrafts(ctx, user).value();
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[0].ID, b.ID);
  EXPECT_EQ(live[1].TargetDir, "/Docs");
  EXPECT_EQ(store->CountLiveDrafts(ctx, user).value(), 2);

  ASSERT_TRUE(store->SoftDeleteNode(ctx, a.NodeID));
  auto trashed = store->GetDraftByKey(ctx, "a").value();
  EXPECT_FALSE(trashed.NodeLive);
  EXPECT_EQ(trashed.Size, 42);
  live = store->ListLiveDrafts(ctx, user).value();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].Key, "b");
  EXPECT_EQ(store->CountLiveDrafts(ctx, user).value(), 1);

  ASSERT_TRUE(store->DeleteDraft(ctx, b.ID));
  ASSERT_TRUE(store->DeleteDraft(ctx, b.ID));
  EXPECT_EQ(store->CountLiveDrafts(ctx, user).value(), 0);
  EXPECT_EQ(store->CountLiveDrafts(ctx, other).value(), 1);
}

}  // namespace
}  // namespace tavmo::db::sqlstore
