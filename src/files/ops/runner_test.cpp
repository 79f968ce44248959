#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "catalogue/db/drivers/sqlite/driver.h"
#include "catalogue/db/sqlstore/store.h"
#include "files/ops/failure.h"
#include "files/ops/ops_fixture_test.h"
#include "files/ops/progress.h"
#include "files/ops/service.h"
#include "files/ops/transfer.h"
#include "backends/rowgate/rowgate.h"
#include "catalogue/db/store.h"
#include "kit/pathkey/pathkey.h"

namespace tavmo::ops {
namespace {

using testing::MemDriver;
using testing::OpsTest;

bool runnerTestHas(const std::vector<std::string>& lines, const std::string& want) {
  return std::find(lines.begin(), lines.end(), want) != lines.end();
}

TEST_F(OpsTest, CopyCountsEverySource) {
  mem(1).AddFile("a.txt", "aaa");
  mem(1).AddFile("c.txt", "c");
  auto some = svc->Submit(ctx, "copy", 1, {"a.txt", "b.txt", "c.txt"}, "d/");
  ASSERT_TRUE(some);
  auto none = svc->Submit(ctx, "copy", 1, {"x.txt", "y.txt"}, "d/");
  ASSERT_TRUE(none);
  startRunner();
  Op s = waitFinished(some->ID);
  EXPECT_EQ(s.Status, "partial");
  EXPECT_EQ(s.Done, 2);
  EXPECT_EQ(s.Failed, 1);
  EXPECT_NE(s.Error.find("b.txt"), std::string::npos) << s.Error;
  EXPECT_EQ(mem(1).Data("d/a.txt"), "aaa");
  EXPECT_TRUE(mem(1).Has("d/c.txt"));
  EXPECT_TRUE(runnerTestHas(sync->Lines(), "copy 1 a.txt d/a.txt"));
  Op n = waitFinished(none->ID);
  EXPECT_EQ(n.Status, "failed");
  EXPECT_NE(n.Error.find("y.txt"), std::string::npos) << n.Error;
  EXPECT_FALSE(n.Cancellable);
  EXPECT_TRUE(n.StartedAt && n.FinishedAt);

  // A copy onto itself gets a free name; a move onto itself changes nothing.
  auto self = svc->Submit(ctx, "copy", 1, {"a.txt"}, "a.txt");
  ASSERT_TRUE(self);
  EXPECT_EQ(waitFinished(self->ID).Status, "ok");
  EXPECT_EQ(mem(1).Data("a-copy.txt"), "aaa");
  auto still = svc->Submit(ctx, "move", 1, {"a.txt"}, "/a.txt");
  ASSERT_TRUE(still);
  EXPECT_EQ(waitFinished(still->ID).Status, "ok");
  EXPECT_TRUE(mem(1).Has("a.txt"));
}

TEST_F(OpsTest, MovesMirrorTheCatalogue) {
  ASSERT_EQ(MakeStorage("one").ID, 1);
  mem(1).AddFile("a/x.txt", "x");
  auto mv = svc->Submit(ctx, "move", 1, {"a/x.txt", "a/gone.txt"}, "b/");
  ASSERT_TRUE(mv);
  startRunner();
  Op m = waitFinished(mv->ID);
  EXPECT_EQ(m.Status, "ok") << m.Error;
  EXPECT_EQ(m.Done, 2);
  EXPECT_TRUE(mem(1).Has("b/x.txt"));
  EXPECT_FALSE(mem(1).Has("a/x.txt"));
  // The moved file's row is where it went; the vanished source counts as
  // done and its rows go.
  EXPECT_TRUE(store->GetNodeByPath(ctx, 1, pathkey::Hash(1, "/b/x.txt")));
  EXPECT_TRUE(runnerTestHas(sync->Lines(), "harddelete 1 a/gone.txt"));
}

TEST_F(OpsTest, CrossStorageTransfers) {
  MemDriver& src = mem(1);
  src.AddFile("f/x.txt", "0123456789");
  src.AddFile("f/sub/y.txt", "hello");
  src.AddFile("f/.versions/1/v", "old");
  src.AddFile("f/.tavmo-trash/t", "trashed");
  src.AddFile("g/z.txt", "z");
  src.AddLink("f/l", "broken");
  auto cp = svc->SubmitTo(ctx, "copy", 1, 2, {"f"}, "in/");
  ASSERT_TRUE(cp);
  auto mv = svc->SubmitTo(ctx, "move", 1, 2, {"g"}, "in/");
  ASSERT_TRUE(mv);
  startRunner();
  Op c = waitFinished(cp->ID);
  EXPECT_EQ(c.Status, "partial");
  EXPECT_EQ(c.Done, 1);
  EXPECT_EQ(c.Error, "copied, but 1 entry was left out: \"f/l\" (a broken link)");
  EXPECT_EQ(mem(2).Data("in/f/x.txt"), "0123456789");
  EXPECT_EQ(mem(2).Data("in/f/sub/y.txt"), "hello");
  EXPECT_FALSE(mem(2).Has("in/f/.versions"));
  EXPECT_FALSE(mem(2).Has("in/f/.tavmo-trash"));
  EXPECT_TRUE(src.Has("f/x.txt"));
  auto lines = sync->Lines();
  EXPECT_TRUE(runnerTestHas(lines, "across 1 f 2 in/f"));
  EXPECT_TRUE(runnerTestHas(lines, "across 1 f/sub/y.txt 2 in/f/sub/y.txt"));

  Op m = waitFinished(mv->ID);
  EXPECT_EQ(m.Status, "ok") << m.Error;
  EXPECT_EQ(mem(2).Data("in/g/z.txt"), "z");
  EXPECT_FALSE(src.Has("g"));
  EXPECT_TRUE(runnerTestHas(sync->Lines(), "harddelete 1 g"));

  // A move that leaves a link behind keeps its source.
  auto kept = svc->SubmitTo(ctx, "move", 1, 2, {"f"}, "in2/");
  ASSERT_TRUE(kept);
  Op k = waitFinished(kept->ID);
  EXPECT_EQ(k.Status, "partial");
  EXPECT_EQ(k.Error,
            "copied, but the source was kept: 1 entry was not carried, and a move deletes only what it carried - "
            "\"f/l\" (a broken link)");
  EXPECT_TRUE(src.Has("f/x.txt"));

  // A destination storage that cannot be opened fails the whole operation.
  auto lost = svc->SubmitTo(ctx, "move", 1, 9, {"f"}, "x/");
  ASSERT_TRUE(lost);
  Op l = waitFinished(lost->ID);
  EXPECT_EQ(l.Status, "failed");
  EXPECT_EQ(l.Error, "destination storage: no storage 9");
  EXPECT_EQ(l.Failed, 1);
}

class BlockingCommitter : public UploadCommitter {
 public:
  std::atomic<bool> entered{false};
  base::Status CommitUpload(const base::Context& ctx, std::string_view) override {
    entered = true;
    ctx.Wait();
    return ctx.Err();
  }
};

TEST_F(OpsTest, CancelARunningOperation) {
  auto committer = std::make_shared<BlockingCommitter>();
  svc->SetUploadCommitter(committer);
  auto op = svc->Submit(ctx, "upload-commit", 1, {"up-1", "up-2"}, "");
  ASSERT_TRUE(op);
  startRunner();
  Op running = waitFor(op->ID, [&](const Op& o) { return o.Status == "running" && committer->entered; });
  ASSERT_EQ(running.Status, "running");
  EXPECT_TRUE(running.Cancellable);
  auto accepted = svc->Cancel(ctx, op->ID);
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(*accepted);
  Op done = waitFinished(op->ID);
  EXPECT_EQ(done.Status, "cancelled");
  EXPECT_TRUE(done.Error.empty());

  // Without a plug-in runner a plug-in action fails at once.
  auto plug = svc->Submit(ctx, "plugin-action", 1, {"in"}, "job-1");
  ASSERT_TRUE(plug);
  Op p = waitFinished(plug->ID);
  EXPECT_EQ(p.Status, "failed");
  EXPECT_EQ(p.Error, "ops: no plugin runner wired");
}

TEST_F(OpsTest, RestartRecoveryRequeuesAndResumes) {
  // Rows a killed server left behind.
  auto cp = svc->SubmitTo(ctx, "copy", 1, 2, {"s0", "s1", "s2", "s3"}, "in/");
  ASSERT_TRUE(cp);
  for (int i = 0; i < 4; i++) mem(1).AddFile("s" + std::to_string(i), "full-" + std::to_string(i));
  // s0 and s1 were done; s2 was being written to in/s2 when the server died.
  mem(2).AddFile("in/s2", "fu");
  ASSERT_TRUE(db_.Exec(ctx,
                         "UPDATE pending_ops SET status='running', started_at=CURRENT_TIMESTAMP, done=2, "
                         "cursor_json=? WHERE id=?",
                         std::string(R"({"index":2,"target":"in/s2"})"), cp->ID));
  auto rn = svc->Submit(ctx, "rename", 1, {"a"}, "b");
  ASSERT_TRUE(rn);
  ASSERT_TRUE(db_.Exec(ctx, "UPDATE pending_ops SET status='running', started_at=CURRENT_TIMESTAMP WHERE id=?", rn->ID));
  auto cl = svc->Submit(ctx, "delete", 1, {"a"}, "");
  ASSERT_TRUE(cl);
  ASSERT_TRUE(db_.Exec(ctx, "UPDATE pending_ops SET status='cancelling' WHERE id=?", cl->ID));

  ASSERT_TRUE(svc->Migrate(ctx));
  auto c = svc->Get(ctx, cp->ID);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Status, "pending");
  EXPECT_FALSE(c->StartedAt);
  auto r = svc->Get(ctx, rn->ID);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, "pending");
  EXPECT_TRUE(r->StartedAt);
  auto k = svc->Get(ctx, cl->ID);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->Status, "cancelled");
  EXPECT_TRUE(k->FinishedAt);

  startRunner();
  Op done = waitFinished(cp->ID);
  EXPECT_EQ(done.Status, "ok") << done.Error;
  EXPECT_EQ(done.Done, 4);
  // The sources before the cursor are not copied again, and the one in hand
  // is finished in the target it had, not beside it.
  EXPECT_FALSE(mem(2).Has("in/s0"));
  EXPECT_FALSE(mem(2).Has("in/s1"));
  EXPECT_EQ(mem(2).Data("in/s2"), "full-2");
  EXPECT_FALSE(mem(2).Has("in/s2-copy"));
  EXPECT_EQ(mem(2).Data("in/s3"), "full-3");
}

