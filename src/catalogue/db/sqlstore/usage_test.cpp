// Usage and quota figures, ownership stamps, display labels, the audit
// list's filters and paging, the paged index feed, dashboard counts, and
// the usage a purged folder's cascade (or a batch purge) releases.
#include <gtest/gtest.h>

#include "catalogue/db/not_found.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store_records.h"
#include "lib/sql/sql.h"
#include "catalogue/model/accounts.h"
#include "catalogue/model/apps.h"
#include "catalogue/model/sharing.h"

namespace tavmo::db::sqlstore {
namespace {

class UsageTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    docs = MakeStorage("docs");
    a = store->CreateUser(ctx, "a@x.test", "", "user", "en", "UTC").value();
    b = store->CreateUser(ctx, "b@x.test", "", "user", "en", "UTC").value();
  }
  model::Node Owned(std::string path, int64_t size, std::optional<int64_t> owner,
                    std::optional<int64_t> parent = std::nullopt, std::string_view type = "file") {
    model::Node n = MakeNode(docs.ID, std::move(path), type, parent, size);
    EXPECT_TRUE(store->SetNodeOwner(ctx, n.ID, owner));
    return n;
  }
  int64_t Usage(int64_t id) { return store->GetUserUsage(ctx, id).value().UsageBytes; }
  model::Storage docs;
  model::User a, b;
};

TEST_F(UsageTest, IncrementsNeverGoBelowZeroAndQuotasAreNeverNegative) {
  ASSERT_TRUE(store->IncrementUserUsage(ctx, a.ID, 300));
  ASSERT_TRUE(store->IncrementUserUsage(ctx, a.ID, -500));
  EXPECT_EQ(Usage(a.ID), 0);
  ASSERT_TRUE(store->IncrementUserUsage(ctx, a.ID, 100));
  EXPECT_EQ(Usage(a.ID), 100);
  ASSERT_TRUE(store->SetUserQuota(ctx, a.ID, 1000));
  auto neg = store->SetUserQuota(ctx, a.ID, -1);
  ASSERT_FALSE(neg);
  EXPECT_EQ(store->GetUserUsage(ctx, a.ID).value().QuotaBytes, 1000);
  auto missing = store->GetUserUsage(ctx, 9999);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
}

TEST_F(UsageTest, RecomputeCountsOwnedFilesTrashedIncluded) {
  Owned("/docs/a1", 100, a.ID);
  model::Node trashed = Owned("/docs/a2", 50, a.ID);
  ASSERT_TRUE(store->SoftDeleteNode(ctx, trashed.ID));
  Owned("/docs/dir", 4096, a.ID, std::nullopt, "dir");
  Owned("/docs/b1", 7, b.ID);
  ASSERT_TRUE(store->IncrementUserUsage(ctx, a.ID, 99999));
  EXPECT_EQ(store->RecomputeUserUsage(ctx, a.ID).value(), 150);
  EXPECT_EQ(Usage(a.ID), 150);
  EXPECT_EQ(store->GetNodeOwner(ctx, trashed.ID).value(), a.ID);
  ASSERT_TRUE(store->SetNodeOwner(ctx, trashed.ID, std::nullopt));
  EXPECT_FALSE(store->GetNodeOwner(ctx, trashed.ID).value());
  EXPECT_TRUE(IsNotFound(store->GetNodeOwner(ctx, 9999).error()));
  ASSERT_TRUE(store->SetNodeActor(ctx, trashed.ID, b.ID));
  ASSERT_TRUE(store->SetNodeExternalUpload(ctx, trashed.ID, true));
  model::Node got = store->GetNode(ctx, trashed.ID).value();
  EXPECT_EQ(got.LastActorID, b.ID);
  EXPECT_TRUE(got.ExternalUpload);
}

TEST_F(UsageTest, PurgingAFolderReleasesEachOwnersSubtree) {
  model::Node top = Owned("/docs/top", 0, a.ID, std::nullopt, "dir");
  Owned("/docs/top/a.bin", 100, a.ID, top.ID);
  model::Node sub = Owned("/docs/top/sub", 0, b.ID, top.ID, "dir");
  Owned("/docs/top/sub/b.bin", 30, b.ID, sub.ID);
  Owned("/docs/top/sub/a.bin", 5, a.ID, sub.ID);
  Owned("/docs/keep.bin", 1, a.ID);
  ASSERT_TRUE(store->RecomputeUserUsage(ctx, a.ID));
  ASSERT_TRUE(store->RecomputeUserUsage(ctx, b.ID));
  ASSERT_EQ(Usage(a.ID), 106);
  ASSERT_TRUE(store->HardDeleteNode(ctx, top.ID));
  EXPECT_EQ(Usage(a.ID), 1);
  EXPECT_EQ(Usage(b.ID), 0);
  EXPECT_EQ(store->RecomputeUserUsage(ctx, a.ID).value(), 1);
}

