#include "backends/replica/service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "backends/queue/drivers/sqlite/sqlite.h"
#include "backends/queue/registry.h"
#include "backends/replica/cron.h"
#include "backends/storage/drivers/local/local.h"
#include "base/strings.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"

namespace tavmo::replica {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A replica that passes the plain calls on to a local folder's driver;
// the kinds below change one of the others.
class Passing : public storage::Driver {
 public:
  explicit Passing(storage::DriverPtr inner) : inner_(std::move(inner)) {}
  storage::Capabilities Capabilities() const override { return inner_->Capabilities(); }
  base::Status Init(const base::Context& c, const storage::Config& cfg) override { return inner_->Init(c, cfg); }
  base::Result<std::vector<storage::Object>> List(const base::Context& c, std::string_view p) override {
    return inner_->List(c, p);
  }
  std::string Name() const override { return "passing"; }
  base::Result<storage::Reader> Read(const base::Context& c, std::string_view p) override { return inner_->Read(c, p); }
  base::Result<storage::Object> Stat(const base::Context& c, std::string_view p) override { return inner_->Stat(c, p); }

 protected:
  storage::DriverPtr inner_;
};

// A replica whose writes take their time, for the lease of a long copy.
class Slow final : public Passing, public storage::Writer {
 public:
  explicit Slow(storage::DriverPtr inner, base::Duration perMiB) : Passing(std::move(inner)), perMiB_(perMiB) {}
  base::Status Write(const base::Context& c, std::string_view p, base::Reader& r, int64_t size) override {
    struct Dawdle : base::Reader {
      base::Reader& r;
      base::Duration per;
      int64_t seen = 0;
      Dawdle(base::Reader& r, base::Duration per) : r(r), per(per) {}
      base::Result<size_t> Read(char* buf, size_t n) override {
        size_t k = TRY(r.Read(buf, n));
        int64_t before = seen >> 20;
        seen += static_cast<int64_t>(k);
        if ((seen >> 20) != before) std::this_thread::sleep_for(per);
        return k;
      }
    } slow(r, perMiB_);
    return storage::As<storage::Writer>(inner_)->Write(c, p, slow, size);
  }

 private:
  base::Duration perMiB_;
};

// A replica whose deletes keep the fan-out's thread, once the retry has
// its answer, until the test lets it go: the delete leaves a callback on
// the retry's context, and the retry cancels that context right after
// answering, on the pool's thread.
class HeldAfterAnswer final : public Passing, public storage::Deleter {
 public:
  HeldAfterAnswer(storage::DriverPtr inner, std::shared_future<void> go) : Passing(std::move(inner)), go_(std::move(go)) {}
  base::Status Delete(const base::Context& c, std::string_view p) override {
    c.OnCancel([go = go_] { (void)go.wait_for(std::chrono::seconds(30)); });
    return storage::As<storage::Deleter>(inner_)->Delete(c, p);
  }

 private:
  std::shared_future<void> go_;
};

// A replica whose writes wait until the test lets them through, telling
// when the first one is waiting.
class Gated final : public Passing, public storage::Writer {
 public:
  Gated(storage::DriverPtr inner, std::shared_future<void> go) : Passing(std::move(inner)), go_(std::move(go)) {}
  base::Status Write(const base::Context& c, std::string_view p, base::Reader& r, int64_t size) override {
    std::call_once(once_, [this] { entered_.set_value(); });
    (void)go_.wait_for(std::chrono::seconds(30));
    return storage::As<storage::Writer>(inner_)->Write(c, p, r, size);
  }
  std::future<void> Entered() { return entered_.get_future(); }

 private:
  std::shared_future<void> go_;
  std::once_flag once_;
  std::promise<void> entered_;
};

// A replica whose write of one file waits until the test lets it through,
// telling when it is waiting; the other files pass.
class HoldsOne final : public Passing, public storage::Writer {
 public:
  HoldsOne(storage::DriverPtr inner, std::string leaf, std::shared_future<void> go)
      : Passing(std::move(inner)), leaf_(std::move(leaf)), go_(std::move(go)) {}
  base::Status Write(const base::Context& c, std::string_view p, base::Reader& r, int64_t size) override {
    if (base::PathBase(p) == leaf_) {
      entered_.set_value();
      (void)go_.wait_for(std::chrono::seconds(30));
    }
    return storage::As<storage::Writer>(inner_)->Write(c, p, r, size);
  }
  std::future<void> Entered() { return entered_.get_future(); }

