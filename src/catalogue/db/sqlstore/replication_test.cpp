// Replica rules, failures, report and settings; initial copies under a
// lease and replica links.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include "base/strings.h"
#include "catalogue/db/not_found.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store_records.h"
#include "lib/sql/sql.h"
#include "catalogue/model/apps.h"

namespace tavmo::db::sqlstore {
namespace {

using ReplicationTest = StoreTest;

model::ReplicaRuleInput ReplicationRule(std::string pattern, std::string mode, int64_t priority) {
  return model::ReplicaRuleInput{std::move(pattern), std::move(mode), priority, true, ""};
}

TEST_F(ReplicationTest, RulesValidateAndListByPriorityThenId) {
  struct Bad {
    model::ReplicaRuleInput in;
    std::string msg;
  };
  for (const Bad& b : std::vector<Bad>{
           {ReplicationRule("", "mirror", 1), "path_pattern required"},
           {ReplicationRule("/a/*", "Mirror", 1), "invalid mode \"Mirror\" (mirror | append_only | skip)"},
           {ReplicationRule("/a/*", "", 1), "invalid mode \"\" (mirror | append_only | skip)"},
           {ReplicationRule("/a/*", "skip\n", 1), "invalid mode \"skip\\n\" (mirror | append_only | skip)"},
       }) {
    auto r = store->CreateReplicaRule(ctx, b.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), b.msg);
    EXPECT_EQ(store->UpdateReplicaRule(ctx, 1, b.in).error().message(), b.msg);
  }
  auto a = store->CreateReplicaRule(ctx, ReplicationRule("/a/*", "mirror", 10)).value();
  auto b = store->CreateReplicaRule(ctx, ReplicationRule("/b/*", "append_only", 10)).value();
  auto c = store->CreateReplicaRule(ctx, ReplicationRule("/c/*", "skip", 5)).value();
  EXPECT_EQ(b.Mode, "append_only");
  EXPECT_TRUE(b.Enabled);
  auto ids = [&] {
    std::vector<int64_t> out;
    auto rules = store->ListReplicaRules(ctx).value();
    for (const auto& r : rules) out.push_back(r.ID);
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<int64_t>{c.ID, a.ID, b.ID}));

  // An update that repeats every value still finds the row; a missing id is
  // the no-rows error. Disabled rules stay listed.
  EXPECT_TRUE(store->UpdateReplicaRule(ctx, a.ID, ReplicationRule("/a/*", "mirror", 10)));
  auto in = ReplicationRule("/a/**", "skip", 1);
  in.Enabled = false;
  auto upd = store->UpdateReplicaRule(ctx, a.ID, in).value();
  EXPECT_EQ(upd.PathPattern, "/a/**");
  EXPECT_FALSE(upd.Enabled);
  EXPECT_EQ(upd.CreatedAt, a.CreatedAt);
  EXPECT_EQ(ids(), (std::vector<int64_t>{a.ID, c.ID, b.ID}));
  auto missing = store->UpdateReplicaRule(ctx, 999, in);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
  ASSERT_TRUE(store->DeleteReplicaRule(ctx, a.ID));
  ASSERT_TRUE(store->DeleteReplicaRule(ctx, a.ID));
  EXPECT_TRUE(IsNotFound(store->GetReplicaRule(ctx, a.ID).error()));
}

