#include <algorithm>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/db/not_found.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/model/accounts.h"
#include "catalogue/model/apps.h"

namespace tavmo::db::sqlstore {
namespace {

class AppPluginRecordsTest : public StoreTest {
 protected:
  int64_t recordsApp(std::string name) {
    model::AppPlugin p;
    p.Name = std::move(name);
    return store->CreateAppPlugin(ctx, p).value().ID;
  }
  base::Status recordsItem(int64_t plugin, std::string key, base::Time due) {
    model::AppPluginScheduleItem i;
    i.PluginID = plugin;
    i.Key = std::move(key);
    i.DueAt = due;
    i.ActionID = "act";
    return store->PutAppPluginScheduleItem(ctx, i);
  }
  model::AppPluginScheduleItem recordsFind(int64_t plugin, std::string_view key) {
    for (auto& i : store->ListAppPluginScheduleItems(ctx, plugin).value())
      if (i.Key == key) return i;
    ADD_FAILURE() << "no item " << key;
    return {};
  }
  const base::Time t0 = base::FromUnixSeconds(1'800'000'000);
  const base::Duration hour = std::chrono::hours(1);
};

TEST_F(AppPluginRecordsTest, ScheduleClaimsFinishesAndReaps) {
  int64_t app = recordsApp("app");
  ASSERT_TRUE(recordsItem(app, "", t0));
  ASSERT_TRUE(recordsItem(app, "later", t0 + hour));
  auto wake = recordsFind(app, "");
  EXPECT_EQ(wake.Status, "due");
  EXPECT_EQ(wake.PathsJSON, "[]");
  EXPECT_EQ(wake.ParamsJSON, "{}");
  EXPECT_EQ(store->NextAppPluginScheduleDue(ctx).value(), t0);

  EXPECT_FALSE(store->ClaimAppPluginScheduleItem(ctx, app, "later", "node-a", t0).value());
  EXPECT_TRUE(store->ClaimAppPluginScheduleItem(ctx, app, "", "node-a", t0).value());
  EXPECT_FALSE(store->ClaimAppPluginScheduleItem(ctx, app, "", "node-b", t0).value());
  wake = recordsFind(app, "");
  EXPECT_EQ(wake.Status, "running");
  EXPECT_EQ(wake.Attempts, 1);
  EXPECT_EQ(wake.ClaimedBy, "node-a");
  EXPECT_EQ(wake.ClaimedAt, t0);

  // A running item is not moved by a new put.
  ASSERT_TRUE(recordsItem(app, "", t0 + 5 * hour));
  EXPECT_EQ(recordsFind(app, "").DueAt, t0);
  EXPECT_EQ(store->DueAppPluginScheduleItems(ctx, t0 + 2 * hour, 0).value().size(), 1u);

  // Re-armed with a next time: due again, claim cleared, status ignored.
  ASSERT_TRUE(store->FinishAppPluginScheduleItem(ctx, app, "", "failed", "job-1", "", t0 + hour));
  wake = recordsFind(app, "");
  EXPECT_EQ(wake.Status, "due");
  EXPECT_EQ(wake.DueAt, t0 + hour);
  EXPECT_EQ(wake.ClaimedBy, "");
  EXPECT_FALSE(wake.ClaimedAt);
  EXPECT_EQ(wake.JobID, "job-1");
  auto due = store->DueAppPluginScheduleItems(ctx, t0 + hour, 0).value();
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[0].Key, "");
  EXPECT_EQ(store->DueAppPluginScheduleItems(ctx, t0 + hour, 1).value().size(), 1u);