TEST_F(OpsTest, ArchiveJobs) {
  std::atomic<bool> reported{false}, release{false};
  Job job = [&](const base::Context&, const std::function<void(int64_t)>& progress) -> base::Status {
    progress(150);
    reported = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return base::Ok();
  };
  std::atomic<int> cleaned{0};
  auto op = svc->SubmitJobWithCleanup(ctx, "archive-create", 1, {"a", "b"}, "z.zip", 100, job, [&] { cleaned++; });
  ASSERT_TRUE(op) << op.error().message();
  EXPECT_FALSE(svc->SubmitJob(ctx, "copy", 1, {"a"}, "z", 1, job));
  EXPECT_EQ(svc->SubmitJob(ctx, "archive-extract", 1, {"a"}, "d/", 0, job).error().message(), "ops: invalid job");
  startRunner();
  Op mid = waitFor(op->ID, [&](const Op&) { return reported.load(); });
  mid = waitFor(op->ID, [](const Op& o) { return o.Done == 100; });
  EXPECT_EQ(mid.Done, 100);
  release = true;
  Op fin = waitFinished(op->ID);
  EXPECT_EQ(fin.Status, "ok");
  // The cleanup runs right after the finished row is written.
  for (int i = 0; i < 2000 && cleaned.load() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(cleaned.load(), 1);

  // A row whose function a restart lost fails with the code "restarted".
  stopRunner();
  ASSERT_TRUE(db_.Exec(ctx, "INSERT INTO pending_ops (kind, storage_id, sources_json, dest, total) VALUES "
                              "('archive-extract', 1, '[\"a.zip\"]', 'd/', 1)"));
  startRunner();
  auto rows = svc->List(ctx, "");
  ASSERT_TRUE(rows);
  Op lost = waitFinished(rows->front().ID);
  EXPECT_EQ(lost.Status, "failed");
  EXPECT_EQ(lost.ErrorCode, "restarted");
  EXPECT_EQ(lost.Error, "the server restarted before this archive operation finished; start it again");
  EXPECT_EQ(lost.ErrorText, "The server restarted before this operation finished. Start it again.");
}

// Several servers on one catalogue: a start and the lease round take only
// this server's rows, rows of no server and rows whose lease ran out; the
// live work of another server stays its own.
TEST_F(OpsTest, RecoveryTakesOnlyOwnRowsAndRunOutLeases) {
  serverID = "server-a";
  makeService();
  Service::Options ob;
  ob.Store = store;
  ob.ServerID = "server-b";
  Service b(std::move(ob));
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(base::Now().time_since_epoch()).count();
  struct Case {
    std::string status, server;
    int64_t lease;  // from now
    std::string afterStartOfA, afterRoundOfB;
  };
  const std::vector<Case> cases = {
      {"running", "server-b", 60, "running", "running"},     // B's live copy
      {"running", "server-b", -5, "pending", "pending"},     // B died
      {"running", "server-a", 60, "pending", "pending"},     // A's own, from before its restart
      {"running", "", 0, "pending", "pending"},              // an earlier release's
      {"cancelling", "server-b", 60, "cancelling", "cancelling"},
      {"cancelling", "server-b", -5, "cancelled", "cancelled"},
  };
  std::vector<int64_t> ids;
  for (const auto& c : cases) {
    auto op = svc->Submit(ctx, "copy", 1, {"a"}, "d/");
    ASSERT_TRUE(op) << op.error().message();
    ASSERT_TRUE(db_.Exec(ctx, "UPDATE pending_ops SET status=?, server_id=?, lease_until=? WHERE id=?", c.status,
                           c.server, c.server.empty() ? int64_t{0} : now + c.lease, op->ID));
    ids.push_back(op->ID);
  }
  auto statusOf = [&](int64_t id) {
    std::string st;
    EXPECT_TRUE(db_.QueryRow(ctx, "SELECT status FROM pending_ops WHERE id=?", id).Scan(st));
    return st;
  };
  ASSERT_TRUE(svc->Migrate(ctx));
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(statusOf(ids[i]), cases[i].afterStartOfA) << "row " << i;

  // A's copy, running now with a lease that ran out (A hung), and another
  // that A still renews.
  auto stale = svc->Submit(ctx, "copy", 1, {"a"}, "d/");
  auto live = svc->Submit(ctx, "copy", 1, {"a"}, "d/");
  ASSERT_TRUE(stale && live);
  ASSERT_TRUE(db_.Exec(ctx, "UPDATE pending_ops SET status='running', server_id='server-a', lease_until=? WHERE id=?",
                         now - 1, stale->ID));
  ASSERT_TRUE(db_.Exec(ctx, "UPDATE pending_ops SET status='running', server_id='server-a', lease_until=? WHERE id=?",
                         now + 30, live->ID));
  ASSERT_TRUE(db_.Exec(ctx, "UPDATE pending_ops SET lease_until=? WHERE id=?", now + 1, ids[0]));
  ASSERT_TRUE(b.RenewLeases(ctx));
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(statusOf(ids[i]), cases[i].afterRoundOfB) << "row " << i;
  EXPECT_EQ(statusOf(stale->ID), "pending");
  EXPECT_EQ(statusOf(live->ID), "running");
  int64_t lease = 0;
  ASSERT_TRUE(db_.QueryRow(ctx, "SELECT lease_until FROM pending_ops WHERE id=?", ids[0]).Scan(lease));
  EXPECT_GE(lease, now + 59);  // renewed by its server

  // A claim records the claiming server and a fresh lease.
  for (int64_t id : ids) ASSERT_TRUE(db_.Exec(ctx, "DELETE FROM pending_ops WHERE id=?", id));
  ASSERT_TRUE(db_.Exec(ctx, "DELETE FROM pending_ops WHERE id IN (?, ?)", stale->ID, live->ID));
  mem(1).AddFile("f.txt", "f");
  auto cp = svc->Submit(ctx, "copy", 1, {"f.txt"}, "d/");
  ASSERT_TRUE(cp);
  startRunner();
  EXPECT_EQ(waitFinished(cp->ID).Status, "ok");
  std::string server;
  ASSERT_TRUE(db_.QueryRow(ctx, "SELECT server_id, lease_until FROM pending_ops WHERE id=?", cp->ID).Scan(server, lease));
  EXPECT_EQ(server, "server-a");
  EXPECT_GE(lease, now + 55);
}

// An archive job runs from the memory of the server that queued it: another
// server's lane leaves it alone while that server's lease runs, and fails it
// as interrupted once the lease ran out.
TEST_F(OpsTest, ArchiveJobsOfAnotherLiveServerAreLeftToIt) {
  serverID = "server-a";
  makeService();
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(base::Now().time_since_epoch()).count();
  ASSERT_TRUE(db_.Exec(ctx, "INSERT INTO pending_ops (kind, storage_id, sources_json, dest, total, server_id, "
                              "lease_until) VALUES ('archive-extract', 1, '[\"a.zip\"]', 'd/', 1, 'server-b', ?)",
                         now + 60));
  auto rows = svc->List(ctx, "");
  ASSERT_TRUE(rows && rows->size() == 1);
  const int64_t id = rows->front().ID;
  startRunner();
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(svc->Get(ctx, id)->Status, "pending");
  ASSERT_TRUE(db_.Exec(ctx, "UPDATE pending_ops SET lease_until=? WHERE id=?", now - 1, id));
  Op lost = waitFinished(id);
  EXPECT_EQ(lost.Status, "failed");
  EXPECT_EQ(lost.ErrorCode, "restarted");
}

TEST_F(OpsTest, MoveWaitsWhileTheStorageIsJudged) {
  Service::setTurnWait(base::seconds(10));
  mem(1).AddFile("a/x.txt", "x");
  mem(2).AddFile("p.txt", "p");
  auto judge = rowgate::JudgeCtx(ctx, 1);
  ASSERT_TRUE(judge);
  auto mv = svc->Submit(ctx, "move", 1, {"a/x.txt"}, "b/");
  ASSERT_TRUE(mv);
  auto later = svc->Submit(ctx, "copy", 1, {"a/x.txt"}, "c/");
  ASSERT_TRUE(later);
  auto other = svc->Submit(ctx, "copy", 2, {"p.txt"}, "q/");
  ASSERT_TRUE(other);
  startRunner();
  EXPECT_EQ(waitFinished(other->ID).Status, "ok");
  Op held = waitFor(mv->ID, [](const Op& o) { return !o.WaitReason.empty(); });
  EXPECT_EQ(held.Status, "pending");
  EXPECT_EQ(held.WaitReason, "storage_scan");
  EXPECT_EQ(held.WaitText, "Waiting for its turn: the storage is being scanned");
  EXPECT_TRUE(held.WaitingSince);
  // The later copy of the same storage does not overtake the held move.
  auto l = svc->Get(ctx, later->ID);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->Status, "pending");
  (*judge)();
  Op moved = waitFinished(mv->ID);
  EXPECT_EQ(moved.Status, "ok") << moved.Error;
  EXPECT_TRUE(moved.WaitReason.empty());
  EXPECT_TRUE(mem(1).Has("b/x.txt"));
  EXPECT_EQ(waitFinished(later->ID).Status, "failed");  // its source moved away first
}

