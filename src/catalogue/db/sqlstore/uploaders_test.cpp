// Uploader keys and the deletion links of their uploads.
#include <gtest/gtest.h>

#include "catalogue/db/not_found.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/catalogue_folders.h"
#include "catalogue/db/uploaders.h"

namespace tavmo::db::sqlstore {
namespace {

class UploadersTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    storage = MakeStorage("up").ID;
    alice = User("alice@example.test");
    bob = User("bob@example.test");
  }

  int64_t User(std::string email) {
    Exec("INSERT INTO users (email) VALUES (?)", email);
    int64_t id = 0;
    EXPECT_TRUE(db_.QueryRow(ctx, "SELECT id FROM users WHERE email=?", email).Scan(id));
    return id;
  }

  model::Uploader Make(int64_t user, std::string key, std::string visibility = "public") {
    model::Uploader u;
    u.UserID = user;
    u.Name = "screenshots";
    u.StorageID = storage;
    u.Folder = "/Shots";
    u.Visibility = std::move(visibility);
    u.LinkDays = 7;
    u.ShortLink = true;
    u.KeyHash = std::move(key);
    return u;
  }

  int64_t storage = 0, alice = 0, bob = 0;
};

TEST_F(UploadersTest, CreateReadsBackTheStoredRow) {
  base::Time before = base::FromUnixSeconds(base::UnixSeconds(base::Now()));
  auto u = store->CreateUploader(ctx, Make(alice, "hash-1"));
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_GT(u->ID, 0);
  EXPECT_EQ(u->Folder, "/Shots");
  EXPECT_TRUE(u->ShortLink);
  EXPECT_EQ(u->LinkDays, 7);
  EXPECT_GE(u->CreatedAt, before);
  EXPECT_EQ(u->CreatedAt, u->KeySetAt);
  EXPECT_EQ(base::FromUnixSeconds(base::UnixSeconds(u->CreatedAt)), u->CreatedAt) << "whole seconds";
  EXPECT_FALSE(u->LastUsedAt);

  auto by_key = store->GetUploaderByKey(ctx, "hash-1");
  ASSERT_TRUE(by_key);
  EXPECT_EQ(by_key->ID, u->ID);
  auto dup = store->CreateUploader(ctx, Make(bob, "hash-1"));
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().message().starts_with("insert uploader: ")) << dup.error().message();

  ASSERT_TRUE(store->TouchUploader(ctx, u->ID));
  ASSERT_TRUE(store->TouchUploader(ctx, 999999));
  auto touched = store->GetUploader(ctx, u->ID);
  ASSERT_TRUE(touched);
  ASSERT_TRUE(touched->LastUsedAt);
  EXPECT_GE(*touched->LastUsedAt, before);
}

TEST_F(UploadersTest, RefusalsAndBlankKeys) {
  struct Case {
    model::Uploader u;
    std::string want;
  };
  model::Uploader no_user = Make(0, "k");
  model::Uploader no_storage = Make(alice, "k");
  no_storage.StorageID = 0;
  for (const auto& c : {Case{no_user, "uploader: missing account or storage"},
                        Case{no_storage, "uploader: missing account or storage"},
                        Case{Make(alice, "   "), "uploader: missing key"}}) {
    auto r = store->CreateUploader(ctx, c.u);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
  model::Uploader no_id = Make(alice, "k");
  auto upd = store->UpdateUploader(ctx, no_id);
  ASSERT_FALSE(upd);
  EXPECT_EQ(upd.error().message(), "uploader: missing id, account or storage");
  EXPECT_EQ(store->SetUploaderKey(ctx, 1, alice, " ").error().message(), "uploader: missing key");

  // Blank hashes never reach the database: no-rows straight away, even on
  // a closed handle.
  ASSERT_TRUE(store->Close());
  EXPECT_TRUE(IsNotFound(store->GetUploaderByKey(ctx, "  ").error()));
  EXPECT_TRUE(IsNotFound(store->GetUploadDeletion(ctx, "").error()));
  store.reset();
}

TEST_F(UploadersTest, VisibilityIsPublicUnlessExactlyPrivate) {
  for (auto [given, want] : std::vector<std::pair<std::string, std::string>>{
           {"", "public"}, {"Private", "public"}, {"private", "private"}, {"public", "public"}, {"secret", "public"}}) {
    auto u = store->CreateUploader(ctx, Make(alice, "key-" + given, given));
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->Visibility, want) << given;
  }
  // Rows written by other means read back normalised too.
  Exec("UPDATE uploaders SET visibility='PRIVATE'");
  auto list = store->ListUploaders(ctx, alice);
  ASSERT_TRUE(list);
  for (const auto& u : *list) EXPECT_EQ(u.Visibility, "public");
}