 private:
  std::string leaf_;
  std::shared_future<void> go_;
  std::promise<void> entered_;
};

storage::DriverPtr localAt(const fs::path& p) {
  auto d = std::make_shared<storage::local::Driver>();
  auto st = d->Init(base::Background(), storage::Config{{"path", p.string()}});
  EXPECT_TRUE(st) << st.error().message();
  return d;
}

std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << body;
}

class Copies : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    if (!dir_.empty()) {
      queue::sqlite::Register();
      auto q = queue::Get("sqlite");
      ASSERT_TRUE(q) << q.error().message();
      queue_ = std::shared_ptr<queue::Driver>(std::move(*q));
      ASSERT_TRUE(queue_->Init(ctx, queue::Config{{"db", db_}}));
    } else {
      GTEST_SKIP() << "the slice jobs run on the SQLite queue of the catalogue";
    }
    root_ = fs::path(dir_) / "t";
    fs::create_directories(root_ / "primary");
    fs::create_directories(root_ / "replica");
    model::ReplicationTarget t;
    t.Name = "offsite";
    t.Driver = "local";
    t.ConfigJSON.text = "{}";
    t.Mode = "async";
    t.Enabled = true;
    target_ = store->CreateReplicationTarget(ctx, t).value().ID;
    st_ = MakeStorage("Docs");
    st_.ReplicaTargetID = target_;
    ASSERT_TRUE(store->UpdateStorage(ctx, st_));
  }
  void TearDown() override {
    drv_.reset();
    if (queue_) (void)queue_->Close();
    StoreTest::TearDown();
  }
  // The storage's replicated driver over the two folders (replica may be
  // given instead).
  void build(storage::DriverPtr replica = nullptr) {
    storage::ReplicaParts parts;
    parts.Primary = localAt(root_ / "primary");
    if (replica) {
      parts.Replica = replica;
    } else if (fs::is_directory(root_ / "replica")) {
      parts.Replica = localAt(root_ / "replica");
    } else {
      // What the storage cache puts in place of a target it cannot open.
      parts.Replica = storage::UnavailableDriver(
          "local", base::Error("replication target \"offsite\" could not be opened: not a folder"));
    }
    parts.Failures = std::make_shared<FailureRecorder>(store, st_.ID);
    parts.Folder = EnsureFolder(ctx, *store, &st_, target_).value();
    drv_ = storage::ReplicatedDriver::Make(std::move(parts))->Shaped();
    svc_ = std::make_unique<Service>(
        store,
        [this](const base::Context&, int64_t id) -> base::Result<Link> {
          if (id != st_.ID || !drv_) return base::Fail(kErrNotLinked);
          return Link{id, target_, drv_};
        },
        queue_, Announcer{[this](const base::Context&, std::string_view e, std::string_view, const nlohmann::json& m) {
                            events_.push_back(std::string(e) + " " + m.dump());
                          },
                          nullptr});
  }
  // Runs queued jobs of the type until none is ready; how many ran.
  int runJobs(std::string_view type) {
    int n = 0;
    for (;;) {
      auto op = queue_->Dequeue(ctx, {std::string(type)});
      if (!op) return n;
      ++n;
      base::Status st = type == kJobRetry ? svc_->HandleRetry(ctx, *op) : svc_->HandleInitialCopy(ctx, *op);
      EXPECT_TRUE(st) << st.error().message();
      EXPECT_TRUE(queue_->Ack(ctx, op->ID));
    }
  }
  model::ReplicaInitialCopy row() { return store->GetReplicaInitialCopy(ctx, st_.ID).value().value(); }

  std::shared_ptr<queue::Driver> queue_;
  fs::path root_;
  int64_t target_ = 0;
  model::Storage st_;
  storage::DriverPtr drv_;
  std::unique_ptr<Service> svc_;
  std::vector<std::string> events_;
};

