// The worker's storage loops, manual scans and the loop's bookkeeping.
#include <gtest/gtest.h>

#include <thread>

#include "content/sync/sync_fixture.h"
#include "catalogue/db/store.h"

namespace tavmo::sync {
namespace {

using namespace std::chrono_literals;

class WorkerTest : public SyncTest {
 protected:
  std::unique_ptr<Worker> NewWorker(base::Duration fallback = base::seconds(900)) {
    return std::make_unique<Worker>(store, fallback, nullptr, log.TextLogger());
  }
  // Waits until the storage has a finished run (bounded).
  bool workerTestFinished(int64_t storage_id, int64_t runs = 1) {
    for (int i = 0; i < 1000; i++) {
      auto list = store->ListSyncRuns(ctx, storage_id, 100);
      int64_t done = 0;
      if (list)
        for (const auto& r : *list)
          if (r.FinishedAt) done++;
      if (done >= runs) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

TEST_F(WorkerTest, StartClosesLeftRunsAndStartsEnabledStorages) {
  auto left = store->CreateSyncRun(ctx, st.ID, "", "this-server");
  ASSERT_TRUE(left);
  auto others = store->CreateSyncRun(ctx, st.ID, "", "another-server");
  ASSERT_TRUE(others);
  Write("a");
  model::Storage off = MakeLocal("off", "");
  Exec("UPDATE storages SET enabled=0 WHERE id=?", off.ID);
  auto w = NewWorker();
  w->SetServerID("this-server");
  ASSERT_TRUE(w->Start(ctx));
  EXPECT_FALSE(store->GetSyncRun(ctx, others->ID).value().FinishedAt) << "another server's run stays open";
  auto closed = store->GetSyncRun(ctx, left->ID);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->Status, "aborted");
  EXPECT_EQ(closed->Error, "interrupted: the server stopped during the scan");
  EXPECT_TRUE(Logged("sync: closed runs a previous process left open as aborted"));
  EXPECT_TRUE(Logged("sync worker started"));
  EXPECT_TRUE(w->Known(st.ID));
  EXPECT_FALSE(w->Known(off.ID));
  // A poll storage runs its first pass at once.
  ASSERT_TRUE(workerTestFinished(st.ID, 2));
  EXPECT_TRUE(Row(st.ID, "/a"));
  int64_t recorded = 0;
  ASSERT_TRUE(db_.QueryRow(ctx, "SELECT COUNT(*) FROM sync_runs WHERE server_id='this-server'").Scan(recorded));
  EXPECT_GE(recorded, 2) << "the new pass is recorded for this server";
  w->Stop();
  w->Stop();
  EXPECT_TRUE(w->Known(st.ID)) << "syncers still answer after Stop";
}

TEST_F(WorkerTest, OnDemandAndManualScans) {
  model::Storage od = MakeLocal("ondemand", "", "ondemand");
  Write("x");
  auto w = NewWorker();
  ASSERT_TRUE(w->AddStorage(ctx, od));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(store->GetLastSyncRun(ctx, od.ID)) << "no pass at start";

  // While a pass waits behind a held row gate, another scan is refused.
  rowgate::Release change = rowgate::Move(od.ID);
  auto started = w->StartScan(od.ID, base::seconds(60));
  ASSERT_TRUE(started);
  EXPECT_TRUE(*started);
  EXPECT_TRUE(w->Running(od.ID));
  auto again = w->StartScan(od.ID, base::seconds(60));
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  auto trig = w->Trigger(ctx, od.ID);
  ASSERT_FALSE(trig);
  EXPECT_TRUE(base::Is(trig.error(), kErrRunInProgress));
  change();
  ASSERT_TRUE(workerTestFinished(od.ID));
  for (int i = 0; i < 500 && w->Running(od.ID); i++) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(w->Running(od.ID));
  EXPECT_EQ(LastRun(od.ID).Status, "ok");
  EXPECT_TRUE(Row(od.ID, "/x"));

  // Trigger runs and waits.
  Write("y");
  ASSERT_TRUE(w->Trigger(ctx, od.ID));
  EXPECT_TRUE(Row(od.ID, "/y"));

  // Unknown storages.
  EXPECT_TRUE(base::Is(w->Trigger(ctx, 9999).error(), kErrNoSyncer));
  EXPECT_TRUE(base::Is(w->StartScan(9999, 1s).error(), kErrNoSyncer));
  EXPECT_FALSE(w->Running(9999));

  // A removed storage is forgotten.
  w->RemoveStorage(od.ID);
  EXPECT_FALSE(w->Known(od.ID));
}

TEST_F(WorkerTest, StoragesWithoutASyncer) {
  model::Storage bad = MakeLocal("nodriver", "");
  bad.Driver = "no-such-driver";
  model::Storage off = MakeLocal("disabled", "");
  off.Enabled = false;
  model::Storage noPath = MakeLocal("nopath", "");
  noPath.ConfigJSON = "{}";
  auto w = NewWorker();
  for (const auto& s : {bad, off, noPath}) {
    EXPECT_TRUE(w->AddStorage(ctx, s));
    EXPECT_FALSE(w->Known(s.ID)) << s.Name;
  }
  EXPECT_TRUE(Logged("sync: unknown driver"));
  EXPECT_TRUE(Logged("sync: driver init failed"));
}

TEST_F(WorkerTest, PollIntervalAndModes) {
  struct Case {
    int64_t interval;
    base::Duration fallback;
    base::Duration want;
  };
  for (Case c : {Case{4, base::seconds(60), base::seconds(60)}, Case{5, base::seconds(60), base::seconds(5)},
                 Case{0, base::Duration::zero(), base::seconds(900)}, Case{-3, base::seconds(60), base::seconds(60)}}) {
    storageSyncer s;
    s.storage.SyncIntervalS = c.interval;
    s.fallback = c.fallback;
    EXPECT_EQ(s.pollInterval(), c.want) << c.interval;
  }
  EXPECT_EQ(DefaultInterval(nullptr), base::seconds(900));
  EXPECT_EQ(NewWorker(base::Duration::zero())->DefaultInterval(), base::seconds(900));

  // A mode outside the table warns once and polls; an empty one polls quietly.
  model::Storage odd = MakeLocal("odd", "");
  Exec("UPDATE storages SET sync_mode='Poll' WHERE id=?", odd.ID);
  odd.SyncMode = "Poll";
  model::Storage plain = MakeLocal("plain", "", "");
  auto w = NewWorker();
  ASSERT_TRUE(w->AddStorage(ctx, odd));
  ASSERT_TRUE(w->AddStorage(ctx, plain));
  ASSERT_TRUE(workerTestFinished(odd.ID));
  ASSERT_TRUE(workerTestFinished(plain.ID));
  w->Stop();
  EXPECT_TRUE(Logged("sync: unsupported sync_mode, falling back to poll\" storage=odd sync_mode=Poll fallback=poll"));
  EXPECT_FALSE(Logged("storage=plain sync_mode"));
}

TEST_F(WorkerTest, NoteRunCountsFailures) {
  storageSyncer s;
  s.storage.Name = "n";
  s.log = log.TextLogger();
  base::Status failed = base::Fail("boom");
  s.noteRun(base::Fail(kErrRunInProgress));
  s.noteRun(base::Fail(rowgate::kErrDeferred));
  EXPECT_EQ(s.failures, 0);
  EXPECT_TRUE(Logged("sync: tick skipped, the previous run is still in progress"));
  EXPECT_TRUE(Logged("sync: run deferred, a change to the storage holds its row gate"));
  s.noteRun(failed);
  s.noteRun(failed);
  EXPECT_FALSE(Logged("level=WARN msg=\"sync: run failed\""));
  s.noteRun(failed);
  EXPECT_EQ(s.failures, 3);
  EXPECT_TRUE(Logged("level=WARN msg=\"sync: run failed\" storage=n consecutive=3"));
  s.noteRun(base::Ok());
  EXPECT_EQ(s.failures, 0);
  EXPECT_TRUE(Logged("sync: recovered\" storage=n after_failures=3"));
}

}  // namespace
}  // namespace tavmo::sync