TEST_F(UsageTest, BatchPurgesReportNamedFilesAndReleaseTheRowsBelow) {
  // The named rows' bytes come back per owner for the caller; rows only
  // below a named folder are released here; a row both named and below is
  // counted once, as named. More rows than one statement takes.
  model::Node top = Owned("/docs/top", 0, a.ID, std::nullopt, "dir");
  model::Node named = Owned("/docs/top/named.bin", 100, a.ID, top.ID);
  Owned("/docs/top/below.bin", 30, b.ID, top.ID);
  IDs ids{top.ID, named.ID, 999999};
  for (int i = 0; i < 450; ++i) ids.push_back(Owned("/docs/f" + std::to_string(i), 2, i % 2 ? b.ID : a.ID).ID);
  model::Node keep = Owned("/docs/keep.bin", 1, a.ID);
  ASSERT_TRUE(store->RecomputeUserUsage(ctx, a.ID));
  ASSERT_TRUE(store->RecomputeUserUsage(ctx, b.ID));
  ASSERT_EQ(Usage(b.ID), 480);

  model::NodeComment c;
  c.NodeID = named.ID;
  c.UserID = a.ID;
  c.Body = "x";
  ASSERT_TRUE(store->CreateNodeComment(ctx, c));
  c.NodeID = keep.ID;
  ASSERT_TRUE(store->CreateNodeComment(ctx, c));
  for (int64_t v : {1, 2}) {
    model::NodeVersion nv;
    nv.NodeID = named.ID;
    nv.VersionN = v;
    nv.StorageKey = ".tavmo-versions/" + std::to_string(named.ID) + "/v" + std::to_string(v);
    ASSERT_TRUE(store->CreateNodeVersion(ctx, nv));
  }
  auto versions = store->ListNodeVersionsByNodes(ctx, ids).value();
  ASSERT_EQ(versions.size(), 1u);
  ASSERT_EQ(versions[named.ID].size(), 2u);
  EXPECT_EQ(versions[named.ID][0].VersionN, 2);

  ASSERT_TRUE(store->DeleteNodeCommentsByNodes(ctx, ids));
  EXPECT_TRUE(store->ListNodeComments(ctx, named.ID).value().empty());
  EXPECT_EQ(store->ListNodeComments(ctx, keep.ID).value().size(), 1u);

  auto owed = store->HardDeleteNodes(ctx, ids).value();
  EXPECT_EQ(owed, (IDMap<int64_t>{{a.ID, 100 + 450}, {b.ID, 450}}));
  EXPECT_EQ(Usage(a.ID), 551);  // the named rows are the caller's to release
  EXPECT_EQ(Usage(b.ID), 450);
  EXPECT_EQ(store->RecomputeUserUsage(ctx, a.ID).value(), 1);
  EXPECT_EQ(store->RecomputeUserUsage(ctx, b.ID).value(), 0);
  EXPECT_TRUE(store->HardDeleteNodes(ctx, ids).value().empty());
  EXPECT_TRUE(store->HardDeleteNodes(ctx, {}).value().empty());
}

TEST_F(UsageTest, DisplayNamesPreferNameThenUsernameThenEmail) {
  ASSERT_TRUE(store->UpdateUserDisplayName(ctx, a.ID, "   "));
  ASSERT_TRUE(store->SetUserUsername(ctx, a.ID, "anna"));
  ASSERT_TRUE(store->UpdateUserDisplayName(ctx, b.ID, " Bea "));
  EXPECT_TRUE(store->GetUserDisplayNames(ctx, {}).value().empty());
  IDs ids{a.ID, b.ID, 9999};
  for (int i = 0; i < 600; ++i) ids.push_back(10000 + i);  // more than one batch
  auto names = store->GetUserDisplayNames(ctx, ids).value();
  EXPECT_EQ(names, (IDMap<std::string>{{a.ID, "anna"}, {b.ID, "Bea"}}));
}

