#include "catalogue/db/collab_records.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/db/not_found.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/model/accounts.h"
#include "catalogue/model/apps.h"

namespace tavmo::db::sqlstore {
namespace {

class CollabRecordsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    user = store->CreateUser(ctx, "c@x.test", "", "user", "en", "UTC").value().ID;
    storage = MakeStorage("vault").ID;
  }
  static model::OfficeSession collabSession(std::string key, int64_t node, int64_t expires) {
    model::OfficeSession s;
    s.DocKey = std::move(key);
    s.NodeID = node;
    s.Size = node * 10;
    s.Etag = "e" + std::to_string(node);
    s.Unknown = true;
    s.ExpiresUnix = expires;
    return s;
  }
  base::Result<model::E2ERequest> collabRequest(std::string path, std::string status, base::Time expires) {
    model::E2ERequest r;
    r.UserID = user;
    r.StorageID = storage;
    r.Path = std::move(path);
    r.Kind = "folder";
    r.Status = std::move(status);
    r.ExpiresAt = expires;
    return store->CreateE2ERequest(ctx, r);
  }
  int64_t user = 0, storage = 0;
};

TEST_F(CollabRecordsTest, OfficeSessionsRegisterOnceWhileLive) {
  const base::Time t0 = base::FromUnixSeconds(1'000'000);
  EXPECT_EQ(store->AddOfficeSession(ctx, collabSession("", 1, 0), t0).error().message(), "office session: missing key");
  auto first = store->AddOfficeSession(ctx, collabSession("doc", 1, 1'000'100), t0).value();
  EXPECT_EQ(first.NodeID, 1);
  // One second before the expiry the stored session stays in force.
  auto held = store->AddOfficeSession(ctx, collabSession("doc", 2, 1'000'500), base::FromUnixSeconds(1'000'099));
  EXPECT_EQ(held.value().NodeID, 1);
  // At the expiry the new one replaces it.
  auto replaced = store->AddOfficeSession(ctx, collabSession("doc", 3, 1'000'500), base::FromUnixSeconds(1'000'100));
  EXPECT_EQ(replaced.value().NodeID, 3);
  auto got = store->GetOfficeSession(ctx, "doc").value();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->NodeID, 3);
  EXPECT_EQ(got->Size, 30);
  EXPECT_EQ(got->Etag, "e3");
  EXPECT_TRUE(got->Unknown);
  EXPECT_FALSE(got->Dropped);

  // Put writes whatever is stored, twice with the same values too.
  model::OfficeSession put = collabSession("other", 4, 1'000'200);
  ASSERT_TRUE(store->PutOfficeSession(ctx, put));
  ASSERT_TRUE(store->PutOfficeSession(ctx, put));
  put.Dropped = true;
  ASSERT_TRUE(store->PutOfficeSession(ctx, put));
  EXPECT_TRUE(store->GetOfficeSession(ctx, "other").value()->Dropped);

  // The prune keeps a session expiring exactly now.
  EXPECT_EQ(store->PruneOfficeSessions(ctx, base::FromUnixSeconds(1'000'200)).value(), 0);
  EXPECT_EQ(store->PruneOfficeSessions(ctx, base::FromUnixSeconds(1'000'201)).value(), 1);
  ASSERT_TRUE(store->DeleteOfficeSession(ctx, "doc"));
  EXPECT_FALSE(store->GetOfficeSession(ctx, "doc").value());
}

TEST_F(CollabRecordsTest, RacingRegistrationsAgreeOnOneOwner) {
  // An expired row and a missing one: either way exactly one caller's
  // session ends in force, and every caller is told that one.
  ASSERT_TRUE(store->PutOfficeSession(ctx, collabSession("expired", 99, 10)));
  for (std::string key : {"expired", "fresh"}) {
    constexpr int kWorkers = 4;
    std::vector<int64_t> answers(kWorkers, -1);
    std::atomic<int> ready{0};
    std::vector<std::thread> ts;
    for (int w = 0; w < kWorkers; ++w) {
      ts.emplace_back([&, w] {
        base::Context c = base::Background();
        auto opened = OpenSharedStore(c);
        if (!opened) {
          ready.fetch_add(1);
          return;
        }
        std::shared_ptr<Store> s = *opened;
        ready.fetch_add(1);
        while (ready.load() < kWorkers) std::this_thread::yield();
        auto r = s->AddOfficeSession(c, collabSession(key, 100 + w, 2'000'000), base::FromUnixSeconds(1'000'000));
        if (r) answers[w] = r->NodeID;
        (void)s->Close();
      });
    }
    for (auto& t : ts) t.join();
    auto stored = store->GetOfficeSession(ctx, key).value();
    ASSERT_TRUE(stored);
    for (int64_t a : answers) EXPECT_EQ(a, stored->NodeID) << key;
  }
}

