#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "backends/queue/driver.h"
#include "backends/queue/registry.h"
#include "backends/queue/worker.h"

namespace tavmo::queue {
namespace {

using namespace std::chrono_literals;

// An in-memory driver that records what the pool asks of it.
class FakeDriver : public Driver {
 public:
  std::mutex mu;
  std::deque<Op> ready;
  std::vector<std::vector<std::string>> dequeues;  // type lists asked for
  std::vector<std::string> acks;
  struct Failed {
    std::string id, err;
    bool retry;
  };
  std::vector<Failed> fails;
  int busyWrites = 0;  // Ack and Fail answer "database is locked" this many times first
  std::set<std::string> lost;  // ops whose Ack and Fail answer kErrNotFound (taken back)
  int lostWrites = 0;

  void Push(Op op) {
    std::lock_guard lock(mu);
    ready.push_back(std::move(op));
  }
  base::Status Ack(const base::Context&, const std::string& id) override {
    std::lock_guard lock(mu);
    if (lost.contains(id)) return ++lostWrites, base::Fail(kErrNotFound);
    if (busyWrites > 0) {
      --busyWrites;
      return base::Fail("database is locked");
    }
    acks.push_back(id);
    return base::Ok();
  }
  base::Status Cancel(const base::Context&, const std::string&) override { return base::Ok(); }
  base::Status Close() override { return base::Ok(); }
  base::Result<Op> Dequeue(const base::Context&, const std::vector<std::string>& types) override {
    std::lock_guard lock(mu);
    dequeues.push_back(types);
    for (auto it = ready.begin(); it != ready.end(); ++it) {
      if (types.empty() || std::find(types.begin(), types.end(), it->Type) != types.end()) {
        Op op = *it;
        ready.erase(it);
        op.Attempts++;
        op.Status = "running";
        return op;
      }
    }
    return base::Fail(kErrEmpty);
  }
  base::Result<std::string> Enqueue(const base::Context&, Op op) override { return op.ID; }
  base::Status Fail(const base::Context&, const std::string& id, std::string_view err, bool retry) override {
    std::lock_guard lock(mu);
    if (lost.contains(id)) return ++lostWrites, base::Fail(kErrNotFound);
    if (busyWrites > 0) {
      --busyWrites;
      return base::Fail("database is locked");
    }
    fails.push_back({id, std::string(err), retry});
    return base::Ok();
  }
  base::Result<Op> Get(const base::Context&, const std::string&) override { return base::Fail(kErrNotFound); }
  base::Status Init(const base::Context&, const Config&) override { return base::Ok(); }
  base::Result<Page> List(const base::Context&, std::string_view, int, int) override { return Page{}; }
  std::string Name() const override { return "fake"; }
  Recovered RecoverOrphans(const base::Context&, base::Duration) override { return {}; }
  Recovered RecoverExpired(const base::Context&) override {
    std::lock_guard lock(mu);
    ++expiredSweeps;
    return {expiredSweeps == 1 ? 2 : 0, base::Ok()};
  }
  base::Status Renew(const base::Context&) override {
    std::lock_guard lock(mu);
    ++renewals;
    if (renewals == 1) return base::Fail("database is locked");
    return base::Ok();
  }
  base::Status Retry(const base::Context&, const std::string&) override { return base::Ok(); }
  base::Result<queue::Stats> Stats(const base::Context&) override { return queue::Stats{}; }