TEST_F(ReplicationTest, FailuresCountAttemptsReopenAndPage) {
  for (int i = 0; i < 3; i++) ASSERT_TRUE(store->UpsertReplicaFailure(ctx, 1, "/a", "put", "E1", "try " + std::to_string(i)));
  auto page = store->ListReplicaFailures(ctx, true, 10, 0).value();
  ASSERT_EQ(page.Total, 1);
  EXPECT_EQ(page.Items[0].Attempts, 3);
  EXPECT_EQ(page.Items[0].ErrorMsg, "try 2");
  EXPECT_FALSE(page.Items[0].ResolvedAt);

  ASSERT_TRUE(store->ResolveReplicaFailure(ctx, 1, "/a", "put"));
  Exec("UPDATE replica_failures SET resolved_at='2020-01-01 00:00:00'");
  ASSERT_TRUE(store->ResolveReplicaFailure(ctx, 1, "/a", "put"));  // the first resolution stays
  ASSERT_TRUE(store->ResolveReplicaFailure(ctx, 1, "/missing", "put"));
  auto all = store->ListReplicaFailures(ctx, false, 10, 0).value();
  ASSERT_EQ(all.Items.size(), 1u);
  EXPECT_EQ(base::UnixSeconds(*all.Items[0].ResolvedAt), base::UnixSeconds(base::ParseRFC3339("2020-01-01T00:00:00Z").value()));
  EXPECT_EQ(store->CountUnresolvedReplicaFailures(ctx).value(), 0);
  EXPECT_EQ(store->CountRecentlyResolvedReplicaFailures(ctx, base::ParseRFC3339("2019-12-31T00:00:00Z").value()).value(), 1);
  EXPECT_EQ(store->CountRecentlyResolvedReplicaFailures(ctx, base::ParseRFC3339("2020-01-02T00:00:00Z").value()).value(), 0);

  ASSERT_TRUE(store->UpsertReplicaFailure(ctx, 1, "/a", "put", "E2", "again"));
  auto reopened = store->ListReplicaFailures(ctx, true, 10, 0).value();
  ASSERT_EQ(reopened.Items.size(), 1u);
  EXPECT_EQ(reopened.Items[0].Attempts, 4);
  EXPECT_EQ(reopened.Items[0].ErrorCode, "E2");
  // Another storage's failure at the same path is a row of its own.
  ASSERT_TRUE(store->UpsertReplicaFailure(ctx, 2, "/a", "put", "E1", "x"));
  EXPECT_EQ(store->CountUnresolvedReplicaFailures(ctx).value(), 2);

  for (int i = 0; i < 1100; i++) Exec("INSERT INTO replica_failures (storage_id, path, op) VALUES (3, ?, 'put')", "/f" + std::to_string(i));
  struct Paging {
    int64_t limit, offset;
    size_t want;
  };
  for (const Paging& p : std::vector<Paging>{{0, 0, 100}, {1001, 0, 100}, {1000, 0, 1000}, {1000, 1000, 102}, {5, -3, 5}}) {
    auto got = store->ListReplicaFailures(ctx, true, p.limit, p.offset).value();
    EXPECT_EQ(got.Items.size(), p.want) << p.limit << " " << p.offset;
    EXPECT_EQ(got.Total, 1102);
  }
}

TEST_F(ReplicationTest, ReportAndSettingsRows) {
  EXPECT_FALSE(store->GetReplicaStatusReport(ctx).value());
  ASSERT_TRUE(store->UpsertReplicaStatusReport(ctx, 10, 2, 1, ""));
  auto r = store->GetReplicaStatusReport(ctx).value();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->SummaryJSON.text, "{}");
  EXPECT_EQ(r->TotalFiles, 10);
  ASSERT_TRUE(store->UpsertReplicaStatusReport(ctx, 20, 0, 3, R"({"ok":true})"));
  r = store->GetReplicaStatusReport(ctx).value();
  EXPECT_EQ(r->TotalFiles, 20);
  EXPECT_EQ(r->RepairedCount, 3);
  // PostgreSQL keeps the summary as JSONB, which writes it in its own spacing.
  EXPECT_EQ(r->SummaryJSON.text, OnPostgres() ? R"({"ok": true})" : R"({"ok":true})");

  auto def = store->GetReplicaSettings(ctx).value();
  EXPECT_EQ(def.ReportCron, "");
  EXPECT_FALSE(def.ReportEnabled);
  EXPECT_EQ(def.DefaultMode, "mirror");
  model::ReplicaSettings s{"0 3 * * *", true, ""};
  ASSERT_TRUE(store->UpsertReplicaSettings(ctx, s));
  EXPECT_EQ(s.DefaultMode, "mirror");
  s.DefaultMode = "skip";
  ASSERT_TRUE(store->UpsertReplicaSettings(ctx, s));
  auto got = store->GetReplicaSettings(ctx).value();
  EXPECT_EQ(got.ReportCron, "0 3 * * *");
  EXPECT_TRUE(got.ReportEnabled);
  EXPECT_EQ(got.DefaultMode, "skip");
}