  // Finished without a next time keeps its claim; the reaper takes it once
  // its due time is older than the cut.
  ASSERT_TRUE(store->ClaimAppPluginScheduleItem(ctx, app, "later", "node-b", t0 + hour));
  ASSERT_TRUE(store->FinishAppPluginScheduleItem(ctx, app, "later", "queued", "job-2", "", std::nullopt));
  auto later = recordsFind(app, "later");
  EXPECT_EQ(later.Status, "queued");
  EXPECT_EQ(later.ClaimedBy, "node-b");
  EXPECT_EQ(store->ReapAppPluginScheduleItems(ctx, t0 + hour).value(), 0);
  EXPECT_EQ(store->ReapAppPluginScheduleItems(ctx, t0 + 2 * hour).value(), 1);
  EXPECT_EQ(store->ListAppPluginScheduleItems(ctx, app).value().size(), 1u);
}

// Claims left by a process that ended go back to "due": its own at once
// (by its id), another's once claimed before the cut; live and finished
// rows are left alone, and the row then has one claimer again.
TEST_F(AppPluginRecordsTest, ScheduleClaimsOfEndedProcessesAreReleased) {
  int64_t app = recordsApp("app");
  for (const char* key : {"mine", "old", "fresh", "done"}) ASSERT_TRUE(recordsItem(app, key, t0));
  ASSERT_TRUE(store->ClaimAppPluginScheduleItem(ctx, app, "mine", "node-a", t0 + hour).value());
  ASSERT_TRUE(store->ClaimAppPluginScheduleItem(ctx, app, "old", "node-b", t0).value());
  ASSERT_TRUE(store->ClaimAppPluginScheduleItem(ctx, app, "fresh", "node-b", t0 + hour).value());
  ASSERT_TRUE(store->ClaimAppPluginScheduleItem(ctx, app, "done", "node-b", t0).value());
  ASSERT_TRUE(store->FinishAppPluginScheduleItem(ctx, app, "done", "queued", "job-1", "", std::nullopt));

  EXPECT_EQ(store->ReleaseAppPluginScheduleClaims(ctx, "node-a", t0 + hour / 2).value(), 2);
  std::map<std::string, std::string> status;
  auto listed = store->ListAppPluginScheduleItems(ctx, app);
  ASSERT_TRUE(listed) << listed.error().message();
  for (const auto& i : *listed) status[i.Key] = i.Status;
  EXPECT_EQ(status, (std::map<std::string, std::string>{
                        {"mine", "due"}, {"old", "due"}, {"fresh", "running"}, {"done", "queued"}}));
  EXPECT_EQ(recordsFind(app, "old").ClaimedBy, "");
  EXPECT_FALSE(recordsFind(app, "old").ClaimedAt);
  // Without an id of its own only the cut counts; nothing is left to take.
  EXPECT_EQ(store->ReleaseAppPluginScheduleClaims(ctx, "", t0 + hour / 2).value(), 0);
  EXPECT_TRUE(store->ClaimAppPluginScheduleItem(ctx, app, "old", "node-c", t0 + hour).value());
  EXPECT_FALSE(store->ClaimAppPluginScheduleItem(ctx, app, "old", "node-a", t0 + hour).value());
  EXPECT_EQ(recordsFind(app, "old").Attempts, 2);
}

constexpr int kRecordsRaceItems = 30;

// One worker on a connection of its own tries to claim every item; the
// number it won, or -1 on a failure. With ready set, every worker opens
// its connection before any claims.
int recordsClaimAll(base::Result<std::shared_ptr<Store>> opened, int64_t app, const std::string& me, base::Time now,
                    std::atomic<int>* ready = nullptr, int workers = 0) {
  base::Context c = base::Background();
  if (ready != nullptr) {
    ready->fetch_add(1);
    while (ready->load() < workers) std::this_thread::yield();
  }
  if (!opened) return -1;
  std::shared_ptr<Store> s = *opened;
  int won = 0;
  for (int i = 0; i < kRecordsRaceItems && won >= 0; ++i) {
    auto r = s->ClaimAppPluginScheduleItem(c, app, "item-" + std::to_string(i), me, now);
    won = r ? won + (*r ? 1 : 0) : -1;
  }
  (void)s->Close();
  return won;
}

// Every item was claimed once, by the worker that counted it.
void recordsExpectEachClaimedOnce(Store& s, int64_t app, std::map<std::string, int> wins) {
  int total = 0;
  for (const auto& [who, n] : wins) {
    EXPECT_GE(n, 0) << who;
    total += n;
  }
  EXPECT_EQ(total, kRecordsRaceItems);
  std::map<std::string, int> owners;
  for (const auto& i : s.ListAppPluginScheduleItems(base::Background(), app).value()) {
    EXPECT_EQ(i.Attempts, 1) << i.Key;
    owners[i.ClaimedBy]++;
  }
  std::erase_if(wins, [](const auto& w) { return w.second == 0; });
  EXPECT_EQ(owners, wins);
}

TEST_F(AppPluginRecordsTest, ScheduleItemsRacedByFourConnectionsAreEachClaimedOnce) {
  int64_t app = recordsApp("app");
  for (int i = 0; i < kRecordsRaceItems; ++i) ASSERT_TRUE(recordsItem(app, "item-" + std::to_string(i), t0));
  std::map<std::string, int> wins;
  std::mutex mu;
  std::atomic<int> ready{0};
  std::vector<std::thread> ts;
  for (int w = 0; w < 4; ++w) {
    ts.emplace_back([&, w] {
      const std::string me = "node-" + std::to_string(w);
      int n = recordsClaimAll(OpenSharedStore(base::Background()), app, me, t0, &ready, 4);
      std::lock_guard lock(mu);
      wins[me] = n;
    });
  }
  for (auto& t : ts) t.join();
  recordsExpectEachClaimedOnce(*store, app, wins);
}

TEST_F(AppPluginRecordsTest, ScheduleItemsRacedByTwoProcessesAreEachClaimedOnce) {
  int64_t app = recordsApp("app");
  for (int i = 0; i < kRecordsRaceItems; ++i) ASSERT_TRUE(recordsItem(app, "item-" + std::to_string(i), t0));
  // Each child reports the number of items it won as its exit status.
  std::vector<pid_t> kids;
  for (int p = 0; p < 2; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int n = recordsClaimAll(OpenSharedStore(base::Background()), app, "process-" + std::to_string(p), t0);
      _exit(n < 0 ? 255 : n);
    }
    kids.push_back(pid);
  }
  std::map<std::string, int> wins;
  for (int p = 0; p < 2; ++p) {
    int status = 0;
    ASSERT_EQ(waitpid(kids[p], &status, 0), kids[p]);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 255) << "child " << p << " failed";
    wins["process-" + std::to_string(p)] = WEXITSTATUS(status);
  }
  recordsExpectEachClaimedOnce(*store, app, wins);
}