  int renewals = 0, expiredSweeps = 0;
  size_t Acks() {
    std::lock_guard lock(mu);
    return acks.size();
  }
  size_t Fails() {
    std::lock_guard lock(mu);
    return fails.size();
  }
  size_t Dequeues() {
    std::lock_guard lock(mu);
    return dequeues.size();
  }
};

template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

Op MakeOp(std::string id, std::string type, int64_t attempts, int64_t max) {
  Op op;
  op.ID = std::move(id);
  op.Type = std::move(type);
  op.Attempts = attempts;
  op.MaxAttempts = max;
  return op;
}

TEST(Pool, WorkerCountAndTypes) {
  auto drv = std::make_shared<FakeDriver>();
  for (int n : {0, -3}) EXPECT_EQ(Pool(drv, n).Workers(), 1);
  Pool p(drv, 4);
  p.Register("", [](const base::Context&, const Op&) { return base::Ok(); });
  p.Register("a", nullptr);
  EXPECT_TRUE(p.Types().empty());
  p.Register("a", [](const base::Context&, const Op&) { return base::Ok(); });
  EXPECT_EQ(p.Types(), std::vector<std::string>{"a"});
}

TEST(Pool, WithoutHandlersClaimsNothing) {
  auto drv = std::make_shared<FakeDriver>();
  drv->Push(MakeOp("1", "other", 0, 3));
  Pool p(drv, 2, {WithPollInterval(5ms)});
  p.Start(base::Background());
  std::this_thread::sleep_for(60ms);
  p.Stop();
  EXPECT_EQ(drv->Dequeues(), 0u);
  EXPECT_EQ(drv->Fails(), 0u);
  // A handler registered while running is picked up, for its type only.
  Pool q(drv, 1, {WithPollInterval(5ms)});
  std::atomic<int> ran{0};
  q.Start(base::Background());
  q.Register("mine", [&](const base::Context&, const Op&) {
    ++ran;
    return base::Ok();
  });
  drv->Push(MakeOp("2", "mine", 0, 3));
  ASSERT_TRUE(Eventually([&] { return drv->Acks() == 1; }));
  q.Stop();
  EXPECT_EQ(ran.load(), 1);
  std::lock_guard lock(drv->mu);
  for (const auto& types : drv->dequeues) EXPECT_EQ(types, std::vector<std::string>{"mine"});
  EXPECT_EQ(drv->ready.size(), 1u);  // the "other" op is untouched
}

TEST(Pool, FailuresRetryUntilAttemptsAreSpent) {
  auto drv = std::make_shared<FakeDriver>();
  drv->Push(MakeOp("a", "t", 0, 3));   // claimed as attempt 1 of 3: retry
  drv->Push(MakeOp("b", "t", 2, 3));   // attempt 3 of 3: failed for good
  drv->Push(MakeOp("c", "t", 0, -1));  // negative max: one run only
  base::CapturedLog log;
  Pool p(drv, 1, {WithPollInterval(5ms), WithLogger(log.TextLogger())});
  p.Register("t", [](const base::Context&, const Op&) { return base::Status(base::Fail("disk on fire")); });
  p.Start(base::Background());
  ASSERT_TRUE(Eventually([&] { return drv->Fails() == 3; }));
  p.Stop();
  std::lock_guard lock(drv->mu);
  ASSERT_EQ(drv->fails.size(), 3u);
  EXPECT_TRUE(drv->fails[0].retry);
  EXPECT_FALSE(drv->fails[1].retry);
  EXPECT_FALSE(drv->fails[2].retry);
  EXPECT_EQ(drv->fails[1].err, "disk on fire");
  std::string text = log.Text();
  EXPECT_NE(text.find("queue: op exhausted retries"), std::string::npos) << text;
  EXPECT_NE(text.find("worker=0"), std::string::npos) << text;
}

// A run's end is written again while the store is busy, not left
// "running" until the next start.
TEST(Pool, EndRecordsOutlastABusyStore) {
  auto drv = std::make_shared<FakeDriver>();
  drv->busyWrites = 4;
  drv->Push(MakeOp("ok", "t", 0, 3));
  drv->Push(MakeOp("bad", "t", 2, 3));
  Pool p(drv, 1, {WithPollInterval(5ms)});
  p.Register("t", [](const base::Context&, const Op& op) {
    return op.ID == "ok" ? base::Ok() : base::Status(base::Fail("disk on fire"));
  });
  p.Start(base::Background());
  ASSERT_TRUE(Eventually([&] { return drv->Acks() == 1 && drv->Fails() == 1; }));
  p.Stop();
  std::lock_guard lock(drv->mu);
  EXPECT_EQ(drv->busyWrites, 0);
  EXPECT_FALSE(drv->fails[0].retry);
}

// An op taken back from this server (its lease ran out) is not written
// again for the half minute a busy store gets: the refusal is final.
TEST(Pool, ARunWhoseOpWasTakenBackIsDroppedAtOnce) {
  auto drv = std::make_shared<FakeDriver>();
  drv->lost = {"gone-ok", "gone-bad"};
  drv->Push(MakeOp("gone-ok", "t", 0, 3));
  drv->Push(MakeOp("gone-bad", "t", 0, 3));
  drv->Push(MakeOp("kept", "t", 0, 3));
  base::CapturedLog log;
  Pool p(drv, 1, {WithPollInterval(5ms), WithLogger(log.TextLogger())});
  p.Register("t", [](const base::Context&, const Op& op) {
    return op.ID == "gone-bad" ? base::Status(base::Fail("disk on fire")) : base::Ok();
  });
  auto began = std::chrono::steady_clock::now();
  p.Start(base::Background());
  ASSERT_TRUE(Eventually([&] { return drv->Acks() == 1; }));
  p.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  std::lock_guard lock(drv->mu);
  EXPECT_EQ(drv->lostWrites, 2);
  EXPECT_EQ(drv->acks, std::vector<std::string>{"kept"});
  for (const char* id : {"gone-ok", "gone-bad"})
    EXPECT_NE(log.Text().find(std::string("msg=\"queue: the op is no longer this server's; its run is not recorded\" "
                                          "worker=0 type=t id=") + id),
              std::string::npos)
        << log.Text();
}

TEST(Pool, StopCancelsRunningHandlerWithoutSpendingTheOp) {
  auto drv = std::make_shared<FakeDriver>();
  drv->Push(MakeOp("x", "slow", 2, 3));  // its last attempt
  std::atomic<bool> started{false};
  Pool p(drv, 1, {WithPollInterval(5ms)});
  p.Register("slow", [&](const base::Context& ctx, const Op&) -> base::Status {
    started = true;
    ctx.Wait();
    return base::Fail(ctx.Err().error());
  });
  p.Start(base::Background());
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  p.Stop();
  p.Stop();  // a second Stop returns too
  std::lock_guard lock(drv->mu);
  ASSERT_EQ(drv->fails.size(), 1u);
  EXPECT_TRUE(drv->fails[0].retry);  // back to pending, not failed
}

TEST(Pool, StopBeforeStartAndCancelledRoot) {
  auto drv = std::make_shared<FakeDriver>();
  Pool p(drv, 3);
  p.Register("t", [](const base::Context&, const Op&) { return base::Ok(); });
  p.Stop();
  p.Start(base::Background());
  p.Stop();  // returns: the workers left at once
  EXPECT_EQ(drv->Dequeues(), 0u);

  auto [ctx, cancel] = base::WithCancel(base::Background());
  Pool q(drv, 2, {WithPollInterval(1h)});
  q.Register("t", [](const base::Context&, const Op&) { return base::Ok(); });
  q.Start(ctx);
  ASSERT_TRUE(Eventually([&] { return drv->Dequeues() >= 2; }));
  cancel();  // ends the hour-long poll waits
  q.Stop();
}

// An op queued while the workers wait out an hour-long poll runs once the
// waker rings, also after a ring that came before they went to sleep; a
// waker outliving its pool rings nothing.
TEST(Pool, AWakerSendsIdleWorkersToClaimAtOnce) {
  auto drv = std::make_shared<FakeDriver>();
  std::function<void()> wake;
  {
    Pool p(drv, 2, {WithPollInterval(1h)});
    wake = p.Waker();
    p.Register("t", [](const base::Context&, const Op&) { return base::Ok(); });
    p.Start(base::Background());
    ASSERT_TRUE(Eventually([&] { return drv->Dequeues() >= 2; }));
    for (int round = 1; round <= 3; ++round) {
      drv->Push(MakeOp("op" + std::to_string(round), "t", 0, 3));
      wake();
      ASSERT_TRUE(Eventually([&] { return drv->Acks() == static_cast<size_t>(round); })) << "round " << round;
    }
    p.Stop();
  }
  wake();
}

TEST(Pool, BackoffDoublesUpToTheLimit) {
  base::Duration d = 500ms;
  std::vector<base::Duration> waits{d};
  for (int i = 0; i < 9; ++i) waits.push_back(d = NextBackoff(d, 30s));
  std::vector<base::Duration> want{500ms, 1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s, 30s};
  EXPECT_EQ(waits, want);
}

TEST(Leases, RenewedAndSweptEachPeriodUntilTheContextEnds) {
  auto drv = std::make_shared<FakeDriver>();
  base::CapturedLog log;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread loop([&, ctx = ctx] { RunLeases(ctx, *drv, log.TextLogger(), 10ms); });
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(drv->mu);
    return drv->renewals >= 3 && drv->expiredSweeps >= 3;
  }));
  cancel();
  loop.join();
  // The failed renewal is said and tried again; the sweep that took two ops says so.
  EXPECT_NE(log.Text().find("msg=\"queue: renew leases\" err=\"database is locked\""), std::string::npos) << log.Text();
  EXPECT_NE(log.Text().find("msg=\"queue: recovered the running ops of a server whose lease ran out\" count=2 "
                            "driver=fake"),
            std::string::npos)
      << log.Text();
  EXPECT_EQ(log.Lines().size(), 2u) << log.Text();
}