TEST_F(ReplicationTest, InitialCopyStartClaimSaveAndRestart) {
  EXPECT_FALSE(store->GetReplicaInitialCopy(ctx, 7).value());
  auto first = store->StartReplicaInitialCopy(ctx, 7, 1, 1000, false).value();
  EXPECT_TRUE(first.Started);
  EXPECT_EQ(first.Copy.Phase, "pending");
  EXPECT_EQ(first.Copy.Revision, 0);
  auto again = store->StartReplicaInitialCopy(ctx, 7, 1, 2000, false).value();
  EXPECT_FALSE(again.Started);
  EXPECT_EQ(again.Copy.StartedUnix, 1000);

  EXPECT_EQ(store->ClaimReplicaInitialCopy(ctx, 7, 1, "", 1000, 1100).error().message(),
            "replica initial copy: claim without an owner");
  EXPECT_FALSE(store->ClaimReplicaInitialCopy(ctx, 7, 2, "w1", 1000, 1100).value());  // another target
  EXPECT_TRUE(store->ClaimReplicaInitialCopy(ctx, 7, 1, "w1", 1000, 1100).value());
  EXPECT_FALSE(store->ClaimReplicaInitialCopy(ctx, 7, 1, "w1", 1050, 1150).value());  // held, even by itself
  EXPECT_FALSE(store->ClaimReplicaInitialCopy(ctx, 7, 1, "w2", 1100, 1200).value());  // ends at now: still held

  model::ReplicaInitialCopy c = store->GetReplicaInitialCopy(ctx, 7).value().value();
  c.Phase = "copying";
  c.Cursor = "/docs/a";
  c.Copied = 5;
  c.CopiedBytes = 500;
  c.Counted = true;
  c.LastError = "slow";
  c.LeaseUntil = 1300;
  EXPECT_FALSE(store->SaveReplicaInitialCopy(ctx, c, "w2").value());
  EXPECT_TRUE(store->SaveReplicaInitialCopy(ctx, c, "w1").value());
  EXPECT_FALSE(store->ClaimReplicaInitialCopy(ctx, 7, 1, "w2", 1200, 1400).value());  // the save extended it
  EXPECT_TRUE(store->ClaimReplicaInitialCopy(ctx, 7, 1, "w2", 1301, 1400).value());
  EXPECT_FALSE(store->SaveReplicaInitialCopy(ctx, c, "w1").value());  // w1 lost the lease
  auto stored = store->GetReplicaInitialCopy(ctx, 7).value().value();
  EXPECT_EQ(stored.Cursor, "/docs/a");
  EXPECT_TRUE(stored.Counted);
  EXPECT_EQ(stored.LeaseOwner, "w2");
  EXPECT_EQ(stored.Revision, 3);  // claim, save, claim

  // Moving to another target resets everything and raises the revision.
  auto moved = store->StartReplicaInitialCopy(ctx, 7, 2, 3000, false).value();
  EXPECT_TRUE(moved.Started);
  EXPECT_EQ(moved.Copy.Revision, 4);
  auto reset = store->GetReplicaInitialCopy(ctx, 7).value().value();
  EXPECT_EQ(reset.TargetID, 2);
  EXPECT_EQ(reset.Phase, "pending");
  EXPECT_EQ(reset.Cursor, "");
  EXPECT_FALSE(reset.Counted);
  EXPECT_EQ(reset.Copied + reset.CopiedBytes, 0);
  EXPECT_EQ(reset.LastError, "");
  EXPECT_EQ(reset.LeaseOwner, "");
  EXPECT_EQ(reset.StartedUnix, 3000);
  EXPECT_EQ(reset.Revision, 4);
  EXPECT_TRUE(store->StartReplicaInitialCopy(ctx, 7, 2, 3100, true).value().Started);

  // A finished copy cannot be claimed.
  Exec("UPDATE replica_initial_copies SET phase='done' WHERE storage_id=7");
  EXPECT_FALSE(store->ClaimReplicaInitialCopy(ctx, 7, 2, "w3", 5000, 5100).value());
  ASSERT_TRUE(store->StartReplicaInitialCopy(ctx, 8, 1, 1, false));
  auto list = store->ListReplicaInitialCopies(ctx).value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].StorageID, 7);
  ASSERT_TRUE(store->DeleteReplicaInitialCopy(ctx, 7));
  ASSERT_TRUE(store->DeleteReplicaInitialCopy(ctx, 7));
  EXPECT_EQ(store->ListReplicaInitialCopies(ctx).value().size(), 1u);
}

constexpr int kReplicationRaceCopies = 40;

// Each worker, on a store of its own, tries to claim every copy; returns
// the copies it won. With ready set, every worker opens its store before
// any claims.
int ReplicationClaimAll(base::Result<std::shared_ptr<Store>> opened, const std::string& owner,
                        std::atomic<int>* ready = nullptr, int workers = 0) {
  base::Context ctx = base::Background();
  if (ready != nullptr) {
    ready->fetch_add(1);
    while (ready->load() < workers) std::this_thread::yield();
  }
  if (!opened) return -1;
  std::shared_ptr<Store> s = *opened;
  int won = 0;
  for (int id = 1; id <= kReplicationRaceCopies; id++) {
    auto r = s->ClaimReplicaInitialCopy(ctx, id, 1, owner, 100, 10000);
    if (!r) {
      won = -1000;
      break;
    }
    won += *r ? 1 : 0;
  }
  (void)s->Close();
  return won;
}