// A version's author is whoever wrote the bytes it keeps: the writer
// stamp, not the last actor a move or restore leaves; none for bytes found
// without a person; and nobody once the account is gone.
TEST_F(UsageTest, VersionsNameTheWriterOfTheirBytes) {
  model::Node f = Owned("/docs/plan.txt", 10, a.ID);
  auto version = [&](int64_t n) {
    model::NodeVersion v;
    v.NodeID = f.ID;
    v.VersionN = n;
    v.StorageKey = ".versions/" + std::to_string(n);
    auto made = store->CreateNodeVersion(ctx, v);
    EXPECT_TRUE(made) << (made ? "" : made.error().message());
    return made ? made->AuthorID : std::nullopt;
  };
  EXPECT_EQ(version(1), std::nullopt) << "bytes no one is known to have written";
  ASSERT_TRUE(store->SetNodeWriter(ctx, f.ID, a.ID));
  ASSERT_TRUE(store->SetNodeActor(ctx, f.ID, b.ID));  // b moved it
  EXPECT_EQ(version(2), a.ID);
  EXPECT_EQ(store->GetNode(ctx, f.ID).value().LastActorID, b.ID);
  ASSERT_TRUE(store->SetNodeWriter(ctx, f.ID, std::nullopt));  // a sync found new bytes
  EXPECT_EQ(version(3), std::nullopt);
  EXPECT_EQ(store->GetNode(ctx, f.ID).value().LastActorID, std::nullopt);
  ASSERT_TRUE(store->SetNodeWriter(ctx, f.ID, b.ID));
  EXPECT_EQ(version(4), b.ID);

  auto listed = store->ListNodeVersions(ctx, f.ID).value();
  std::vector<std::optional<int64_t>> authors;
  for (const auto& v : listed) authors.push_back(v.AuthorID);
  EXPECT_EQ(authors, (std::vector<std::optional<int64_t>>{b.ID, std::nullopt, a.ID, std::nullopt}));
  ASSERT_TRUE(store->DeleteUser(ctx, a.ID));
  EXPECT_EQ(store->ListNodeVersions(ctx, f.ID).value()[2].AuthorID, std::nullopt);
}

TEST_F(UsageTest, AuditListFiltersAndPages) {
  for (std::string_view act : {"share.delete", "login.failed", "share.create", "axb.x", "a_b.x", "share.,login"}) {
    model::AuditEntry e;
    e.UserID = a.ID;
    e.Action = std::string(act);
    ASSERT_TRUE(store->InsertAuditEntry(ctx, e));
  }
  // Unreadable metadata is no reason to drop the row (a PostgreSQL JSONB
  // column holds only JSON).
  Exec(std::string("INSERT INTO audit_log (action, metadata_json) VALUES ('share.broken', ") +
       (OnPostgres() ? "'[]')" : "'{not json')"));
  auto actions = [&](std::string_view filter) {
    std::vector<std::string> out;
    auto page = store->ListAuditFiltered(ctx, std::nullopt, filter, std::nullopt, std::nullopt, 50, 0, std::nullopt).value();
    for (const auto& e : page.Items) out.push_back(e.Entry.Action);
    return out;
  };
  EXPECT_EQ(actions("share.,login."),
            (std::vector<std::string>{"share.broken", "share.,login", "share.create", "login.failed", "share.delete"}));
  EXPECT_EQ(actions("share.,login"), (std::vector<std::string>{"share.,login"}));
  EXPECT_EQ(actions("a_b."), (std::vector<std::string>{"a_b.x"}));
  auto mine = store->ListAuditFiltered(ctx, a.ID, "", std::nullopt, std::nullopt, 2, 1, std::nullopt).value();
  EXPECT_EQ(mine.Total, 6);
  ASSERT_EQ(mine.Items.size(), 2u);
  EXPECT_EQ(mine.Items[0].UserEmail, "a@x.test");
  EXPECT_EQ(mine.Items[0].Entry.Action, "a_b.x");
  for (int64_t bad : {int64_t{0}, int64_t{501}}) {
    for (int i = 0; i < 60; ++i) {
      if (bad == 0) {
        model::AuditEntry e;
        e.Action = "bulk";
        ASSERT_TRUE(store->InsertAuditEntry(ctx, e));
      }
    }
    auto page = store->ListAuditFiltered(ctx, std::nullopt, "bulk", std::nullopt, std::nullopt, bad, -5, std::nullopt).value();
    EXPECT_EQ(page.Items.size(), 50u);
    EXPECT_EQ(page.Total, 60);
  }
  auto broken = store->ListAuditFiltered(ctx, std::nullopt, "share.broken", std::nullopt, std::nullopt, 5, 0, std::nullopt).value();
  ASSERT_EQ(broken.Items.size(), 1u);
  EXPECT_TRUE(broken.Items[0].Entry.Metadata.text.empty());
  base::Time later = base::Now() + base::hours(1);
  EXPECT_EQ(store->ListAuditFiltered(ctx, std::nullopt, "", later, std::nullopt, 5, 0, std::nullopt).value().Total, 0);
  EXPECT_EQ(store->ListAuditFiltered(ctx, std::nullopt, "", std::nullopt, later, 5, 0, std::nullopt).value().Total, 67);
}