TEST(Walk, VisitsDepthFirstByNameAndResumesAfterTheCursor) {
  EXPECT_TRUE(WalkBefore("a", "b/c"));
  EXPECT_TRUE(WalkBefore("b/c", "b.txt"));
  EXPECT_TRUE(WalkBefore("b", "b/c"));
  EXPECT_FALSE(WalkBefore("b/c", "b/c"));
  EXPECT_TRUE(IsAncestor("b/", "b/c/d"));
  EXPECT_FALSE(IsAncestor("b", "bc/d"));
  fs::path root = testing::TempDir() + "/walk-" + std::to_string(::getpid());
  fs::remove_all(root);
  for (auto p : {"a", "b/c/d", "b/c/e", "b.txt", "c/z", ".tavmo-trash/x", "b/.versions/v"}) writeFile(root / p, "x");
  auto d = localAt(root);
  auto walk = [&](std::string_view cursor) {
    std::vector<std::string> seen;
    EXPECT_TRUE(WalkFiles(base::Background(), *d, cursor, [&](const std::string& p, const storage::Object&) {
      seen.push_back(p);
      return base::Status(base::Ok());
    }));
    return seen;
  };
  EXPECT_EQ(walk(""), (std::vector<std::string>{"/a", "/b/c/d", "/b/c/e", "/b.txt", "/c/z"}));
  EXPECT_EQ(walk("/b/c/d"), (std::vector<std::string>{"/b/c/e", "/b.txt", "/c/z"}));
  EXPECT_EQ(walk("/b.txt"), (std::vector<std::string>{"/c/z"}));
  fs::remove_all(root);
}

TEST(Payload, IntegersFromEveryShapeAJobCarries) {
  EXPECT_EQ(PayloadInt(nlohmann::json(7)), 7);
  EXPECT_EQ(PayloadInt(nlohmann::json(7.9)), 7);
  EXPECT_EQ(PayloadInt(nlohmann::json("12")), 12);
  EXPECT_EQ(PayloadInt(nlohmann::json("12x")), 0);
  EXPECT_EQ(PayloadInt(nlohmann::json()), 0);
  EXPECT_EQ(PayloadInt(nlohmann::json::array()), 0);
}

TEST_F(Copies, ACopyInSlicesResumesAtItsCursorAndNeverCopiesTwice) {
  for (int i = 0; i < 23; ++i) writeFile(root_ / "primary" / ("d" + std::to_string(i % 4)) / ("f" + std::to_string(i)), "body " + std::to_string(i));
  writeFile(root_ / "primary/.tavmo-trash/gone.txt", "trash");
  build();
  svc_->SetSlice(1h, 5);
  auto started = svc_->StartInitialCopy(ctx, st_.ID, target_, false);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(started->Phase, "pending");
  int slices = runJobs(kJobInitialCopy);
  EXPECT_GE(slices, 10) << "23 files counted and copied five a slice";
  auto r = row();
  EXPECT_EQ(r.Phase, "done");
  EXPECT_EQ(r.Total, 23);
  EXPECT_EQ(r.Copied, 23);
  EXPECT_EQ(r.Failed, 0);
  EXPECT_TRUE(r.LeaseOwner.empty());
  for (int i = 0; i < 23; ++i) {
    fs::path p = root_ / "replica/Docs" / ("d" + std::to_string(i % 4)) / ("f" + std::to_string(i));
    ASSERT_TRUE(fs::exists(p)) << p;
  }
  EXPECT_FALSE(fs::exists(root_ / "replica/Docs/.tavmo-trash"));
  auto stamp = fs::last_write_time(root_ / "replica/Docs/d0/f0");
  // Started again without restart: nothing to do. Restarted: every file is
  // found present, none copied again.
  EXPECT_EQ(svc_->StartInitialCopy(ctx, st_.ID, target_, false)->Phase, "done");
  EXPECT_EQ(runJobs(kJobInitialCopy), 0);
  ASSERT_TRUE(svc_->RestartInitialCopy(ctx, st_.ID));
  runJobs(kJobInitialCopy);
  r = row();
  EXPECT_EQ(r.Phase, "done");
  EXPECT_EQ(r.Present, 23);
  EXPECT_EQ(r.Copied, 0);
  EXPECT_EQ(fs::last_write_time(root_ / "replica/Docs/d0/f0"), stamp);
  auto list = svc_->InitialCopies(ctx);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].StorageName, "Docs");
  EXPECT_EQ((*list)[0].TargetName, "offsite");
  EXPECT_EQ((*list)[0].Done, 23);
  nlohmann::ordered_json j = (*list)[0];
  EXPECT_FALSE(j.contains("cursor"));
  EXPECT_FALSE(j.contains("lease_owner"));
}

