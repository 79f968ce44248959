// The quota store over a real SQLite catalogue: who owns and last changed
// a node, how usage follows writes, trash and purges, and that writers
// under one quota cannot pass it together.
#include "content/quotastore/quotastore.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "catalogue/db/not_found.h"
#include "signin/auth/user.h"
#include "catalogue/db/sqlstore/store_fixture.h"

namespace tavmo::quotastore {
namespace {

class Rules final : public db::RuleSettingsSource {
 public:
  base::Result<model::PermRuleSettings> RuleSettings(const base::Context&, const model::User& u) override {
    judged = u.Email;
    return settings;
  }
  model::PermRuleSettings settings;
  std::string judged;  // the e-mail of the last account judged
};

class QuotaStoreTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    rules = std::make_shared<Rules>();
    svc = std::make_shared<quota::Service>(store, rules);
    qs = std::make_shared<Store>(store, svc);
    docs = MakeStorage("docs");
    anna = store->CreateUser(ctx, "anna@x.test", "", "user", "en", "UTC").value();
    bob = store->CreateUser(ctx, "bob@x.test", "", "user", "en", "UTC").value();
  }
  base::Context As(const model::User& u) { return auth::WithUser(ctx, u); }
  base::Result<model::Node> Put(const base::Context& c, std::string path, int64_t size, std::string_view type = "file") {
    model::Node n;
    n.StorageID = docs.ID;
    n.Path = path;
    n.PathHash = pathkey::Hash(docs.ID, path);
    n.Name = path.substr(path.rfind('/') + 1);
    n.Type = std::string(type);
    n.Size = size;
    return qs->CreateNode(c, n);
  }
  int64_t Usage(const model::User& u) { return store->GetUserUsage(ctx, u.ID).value().UsageBytes; }

  std::shared_ptr<Rules> rules;
  std::shared_ptr<quota::Service> svc;
  std::shared_ptr<Store> qs;
  model::Storage docs;
  model::User anna, bob;
};

TEST_F(QuotaStoreTest, AFileCountsAgainstItsOwnerAndAWriteOverTheQuotaIsRefused) {
  model::Node f = Put(As(anna), "/docs/a.bin", 400).value();
  EXPECT_EQ(f.OwnerID, anna.ID);
  EXPECT_EQ(f.LastActorID, anna.ID);
  EXPECT_EQ(Usage(anna), 400);
  EXPECT_TRUE(Put(As(anna), "/docs/dir", 4096, "dir"));  // folders count for nothing
  EXPECT_EQ(Usage(anna), 400);

  ASSERT_TRUE(svc->SetQuota(ctx, anna.ID, 1000));
  ASSERT_TRUE(store->IncrementUserUsage(ctx, anna.ID, 200));  // usage 600
  auto over = Put(As(anna), "/docs/big.bin", 401);
  ASSERT_FALSE(over);
  EXPECT_TRUE(base::Is(over.error(), quota::kErrExceeded));
  EXPECT_EQ(over.error().message(), "quota: exceeded");
  // Nothing of the refused write stays.
  EXPECT_TRUE(db::IsNotFound(store->GetNodeByPath(ctx, docs.ID, pathkey::Hash(docs.ID, "/docs/big.bin")).error()));
  EXPECT_EQ(Usage(anna), 600);
  EXPECT_TRUE(Put(As(anna), "/docs/fits.bin", 400));  // exactly reaching the quota passes
  EXPECT_EQ(Usage(anna), 1000);
  EXPECT_TRUE(base::Is(svc->CheckCanWrite(ctx, anna.ID, 1).error(), quota::kErrExceeded));
  EXPECT_TRUE(svc->CheckCanWrite(ctx, anna.ID, 0));
}