// A tenant's rows are those of its users: paging and the total count only
// them, and rows without a user belong to no tenant.
TEST_F(UsageTest, AuditListOfOneTenant) {
  model::Provider acme;
  acme.Slug = "acme";
  acme.Realm = "acme";
  acme = store->CreateProvider(ctx, acme).value();
  ASSERT_TRUE(store->SetUserProvider(ctx, b.ID, acme.ID, ""));
  for (int i = 0; i < 7; ++i) {
    model::AuditEntry e;
    e.UserID = i % 2 == 0 ? a.ID : b.ID;
    e.Action = i % 2 == 0 ? "platform.x" : "tenant.x";
    ASSERT_TRUE(store->InsertAuditEntry(ctx, e));
  }
  model::AuditEntry nobody;
  nobody.Action = "tenant.nobody";
  ASSERT_TRUE(store->InsertAuditEntry(ctx, nobody));
  auto first = store->ListAuditFiltered(ctx, std::nullopt, "", std::nullopt, std::nullopt, 2, 0, acme.ID).value();
  EXPECT_EQ(first.Total, 3);
  ASSERT_EQ(first.Items.size(), 2u);
  auto last = store->ListAuditFiltered(ctx, std::nullopt, "tenant.", std::nullopt, std::nullopt, 2, 2, acme.ID).value();
  EXPECT_EQ(last.Total, 3);
  ASSERT_EQ(last.Items.size(), 1u);
  for (const auto& page : {first, last})
    for (const auto& row : page.Items) EXPECT_EQ(row.Entry.UserID, b.ID);
  EXPECT_EQ(store->ListAuditFiltered(ctx, a.ID, "", std::nullopt, std::nullopt, 5, 0, acme.ID).value().Total, 0);
}

TEST_F(UsageTest, IndexFeedPagesLiveNodesAndDashboardCounts) {
  model::Node d = Owned("/docs/d", 0, std::nullopt, std::nullopt, "dir");
  model::Node f1 = Owned("/docs/d/1", 10, std::nullopt, d.ID);
  model::Node f2 = Owned("/docs/d/2", 20, std::nullopt, d.ID);
  model::Node gone = Owned("/docs/d/3", 40, std::nullopt, d.ID);
  ASSERT_TRUE(store->SoftDeleteNode(ctx, gone.ID));
  IDs seen;
  int64_t after = 0;
  for (;;) {
    auto page = store->AllNodesForIndex(ctx, after, 2).value();
    if (page.empty()) break;
    EXPECT_LE(page.size(), 2u);
    for (const auto& n : page) seen.push_back(n.ID);
    after = page.back().ID;
  }
  EXPECT_EQ(seen, (IDs{d.ID, f1.ID, f2.ID}));
  EXPECT_EQ(store->SumNodesBytesByStorage(ctx, docs.ID).value(), 30);
  base::Time hour_ago = base::Now() - base::hours(1);
  EXPECT_EQ(store->CountNodesAddedSince(ctx, docs.ID, hour_ago).value(), 3);
  EXPECT_EQ(store->CountNodesDeletedSince(ctx, docs.ID, hour_ago).value(), 1);
  EXPECT_EQ(store->CountNodesAddedSince(ctx, docs.ID, base::Now() + base::hours(1)).value(), 0);
}

}  // namespace
}  // namespace tavmo::db::sqlstore