TEST_F(Copies, ProgressPassesOnlyFilesThatAllEndedAndResumesWithoutCopyingTwice) {
  for (int i = 0; i < 12; ++i) writeFile(root_ / "primary" / ("f" + std::to_string(100 + i)), "body " + std::to_string(i));
  std::promise<void> go;
  auto held = std::make_shared<HoldsOne>(localAt(root_ / "replica"), "f103", go.get_future().share());
  auto entered = held->Entered();
  build(held);
  // The lease is renewed (and the row saved) about every second.
  svc_->SetSlice(2s, 0);
  svc_->SetLease(1s);
  ASSERT_TRUE(svc_->StartInitialCopy(ctx, st_.ID, target_, false));
  auto op = queue_->Dequeue(ctx, {std::string(kJobInitialCopy)});
  ASSERT_TRUE(op);
  std::thread worker([&] { EXPECT_TRUE(svc_->HandleInitialCopy(ctx, *op)); });
  ASSERT_EQ(entered.wait_for(30s), std::future_status::ready);
  // The files after the held one reach the replica beside it ...
  auto landed = [&] {
    int n = 0;
    for (int i = 0; i < 12; ++i) n += fs::exists(root_ / "replica/Docs" / ("f" + std::to_string(100 + i)));
    return n;
  };
  for (auto until = std::chrono::steady_clock::now() + 30s; landed() < 11 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(landed(), 11);
  // ... but what is saved stops before it.
  model::ReplicaInitialCopy saved;
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    saved = row();
    if (saved.Phase == "copying" && saved.Cursor == "/f102") break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(saved.Phase, "copying");
  EXPECT_EQ(saved.Cursor, "/f102");
  EXPECT_EQ(saved.Copied, 3);
  go.set_value();
  worker.join();
  (void)queue_->Ack(ctx, op->ID);
  runJobs(kJobInitialCopy);
  EXPECT_EQ(row().Phase, "done");
  EXPECT_EQ(row().Copied, 12);
  std::map<std::string, fs::file_time_type> stamps;
  for (const auto& e : fs::directory_iterator(root_ / "replica/Docs")) stamps[e.path().filename()] = e.last_write_time();
  // A server that died with the row as it was saved then resumes at its
  // cursor: the held file and those beyond it are found present.
  saved.LeaseOwner.clear();
  saved.LeaseUntil = 0;
  ASSERT_TRUE(store->SaveReplicaInitialCopy(ctx, saved, "").value_or(false));
  build();
  ASSERT_TRUE(svc_->StartInitialCopy(ctx, st_.ID, target_, false));
  EXPECT_GE(runJobs(kJobInitialCopy), 1);
  auto r = row();
  EXPECT_EQ(r.Phase, "done");
  EXPECT_EQ(r.Copied, 3);
  EXPECT_EQ(r.Present, 9);
  EXPECT_EQ(r.Total, 12);
  for (const auto& e : fs::directory_iterator(root_ / "replica/Docs"))
    EXPECT_EQ(e.last_write_time(), stamps[e.path().filename()]) << e.path() << " was copied again";
}

TEST_F(Copies, AnUnreachableTargetWaitsAndTheNextSliceFinishes) {
  for (int i = 0; i < 14; ++i) writeFile(root_ / "primary" / ("f" + std::to_string(i)), "x");
  // A regular file stands where the replica's root folder should be.
  fs::remove_all(root_ / "replica");
  writeFile(root_ / "replica", "not a folder");
  build();
  svc_->SetRetryAfter(0s);
  ASSERT_TRUE(svc_->StartInitialCopy(ctx, st_.ID, target_, false));
  auto op = queue_->Dequeue(ctx, {std::string(kJobInitialCopy)});
  ASSERT_TRUE(op);
  ASSERT_TRUE(svc_->HandleInitialCopy(ctx, *op));
  ASSERT_TRUE(queue_->Ack(ctx, op->ID));
  auto r = row();
  EXPECT_EQ(r.Phase, "waiting");
  EXPECT_EQ(r.LastError.rfind("replication target unreachable: ", 0), 0u) << r.LastError;
  EXPECT_EQ(r.Failed, 0) << "the streak that found the target down was counted";
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_NE(events_[0].find("replica_fail"), std::string::npos);
  EXPECT_NE(events_[0].find("\"initial\":true"), std::string::npos);
  fs::remove(root_ / "replica");
  fs::create_directories(root_ / "replica");
  build();  // the target opens again
  svc_->SetRetryAfter(0s);
  auto pending = queue_->List(ctx, "pending", 10, 0);
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->Ops.size(), 1u) << "no next slice was queued";
  std::this_thread::sleep_for(1100ms);  // its time is kept to the second
  EXPECT_GE(runJobs(kJobInitialCopy), 1);
  r = row();
  EXPECT_EQ(r.Phase, "done");
  EXPECT_EQ(r.Copied, 14);
  EXPECT_EQ(r.Failed, 0);
}