TEST_F(OpsTest, HeldCrossMoveRunsAfterTheScan) {
  for (int i = 0; i < 3; i++) mem(1).AddFile("m" + std::to_string(i), "m");
  auto judge = rowgate::JudgeCtx(ctx, 1);
  ASSERT_TRUE(judge);
  auto mv = svc->SubmitTo(ctx, "move", 1, 2, {"m0", "m1", "m2"}, "in/");
  ASSERT_TRUE(mv);
  // Claimed while judged, a move is held back before it starts.
  startRunner();
  Op held = waitFor(mv->ID, [](const Op& o) { return !o.WaitReason.empty(); });
  EXPECT_EQ(held.Status, "pending");
  EXPECT_EQ(held.Total, 3);
  (*judge)();
  Op done = waitFinished(mv->ID);
  EXPECT_EQ(done.Status, "ok") << done.Error;
  EXPECT_EQ(done.Done, 3);
  EXPECT_TRUE(mem(2).Has("in/m2"));
  EXPECT_FALSE(mem(1).Has("m0"));
}

// A resumed move between storages that a scan holds back after its claim
// keeps the target its first run chose: it finishes there, not beside it.
TEST_F(OpsTest, AMoveHeldBackAfterARestartKeepsItsTarget) {
  Service::setTurnWait(base::milliseconds(200));
  for (int i = 0; i < 3; i++) mem(1).AddFile("big/f" + std::to_string(i), "bytes " + std::to_string(i));
  mem(2).AddFile("in/big/f0", "bytes 0");  // landed before the restart
  auto mv = svc->SubmitTo(ctx, "move", 1, 2, {"big"}, "in/");
  ASSERT_TRUE(mv);
  ASSERT_TRUE(db_.Exec(ctx,
                         "UPDATE pending_ops SET status='running', started_at=CURRENT_TIMESTAMP, actor_id=7, "
                         "cursor_json=? WHERE id=?",
                         std::string(R"({"index":0,"target":"in/big"})"), mv->ID));
  ASSERT_TRUE(svc->Migrate(ctx));
  // The scan of the source begins right after the claim.
  std::atomic<bool> judged{false};
  std::thread ender;
  svc->SetTenantGuard([&](const base::Context&, int64_t, int64_t storage) {
    if (storage == 1 && !judged.exchange(true)) {
      auto judge = rowgate::JudgeCtx(ctx, 1);
      EXPECT_TRUE(judge);
      ender = std::thread([r = judge ? *judge : rowgate::Release([] {})] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        r();
      });
    }
    return true;
  });
  startRunner();
  Op done = waitFinished(mv->ID);
  stopRunner();
  if (ender.joinable()) ender.join();
  EXPECT_TRUE(judged.load());
  EXPECT_EQ(done.Status, "ok") << done.Error;
  for (int i = 0; i < 3; i++) EXPECT_EQ(mem(2).Data("in/big/f" + std::to_string(i)), "bytes " + std::to_string(i));
  EXPECT_FALSE(mem(2).Has("in/big-copy"));
  EXPECT_FALSE(mem(1).Has("big"));
}