TEST_F(AppPluginRecordsTest, SigningKeys) {
  auto key = [&](std::string id, int64_t tenant, std::string purpose, std::string created, int64_t plugin = 0) {
    model::AppPluginSigningKey k;
    k.ID = id;
    k.TenantID = tenant;
    k.PluginID = plugin;
    k.Purpose = std::move(purpose);
    k.KeySealed = "sealed-" + id;
    k.ExpiresAt = t0;
    ASSERT_TRUE(store->CreateAppPluginSigningKey(ctx, k));
    Exec("UPDATE app_plugin_signing_keys SET created_at=? WHERE id=?", created, id);
  };
  key("ca-old", 1, "ca", "2026-01-01 00:00:00");
  key("ca-new", 1, "ca", "2026-02-01 00:00:00");
  key("ca-other", 2, "ca", "2026-03-01 00:00:00");
  key("seal", 1, "platform", "2026-01-01 00:00:00", 9);
  EXPECT_EQ(store->GetAppPluginSigningCA(ctx, 1).value()->ID, "ca-new");
  EXPECT_EQ(store->GetAppPluginSigningKey(ctx, "ca-new").value().ExpiresAt, t0);
  EXPECT_TRUE(IsNotFound(store->GetAppPluginSigningKey(ctx, "none").error()));

  // Destroying keeps the row and its first destruction time.
  ASSERT_TRUE(store->DestroyAppPluginSigningKey(ctx, "ca-new"));
  Exec("UPDATE app_plugin_signing_keys SET destroyed_at='2026-04-01 00:00:00' WHERE id='ca-new'");
  ASSERT_TRUE(store->DestroyAppPluginSigningKey(ctx, "ca-new"));
  auto destroyed = store->GetAppPluginSigningKey(ctx, "ca-new").value();
  EXPECT_EQ(destroyed.KeySealed, "");
  EXPECT_EQ(destroyed.DestroyedAt, base::ParseCatalogue("2026-04-01 00:00:00").value());
  EXPECT_EQ(store->GetAppPluginSigningCA(ctx, 1).value()->ID, "ca-old");

  ASSERT_TRUE(store->RetireAppPluginSigningCA(ctx, 1));
  EXPECT_FALSE(store->GetAppPluginSigningCA(ctx, 1).value());
  EXPECT_TRUE(store->GetAppPluginSigningCA(ctx, 2).value());
  auto cas = store->ListAppPluginSigningCAs(ctx, 1).value();
  ASSERT_EQ(cas.size(), 2u);
  EXPECT_EQ(cas[0].ID, "ca-new");
  EXPECT_TRUE(cas[1].RetiredAt);

  EXPECT_EQ(store->GetAppPluginSealKey(ctx, 1, 9).value()->ID, "seal");
  EXPECT_FALSE(store->GetAppPluginSealKey(ctx, 1, 8).value());
}

