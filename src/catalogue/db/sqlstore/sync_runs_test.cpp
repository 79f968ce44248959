// Sync runs, conflicts, audit entries, settings, external services and
// preference documents.
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

#include "catalogue/db/not_found.h"
#include "catalogue/db/settings_snapshot.h"
#include "catalogue/db/signin_watch.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "lib/sql/sql.h"
#include "catalogue/model/apps.h"

namespace tavmo::db::sqlstore {
namespace {

class SyncRunsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    s1 = MakeStorage("one").ID;
    s2 = MakeStorage("two").ID;
  }
  int64_t Run(int64_t storage, std::string started, std::optional<std::string> finished, std::string status) {
    auto r = store->CreateSyncRun(ctx, storage, "c0", "");
    EXPECT_TRUE(r);
    Exec("UPDATE sync_runs SET started_at=?, finished_at=?, status=? WHERE id=?", started, finished, status, r->ID);
    return r->ID;
  }
  int64_t Conflict(int64_t storage, std::string detected) {
    model::SyncConflict c;
    c.StorageID = storage;
    c.StorageKey = "/k";
    EXPECT_TRUE(store->CreateSyncConflict(ctx, c));
    int64_t id = 0;
    EXPECT_TRUE(db_.QueryRow(ctx, "SELECT MAX(id) FROM sync_conflicts").Scan(id));
    Exec("UPDATE sync_conflicts SET detected_at=? WHERE id=?", detected, id);
    return id;
  }
  int64_t s1 = 0, s2 = 0;
};

TEST_F(SyncRunsTest, RunLifecycleAndLookups) {
  auto run = store->CreateSyncRun(ctx, s1, "before", "").value();
  EXPECT_EQ(run.Status, "running");
  EXPECT_EQ(run.CursorBefore, "before");
  EXPECT_EQ(store->CountQueueDepth(ctx).value(), 1);
  ASSERT_TRUE(store->FinishSyncRun(ctx, run.ID, "after", 10, 1, 2, 3, "ok", ""));
  auto got = store->GetSyncRun(ctx, run.ID).value();
  EXPECT_EQ(got.CursorAfter, "after");
  EXPECT_EQ(got.SeenCount, 10);
  EXPECT_EQ(got.Deleted, 3);
  EXPECT_TRUE(got.FinishedAt);
  EXPECT_TRUE(IsNotFound(store->GetSyncRun(ctx, 999).error()));

  // Same start: the higher id wins; a later running run is not "ok".
  int64_t a = Run(s2, "2030-01-01 00:00:00", "2030-01-01 00:01:00", "ok");
  int64_t b = Run(s2, "2030-01-01 00:00:00", "2030-01-01 00:02:00", "ok");
  int64_t c = Run(s2, "2030-01-02 00:00:00", std::nullopt, "ok");
  (void)a;
  EXPECT_EQ(store->GetLastSyncRun(ctx, s2).value().ID, c);
  EXPECT_EQ(store->GetLastSyncRunByStatus(ctx, s2, "ok").value().ID, b);
  EXPECT_TRUE(IsNotFound(store->GetLastSyncRunByStatus(ctx, s2, "failed").error()));

  Run(s1, "2030-01-01 00:00:00", std::nullopt, "running");
  EXPECT_EQ(store->AbortUnfinishedSyncRuns(ctx, "", "interrupted").value(), 2);
  EXPECT_EQ(store->CountQueueDepth(ctx).value(), 0);
  EXPECT_EQ(store->GetSyncRun(ctx, c).value().Status, "aborted");
  EXPECT_EQ(store->GetSyncRun(ctx, c).value().Error, "interrupted");
}