// ---- lane wake-ups ---------------------------------------------------------------

TEST_F(OpsTest, IdleLanesSleepUntilWorkIsSubmitted) {
  startRunner();
  // Past the lanes' first drains, then longer than a short tick would be.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int64_t before = svc->laneWakeups();
  std::this_thread::sleep_for(std::chrono::milliseconds(6500));
  EXPECT_EQ(svc->laneWakeups(), before) << "an idle service woke up";

  // A submission wakes its lane at once, long before the idle poll.
  mem(1).AddFile("a.txt", "a");
  mem(1).AddFile("r.txt", "r");
  auto started = std::chrono::steady_clock::now();
  auto cp = svc->Submit(ctx, "copy", 1, {"a.txt"}, "d/");
  ASSERT_TRUE(cp);
  auto rn = svc->Submit(ctx, "rename", 1, {"r.txt"}, "b.txt");
  ASSERT_TRUE(rn);
  EXPECT_EQ(waitFinished(cp->ID).Status, "ok");
  waitFinished(rn->ID);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_TRUE(mem(1).Has("d/a.txt"));
}

// Rows queued past this service (another process, the command-line
// client) move the catalogue's data version, and the lanes look at it
// often: found long before the idle poll.
TEST_F(OpsTest, RowsQueuedPastTheServiceAreFoundSoon) {
  startRunner();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  mem(1).AddFile("a.txt", "a");
  auto started = std::chrono::steady_clock::now();
  auto st = db_.Exec(ctx,
                       "INSERT INTO pending_ops (kind, storage_id, dest_storage_id, sources_json, dest, total) "
                       "VALUES ('copy', 1, 1, '[\"a.txt\"]', 'd/', 1)");
  ASSERT_TRUE(st) << st.error().message();
  int64_t id = 0;
  auto read = db_.QueryRow(ctx, "SELECT max(id) FROM pending_ops").Scan(id);
  ASSERT_TRUE(read) << read.error().message();
  Op done = waitFinished(id);
  EXPECT_EQ(done.Status, "ok") << done.Error;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_TRUE(mem(1).Has("d/a.txt"));
}