TEST(Registry, GetAndNames) {
  Register("zz-fake", [] { return std::make_unique<FakeDriver>(); });
  Register("", [] { return std::make_unique<FakeDriver>(); });
  Register("aa-none", nullptr);
  auto d = Get("zz-fake");
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)->Name(), "fake");
  auto missing = Get("nope\"x");
  ASSERT_FALSE(missing);
  std::string names;
  for (const auto& n : Names()) names += (names.empty() ? "" : " ") + n;
  EXPECT_EQ(missing.error().message(), "queue: unknown driver \"nope\\\"x\" (registered: [" + names + "])");
  std::vector<std::string> all = Names();
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
}

TEST(Op, JSONKeysAndDefaults) {
  Op op = MakeOp("id1", "reconcile", 1, 3);
  op.EnqueuedAt = base::FromUnixNanos(1'700'000'000'250'000'000);
  op.DedupKey = "secret-key";
  nlohmann::json j = op;
  EXPECT_EQ(j.dump(),
            R"({"attempts":1,"enqueued_at":"2023-11-14T22:13:20.25Z","id":"id1","max_attempts":3,"payload":{},)"
            R"("priority":0,"status":"","type":"reconcile"})");
  op.LastError = "boom";
  op.StartedAt = op.EnqueuedAt;
  j = op;
  EXPECT_EQ(j["last_error"], "boom");
  EXPECT_EQ(j["started_at"], "2023-11-14T22:13:20.25Z");
  Op back = j.get<Op>();
  EXPECT_EQ(back.StartedAt, op.StartedAt);
  EXPECT_TRUE(back.DedupKey.empty());

  Op fresh;
  auto st = ApplyEnqueueDefaults(fresh, "queue/x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "queue/x: op.Type required");
  fresh.Type = "t";
  ASSERT_TRUE(ApplyEnqueueDefaults(fresh, "queue/x"));
  EXPECT_EQ(fresh.MaxAttempts, 3);
  EXPECT_EQ(fresh.Status, "pending");
  EXPECT_EQ(fresh.ID.size(), 32u);
  EXPECT_EQ(fresh.ID.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(fresh.Payload->is_object());

  nlohmann::json sj = Stats{1, 2, 3, 4, 5};
  EXPECT_EQ(sj.dump(), R"({"cancelled":5,"done_24h":4,"failed":3,"pending":1,"running":2})");
}

}  // namespace
}  // namespace tavmo::queue