TEST_F(AppPluginRecordsTest, LocksReplaceListAndExpire) {
  int64_t app = recordsApp("app");
  auto lock = [&](int64_t storage, std::string hash, std::string reason, std::optional<base::Time> until) {
    model::AppPluginLock l;
    l.StorageID = storage;
    l.PathHash = std::move(hash);
    l.Rel = "doc.pdf";
    l.PluginID = app;
    l.PluginName = "app";
    l.Reason = std::move(reason);
    l.Until = until;
    l.CreatedBy = 3;
    ASSERT_TRUE(store->PutAppPluginLock(ctx, l));
  };
  lock(1, "h1", "signing", t0);
  lock(1, "h1", "review", std::nullopt);
  lock(2, "h2", "signing", t0);
  auto got = store->GetAppPluginLock(ctx, 1, "h1").value();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Reason, "review");
  EXPECT_FALSE(got->Until);
  EXPECT_EQ(got->CreatedBy, 3);
  EXPECT_FALSE(store->GetAppPluginLock(ctx, 1, "h2").value());
  EXPECT_EQ(store->ListAppPluginLocks(ctx, 0).value().size(), 2u);
  EXPECT_EQ(store->ListAppPluginLocks(ctx, 2).value().size(), 1u);

  EXPECT_EQ(store->DeleteExpiredAppPluginLocks(ctx, t0).value(), 0);
  EXPECT_EQ(store->DeleteExpiredAppPluginLocks(ctx, t0 + hour).value(), 1);
  ASSERT_TRUE(store->DeleteAppPluginLock(ctx, 1, "h1"));
  EXPECT_TRUE(store->ListAppPluginLocks(ctx, 0).value().empty());
}

TEST_F(AppPluginRecordsTest, StateListings) {
  int64_t app = recordsApp("signer"), other = recordsApp("tagger");
  model::Storage s = MakeStorage("docs");
  model::Node live = MakeNode(s.ID, "/a/live.pdf");
  model::Node trashed = MakeNode(s.ID, "/a/trashed.pdf");
  ASSERT_TRUE(store->SoftDeleteNode(ctx, trashed.ID));
  ASSERT_TRUE(store->SetAppPluginState(ctx, app, s.ID, live.PathHash, "a/live.pdf", "sig", "1"));
  ASSERT_TRUE(store->SetAppPluginState(ctx, app, s.ID, trashed.PathHash, "a/trashed.pdf", "sig", "2"));
  ASSERT_TRUE(store->SetAppPluginState(ctx, app, s.ID, pathkey::Hash(s.ID, "/b/new.pdf"), "b/new.pdf", "sig", "3"));
  ASSERT_TRUE(store->SetAppPluginState(ctx, app, s.ID, pathkey::Hash(s.ID, "/b/new.pdf"), "b/new.pdf", "note", "n"));
  ASSERT_TRUE(store->SetAppPluginState(ctx, app, s.ID, "no-rel", "", "sig", "4"));

  auto files = store->ListAppPluginStateFiles(ctx, app, "", 0, -5).value();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].Path, "a/live.pdf");
  EXPECT_EQ(files[0].Name, "live.pdf");
  EXPECT_EQ(files[0].StorageName, "docs");
  EXPECT_EQ(files[1].Key, "note");
  EXPECT_EQ(store->ListAppPluginStateFiles(ctx, app, "sig", 0, 0).value().size(), 2u);
  EXPECT_EQ(store->ListAppPluginStateFiles(ctx, app, "", 1, 1).value()[0].Key, "note");

  // Many path hashes are asked in batches; each keeps at most 32 entries.
  for (int k = 0; k < 40; ++k)
    ASSERT_TRUE(store->SetAppPluginState(ctx, other, s.ID, live.PathHash, "a/live.pdf", "k" + std::to_string(k), ""));
  Strings hashes;
  for (int i = 0; i < 1000; ++i) hashes.push_back("unknown-" + std::to_string(i));
  hashes[999] = live.PathHash;
  hashes[400] = pathkey::Hash(s.ID, "/b/new.pdf");
  auto keys = store->ListAppPluginStateKeys(ctx, s.ID, hashes).value();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[live.PathHash].size(), 32u);
  auto& fresh = keys[pathkey::Hash(s.ID, "/b/new.pdf")];
  std::sort(fresh.begin(), fresh.end());
  EXPECT_EQ(fresh, (Strings{"signer:note", "signer:sig"}));
  EXPECT_TRUE(store->ListAppPluginStateKeys(ctx, s.ID, {}).value().empty());
}

TEST_F(AppPluginRecordsTest, VersionsNewestFirst) {
  int64_t app = recordsApp("app");
  model::AppPluginVersion v;
  v.PluginID = app;
  v.Version = "1.0";
  v.SHA256 = "aa";
  v.Dir = "/versions/1.0";
  v.Signed = true;
  auto first = store->CreateAppPluginVersion(ctx, v);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->ManifestJSON, "{}");
  EXPECT_EQ(first->PermissionsJSON, "[]");
  EXPECT_FALSE(first->ReplacedBy);
  EXPECT_TRUE(first->Signed);
  EXPECT_NE(first->ReplacedAt, base::Time{});
  v.Version = "1.1";
  v.ReplacedBy = 5;
  auto second = store->CreateAppPluginVersion(ctx, v).value();
  EXPECT_EQ(second.ReplacedBy, 5);
  auto list = store->ListAppPluginVersions(ctx, app).value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Version, "1.1");
  ASSERT_TRUE(store->DeleteAppPluginVersion(ctx, second.ID));
  EXPECT_EQ(store->ListAppPluginVersions(ctx, app).value().size(), 1u);
}