// Servers sharing one catalogue: a starting server closes its own open runs
// and those no server was recorded for, never another server's.
TEST_F(SyncRunsTest, AbortingClosesOnlyThisServersOpenRuns) {
  int64_t mine = store->CreateSyncRun(ctx, s1, "", "server-a").value().ID;
  int64_t theirs = store->CreateSyncRun(ctx, s1, "", "server-b").value().ID;
  int64_t older = store->CreateSyncRun(ctx, s2, "", "").value().ID;
  int64_t done = store->CreateSyncRun(ctx, s2, "", "server-a").value().ID;
  ASSERT_TRUE(store->FinishSyncRun(ctx, done, "", 0, 0, 0, 0, "ok", ""));
  EXPECT_EQ(store->AbortUnfinishedSyncRuns(ctx, "server-a", "interrupted").value(), 2);
  EXPECT_EQ(store->GetSyncRun(ctx, mine).value().Status, "aborted");
  EXPECT_EQ(store->GetSyncRun(ctx, older).value().Status, "aborted");
  EXPECT_EQ(store->GetSyncRun(ctx, theirs).value().Status, "running");
  EXPECT_FALSE(store->GetSyncRun(ctx, theirs).value().FinishedAt);
  EXPECT_EQ(store->GetSyncRun(ctx, done).value().Status, "ok");
  std::string server;
  ASSERT_TRUE(db_.QueryRow(ctx, "SELECT server_id FROM sync_runs WHERE id=?", theirs).Scan(server));
  EXPECT_EQ(server, "server-b");
}

TEST_F(SyncRunsTest, ListingLimitsAndTheFiveDayWindow) {
  for (int i = 0; i < 55; ++i) ASSERT_TRUE(store->CreateSyncRun(ctx, s1, "", ""));
  Run(s1, "2000-01-01 00:00:00", "2000-01-01 00:00:01", "ok");
  EXPECT_EQ(store->ListSyncRuns(ctx, s1, 0).value().size(), 50u);
  EXPECT_EQ(store->ListSyncRuns(ctx, s1, 100).value().size(), 56u);
  auto page = store->ListSyncRunsAcrossAll(ctx, 0, "", 0, 40).value();
  EXPECT_EQ(page.Total, 55);
  EXPECT_EQ(page.Items.size(), 15u);
  EXPECT_EQ(store->ListSyncRunsAcrossAll(ctx, s1, "ok", 10, 0).value().Total, 0);
  EXPECT_EQ(store->ListSyncRunsAcrossAll(ctx, s2, "", 10, 0).value().Total, 0);
}

TEST_F(SyncRunsTest, ConflictsByStorageAndByRun) {
  int64_t run = Run(s1, "2030-01-01 10:00:00", "2030-01-01 11:00:00", "ok");
  int64_t in1 = Conflict(s1, "2030-01-01 10:30:00");
  int64_t in2 = Conflict(s2, "2030-01-01 10:31:00");
  Conflict(s1, "2030-01-01 12:00:00");
  // A conflict of another storage in the run's span belongs to that storage.
  auto by_run = store->ListSyncConflictsByRun(ctx, run).value();
  ASSERT_EQ(by_run.size(), 1u);
  EXPECT_EQ(by_run[0].ID, in1);
  EXPECT_EQ(by_run[0].Resolution, "");
  EXPECT_EQ(store->CountSyncConflictsByRun(ctx, run).value(), 1);
  EXPECT_TRUE(store->ListSyncConflictsByRun(ctx, 999).value().empty());
  EXPECT_EQ(store->CountSyncConflictsByRun(ctx, 999).value(), 0);

  EXPECT_EQ(store->ListSyncConflictsByStorage(ctx, s1, 1001).value().size(), 2u);
  ASSERT_TRUE(store->ResolveConflict(ctx, in1, "kept"));
  auto open = store->ListSyncConflictsByStorage(ctx, s1, 0).value();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_NE(open[0].ID, in1);
  auto all = store->ListConflictsByStorage(ctx, s1, -1).value();
  EXPECT_EQ(all.size(), 2u);
  EXPECT_EQ(store->ListUnresolvedConflicts(ctx).value().size(), 2u);
  EXPECT_EQ(store->ListUnresolvedConflicts(ctx).value().back().ID, in2);  // latest first
}