TEST_F(UploadersTest, UpdatesAndKeysOnlyForTheOwner) {
  auto u = store->CreateUploader(ctx, Make(alice, "hash-a"));
  ASSERT_TRUE(u);
  model::Uploader same = *u;
  EXPECT_EQ(store->UpdateUploader(ctx, same).value_or(false), true) << "writing stored values still finds the row";

  model::Uploader changed = *u;
  changed.Name = "phone";
  changed.Visibility = "private";
  changed.UserID = bob;
  EXPECT_EQ(store->UpdateUploader(ctx, changed).value_or(true), false);
  EXPECT_EQ(store->GetUploader(ctx, u->ID)->Name, "screenshots");
  changed.UserID = alice;
  EXPECT_EQ(store->UpdateUploader(ctx, changed).value_or(false), true);
  auto got = store->GetUploader(ctx, u->ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "phone");
  EXPECT_EQ(got->Visibility, "private");
  EXPECT_EQ(got->KeyHash, "hash-a");

  EXPECT_EQ(store->SetUploaderKey(ctx, u->ID, bob, "hash-b").value_or(true), false);
  EXPECT_TRUE(store->GetUploaderByKey(ctx, "hash-a"));
  EXPECT_EQ(store->SetUploaderKey(ctx, u->ID, alice, "hash-b").value_or(false), true);
  EXPECT_TRUE(IsNotFound(store->GetUploaderByKey(ctx, "hash-a").error()));
  EXPECT_EQ(store->GetUploaderByKey(ctx, "hash-b")->ID, u->ID);

  auto second = store->CreateUploader(ctx, Make(alice, "hash-c"));
  ASSERT_TRUE(second);
  auto list = store->ListUploaders(ctx, alice);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, second->ID) << "newest first";
  EXPECT_TRUE(store->ListUploaders(ctx, bob)->empty());

  EXPECT_EQ(store->DeleteUploader(ctx, u->ID, bob).value_or(true), false);
  EXPECT_EQ(store->DeleteUploader(ctx, u->ID, alice).value_or(false), true);
  EXPECT_EQ(store->DeleteUploader(ctx, u->ID, alice).value_or(true), false);
  EXPECT_TRUE(IsNotFound(store->GetUploader(ctx, u->ID).error()));
}

TEST_F(UploadersTest, DeletionLinksOutliveTheirUploader) {
  auto u = store->CreateUploader(ctx, Make(alice, "hash-a"));
  ASSERT_TRUE(u);
  auto file = MakeNode(storage, "/Shots/a.png");
  model::UploadDeletion d;
  d.TokenHash = "tok-1";
  d.UserID = alice;
  d.UploaderID = u->ID;
  d.StorageID = storage;
  d.NodeID = file.ID;
  d.ShareID = 3;
  d.Name = "a.png";
  ASSERT_TRUE(store->CreateUploadDeletion(ctx, d));
  auto dup = store->CreateUploadDeletion(ctx, d);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().message().starts_with("insert upload deletion: "));

  model::UploadDeletion no_file = d;
  no_file.NodeID = 0;
  EXPECT_EQ(store->CreateUploadDeletion(ctx, no_file).error().message(),
            "upload deletion: missing account, storage or file");
  model::UploadDeletion no_token = d;
  no_token.TokenHash = " ";
  EXPECT_EQ(store->CreateUploadDeletion(ctx, no_token).error().message(), "upload deletion: missing token");

  ASSERT_EQ(store->DeleteUploader(ctx, u->ID, alice).value_or(false), true);
  auto got = store->GetUploadDeletion(ctx, "tok-1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->UploaderID, u->ID);
  EXPECT_EQ(got->NodeID, file.ID);
  EXPECT_EQ(got->ShareID, 3);
  EXPECT_EQ(got->Name, "a.png");
  EXPECT_GT(base::UnixSeconds(got->CreatedAt), 0);

  EXPECT_EQ(store->DeleteUploadDeletion(ctx, got->ID).value_or(false), true);
  EXPECT_EQ(store->DeleteUploadDeletion(ctx, got->ID).value_or(true), false);
  EXPECT_TRUE(IsNotFound(store->GetUploadDeletion(ctx, "tok-1").error()));
}

TEST_F(UploadersTest, NumberedMarksAsThePostgreSQLStoreWiresThem) {
  // SQLite reads "$1", "$2", ... as parameters in order, so the component
  // runs here with the hook the PostgreSQL store sets.
  // MariaDB has no numbered marks: there the "?" ones stay.
  UploaderSQL c{db_, OnMySQL() ? PlaceholderHook{} : PlaceholderHook{&DollarPlaceholders}};
  auto u = c.CreateUploader(ctx, Make(alice, "pg-key"));
  ASSERT_TRUE(u) << u.error().message();
  model::Uploader changed = *u;
  changed.Folder = "/Elsewhere";
  EXPECT_EQ(c.UpdateUploader(ctx, changed).value_or(false), true);
  EXPECT_EQ(c.SetUploaderKey(ctx, u->ID, alice, "pg-key-2").value_or(false), true);
  EXPECT_EQ(c.GetUploaderByKey(ctx, "pg-key-2")->Folder, "/Elsewhere");
  model::UploadDeletion d;
  d.TokenHash = "pg-tok";
  d.UserID = alice;
  d.StorageID = storage;
  d.NodeID = 1;
  ASSERT_TRUE(c.CreateUploadDeletion(ctx, d));
  auto got = c.GetUploadDeletion(ctx, "pg-tok");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(c.DeleteUploadDeletion(ctx, got->ID).value_or(false), true);
  EXPECT_EQ(c.DeleteUploader(ctx, u->ID, alice).value_or(false), true);
}

}  // namespace
}  // namespace tavmo::db::sqlstore