TEST_F(Copies, TheLeaseIsRenewedWhileOneLongFileIsCopied) {
  // 256 MiB reach the replica in about three seconds; the lease is two.
  {
    std::ofstream big(root_ / "primary/big.bin", std::ios::binary);
    std::string mib(1 << 20, 'z');
    for (int i = 0; i < 256; ++i) big << mib;
  }
  build(std::make_shared<Slow>(localAt(root_ / "replica"), 12ms));
  svc_->SetSlice(1s, 1);
  svc_->SetLease(1s);
  ASSERT_TRUE(svc_->StartInitialCopy(ctx, st_.ID, target_, false));
  // The counting slice, then the copying one in a worker of its own.
  auto count = queue_->Dequeue(ctx, {std::string(kJobInitialCopy)});
  ASSERT_TRUE(count);
  ASSERT_TRUE(svc_->HandleInitialCopy(ctx, *count));
  ASSERT_TRUE(queue_->Ack(ctx, count->ID));
  auto copy = queue_->Dequeue(ctx, {std::string(kJobInitialCopy)});
  ASSERT_TRUE(copy);
  std::thread worker([&] { EXPECT_TRUE(svc_->HandleInitialCopy(ctx, *copy)); });
  // A second worker tries to take the copy over well after the first
  // lease would have ended.
  std::this_thread::sleep_for(2500ms);
  auto now = base::UnixSeconds(base::Now());
  auto took = store->ClaimReplicaInitialCopy(ctx, st_.ID, target_, "intruder", now, now + 60);
  ASSERT_TRUE(took);
  EXPECT_FALSE(*took) << "the lease ran out while the file was copying";
  worker.join();
  (void)queue_->Ack(ctx, copy->ID);
  runJobs(kJobInitialCopy);
  auto r = row();
  EXPECT_EQ(r.Phase, "done");
  EXPECT_EQ(r.Copied, 1);
  EXPECT_EQ(fs::file_size(root_ / "replica/Docs/big.bin"), 256u << 20);
}