TEST_F(SyncRunsTest, AuditSettingsServicesAndPrefs) {
  model::AuditEntry e;
  e.Action = "file.upload";
  ASSERT_TRUE(store->InsertAuditEntry(ctx, e));
  e.Action = "file.delete";
  e.Metadata.text = R"({"path":"/a"})";
  e.UserID = std::nullopt;
  ASSERT_TRUE(store->InsertAuditEntry(ctx, e));
  e.Action = "file.move";
  e.Metadata.text = "[1]";  // no object: stored as empty text (JSON null in PostgreSQL's JSONB)
  ASSERT_TRUE(store->InsertAuditEntry(ctx, e));
  std::string stored = "?";
  ASSERT_TRUE(db_.QueryRow(ctx, "SELECT metadata_json FROM audit_log WHERE action='file.move'").Scan(stored));
  EXPECT_EQ(stored, OnPostgres() ? "null" : "");
  Exec("DELETE FROM audit_log WHERE action='file.move'");
  auto audit = store->ListAuditRecent(ctx, 0).value();
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[0].Action, "file.delete");
  EXPECT_EQ(audit[0].Metadata.text, OnPostgres() ? R"({"path": "/a"})" : R"({"path":"/a"})");
  EXPECT_TRUE(audit[1].Metadata.text.empty());

  EXPECT_TRUE(IsNotFound(store->GetSetting(ctx, "k").error()));
  ASSERT_TRUE(store->UpsertSetting(ctx, "k", "1"));
  ASSERT_TRUE(store->UpsertSetting(ctx, "k", "2"));
  EXPECT_EQ(store->GetSetting(ctx, "k").value(), "2");
  EXPECT_EQ(store->ListSettings(ctx).value(), (StringMap{{"k", "2"}}));

  ASSERT_TRUE(store->UpsertExternalService(ctx, "clamav", true, "tcp://x", "enc:v1:s", "{}", base::Time{}, "new"));
  auto svc = store->GetExternalService(ctx, "clamav").value();
  EXPECT_TRUE(svc.Enabled);
  EXPECT_FALSE(svc.LastCheck);
  EXPECT_EQ(svc.SecretEnc, "enc:v1:s");
  ASSERT_TRUE(store->UpdateExternalServiceState(ctx, "clamav", base::Now(), "up"));
  ASSERT_TRUE(store->UpdateExternalServiceState(ctx, "nobody", base::Now(), "up"));
  svc = store->ListExternalServices(ctx).value().at(0);
  EXPECT_TRUE(svc.LastCheck);
  EXPECT_EQ(svc.LastState, "up");
  EXPECT_TRUE(IsNotFound(store->GetExternalService(ctx, "nobody").error()));

  Exec("INSERT INTO users (id, email, role, locale, timezone) VALUES (5, 'u@x', 'user', 'en', 'UTC')");
  EXPECT_EQ(store->GetUserPrefs(ctx, 5, "web").value(), "");
  ASSERT_TRUE(store->SetUserPrefs(ctx, 5, "web", "{\"a\":1}"));
  ASSERT_TRUE(store->SetUserPrefs(ctx, 5, "desktop", "{\"b\":2}"));
  ASSERT_TRUE(store->SetUserPrefs(ctx, 5, "web", "{\"a\":3}"));
  EXPECT_EQ(store->GetUserPrefs(ctx, 5, "web").value(), "{\"a\":3}");
  EXPECT_EQ(store->GetUserPrefs(ctx, 5, "desktop").value(), "{\"b\":2}");
  ASSERT_TRUE(store->SetUserViewPrefs(ctx, 5, "{}"));
  ASSERT_TRUE(store->SetUserViewPrefs(ctx, 5, "{\"f\":1}"));
  EXPECT_EQ(store->GetUserViewPrefs(ctx, 5).value(), "{\"f\":1}");
  Exec("DELETE FROM users WHERE id=5");
  EXPECT_EQ(store->GetUserPrefs(ctx, 5, "web").value(), "");
  EXPECT_EQ(store->GetUserViewPrefs(ctx, 5).value(), "");
}