// An operation ending while another connection holds the catalogue's
// write lock past the busy timeout records its end once the lock is let go
// (it was left "running" for good).
TEST_F(OpsTest, AnEndMeetingABusyCatalogueIsWrittenOnceItFrees) {
  svc.reset();
  (void)store->Close();
  const std::string file = dir_ + "/instance.sqlite";
  auto opened = db::sqlite::Driver().Open(ctx, file + "?_pragma=journal_mode(WAL)&_pragma=busy_timeout(50)");
  ASSERT_TRUE(opened) << opened.error().message();
  db_ = *opened;
  store = db::sqlstore::newStore(db_, db::sqlstore::Engine::kSQLite);
  makeService();
  auto holder = db::sqlite::Driver().Open(ctx, file + "?_txlock=immediate&_pragma=busy_timeout(5000)");
  ASSERT_TRUE(holder) << holder.error().message();
  std::optional<decltype(holder->Begin(ctx))> held;  // the other connection's write transaction
  std::thread release;
  mem(1).AddFile("a.txt", "a");
  mem(1).onMade = [&](const std::string&) {
    if (held) return;
    held.emplace(holder->Begin(ctx));
    ASSERT_TRUE(*held) << (*held).error().message();
    release = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      EXPECT_TRUE((*held)->Commit());
    });
  };
  auto cp = svc->Submit(ctx, "copy", 1, {"a.txt"}, "d/");
  ASSERT_TRUE(cp);
  startRunner();
  Op done = waitFinished(cp->ID);
  if (release.joinable()) release.join();
  EXPECT_EQ(done.Status, "ok") << done.Error;
  EXPECT_EQ(done.Done, 1);
  EXPECT_TRUE(mem(1).Has("d/a.txt"));
  (void)holder->Close();
}