TEST_F(Copies, ReconcileQueuesEachFailureOnceAndRetriesResolveThem) {
  build();
  constexpr int kRows = 2500;
  for (int i = 0; i < kRows; ++i) {
    std::string p = "r/f" + std::to_string(i);
    writeFile(root_ / "primary" / p, "v" + std::to_string(i));
    ASSERT_TRUE(store->UpsertReplicaFailure(ctx, st_.ID, p, "write", "REPLICA_WRITE_FAIL", "earlier"));
  }
  auto first = svc_->ReconcileAll(ctx);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Queued, kRows);
  EXPECT_EQ(first->AlreadyQueued, 0);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0], "replica_reconcile_done {\"queued\":2500}");
  auto again = svc_->ReconcileAll(ctx);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Queued, 0);
  EXPECT_EQ(again->AlreadyQueued, kRows);
  EXPECT_EQ(events_.size(), 1u) << "a pass that queued nothing announced";
  EXPECT_EQ(runJobs(kJobRetry), kRows);
  EXPECT_EQ(*store->CountUnresolvedReplicaFailures(ctx), 0);
  EXPECT_EQ(readText(root_ / "replica/Docs/r/f2499"), "v2499");
  auto third = svc_->ReconcileAll(ctx);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->Queued + third->AlreadyQueued, 0);
}

// The queue gives a job's key up once a worker takes it; a retry taken or
// running then still counts as queued, and a pass meanwhile queues it not
// again.
TEST_F(Copies, ARetryThatIsRunningCountsAsQueued) {
  std::promise<void> go;
  auto gated = std::make_shared<Gated>(localAt(root_ / "replica"), go.get_future().share());
  auto entered = gated->Entered();
  build(gated);
  writeFile(root_ / "primary/r/a.txt", "a");
  ASSERT_TRUE(store->UpsertReplicaFailure(ctx, st_.ID, "r/a.txt", "write", "REPLICA_WRITE_FAIL", "earlier"));
  auto first = svc_->ReconcileAll(ctx);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Queued, 1);
  auto job = queue_->Dequeue(ctx, {std::string(kJobRetry)});
  ASSERT_TRUE(job) << job.error().message();
  // Taken by a worker, not started yet: the queue has let its key go.
  auto taken = svc_->ReconcileAll(ctx);
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_EQ(taken->Queued, 0) << "a retry a worker had just taken was queued again";
  EXPECT_EQ(taken->AlreadyQueued, 1);
  auto left = queue_->List(ctx, "pending", 100, 0);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->Ops.empty()) << "a twin of the taken retry waits in the queue";
  std::thread worker([&] { EXPECT_TRUE(svc_->HandleRetry(ctx, *job)); });
  ASSERT_EQ(entered.wait_for(30s), std::future_status::ready) << "the retry never reached the replica";
  auto during = svc_->ReconcileAll(ctx);
  ASSERT_TRUE(during) << during.error().message();
  EXPECT_EQ(during->Queued, 0) << "a running retry was queued again";
  EXPECT_EQ(during->AlreadyQueued, 1);
  go.set_value();
  worker.join();
  ASSERT_TRUE(queue_->Ack(ctx, job->ID));
  EXPECT_EQ(*store->CountUnresolvedReplicaFailures(ctx), 0);
  EXPECT_EQ(readText(root_ / "replica/Docs/r/a.txt"), "a");
  auto after = svc_->ReconcileAll(ctx);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Queued + after->AlreadyQueued, 0);
}

TEST_F(Copies, RetriesRefuseBadPayloadsAndResolveWhatNoLongerReplicates) {
  build();
  struct Case {
    nlohmann::json payload;
    std::string err;  // "" : succeeds
  };
  const Case cases[] = {
      {{{"storage_id", st_.ID}, {"op", "write"}}, "replica retry: missing path/op in payload"},
      {{{"storage_id", st_.ID}, {"path", "a"}, {"op", "rename"}}, "replica retry: unknown op \"rename\""},
      {{{"storage_id", st_.ID}, {"path", "gone.txt"}, {"op", "write"}}, ""},
      {{{"storage_id", 999}, {"path", "x.txt"}, {"op", "delete"}}, ""},
  };
  ASSERT_TRUE(store->UpsertReplicaFailure(ctx, st_.ID, "gone.txt", "write", "REPLICA_WRITE_FAIL", "x"));
  for (const auto& c : cases) {
    queue::Op op;
    op.Payload = c.payload;
    auto st = svc_->HandleRetry(ctx, op);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << c.payload.dump() << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.payload.dump();
      EXPECT_EQ(st.error().message(), c.err);
    }
  }
  EXPECT_EQ(*store->CountUnresolvedReplicaFailures(ctx), 0) << "a file gone from the primary stayed failed";
}