// The sign-in watch needs a sink to start; nothing here is kept.
class settingsIdleSink : public db::SigninSink {
 public:
  void ForgetAll() override {}
  void ForgetKey(std::string_view) override {}
  void ForgetAccount(int64_t) override {}
};

// ListSettings answers from its last read while nothing was committed
// since (SQLite): every commit, by this store, by another server's
// connections or by a statement of anyone's, shows in the next read; a
// transaction reads its own writes, and its rollback leaves nothing.
TEST_F(SyncRunsTest, SettingsReadAgainAfterEveryCommit) {
  auto sink = std::make_shared<settingsIdleSink>();
  // The watch's first checks see the commit mark move (it is live).
  for (int i = 0; i < 3; i++) (void)store->SigninCurrent(ctx, sink);
  ASSERT_TRUE(store->UpsertSetting(ctx, "k.one", "1"));
  auto first = store->ListSettings(ctx);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->at("k.one"), "1");
  const int64_t reads = store->SettingsReads();
  EXPECT_EQ(store->ListSettings(ctx).value(), *first);
  if (OnSQLite()) {
    EXPECT_EQ(store->SettingsReads(), reads) << "nothing was committed: the last read stands";
  }

  struct Change {
    const char* name;
    std::function<void()> write;
    const char* key;
    std::optional<std::string> want;
  } changes[] = {
      {"this store", [&] { ASSERT_TRUE(store->UpsertSetting(ctx, "k.one", "2")); }, "k.one", "2"},
      {"another server's connections",
       [&] {
         auto other = OpenSharedStore(ctx);
         ASSERT_TRUE(other) << other.error().message();
         ASSERT_TRUE((*other)->UpsertSetting(ctx, "k.two", "x"));
         (void)(*other)->Close();
       },
       "k.two", "x"},
      {"a statement of its own", [&] { Exec("UPDATE settings SET value='3' WHERE setting_key='k.one'"); }, "k.one",
       "3"},
      {"removed by prefix", [&] { ASSERT_TRUE(store->DeleteSettingsWithPrefix(ctx, "k.o")); }, "k.one", std::nullopt},
      {"a transaction committed",
       [&] {
         ASSERT_TRUE(store->WithTx(ctx, [&](const base::Context& tx) -> base::Status {
           return store->UpsertSetting(tx, "k.one", "4");
         }));
       },
       "k.one", "4"},
  };
  for (const auto& ch : changes) {
    SCOPED_TRACE(ch.name);
    ch.write();
    auto got = store->ListSettings(ctx);
    ASSERT_TRUE(got) << got.error().message();
    auto it = got->find(ch.key);
    EXPECT_EQ(it == got->end() ? std::nullopt : std::optional(it->second), ch.want);
  }

  auto st = store->WithTx(ctx, [&](const base::Context& tx) -> base::Status {
    TRY(store->UpsertSetting(tx, "k.one", "inside"));
    auto inside = TRY(store->ListSettings(tx));
    EXPECT_EQ(inside["k.one"], "inside") << "a transaction reads its own write";
    return base::Fail(base::Error("rolled back"));
  });
  EXPECT_FALSE(st);
  EXPECT_EQ(store->ListSettings(ctx).value()["k.one"], "4");

  // Read from a snapshot the context carries, a key is found or not found
  // as without one.
  const base::Context snap = db::WithSettingsSnapshot(ctx, store->ListSettings(ctx).value());
  for (const base::Context* c : std::initializer_list<const base::Context*>{&ctx, &snap}) {
    auto missing = store->GetSetting(*c, "k.none");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(db::IsNotFound(missing.error())) << missing.error().message();
    EXPECT_TRUE(base::Is(missing.error(), sql::kErrNoRows));
    EXPECT_EQ(store->GetSetting(*c, "k.one").value_or(""), "4");
  }
}

}  // namespace
}  // namespace tavmo::db::sqlstore