TEST_F(QuotaStoreTest, ConcurrentWritersUnderOneQuotaNeverPassIt) {
  ASSERT_TRUE(svc->SetQuota(ctx, anna.ID, 10000));
  constexpr int kThreads = 8, kEach = 10;
  constexpr int64_t kSize = 300;  // 80 writes of 300 want 24000 bytes
  std::atomic<int> ok{0}, refused{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto r = Put(As(anna), fmt::format("/docs/t{}-{}.bin", t, i), kSize);
        if (r) ++ok;
        else if (base::Is(r.error(), quota::kErrExceeded)) ++refused;
        else ++other;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(ok.load(), 10000 / kSize);
  EXPECT_EQ(ok + refused, kThreads * kEach);
  EXPECT_EQ(Usage(anna), ok * kSize);
  EXPECT_EQ(store->RecomputeUserUsage(ctx, anna.ID).value(), ok * kSize);
}

TEST_F(QuotaStoreTest, WhoOwnsANewNode) {
  // A sync names nobody: no owner, no actor, nobody's usage.
  base::Context sync = quota::WithActor(quota::WithOwner(As(anna), 0), 0);
  model::Node found = Put(sync, "/docs/found.bin", 50).value();
  EXPECT_FALSE(found.OwnerID);
  EXPECT_FALSE(found.LastActorID);
  // A file-request upload belongs to the link's creator, has no actor and
  // is marked external.
  base::Context drop = quota::WithExternalUpload(quota::WithOwner(ctx, bob.ID), true);
  model::Node dropped = Put(drop, "/docs/drop.bin", 70).value();
  EXPECT_EQ(dropped.OwnerID, bob.ID);
  EXPECT_FALSE(dropped.LastActorID);
  EXPECT_TRUE(dropped.ExternalUpload);
  EXPECT_EQ(Usage(bob), 70);
  // A row that arrives with an owner keeps it when the context names none,
  // and counts against that owner.
  model::Node n;
  n.StorageID = docs.ID;
  n.Path = "/docs/copied.bin";
  n.PathHash = pathkey::Hash(docs.ID, n.Path);
  n.Name = "copied.bin";
  n.Type = "file";
  n.Size = 9;
  n.OwnerID = anna.ID;
  model::Node copied = qs->CreateNode(ctx, n).value();
  EXPECT_EQ(copied.OwnerID, anna.ID);
  EXPECT_EQ(Usage(anna), 9);
  EXPECT_EQ(Usage(anna), store->RecomputeUserUsage(ctx, anna.ID).value());
}

TEST_F(QuotaStoreTest, UpdatesAdoptUnownedFilesAndMoveTheOwnersUsage) {
  base::Context sync = quota::WithActor(quota::WithOwner(ctx, 0), 0);
  model::Node f = Put(sync, "/docs/f.bin", 10).value();
  ASSERT_TRUE(qs->UpdateNodeMeta(As(anna), f.ID, 100, "application/octet-stream", "e1", std::nullopt));
  model::Node got = store->GetNode(ctx, f.ID).value();
  EXPECT_EQ(got.OwnerID, anna.ID);
  EXPECT_EQ(got.LastActorID, anna.ID);
  EXPECT_EQ(Usage(anna), 100);
  // Bob shrinks Anna's file: the release is Anna's.
  ASSERT_TRUE(qs->UpdateNodeMeta(As(bob), f.ID, 40, "", "e2", std::nullopt));
  EXPECT_EQ(Usage(anna), 40);
  EXPECT_EQ(Usage(bob), 0);
  EXPECT_EQ(store->GetNode(ctx, f.ID).value().LastActorID, bob.ID);
  // A sync clears the recorded actor and may grow the file past the quota:
  // the bytes are already there.
  ASSERT_TRUE(svc->SetQuota(ctx, anna.ID, 50));
  ASSERT_TRUE(qs->UpdateNodeMeta(sync, f.ID, 80, "", "e3", std::nullopt));
  EXPECT_FALSE(store->GetNode(ctx, f.ID).value().LastActorID);
  EXPECT_EQ(Usage(anna), 80);
  // A person's growth past it is refused and changes nothing.
  auto st = qs->UpdateNodeMeta(As(anna), f.ID, 90, "", "e4", std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), quota::kErrExceeded));
  EXPECT_EQ(store->GetNode(ctx, f.ID).value().Size, 80);
  EXPECT_EQ(Usage(anna), 80);
}

TEST_F(QuotaStoreTest, TrashKeepsUsageAndPurgesReleaseItOnce) {
  model::Node f = Put(As(anna), "/docs/f.bin", 100).value();
  ASSERT_TRUE(qs->SoftDeleteNode(As(bob), f.ID));
  EXPECT_EQ(store->GetNode(ctx, f.ID).value().DeletedBy, bob.ID);
  EXPECT_EQ(Usage(anna), 100);
  EXPECT_EQ(svc->Recompute(ctx, anna.ID).value(), 100);
  ASSERT_TRUE(qs->RestoreNode(As(bob), f.ID));
  EXPECT_EQ(store->GetNode(ctx, f.ID).value().LastActorID, bob.ID);

  std::vector<std::thread> purgers;
  for (int i = 0; i < 4; ++i) purgers.emplace_back([&] { EXPECT_TRUE(qs->HardDeleteNode(ctx, f.ID)); });
  for (auto& t : purgers) t.join();
  EXPECT_EQ(Usage(anna), 0);

  // A folder's purge releases every owner's files below it.
  model::Node dir = Put(As(anna), "/docs/d", 0, "dir").value();
  model::Node n;
  n.StorageID = docs.ID;
  n.ParentID = dir.ID;
  n.Type = "file";
  for (auto [who, path, size] : {std::tuple{&anna, "/docs/d/a", 5}, std::tuple{&bob, "/docs/d/b", 7}}) {
    n.Path = path;
    n.PathHash = pathkey::Hash(docs.ID, path);
    n.Name = n.Path.substr(8);
    n.Size = size;
    ASSERT_TRUE(qs->CreateNode(As(*who), n));
  }
  ASSERT_EQ(Usage(bob), 7);
  ASSERT_TRUE(qs->HardDeleteNode(As(anna), dir.ID));
  EXPECT_EQ(Usage(anna), 0);
  EXPECT_EQ(Usage(bob), 0);
}