// Whoever drops a storage's driver last after a retry has answered, the
// driver is taken down on that thread and never on one of the fan-out's
// own (which would have to join itself). The pool's thread is held between
// the retry's answer and the end of its job while every other holder lets
// go.
TEST_F(Copies, ARetryLeavesTheDriverToWhoeverDropsItLast) {
  std::promise<void> open;
  build(std::make_shared<HeldAfterAnswer>(localAt(root_ / "replica"), open.get_future().share()));
  writeFile(root_ / "replica/Docs/old.txt", "stale");
  std::weak_ptr<storage::Driver> watched = drv_;
  queue::Op op;
  op.Payload = {{"storage_id", st_.ID}, {"path", "old.txt"}, {"op", "delete"}};
  auto st = svc_->HandleRetry(ctx, op);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_FALSE(fs::exists(root_ / "replica/Docs/old.txt"));
  // The storage's driver replaced: the old one goes once its jobs end.
  std::thread dropper([d = std::move(drv_)]() mutable { d.reset(); });
  for (auto until = std::chrono::steady_clock::now() + 30s;
       watched.use_count() > 1 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_LE(watched.use_count(), 1) << "the retry's caller still holds the driver after its answer";
  open.set_value();
  dropper.join();
  EXPECT_TRUE(watched.expired());
}

TEST_F(Copies, TheReportSumsFailuresAndRepairs) {
  build();
  ASSERT_TRUE(svc_->GenerateReport(ctx));
  EXPECT_TRUE(events_.empty()) << "an empty report without a webhook was announced";
  auto rep = store->GetReplicaStatusReport(ctx);
  ASSERT_TRUE(rep && *rep);
  EXPECT_EQ((*rep)->FailedCount, 0);
  ASSERT_TRUE(store->UpsertReplicaFailure(ctx, st_.ID, "a", "write", "REPLICA_WRITE_FAIL", "x"));
  ASSERT_TRUE(store->UpsertReplicaFailure(ctx, st_.ID, "b", "write", "REPLICA_WRITE_FAIL", "x"));
  ASSERT_TRUE(store->ResolveReplicaFailure(ctx, st_.ID, "b", "write"));
  ASSERT_TRUE(svc_->GenerateReport(ctx));
  rep = store->GetReplicaStatusReport(ctx);
  EXPECT_EQ((*rep)->FailedCount, 1);
  EXPECT_EQ((*rep)->RepairedCount, 1);
  auto summary = nlohmann::json::parse((*rep)->SummaryJSON.text);
  EXPECT_EQ(summary["sample"].size(), 1u);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].rfind("replica_status_report ", 0), 0u);
}

TEST_F(Copies, FoldersAreRenamedOnlyToFreeNames) {
  build();
  model::Storage other = MakeStorage("Other");
  other.ReplicaTargetID = target_;
  ASSERT_TRUE(store->UpdateStorage(ctx, other));
  ASSERT_TRUE(EnsureFolder(ctx, *store, &other, target_));
  auto taken = svc_->SetFolder(ctx, st_.ID, "OTHER");
  ASSERT_FALSE(taken);
  EXPECT_TRUE(base::Is(taken.error(), kErrFolderTaken));
  auto moved = svc_->SetFolder(ctx, st_.ID, "Archive: 2024");
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(moved->Folder, "Archive- 2024");
  model::Storage loose = MakeStorage("Loose");
  EXPECT_TRUE(base::Is(svc_->SetFolder(ctx, loose.ID, "x").error(), kErrNotLinked));
  auto links = svc_->Links(ctx);
  ASSERT_TRUE(links);
  ASSERT_EQ(links->size(), 2u);
  nlohmann::ordered_json j = (*links)[0];
  EXPECT_FALSE(j.contains("folder_key"));
  EXPECT_EQ(j["target_name"], "offsite");
}