// Counts whatever it is told: a sink for the sign-in watch.
class recordsCountingSink : public db::SigninSink {
 public:
  void ForgetAll() override { ++all; }
  void ForgetKey(std::string_view) override {}
  void ForgetAccount(int64_t) override {}
  std::atomic<int> all{0};
};

// The change counters move with every change of their rows, whoever makes
// it (this store, another server's connections, a statement of anyone's),
// and each only with its own rows; a transaction's reads are never
// answered from them. A check of the counters that sees the sign-in
// counter move leaves it for the sign-in watch, which still forgets.
TEST_F(AppPluginRecordsTest, ChangeCountersMoveWithTheirRowsWhoeverWritesThem) {
  if (!OnSQLite()) {
    EXPECT_FALSE(store->Changes(ctx)) << "only the SQLite catalogue keeps counters";
    return;
  }
  int64_t app = recordsApp("app");
  auto sink = std::make_shared<recordsCountingSink>();
  for (int i = 0; i < 3; i++) (void)store->SigninCurrent(ctx, sink);
  model::AppPluginLock l;
  l.StorageID = 1;
  l.PathHash = "h1";
  l.Rel = "doc.pdf";
  l.PluginID = app;
  model::LoginThrottle t;
  t.Scope = "ip";
  t.Subject = "192.0.2.1";
  t.Fails = 1;
  auto other = OpenSharedStore(ctx);
  ASSERT_TRUE(other) << other.error().message();
  struct Change {
    const char* name;
    std::function<void()> write;
    bool locks, throttles;
  } changes[] = {
      {"a lock taken here", [&] { ASSERT_TRUE(store->PutAppPluginLock(ctx, l)); }, true, false},
      {"the lock changed by another server", [&] {
         l.Reason = "review";
         ASSERT_TRUE((*other)->PutAppPluginLock(ctx, l));
       }, true, false},
      {"a failure counted by another server", [&] { ASSERT_TRUE((*other)->SaveLoginThrottle(ctx, t)); }, false, true},
      {"a file row", [&] { MakeNode(MakeStorage("docs").ID, "/a.txt"); }, false, false},
      {"the count cleared by a statement", [&] { Exec("DELETE FROM login_throttle"); }, false, true},
      {"the lock let go by a statement", [&] { Exec("DELETE FROM app_plugin_locks"); }, true, false},
  };
  std::optional<ChangeCounts> last = store->Changes(ctx);
  ASSERT_TRUE(last);
  for (const auto& ch : changes) {
    SCOPED_TRACE(ch.name);
    EXPECT_EQ(store->Changes(ctx)->AppLocks, last->AppLocks) << "nothing changed yet";
    ch.write();
    std::optional<ChangeCounts> now = store->Changes(ctx);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->AppLocks != last->AppLocks, ch.locks);
    EXPECT_EQ(now->LoginThrottles != last->LoginThrottles, ch.throttles);
    last = now;
  }
  ASSERT_TRUE(store->WithTx(ctx, [&](const base::Context& tx) -> base::Status {
    EXPECT_FALSE(store->Changes(tx));
    return base::Ok();
  }));

  model::User u = store->CreateUser(ctx, "u@x.test", "", "user", "en", "UTC").value();
  EXPECT_TRUE(store->SigninCurrent(ctx, sink));
  const int forgot = sink->all.load();
  Exec("UPDATE users SET display_name='B' WHERE id=?", u.ID);
  const int64_t locks = store->Changes(ctx)->AppLocks;
  EXPECT_EQ(store->Changes(ctx)->AppLocks, locks);
  // Not yet judged by the sign-in watch: the other counters still move.
  l.Reason = "again";
  ASSERT_TRUE((*other)->PutAppPluginLock(ctx, l));
  EXPECT_NE(store->Changes(ctx)->AppLocks, locks);
  EXPECT_TRUE(store->SigninCurrent(ctx, sink));
  EXPECT_EQ(sink->all.load(), forgot + 1) << "the sign-in counter moved";
  (void)(*other)->Close();
}

}  // namespace
}  // namespace tavmo::db::sqlstore