// Every copy is claimed exactly once, and its row names the one winner.
void ReplicationExpectEachClaimedOnce(Store& s, const std::map<std::string, int>& wins) {
  base::Context ctx = base::Background();
  int total = 0;
  for (const auto& [owner, n] : wins) {
    ASSERT_GE(n, 0) << owner;
    total += n;
  }
  EXPECT_EQ(total, kReplicationRaceCopies);
  std::map<std::string, int> owners;
  auto copies = s.ListReplicaInitialCopies(ctx).value();
  for (const auto& c : copies) {
    EXPECT_EQ(c.Revision, 1) << c.StorageID;
    owners[c.LeaseOwner]++;
  }
  EXPECT_EQ(owners, wins);
}

TEST_F(ReplicationTest, InitialCopiesRacedByFourThreadsAreEachClaimedOnce) {
  for (int id = 1; id <= kReplicationRaceCopies; id++) ASSERT_TRUE(store->StartReplicaInitialCopy(ctx, id, 1, 1, false));
  std::map<std::string, int> wins;
  std::mutex mu;
  std::vector<std::thread> ts;
  std::atomic<int> ready{0};
  for (int w = 0; w < 4; w++) {
    ts.emplace_back([&, w] {
      std::string owner = "thread-" + std::to_string(w);
      int n = ReplicationClaimAll(OpenSharedStore(base::Background()), owner, &ready, 4);
      std::lock_guard lock(mu);
      if (n != 0) wins[owner] = n;
    });
  }
  for (auto& t : ts) t.join();
  ReplicationExpectEachClaimedOnce(*store, wins);
}

TEST_F(ReplicationTest, InitialCopiesRacedByTwoProcessesAreEachClaimedOnce) {
  for (int id = 1; id <= kReplicationRaceCopies; id++) ASSERT_TRUE(store->StartReplicaInitialCopy(ctx, id, 1, 1, false));
  // Each child reports the number of copies it won as its exit status.
  std::vector<pid_t> kids;
  for (int p = 0; p < 2; p++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int n = ReplicationClaimAll(OpenSharedStore(base::Background()), "process-" + std::to_string(p));
      _exit(n < 0 ? 255 : n);
    }
    kids.push_back(pid);
  }
  std::map<std::string, int> wins;
  for (int p = 0; p < 2; p++) {
    int status = 0;
    ASSERT_EQ(waitpid(kids[p], &status, 0), kids[p]);
    ASSERT_TRUE(WIFEXITED(status));
    int n = WEXITSTATUS(status);
    ASSERT_NE(n, 255) << "child " << p << " failed";
    if (n > 0) wins["process-" + std::to_string(p)] = n;
  }
  ReplicationExpectEachClaimedOnce(*store, wins);
}

TEST_F(ReplicationTest, LinksAreReplacedWholeAndKeepFolderKeysUnique) {
  EXPECT_FALSE(store->GetReplicaLink(ctx, 1).value());
  EXPECT_EQ(store->PutReplicaLink(ctx, model::ReplicaLink{1, 9, "", "", 0}).error().message(),
            "replica link: storage and folder required");
  EXPECT_EQ(store->PutReplicaLink(ctx, model::ReplicaLink{0, 9, "Docs", "docs", 0}).error().message(),
            "replica link: storage and folder required");
  ASSERT_TRUE(store->PutReplicaLink(ctx, model::ReplicaLink{1, 9, "Docs", "docs", 100}));
  ASSERT_TRUE(store->PutReplicaLink(ctx, model::ReplicaLink{2, 9, "Photos", "photos", 200}));
  // Storage 2 cannot take storage 1's folder on the same target; its own
  // link stays as it was.
  auto clash = store->PutReplicaLink(ctx, model::ReplicaLink{2, 9, "DOCS", "docs", 300});
  ASSERT_FALSE(clash);
  EXPECT_TRUE(base::Contains(clash.error().message(), "put replica link: ")) << clash.error().message();
  EXPECT_EQ(store->GetReplicaLink(ctx, 2).value()->Folder, "Photos");
  ASSERT_TRUE(store->PutReplicaLink(ctx, model::ReplicaLink{2, 8, "Docs", "docs", 400}));  // another target
  auto links = store->ListReplicaLinks(ctx).value();
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[1].TargetID, 8);
  EXPECT_EQ(links[1].CreatedUnix, 400);
  ASSERT_TRUE(store->DeleteReplicaLink(ctx, 1));
  ASSERT_TRUE(store->DeleteReplicaLink(ctx, 1));
  EXPECT_EQ(store->ListReplicaLinks(ctx).value().size(), 1u);
}

}  // namespace
}  // namespace tavmo::db::sqlstore