TEST(Cron, ParsesFiveFieldsAndRefusesWithASentenceNamingTheField) {
  struct Case {
    std::string spec, err;  // err "" : accepted
  };
  const Case cases[] = {
      {"* * * * *", ""},
      {"0 3 * * *", ""},
      {"*/15 8-18 * jan-mar mon-fri", ""},
      {"@daily", ""},
      {"@every 2h", ""},
      {"0 3 * * * *", "a schedule has five fields (minute, hour, day of month, month, day of week); this one has 6"},
      {"61 * * * *", "the minute field has 61, outside 0 to 59"},
      {"* 24 * * *", "the hour field has 24, outside 0 to 23"},
      {"* * 0 * *", "the day of month field has 0, outside 1 to 31"},
      {"* * * 13 *", "the month field has 13, outside 1 to 12"},
      {"* * * * 8", "the day of week field has 8, outside 0 to 7"},
      {"*/0 * * * *", "the minute field has the step \"0\", which is not a number above 0"},
      {"5-1 * * * *", "the minute field has the range \"5-1\", which runs backwards"},
      {"@every 30s", "@every runs at most once a minute; give at least 1m"},
  };
  for (const auto& c : cases) {
    auto s = ParseCron(c.spec);
    if (c.err.empty()) {
      EXPECT_TRUE(s) << c.spec << ": " << s.error().message();
    } else {
      ASSERT_FALSE(s) << c.spec;
      EXPECT_EQ(s.error().message(), c.err);
    }
  }
  std::tm t{};
  t.tm_min = 30;
  t.tm_hour = 9;
  t.tm_mday = 12;
  t.tm_mon = 1;   // February
  t.tm_wday = 3;  // Wednesday
  EXPECT_TRUE(ParseCron("*/15 8-18 * jan-mar mon-fri")->Matches(t));
  EXPECT_FALSE(ParseCron("0 3 * * *")->Matches(t));
  EXPECT_TRUE(ParseCron("30 9 1 * wed")->Matches(t)) << "day of month or day of week, when both are given";
  EXPECT_TRUE(ParseCron("30 9 * * 7")->Matches([] {
    std::tm s{};
    s.tm_min = 30;
    s.tm_hour = 9;
    s.tm_mday = 1;
    s.tm_wday = 0;
    return s;
  }()));
}

TEST_F(Copies, TheScheduleRunsTheReportOncePerMinuteAndReloadsWithoutARestart) {
  std::atomic<int64_t> fake{base::UnixSeconds(base::Now()) / 60 * 60};
  std::atomic<int> runs{0};
  CronScheduler cron(store, [&](const base::Context&) {
    ++runs;
    return base::Status(base::Ok());
  });
  cron.SetClock([&] { return base::FromUnixSeconds(fake.load()); });
  model::ReplicaSettings s;
  s.ReportCron = "* * * * *";
  s.ReportEnabled = true;
  ASSERT_TRUE(store->UpsertReplicaSettings(ctx, s));
  ASSERT_TRUE(cron.Reload(ctx));
  EXPECT_EQ(cron.Current(), "* * * * *");
  cron.Start();
  for (int m = 0; m < 3; ++m) {
    std::this_thread::sleep_for(600ms);
    fake += 20;  // within the same minute: no second run
    std::this_thread::sleep_for(600ms);
    fake += 40;
  }
  std::this_thread::sleep_for(600ms);
  cron.Stop();
  EXPECT_EQ(runs.load(), 3) << "one run per minute over three minute changes, none in the minute of the reload";
  s.ReportCron = "0 3 * * * *";
  ASSERT_TRUE(store->UpsertReplicaSettings(ctx, s));
  auto bad = cron.Reload(ctx);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("replica cron: invalid spec \"0 3 * * * *\": a schedule has five fields", 0),
            0u)
      << bad.error().message();
  EXPECT_EQ(cron.Current(), "") << "a refused schedule left one in force";
}

}  // namespace
}  // namespace tavmo::replica