TEST_F(QuotaStoreTest, BatchPurgesReleaseEachFileOnce) {
  // Named files, a folder whose file is named too, and batches that
  // overlap and run at once: every file's bytes go back once.
  model::Node dir = Put(As(anna), "/docs/d", 0, "dir").value();
  model::Node n;
  n.StorageID = docs.ID;
  n.ParentID = dir.ID;
  n.Type = "file";
  db::IDs named{dir.ID};
  for (auto [who, path, size] : {std::tuple{&anna, "/docs/d/a", 5}, std::tuple{&bob, "/docs/d/b", 7}}) {
    n.Path = path;
    n.PathHash = pathkey::Hash(docs.ID, path);
    n.Name = n.Path.substr(8);
    n.Size = size;
    named.push_back(qs->CreateNode(As(*who), n).value().ID);
  }
  for (int i = 0; i < 6; ++i) named.push_back(Put(As(i % 2 ? bob : anna), "/docs/f" + std::to_string(i), 10).value().ID);
  model::Node kept = Put(As(bob), "/docs/kept", 3).value();
  ASSERT_EQ(Usage(anna), 35);
  ASSERT_EQ(Usage(bob), 40);
  std::vector<std::thread> purgers;
  for (int i = 0; i < 3; ++i) purgers.emplace_back([&] { EXPECT_TRUE(qs->HardDeleteNodes(ctx, named)); });
  for (auto& t : purgers) t.join();
  EXPECT_EQ(Usage(anna), 0);
  EXPECT_EQ(Usage(bob), 3);
  EXPECT_EQ(svc->Recompute(ctx, bob.ID).value(), 3);
  EXPECT_TRUE(store->GetNode(ctx, kept.ID));
  EXPECT_FALSE(store->GetNode(ctx, dir.ID));
}

TEST_F(QuotaStoreTest, ServiceChecksAndSnapshots) {
  EXPECT_TRUE(svc->CheckCanWrite(ctx, 9999, 1 << 30));  // no such account: passes
  EXPECT_TRUE(base::Is(svc->SetQuota(ctx, 9999, 5).error(), quota::kErrUserNotFound));
  EXPECT_TRUE(base::Is(svc->Recompute(ctx, 9999).error(), quota::kErrUserNotFound));
  EXPECT_EQ(svc->Recompute(ctx, 0).value(), 0);
  auto neg = svc->SetQuota(ctx, anna.ID, -1);
  ASSERT_FALSE(neg);
  EXPECT_EQ(store->GetUserUsage(ctx, anna.ID).value().QuotaBytes, 0);

  quota::Snapshot s = svc->Get(ctx, anna.ID).value();
  EXPECT_TRUE(s.Unlimited);
  EXPECT_EQ(s.PercentUsed, 0);
  ASSERT_TRUE(svc->SetQuota(ctx, anna.ID, 1000));
  ASSERT_TRUE(svc->AddUsage(ctx, anna.ID, 250));
  s = svc->Get(ctx, anna.ID).value();
  EXPECT_FALSE(s.Unlimited);
  EXPECT_DOUBLE_EQ(s.PercentUsed, 25.0);
  ASSERT_TRUE(svc->SubUsage(ctx, anna.ID, 999));
  EXPECT_EQ(Usage(anna), 0);
  EXPECT_TRUE(base::Is(svc->Get(ctx, 9999).error(), quota::kErrUserNotFound));

  rules->settings.MaxUploadBytes = 10;
  EXPECT_TRUE(svc->CheckFileSize(ctx, anna.ID, 10));
  auto big = svc->CheckFile(ctx, anna.ID, 11, 11);
  ASSERT_FALSE(big);
  EXPECT_TRUE(base::Is(big.error(), quota::kErrExceeded));
  EXPECT_TRUE(quota::IsFileTooLarge(big.error()));
  EXPECT_EQ(big.error().message(), "quota: exceeded: the file is larger than your per-file upload limit");
  // Without a rule source the per-file check cannot pass silently.
  quota::Service bare(store, nullptr);
  EXPECT_FALSE(bare.CheckFileSize(ctx, anna.ID, 11));
  EXPECT_TRUE(bare.CheckFileSize(ctx, anna.ID, 0));

  // The signed-in account's limit is judged on the record it was let in
  // with (no read of its row per check); another account's row is read.
  model::User signedIn = anna;
  signedIn.Email = "anna-as-signed-in@x.test";
  EXPECT_FALSE(svc->CheckFileSize(As(signedIn), anna.ID, 11));
  EXPECT_EQ(rules->judged, "anna-as-signed-in@x.test");
  EXPECT_TRUE(svc->CheckFileSize(As(signedIn), bob.ID, 10));
  EXPECT_EQ(rules->judged, "bob@x.test");
  EXPECT_TRUE(svc->CheckFileSize(ctx, anna.ID, 10));
  EXPECT_EQ(rules->judged, "anna@x.test");
}

}  // namespace
}  // namespace tavmo::quotastore