TEST_F(CollabRecordsTest, VaultLocksWriteUnderRevisions) {
  model::VaultLock l;
  EXPECT_EQ(store->InsertVaultLock(ctx, l).error().message(), "vault lock: missing vault id");
  EXPECT_EQ(store->UpdateVaultLock(ctx, l, 1).error().message(), "vault lock: missing vault id");
  l.TenantID = 2;
  l.VaultID = "v1";
  l.HolderUserID = user;
  l.TokenHash = "h1";
  l.LeaseMs = 5000;
  EXPECT_TRUE(store->InsertVaultLock(ctx, l).value());
  EXPECT_EQ(l.Rev, 1);
  model::VaultLock dup = l;
  dup.Rev = 0;
  EXPECT_FALSE(store->InsertVaultLock(ctx, dup).value());
  EXPECT_EQ(dup.Rev, 0);

  l.EndedReason = "released";
  EXPECT_TRUE(store->UpdateVaultLock(ctx, l, 1).value());
  EXPECT_EQ(l.Rev, 2);
  model::VaultLock stale = l;
  stale.TokenHash = "other";
  EXPECT_FALSE(store->UpdateVaultLock(ctx, stale, 1).value());
  auto got = store->GetVaultLock(ctx, 2, "v1").value();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Rev, 2);
  EXPECT_EQ(got->TokenHash, "h1");
  EXPECT_EQ(got->EndedReason, "released");
  EXPECT_EQ(got->LeaseMs, 5000);
  EXPECT_FALSE(store->GetVaultLock(ctx, 3, "v1").value());

  EXPECT_EQ(store->GetVaultIdleMinutes(ctx, user).value(), 0);
  ASSERT_TRUE(store->SetVaultIdleMinutes(ctx, user, 10));
  ASSERT_TRUE(store->SetVaultIdleMinutes(ctx, user, 10));
  EXPECT_EQ(store->GetVaultIdleMinutes(ctx, user).value(), 10);
}

TEST_F(CollabRecordsTest, E2ERequestsValidateListAndMoveUnderStatus) {
  const base::Time now = base::FromUnixSeconds(base::UnixSeconds(base::Now()));
  const base::Duration hour = std::chrono::hours(1);
  model::E2ERequest bad;
  bad.UserID = user;
  bad.StorageID = storage;
  bad.Kind = "files";
  bad.ExpiresAt = now;
  EXPECT_EQ(store->CreateE2ERequest(ctx, bad).error().message(),
            "e2e request: kind \"files\" is not folder, new_folder or file");
  bad.Kind = "file";
  bad.ExpiresAt = base::Time{};
  EXPECT_EQ(store->CreateE2ERequest(ctx, bad).error().message(), "e2e request: missing expiry");
  bad.UserID = 0;
  EXPECT_EQ(store->CreateE2ERequest(ctx, bad).error().message(), "e2e request: missing person or storage");

  auto pending = collabRequest("/a", "", now + 3 * hour).value();
  EXPECT_EQ(pending.Status, "pending");
  EXPECT_EQ(pending.ExpiresAt, now + 3 * hour);
  auto late = collabRequest("/a", "approved", now + 2 * hour).value();
  auto soon = collabRequest("/a", "approved", now + hour).value();
  auto edge = collabRequest("/a", "approved", now).value();
  std::string k1, k2;
  ASSERT_TRUE(db_.QueryRow(ctx, "SELECT request_key FROM e2e_requests WHERE id=?", late.ID).Scan(k1));
  ASSERT_TRUE(db_.QueryRow(ctx, "SELECT request_key FROM e2e_requests WHERE id=?", soon.ID).Scan(k2));
  EXPECT_NE(k1, k2);
  EXPECT_EQ(k1.size(), 26u);
  EXPECT_EQ(k1.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);

  // The approved request expiring first, never one expiring exactly now.
  EXPECT_EQ(store->FindApprovedE2ERequest(ctx, user, storage, "/a", "folder", now).value().ID, soon.ID);
  EXPECT_TRUE(
      IsNotFound(store->FindApprovedE2ERequest(ctx, user, storage, "/b", "folder", now).error()));
  EXPECT_TRUE(IsNotFound(store->GetE2ERequest(ctx, 999).error()));

  model::E2ERequestFilter all;
  auto list = store->ListE2ERequests(ctx, all).value();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].ID, edge.ID);
  model::E2ERequestFilter expiring;
  expiring.ExpiresBefore = now + 2 * hour;
  expiring.Status = "approved";
  list = store->ListE2ERequests(ctx, expiring).value();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].ID, edge.ID);
  EXPECT_EQ(list[2].ID, late.ID);
  expiring.Limit = 1;
  EXPECT_EQ(store->ListE2ERequests(ctx, expiring).value().size(), 1u);

  // Moves only from the expected status.
  pending.Status = "approved";
  pending.DecidedBy = user;
  pending.DecidedAt = now;
  pending.Decider = "admin";
  EXPECT_TRUE(store->UpdateE2ERequest(ctx, pending, "pending").value());
  pending.Status = "rejected";
  EXPECT_FALSE(store->UpdateE2ERequest(ctx, pending, "pending").value());
  auto got = store->GetE2ERequest(ctx, pending.ID).value();
  EXPECT_EQ(got.Status, "approved");
  EXPECT_EQ(got.DecidedBy, user);
  EXPECT_EQ(got.DecidedAt, now);
  EXPECT_FALSE(got.UsedAt);
  pending.ID = 0;
  EXPECT_EQ(store->UpdateE2ERequest(ctx, pending, "").error().message(), "e2e request: missing id or expiry");
}

}  // namespace
}  // namespace tavmo::db::sqlstore