// ---- transfers -------------------------------------------------------------------

TEST(OpsTransfer, SkipsAndLimits) {
  base::Context ctx;
  MemDriver src, dst;
  for (int i = 0; i < 7; i++) src.AddLink("t/l" + std::to_string(i), i == 0 ? "broken" : "");
  src.AddFile("t/ok.txt", "ok");
  auto skipped = Transfer(ctx, src, dst, "t", "u", nullptr, nullptr, nullptr);
  ASSERT_TRUE(skipped);
  ASSERT_EQ(skipped->size(), 7u);
  EXPECT_EQ(dst.Data("u/ok.txt"), "ok");
  SkipsError se{*skipped, false};
  EXPECT_EQ(se.Message(),
            "copied, but 7 entries were left out: \"t/l0\" (a broken link), \"t/l1\" (a link tavmo cannot follow), "
            "\"t/l2\" (a link tavmo cannot follow), \"t/l3\" (a link tavmo cannot follow), \"t/l4\" (a link tavmo "
            "cannot follow), and 2 more");

  // 70 levels: the copy holds 64, the first folder at depth 64 is reported.
  MemDriver deep, deepDst;
  std::string p = "d0";
  for (int i = 1; i < 70; i++) p += "/d" + std::to_string(i);
  deep.AddFile(p + "/leaf", "x");
  auto tooDeep = Transfer(ctx, deep, deepDst, "d0", "e", nullptr, nullptr, nullptr);
  ASSERT_TRUE(tooDeep);
  ASSERT_EQ(tooDeep->size(), 1u);
  EXPECT_EQ((*tooDeep)[0].Reason, "too_deep");
  EXPECT_EQ(std::count((*tooDeep)[0].Path.begin(), (*tooDeep)[0].Path.end(), '/'), 64);

  // Two folder links to one target: the second is a cycle.
  MemDriver loop, loopDst;
  loop.AddDir("r/a", {{"link_target", "/real"}});
  loop.AddDir("r/b", {{"link_target", "/real"}});
  auto cyc = Transfer(ctx, loop, loopDst, "r", "r", nullptr, nullptr, nullptr);
  ASSERT_TRUE(cyc);
  ASSERT_EQ(cyc->size(), 1u);
  EXPECT_EQ((*cyc)[0].Path, "r/b");
  EXPECT_EQ((*cyc)[0].Reason, "cycle");

  // The source item itself: a link fails, a ".versions" folder is copied.
  auto link = Transfer(ctx, src, dst, "t/l0", "x", nullptr, nullptr, nullptr);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message(), "\"t/l0\" is a broken link and was not copied");
  src.AddFile(".versions/v1", "v");
  EXPECT_TRUE(Transfer(ctx, src, dst, ".versions", ".versions", nullptr, nullptr, nullptr));
  EXPECT_TRUE(dst.Has(".versions/v1"));
}

