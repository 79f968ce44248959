// Storages, replication targets and the row readers of the main records.
#include <gtest/gtest.h>

#include "catalogue/db/not_found.h"
#include "catalogue/db/sqlstore/rows.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "lib/sql/sql.h"
#include "catalogue/model/apps.h"

namespace tavmo::db::sqlstore {
namespace {

using StoragesTest = StoreTest;

TEST_F(StoragesTest, CreateFillsDefaultsAndReadsBack) {
  model::Storage docs = MakeStorage("docs");
  EXPECT_EQ(docs.UID.size(), 36u);
  EXPECT_EQ(docs.UID[14], '4');
  EXPECT_EQ(docs.ConfigJSON.text, "{}");
  EXPECT_EQ(docs.Role, "primary");
  EXPECT_EQ(docs.ReplicaMode, "async");
  EXPECT_FALSE(docs.SortOrder);
  EXPECT_TRUE(docs.Enabled);
  EXPECT_EQ(store->GetStorageByName(ctx, "docs").value().ID, docs.ID);
  EXPECT_EQ(store->GetStorageByUID(ctx, docs.UID).value().ID, docs.ID);
  auto none = store->GetStorageByUID(ctx, "");
  ASSERT_FALSE(none);
  EXPECT_TRUE(IsNotFound(none.error()));
  EXPECT_TRUE(IsNotFound(store->GetStorage(ctx, 999).error()));

  model::Storage same_uid;
  same_uid.Name = "other";
  same_uid.Driver = "local";
  same_uid.SyncMode = "poll";
  same_uid.UID = docs.UID;
  EXPECT_FALSE(store->CreateStorage(ctx, same_uid));
  model::Storage bad = same_uid;
  bad.UID.clear();
  bad.SyncMode = "push";
  EXPECT_FALSE(store->CreateStorage(ctx, bad));
  EXPECT_EQ(store->ListStorages(ctx).value().size(), 1u);
}

TEST_F(StoragesTest, DisplayOrderPutsOrderedFirst) {
  for (auto name : {"s1", "s2", "s3", "s4"}) MakeStorage(name);
  Exec("UPDATE storages SET sort_order=2 WHERE id=1");
  Exec("UPDATE storages SET sort_order=1 WHERE id=3");
  Exec("UPDATE storages SET enabled=FALSE WHERE id=2");
  auto ids = [](const base::Result<std::vector<model::Storage>>& list) {
    std::vector<int64_t> out;
    for (const auto& s : list.value()) out.push_back(s.ID);
    return out;
  };
  EXPECT_EQ(ids(store->ListStorages(ctx)), (std::vector<int64_t>{3, 1, 2, 4}));
  EXPECT_EQ(ids(store->ListEnabledStorages(ctx)), (std::vector<int64_t>{3, 1, 4}));
}

TEST_F(StoragesTest, UpdateKeepsAnUnchangedOldSyncMode) {
  model::Storage s = MakeStorage("docs");
  Exec("UPDATE storages SET sync_mode='legacy' WHERE id=?", s.ID);
  s.SyncMode = "legacy";
  s.ReadOnly = true;
  s.Role.clear();
  ASSERT_TRUE(store->UpdateStorage(ctx, s));
  auto got = store->GetStorage(ctx, s.ID).value();
  EXPECT_TRUE(got.ReadOnly);
  EXPECT_EQ(got.Role, "primary");
  EXPECT_EQ(got.UID, s.UID);
  s.SyncMode = "other-legacy";
  EXPECT_FALSE(store->UpdateStorage(ctx, s));
  EXPECT_EQ(store->GetStorage(ctx, s.ID).value().SyncMode, "legacy");

  base::Time at = base::Now();
  ASSERT_TRUE(store->UpdateStorageSyncCursor(ctx, s.ID, at, "tok"));
  got = store->GetStorage(ctx, s.ID).value();
  EXPECT_EQ(got.LastSyncToken, "tok");
  ASSERT_TRUE(got.LastSyncAt);
  EXPECT_EQ(base::UnixMillis(*got.LastSyncAt), base::UnixMillis(at));
}

TEST_F(StoragesTest, DeletingATargetDetachesItsStorages) {
  model::ReplicationTarget t;
  t.Name = "offsite";
  t.Driver = "s3";
  t.Enabled = true;
  auto made = store->CreateReplicationTarget(ctx, t).value();
  EXPECT_EQ(made.Mode, "async");
  EXPECT_EQ(made.ConfigJSON.text, "{}");
  model::Storage a = MakeStorage("a"), b = MakeStorage("b");
  for (auto* s : {&a, &b}) {
    s->ReplicaTargetID = made.ID;
    ASSERT_TRUE(store->UpdateStorage(ctx, *s));
  }
  made.Mode = "";
  made.Name = "offsite2";
  ASSERT_TRUE(store->UpdateReplicationTarget(ctx, made));
  EXPECT_EQ(store->ListReplicationTargets(ctx).value().at(0).Name, "offsite2");
  ASSERT_TRUE(store->DeleteReplicationTarget(ctx, made.ID));
  EXPECT_FALSE(store->GetStorage(ctx, a.ID).value().ReplicaTargetID);
  EXPECT_FALSE(store->GetStorage(ctx, b.ID).value().ReplicaTargetID);
  EXPECT_TRUE(IsNotFound(store->GetReplicationTarget(ctx, made.ID).error()));
}

TEST_F(StoragesTest, DeletingAStorageTakesItsNodes) {
  model::Storage s = MakeStorage("docs");
  MakeNode(s.ID, "/f", "file");
  ASSERT_TRUE(store->DeleteStorage(ctx, s.ID));
  int64_t n = -1;
  ASSERT_TRUE(db_.QueryRow(ctx, "SELECT COUNT(*) FROM nodes").Scan(n));
  EXPECT_EQ(n, 0);
}

// ---- row readers ---------------------------------------------------------------

using RowsTest = StoreTest;

TEST_F(RowsTest, StorageAndNodeReadingRules) {
  model::Storage s = MakeStorage("docs");
  // A flag holding 2 fails the storage read (and its listing); a
  // PostgreSQL BOOLEAN cannot hold one.
  if (!OnPostgres()) {
    Exec("UPDATE storages SET enabled=2 WHERE id=?", s.ID);
    EXPECT_FALSE(store->GetStorage(ctx, s.ID));
    EXPECT_FALSE(store->ListStorages(ctx));
  }

  model::Node n = MakeNode(s.ID, "/f", "file");
  struct Case {
    const char* reason;  // nullptr: NULL
    bool unavailable;
  } cases[] = {{nullptr, false}, {"", false}, {"timeout", true}};
  for (const auto& c : cases) {
    if (c.reason) Exec("UPDATE nodes SET unavailable_reason=? WHERE id=?", c.reason, n.ID);
    else Exec("UPDATE nodes SET unavailable_reason=NULL WHERE id=?", n.ID);
    auto r = store->GetNode(ctx, n.ID).value();
    EXPECT_EQ(r.Unavailable, c.unavailable) << (c.reason ? c.reason : "NULL");
    EXPECT_EQ(r.UnavailableReason, c.reason ? c.reason : "");
  }
}

TEST_F(RowsTest, AccountAndShareReaders) {
  // Every column list selects real columns of the schema.
  for (auto [cols, table] : {std::pair{kNodeColumns, "nodes"}, {kStorageColumns, "storages"}, {kUserColumns, "users"},
                             {kShareColumns, "shares"}, {kSyncRunColumns, "sync_runs"},
                             {kExternalServiceColumns, "external_services"}, {kSyncConflictColumns, "sync_conflicts"}}) {
    auto rows = db_.Query(ctx, fmt::format("SELECT {} FROM {}", cols, table));
    EXPECT_TRUE(rows) << table << ": " << (rows ? "" : rows.error().message());
  }
  // A flag holding 2 reads as off (a PostgreSQL BOOLEAN holds FALSE).
  Exec(std::string("INSERT INTO users (id, email, role, locale, timezone, enabled, oidc_issuer, "
                   "totp_recovery_codes_json) VALUES (1, 'a@x', 'user', 'en', 'UTC', ") +
       (OnPostgres() ? "FALSE, 'https://idp', '{}')" : "2, 'https://idp', 'not json')"));
  auto rows = db_.Query(ctx, fmt::format("SELECT {} FROM users", kUserColumns)).value();
  ASSERT_TRUE(rows.Next());
  auto u = ScanUser(rows);
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_FALSE(u->Enabled);
  EXPECT_TRUE(u->SSOLinked);
  EXPECT_TRUE(u->TOTPRecoveryCodes.empty());
  EXPECT_EQ(u->AuthSource, "local");
  rows.Close();

  // Recovery codes: an empty list in any spacing, a real list, and unreadable text (left empty).
  struct CodesCase {
    const char* text;
    std::vector<std::string> want;
    bool json = true;
  };
  for (const CodesCase& c : std::vector<CodesCase>{{"[]", {}},
                                                   {" [ ] ", {}},
                                                   {"\n[\t]\r\n", {}},
                                                   {"[\"ab12\",\"cd34\"]", {"ab12", "cd34"}},
                                                   {" [ \"x\" ] ", {"x"}},
                                                   {"[]x", {}, false},
                                                   {"[ ]]", {}, false},
                                                   {"[", {}, false},
                                                   {"[1]", {}},
                                                   {"{}", {}},
                                                   {"", {}, false}}) {
    if (OnPostgres() && !c.json) continue;  // a JSONB column holds only JSON
    Exec("UPDATE users SET totp_recovery_codes_json=? WHERE id=1", std::string(c.text));
    auto crows = db_.Query(ctx, fmt::format("SELECT {} FROM users", kUserColumns)).value();
    ASSERT_TRUE(crows.Next());
    auto cu = ScanUser(crows);
    ASSERT_TRUE(cu) << c.text << ": " << cu.error().message();
    EXPECT_EQ(cu->TOTPRecoveryCodes, c.want) << c.text;
  }

  model::Storage s = MakeStorage("docs");
  model::Node n = MakeNode(s.ID, "/f", "file");
  Exec("INSERT INTO shares (node_id, token, pin_enc) VALUES (?, 'tok', 'enc:v1:x')", n.ID);
  auto srows = db_.Query(ctx, fmt::format("SELECT {} FROM shares", kShareColumns)).value();
  ASSERT_TRUE(srows.Next());
  auto sh = ScanShare(srows);
  ASSERT_TRUE(sh) << sh.error().message();
  EXPECT_FALSE(sh->HasPin);
  EXPECT_TRUE(sh->PinRecoverable);
  EXPECT_EQ(sh->Kind, "download");
}

}  // namespace
}  // namespace tavmo::db::sqlstore