TEST(OpsTransfer, SizesAreVerified) {
  base::Context ctx;
  MemDriver src, dst;
  src.AddFile("a", "12345");
  src.AddFile("empty", "");
  dst.reportSizeDelta = 1;
  auto bad = Transfer(ctx, src, dst, "a", "a", nullptr, nullptr, nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "destination \"a\" is 6 bytes, source is 5 - transfer incomplete");
  EXPECT_TRUE(Transfer(ctx, src, dst, "empty", "empty", nullptr, nullptr, nullptr));
  dst.writeFails.insert("w");
  auto failed = Transfer(ctx, src, dst, "a", "w", nullptr, nullptr, nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "write \"w\": mem: disk full");
}

TEST(OpsProgress, CountingAndMeasuring) {
  std::atomic<int64_t> seen{0};
  auto r = countBytes(std::make_unique<testing::MemReader>(std::string(300, 'x')), [&](int64_t n) { seen += n; });
  auto* s = dynamic_cast<base::Seeker*>(r.get());
  ASSERT_NE(s, nullptr);
  char buf[100];
  ASSERT_TRUE(r->Read(buf, 100));
  ASSERT_TRUE(s->Seek(0, base::Whence::kStart));
  ASSERT_TRUE(r->Read(buf, 100));
  EXPECT_EQ(seen.load(), 100);
  ASSERT_TRUE(r->Read(buf, 100));
  EXPECT_EQ(seen.load(), 200);

  base::Context ctx;
  MemDriver d;
  d.AddFile("ten", "0123456789");
  d.AddFile("f/five", "12345");
  d.AddFile("f/.tavmo-trash/big", std::string(1000, 'x'));
  d.AddDir("f/l1", {{"link_target", "/shared"}});
  d.AddFile("f/l1/two", "ab");
  d.AddDir("f/l2", {{"link_target", "/shared"}});
  d.AddFile("f/l2/two", "ab");
  Measure m = measureSources(ctx, d, {"ten", "f"});
  EXPECT_TRUE(m.ok);
  EXPECT_EQ(m.bytes, 17);
  EXPECT_FALSE(measureSources(ctx, d, {"missing"}).ok);
}

}  // namespace
}  // namespace tavmo::ops

namespace tavmo::ops {
namespace {

TEST_F(OpsTest, DeletesAndRenamesRunInTheirLanes) {
  ASSERT_EQ(MakeStorage("one").ID, 1);
  mem(1).AddFile("a/x.txt", "x");
  mem(1).AddFile("a/y.txt", "y");
  mem(1).AddFile("k.txt", "k");
  mem(1).AddFile("taken.txt", "t");
  auto del = svc->Submit(ctx, "delete", 1, {"a", "a/x.txt"}, "");
  ASSERT_TRUE(del);
  auto rn = svc->Submit(ctx, "rename", 1, {"k.txt"}, "k2.txt");
  ASSERT_TRUE(rn);
  auto clash = svc->Submit(ctx, "rename", 1, {"k2.txt"}, "taken.txt");
  ASSERT_TRUE(clash);
  auto restore = svc->Submit(ctx, "restore", 1, {"12"}, "");
  ASSERT_TRUE(restore);
  startRunner();
  Op d = waitFinished(del->ID);
  EXPECT_EQ(d.Status, "ok") << d.Error;
  EXPECT_EQ(d.Done, 2);  // the nested source counts with the folder that covers it
  EXPECT_FALSE(mem(1).Has("a/x.txt"));
  bool trashed = false;
  for (const auto& l : sync->Lines()) trashed = trashed || l.starts_with("softdelete 1 a ");
  EXPECT_TRUE(trashed);

  Op r = waitFinished(rn->ID);
  EXPECT_EQ(r.Status, "ok") << r.Error;
  EXPECT_TRUE(mem(1).Has("k2.txt"));
  Op c = waitFinished(clash->ID);
  EXPECT_EQ(c.Status, "failed");
  EXPECT_EQ(c.ErrorCode, "name_taken");
  EXPECT_EQ(c.Error, "something with that name already exists here");
  EXPECT_TRUE(mem(1).Has("k2.txt"));
  Op rs = waitFinished(restore->ID);
  EXPECT_EQ(rs.Status, "failed");
  EXPECT_EQ(rs.Error, "ops: no restorer wired");
  // The renamed file's row follows it, recorded from the storage.
  EXPECT_TRUE(store->GetNodeByPath(ctx, 1, pathkey::Hash(1, "/k2.txt")));
  EXPECT_FALSE(store->GetNodeByPath(ctx, 1, pathkey::Hash(1, "/k.txt")));
}

}  // namespace
}  // namespace tavmo::ops
