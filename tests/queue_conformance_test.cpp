// One suite run against every queue driver (SQLite, MySQL and PostgreSQL
// when a server is available, Redis): the contract of the queue, several producer processes
// with dedup keys, a worker process killed mid-job and orphan recovery.
//
// The test binary re-runs itself as producer and worker processes
// ("--queue-child=..."), so the drivers are exercised across processes.
//
// test-peer: queue
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/log.h"
#include "base/testdir.h"
#include "catalogue/db/driver.h"
#include "catalogue/db/drivers/mysql/driver.h"
#include "catalogue/db/drivers/postgres/driver.h"
#include "catalogue/db/drivers/sqlite/driver.h"
#include "lib/redis/redis.h"
#include "lib/redis/testserver.h"
#include "lib/sql/driver.h"
#include "lib/sql/mysql_testing.h"
#include "lib/sql/postgres_testing.h"
#include "backends/queue/drivers/postgres/postgres.h"
#include "backends/queue/drivers/redis/redis.h"
#include "backends/queue/drivers/sqlite/sqlite.h"
#include "backends/queue/worker.h"

extern char** environ;

namespace tavmo {
namespace {

using namespace std::chrono_literals;
using queue::Op;

const base::Context kCtx = base::Background();

// Waits for cond; the limit only bounds a machine that is far too slow, so
// a loaded machine passes as an idle one does.
template <class F>
bool Eventually(F cond, base::Duration limit = 180s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// ---- backends --------------------------------------------------------------

// Where a driver keeps its queue: made once per test, reachable from child
// processes through `target`.
struct Backend {
  std::string name;    // registered driver name
  std::string prefix;  // error prefix
  std::string target;  // catalogue file or DSN, or Redis URL
  std::string keyPrefix;
  std::shared_ptr<sql::mysql::testing::ScratchDatabase> database;
  std::shared_ptr<sql::postgres::testing::ScratchDatabase> pg_database;
  std::filesystem::path dir;
};

std::string migrate(const std::filesystem::path& file) {
  db::sqlite::Driver d;
  auto db = d.Open(kCtx, file.string());
  if (!db) return db.error().message();
  auto st = db::Migrate(kCtx, d, *db);
  (void)db->Close();
  return st ? "" : st.error().message();
}

// A migrated catalogue: migrated once per process, copied for each test.
std::string makeSQLiteCatalogue(const std::filesystem::path& file) {
  static std::filesystem::path* dir = new std::filesystem::path(base::MakeTestDir("queue-catalogue"));
  static std::string err = [] {
    std::atexit([] { std::filesystem::remove_all(*dir); });
    return dir->empty() ? "cannot make a temporary folder" : migrate(*dir / "template.sqlite");
  }();
  if (!err.empty()) return err;
  std::error_code ec;
  std::filesystem::copy_file(*dir / "template.sqlite", file, ec);
  return ec ? ec.message() : "";
}

base::Result<std::shared_ptr<queue::Driver>> openDriver(const std::string& name, const std::string& target,
                                                        const std::string& keyPrefix, queue::Config cfg = {}) {
  std::shared_ptr<queue::Driver> drv;
  if (name == "sqlite" || name == "mysql") {
    std::unique_ptr<db::Driver> d;
    if (name == "mysql") d = std::make_unique<db::mysql::Driver>();
    else d = std::make_unique<db::sqlite::Driver>();
    auto db = d->Open(kCtx, target);
    if (!db) return base::Fail(db.error());
    cfg["db"] = *db;
    drv = std::make_shared<queue::sqlite::Driver>(name == "mysql");
  } else if (name == "postgres") {
    auto db = db::postgres::Driver().Open(kCtx, target);
    if (!db) return base::Fail(db.error());
    cfg["db"] = *db;
    drv = std::make_shared<queue::postgres::Driver>();
  } else {
    cfg["url"] = target;
    cfg["key_prefix"] = keyPrefix;
    drv = std::make_shared<queue::redis::Driver>();
  }
  TRY(drv->Init(kCtx, cfg));
  return drv;
}

// ---- child processes -------------------------------------------------------

int childMain(const std::map<std::string, std::string>& a) {
  auto drv = openDriver(a.at("backend"), a.at("target"), a.count("prefix") ? a.at("prefix") : "");
  if (!drv) {
    fprintf(stderr, "child: %s\n", drv.error().message().c_str());
    return 2;
  }
  const std::string mode = a.at("queue-child");
  std::ofstream out(a.at("out"));
  if (mode == "produce") {
    // Own keys from..from+count, then dups keys already given to another.
    int from = std::stoi(a.at("from")), count = std::stoi(a.at("count"));
    int dupFrom = std::stoi(a.at("dup-from")), dups = std::stoi(a.at("dups"));
    int ok = 0, dup = 0;
    auto put = [&](int k) -> bool {
      Op op;
      op.Type = "conf";
      op.DedupKey = "k" + std::to_string(k);
      op.Payload = {{"key", k}};
      // A busy catalogue on a loaded machine is retried for a long while.
      for (auto until = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < until;) {
        auto r = (*drv)->Enqueue(kCtx, op);
        if (r) return ++ok, true;
        if (base::Is(r.error(), queue::kErrDuplicate)) return ++dup, true;
        fprintf(stderr, "child: enqueue: %s\n", r.error().message().c_str());
        std::this_thread::sleep_for(20ms);
      }
      return false;
    };
    for (int i = 0; i < count; ++i) {
      if (!put(from + i)) return 3;
      if (i < dups && !put(dupFrom + i)) return 3;
    }
    out << ok << " " << dup << "\n";
    return 0;
  }
  if (mode == "drain") {
    int empties = 0;
    while (empties < 3) {
      auto op = (*drv)->Dequeue(kCtx, {"conf"});
      if (!op) {
        if (base::Is(op.error(), queue::kErrEmpty)) {
          auto s = (*drv)->Stats(kCtx);
          if (s && s->Pending == 0) ++empties;
        }
        std::this_thread::sleep_for(10ms);
        continue;
      }
      empties = 0;
      out << op->Payload->value("key", -1) << "\n" << std::flush;
      // A busy catalogue is retried: a job left unacknowledged stays running.
      for (auto until = std::chrono::steady_clock::now() + 120s;;) {
        auto st = (*drv)->Ack(kCtx, op->ID);
        if (st) break;
        fprintf(stderr, "child: ack: %s\n", st.error().message().c_str());
        if (std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(20ms);
      }
    }
    return 0;
  }
  if (mode == "hang") {
    for (;;) {
      auto op = (*drv)->Dequeue(kCtx, {"hang"});
      if (op) {
        out << op->ID << "\n" << std::flush;
        for (;;) pause();  // "working" until killed
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  return 4;
}

pid_t spawnChild(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"/proc/self/exe"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : all) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

int waitChild(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One Redis server for the whole executable; every test keeps to keys of
// its own.
redis::testing::Server& sharedRedis(std::string& why) {
  static auto* srv = new redis::testing::Server();
  static std::string startErr = [] {
    std::string e = srv->Start();
    std::atexit([] { srv->Stop(); });
    return e;
  }();
  why = startErr;
  return *srv;
}

int nextKeySpace() {
  static std::atomic<int> n{0};
  return ++n;
}

// ---- the suite -------------------------------------------------------------

class QueueConformance : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    b.name = GetParam();
    b.dir = base::MakeTestDir("queue-" + b.name);
    ASSERT_FALSE(b.dir.empty());
    if (b.name == "sqlite") {
      b.prefix = "queue/sqlite";
      b.target = (b.dir / "catalogue.sqlite").string();
      std::string err = makeSQLiteCatalogue(b.target);
      ASSERT_TRUE(err.empty()) << err;
    } else if (b.name == "mysql") {
      auto server = sql::mysql::testing::FindPrivateServer();
      if (server.dsn.empty()) GTEST_SKIP() << server.skip;
      b.prefix = "queue/sqlite";  // the SQLite driver in MySQL mode
      auto scratch = sql::mysql::testing::ScratchDatabase::Create(server.dsn, "queue");
      ASSERT_TRUE(scratch) << scratch.error().message();
      b.database = std::make_shared<sql::mysql::testing::ScratchDatabase>(std::move(*scratch));
      b.target = b.database->DSN();
      db::mysql::Driver d;
      auto db = d.Open(kCtx, b.target);
      ASSERT_TRUE(db) << db.error().message();
      auto st = db::Migrate(kCtx, d, *db);
      (void)db->Close();
      ASSERT_TRUE(st) << st.error().message();
    } else if (b.name == "postgres") {
      auto server = sql::postgres::testing::FindPrivateServer();
      if (server.dsn.empty()) GTEST_SKIP() << server.skip;
      b.prefix = "queue/postgres";
      auto scratch = sql::postgres::testing::ScratchDatabase::Create(server.dsn, "queue");
      ASSERT_TRUE(scratch) << scratch.error().message();
      b.pg_database = std::make_shared<sql::postgres::testing::ScratchDatabase>(std::move(*scratch));
      b.target = b.pg_database->DSN();
      db::postgres::Driver d;
      auto db = d.Open(kCtx, b.target);
      ASSERT_TRUE(db) << db.error().message();
      auto st = db::Migrate(kCtx, d, *db);
      (void)db->Close();
      ASSERT_TRUE(st) << st.error().message();
    } else {
      b.prefix = "queue/redis";
      std::string why;
      redis::testing::Server& srv = sharedRedis(why);
      if (!why.empty()) GTEST_SKIP() << "redis: " << why;
      b.target = srv.URL();
      b.keyPrefix = "conf:" + std::to_string(::getpid()) + ":" + std::to_string(nextKeySpace());
    }
    auto d = openDriver(b.name, b.target, b.keyPrefix);
    ASSERT_TRUE(d) << d.error().message();
    drv = *d;
  }
  void TearDown() override {
    if (drv) (void)drv->Close();
    drv.reset();
    b.database.reset();
    b.pg_database.reset();
    if (!b.dir.empty()) std::filesystem::remove_all(b.dir);
  }

  std::vector<std::string> childArgs(const std::string& mode, const std::filesystem::path& out) {
    return {"--queue-child=" + mode, "--backend=" + b.name, "--target=" + b.target, "--prefix=" + b.keyPrefix,
            "--out=" + out.string()};
  }

  std::string Enq(std::string type, int64_t priority = 0, std::string dedup = "") {
    Op op;
    op.Type = std::move(type);
    op.Priority = priority;
    op.DedupKey = std::move(dedup);
    auto r = drv->Enqueue(kCtx, op);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or("");
  }
  Op Claim(std::vector<std::string> types = {}) {
    auto r = drv->Dequeue(kCtx, types);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(Op{});
  }
  // Nothing claimable now. A short context bounds the Redis driver's wait
  // on its doorbell.
  bool Empty(std::vector<std::string> types = {}) {
    auto [ctx, cancel] = base::WithTimeout(kCtx, 300ms);
    auto r = drv->Dequeue(ctx, types);
    cancel();
    if (r) ADD_FAILURE() << "claimed " << r->ID << " of type " << r->Type;
    return !r && base::Is(r.error(), queue::kErrEmpty);
  }

  Backend b;
  std::shared_ptr<queue::Driver> drv;
};

TEST_P(QueueConformance, Lifecycle) {
  EXPECT_EQ(drv->Name(), b.name);
  auto noType = drv->Enqueue(kCtx, Op{});
  ASSERT_FALSE(noType);
  EXPECT_EQ(noType.error().message(), b.prefix + ": op.Type required");

  std::string id = Enq("t");
  EXPECT_EQ(id.size(), 32u);
  Op got = drv->Get(kCtx, id).value();
  EXPECT_EQ(got.Status, "pending");
  EXPECT_EQ(got.MaxAttempts, 3);
  EXPECT_EQ(got.Attempts, 0);
  EXPECT_TRUE(got.Payload->is_object());
  EXPECT_TRUE(base::Is(drv->Get(kCtx, "nope").error(), queue::kErrNotFound));

  Op c = Claim();
  EXPECT_EQ(c.ID, id);
  EXPECT_EQ(c.Status, "running");
  EXPECT_EQ(c.Attempts, 1);
  EXPECT_TRUE(c.StartedAt.has_value());
  auto cancelRunning = drv->Cancel(kCtx, id);
  ASSERT_FALSE(cancelRunning);
  EXPECT_EQ(cancelRunning.error().message(), b.prefix + ": cancel: op already in status \"running\"");
  EXPECT_TRUE(base::Is(drv->Cancel(kCtx, "nope").error(), queue::kErrNotFound));

  ASSERT_TRUE(drv->Fail(kCtx, id, "broke", false));
  got = drv->Get(kCtx, id).value();
  EXPECT_EQ(got.Status, "failed");
  EXPECT_EQ(got.LastError, "broke");
  EXPECT_TRUE(got.FinishedAt.has_value());
  EXPECT_FALSE(got.StartedAt.has_value());

  ASSERT_TRUE(drv->Retry(kCtx, id));
  EXPECT_TRUE(base::Is(drv->Retry(kCtx, id).error(), queue::kErrNotFound));  // pending now
  got = drv->Get(kCtx, id).value();
  EXPECT_EQ(got.Status, "pending");
  EXPECT_EQ(got.LastError, "");
  EXPECT_EQ(got.Attempts, 1);
  c = Claim();
  EXPECT_EQ(c.Attempts, 2);
  ASSERT_TRUE(drv->Ack(kCtx, id));
  got = drv->Get(kCtx, id).value();
  EXPECT_EQ(got.Status, "done");
  EXPECT_TRUE(base::Is(drv->Retry(kCtx, id).error(), queue::kErrNotFound));
  EXPECT_TRUE(base::Is(drv->Ack(kCtx, "nope").error(), queue::kErrNotFound));

  std::string cancelled = Enq("t");
  ASSERT_TRUE(drv->Cancel(kCtx, cancelled));
  EXPECT_EQ(drv->Get(kCtx, cancelled)->Status, "cancelled");
  std::string pending = Enq("t");

  queue::Stats s = drv->Stats(kCtx).value();
  EXPECT_EQ(s.Pending, 1);
  EXPECT_EQ(s.Running, 0);
  EXPECT_EQ(s.Failed, 0);
  EXPECT_EQ(s.Done24h, 1);
  EXPECT_EQ(s.Cancelled, 1);
  queue::Page all = drv->List(kCtx, "", 0, 0).value();
  EXPECT_EQ(all.Total, 3);
  EXPECT_EQ(all.Ops.size(), 3u);
  queue::Page onlyPending = drv->List(kCtx, "pending", 501, -4).value();
  ASSERT_EQ(onlyPending.Ops.size(), 1u);
  EXPECT_EQ(onlyPending.Ops[0].ID, pending);
  queue::Page page = drv->List(kCtx, "", 1, 1).value();
  EXPECT_EQ(page.Total, 3);
  EXPECT_EQ(page.Ops.size(), 1u);
}

TEST_P(QueueConformance, PriorityThenEnqueueOrder) {
  std::string a = Enq("t", 0), b2 = Enq("t", 0), c = Enq("t", 5), d = Enq("t", -1), e = Enq("t", 0);
  std::vector<std::string> order;
  for (int i = 0; i < 5; ++i) order.push_back(Claim().ID);
  EXPECT_EQ(order, (std::vector<std::string>{c, a, b2, e, d}));
  EXPECT_TRUE(Empty());
}

TEST_P(QueueConformance, TypeFiltersAndABacklogOfAnotherType) {
  for (int i = 0; i < 1100; ++i) Enq("bulk", 1);
  std::string rare = Enq("rare", 0);
  EXPECT_EQ(Claim({"rare"}).ID, rare);
  EXPECT_TRUE(Empty({"rare", "none"}));
  EXPECT_EQ(Claim({"bulk"}).Type, "bulk");
  EXPECT_EQ(Claim().Type, "bulk");
}

TEST_P(QueueConformance, DedupKeyHeldWhilePending) {
  std::string first = Enq("t", 0, "key-1");
  Op dup;
  dup.Type = "t";
  dup.DedupKey = "key-1";
  EXPECT_TRUE(base::Is(drv->Enqueue(kCtx, dup).error(), queue::kErrDuplicate));
  EXPECT_EQ(drv->Stats(kCtx)->Pending, 1);
  EXPECT_EQ(Claim().ID, first);
  std::string second = Enq("t", 0, "key-1");  // claimed: the key is free again
  ASSERT_TRUE(drv->Cancel(kCtx, second));
  std::string third = Enq("t", 0, "key-1");  // cancelled: free again
  EXPECT_NE(third, second);
  // Failing the first op with retry puts it back without colliding.
  ASSERT_TRUE(drv->Fail(kCtx, first, "again", true));
  EXPECT_EQ(drv->Get(kCtx, first)->Status, "pending");
  // A delayed op holds its key too.
  Op delayed;
  delayed.Type = "t";
  delayed.DedupKey = "key-2";
  delayed.NotBefore = base::Now() + 1h;
  ASSERT_TRUE(drv->Enqueue(kCtx, delayed));
  EXPECT_TRUE(base::Is(drv->Enqueue(kCtx, delayed).error(), queue::kErrDuplicate));
}

TEST_P(QueueConformance, DelaysAndRetryBackoff) {
  Op op;
  op.Type = "later";
  op.NotBefore = base::Now() + 3s;
  std::string id = drv->Enqueue(kCtx, op).value();
  EXPECT_TRUE(drv->Get(kCtx, id)->NotBefore.has_value());
  EXPECT_TRUE(Empty({"later"}));
  std::optional<Op> claimed;
  ASSERT_TRUE(Eventually([&] {
    auto r = drv->Dequeue(kCtx, {"later"});
    if (r) claimed = *r;
    return r.has_value();
  }));
  EXPECT_EQ(claimed->ID, id);
  EXPECT_GE(base::Now(), *op.NotBefore);

  // A failed run with retry waits its 30 s.
  base::Time before = base::Now();
  ASSERT_TRUE(drv->Fail(kCtx, id, "try later", true));
  Op back = drv->Get(kCtx, id).value();
  EXPECT_EQ(back.Status, "pending");
  EXPECT_EQ(back.LastError, "try later");
  ASSERT_TRUE(back.NotBefore.has_value());
  EXPECT_GE(*back.NotBefore, before + 29s);
  EXPECT_LE(*back.NotBefore, before + 32s + 5s);
  EXPECT_TRUE(Empty({"later"}));
}

TEST_P(QueueConformance, RecoverOrphans) {
  Op spent;
  spent.Type = "t";
  spent.MaxAttempts = 1;
  std::string spentID = drv->Enqueue(kCtx, spent).value();
  std::string freshID = Enq("t");
  ASSERT_EQ(Claim().ID, spentID);
  ASSERT_EQ(Claim().ID, freshID);
  // Claimed just now: a grace of an hour leaves both running.
  queue::Recovered r = drv->RecoverOrphans(kCtx, 1h);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Count, 0);
  std::this_thread::sleep_for(1100ms);  // started_at has whole seconds on SQLite
  r = drv->RecoverOrphans(kCtx, base::Duration::zero());
  ASSERT_TRUE(r.Err) << r.Err.error().message();
  EXPECT_EQ(r.Count, 2);
  Op a = drv->Get(kCtx, spentID).value();
  EXPECT_EQ(a.Status, "failed");
  EXPECT_EQ(a.LastError, queue::InterruptedError);
  Op f = drv->Get(kCtx, freshID).value();
  EXPECT_EQ(f.Status, "pending");
  EXPECT_EQ(f.Attempts, 1);
  EXPECT_EQ(Claim().ID, freshID);
}

// 1,000 distinct jobs from 4 producer processes, each of which also offers
// 50 keys another producer owns; then 16 pool workers here and 2 worker
// processes drain the queue: every job runs exactly once.
TEST_P(QueueConformance, ProducersAndWorkersAcrossProcesses) {
  constexpr int kProducers = 4, kPer = 250, kDups = 50;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProducers; ++p) {
    auto args = childArgs("produce", b.dir / ("produce" + std::to_string(p)));
    args.push_back("--from=" + std::to_string(p * kPer));
    args.push_back("--count=" + std::to_string(kPer));
    args.push_back("--dup-from=" + std::to_string(((p + 1) % kProducers) * kPer));
    args.push_back("--dups=" + std::to_string(kDups));
    kids.push_back(spawnChild(args));
  }
  int ok = 0, dup = 0;
  for (int p = 0; p < kProducers; ++p) {
    ASSERT_EQ(waitChild(kids[p]), 0) << "producer " << p;
    std::istringstream in(readFile(b.dir / ("produce" + std::to_string(p))));
    int o = 0, d = 0;
    in >> o >> d;
    ok += o;
    dup += d;
  }
  EXPECT_EQ(ok, kProducers * kPer);
  EXPECT_EQ(dup, kProducers * kDups);
  EXPECT_EQ(drv->Stats(kCtx)->Pending, kProducers * kPer);

  std::mutex mu;
  std::vector<int> seen;
  queue::Pool pool(drv, 16, {queue::WithPollInterval(20ms)});
  pool.Register("conf", [&](const base::Context&, const Op& op) {
    std::lock_guard lock(mu);
    seen.push_back(op.Payload->value("key", -1));
    return base::Ok();
  });
  pid_t w1 = spawnChild(childArgs("drain", b.dir / "drain1"));
  pid_t w2 = spawnChild(childArgs("drain", b.dir / "drain2"));
  pool.Start(kCtx);
  EXPECT_EQ(waitChild(w1), 0);
  EXPECT_EQ(waitChild(w2), 0);
  ASSERT_TRUE(Eventually([&] {
    auto s = drv->Stats(kCtx);
    return s && s->Pending == 0 && s->Running == 0;
  }));
  pool.Stop();

  std::map<int, int> counts;
  for (int k : seen) counts[k]++;
  size_t inChildren = 0;
  for (const char* f : {"drain1", "drain2"}) {
    std::istringstream in(readFile(b.dir / f));
    int k;
    while (in >> k) {
      counts[k]++;
      ++inChildren;
    }
  }
  EXPECT_EQ(counts.size(), size_t(kProducers * kPer));
  for (const auto& [k, n] : counts) EXPECT_EQ(n, 1) << "key " << k;
  EXPECT_GE(counts.begin()->first, 0);
  EXPECT_LT(counts.rbegin()->first, kProducers * kPer);
  EXPECT_EQ(drv->Stats(kCtx)->Done24h, std::min<int64_t>(kProducers * kPer, b.name == "redis" ? 1000 : 1 << 30));
  std::cout << "[ info     ] " << b.name << ": " << seen.size() << " jobs ran in this process's pool, " << inChildren
            << " in the two worker processes\n";
}

// A worker process dies by SIGKILL in the middle of a job; orphan recovery
// puts the job back and another worker runs it.
TEST_P(QueueConformance, KilledWorkerJobIsRecovered) {
  Op op;
  op.Type = "hang";
  std::string id = drv->Enqueue(kCtx, op).value();
  auto outFile = b.dir / "hang";
  pid_t pid = spawnChild(childArgs("hang", outFile));
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(Eventually([&] { return readFile(outFile).find(id) != std::string::npos; }));
  EXPECT_EQ(drv->Get(kCtx, id)->Status, "running");
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_EQ(waitChild(pid), 128 + SIGKILL);
  EXPECT_EQ(drv->Get(kCtx, id)->Status, "running");  // nobody told the queue
  std::this_thread::sleep_for(1100ms);
  queue::Recovered r = drv->RecoverOrphans(kCtx, base::Duration::zero());
  ASSERT_TRUE(r.Err) << r.Err.error().message();
  EXPECT_EQ(r.Count, 1);
  Op again = Claim({"hang"});
  EXPECT_EQ(again.ID, id);
  EXPECT_EQ(again.Attempts, 2);
  ASSERT_TRUE(drv->Ack(kCtx, id));
}

// Two servers A and B on one queue, each claiming in its own name: a
// starting A takes back its own running job at once and leaves B's live
// one; a lease that runs out without renewal is taken back by the other
// server, a renewed one never.
TEST_P(QueueConformance, LeasesKeepAnotherLiveServersWork) {
  auto server = [&](const std::string& id) {
    auto d = openDriver(b.name, b.target, b.keyPrefix, {{"server_id", id}, {"lease", base::Duration(2s)}});
    EXPECT_TRUE(d) << d.error().message();
    return d.value_or(nullptr);
  };
  auto a = server("aaaaaaaaaaaaaaaa"), bb = server("bbbbbbbbbbbbbbbb");
  ASSERT_TRUE(a && bb);
  std::string mine = Enq("lease"), theirs = Enq("lease");
  ASSERT_EQ(a->Dequeue(kCtx, {"lease"})->ID, mine);
  ASSERT_EQ(bb->Dequeue(kCtx, {"lease"})->ID, theirs);

  // A restarts: an hour of grace, yet its own job is back at once.
  queue::Recovered r = a->RecoverOrphans(kCtx, 1h);
  ASSERT_TRUE(r.Err) << r.Err.error().message();
  EXPECT_EQ(r.Count, 1);
  EXPECT_EQ(drv->Get(kCtx, mine)->Status, "pending");
  EXPECT_EQ(drv->Get(kCtx, theirs)->Status, "running");
  ASSERT_EQ(a->Dequeue(kCtx, {"lease"})->ID, mine);

  // B keeps renewing; A's lease runs out (2 s, whole seconds).
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(bb->Renew(kCtx));
    std::this_thread::sleep_for(1s);
  }
  r = bb->RecoverExpired(kCtx);
  ASSERT_TRUE(r.Err) << r.Err.error().message();
  EXPECT_EQ(r.Count, 1);
  EXPECT_EQ(drv->Get(kCtx, mine)->Status, "pending");
  // A, late, can no longer finish the job it lost, neither taken back nor
  // claimed again by B.
  auto lost = a->Ack(kCtx, mine);
  EXPECT_TRUE(!lost && base::Is(lost.error(), queue::kErrNotFound));
  EXPECT_EQ(drv->Get(kCtx, mine)->Status, "pending");
  ASSERT_EQ(bb->Dequeue(kCtx, {"lease"})->ID, mine);
  lost = a->Fail(kCtx, mine, "late", true);
  EXPECT_TRUE(!lost && base::Is(lost.error(), queue::kErrNotFound));
  EXPECT_EQ(drv->Get(kCtx, mine)->Status, "running");
  ASSERT_TRUE(bb->Ack(kCtx, mine));
  r = a->RecoverExpired(kCtx);
  ASSERT_TRUE(r.Err) << r.Err.error().message();
  EXPECT_EQ(r.Count, 0);
  EXPECT_EQ(drv->Get(kCtx, theirs)->Status, "running");
  // Nor does a start of A take B's renewed job.
  EXPECT_EQ(a->RecoverOrphans(kCtx, base::Duration::zero()).Count, 0);
  EXPECT_EQ(drv->Get(kCtx, theirs)->Status, "running");
  ASSERT_TRUE(bb->Ack(kCtx, theirs));
  (void)a->Close();
  (void)bb->Close();
}

// ---- what only the Redis driver does ----------------------------------------

class RedisQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    redis::testing::Server& srv = sharedRedis(why);
    if (!why.empty()) GTEST_SKIP() << "redis: " << why;
    redis::Options o;
    o.port = srv.Port();
    client = redis::Client::New(o);
    // The tests name their own key prefixes: each starts from an empty server.
    ASSERT_TRUE(client.Do(kCtx, {"FLUSHALL"}));
  }
  std::shared_ptr<queue::redis::Driver> Open(std::string prefix) {
    auto d = std::make_shared<queue::redis::Driver>();
    auto st = d->Init(kCtx, {{"client", client}, {"key_prefix", prefix}});
    EXPECT_TRUE(st) << st.error().message();
    return d;
  }
  redis::Client client;
};

TEST_F(RedisQueue, PriorityIsClampedForOrderButKept) {
  auto d = Open("q1");
  Op big, top, later;
  big.Type = top.Type = later.Type = "t";
  big.Priority = 5000;
  top.Priority = 2048;
  later.Priority = 2047;
  std::string b1 = d->Enqueue(kCtx, big).value();
  std::string t1 = d->Enqueue(kCtx, top).value();
  std::string l1 = d->Enqueue(kCtx, later).value();
  EXPECT_EQ(queue::redis::PendingScore(5000, 7), queue::redis::PendingScore(2048, 7));
  EXPECT_EQ(d->Dequeue(kCtx, {})->ID, b1);  // 5000 and 2048 tie: enqueue order
  EXPECT_EQ(d->Dequeue(kCtx, {})->ID, t1);
  EXPECT_EQ(d->Dequeue(kCtx, {})->ID, l1);
  EXPECT_EQ(d->Get(kCtx, b1)->Priority, 5000);
  EXPECT_EQ(client.Do(kCtx, {"HGET", "q1:data:" + b1, "priority"})->str, "5000");
}

TEST_F(RedisQueue, KeyPrefixLosesTrailingColons) {
  auto d = Open("pre::");
  Op op;
  op.Type = "t";
  std::string id = d->Enqueue(kCtx, op).value();
  EXPECT_EQ(client.Do(kCtx, {"EXISTS", "pre:data:" + id})->integer, 1);
  EXPECT_EQ(client.Do(kCtx, {"ZCARD", "pre:pending:t"})->integer, 1);
}

TEST_F(RedisQueue, RetryKeepsItsPlaceAndDelayedOpsAreNotListed) {
  auto d = Open("q2");
  Op op;
  op.Type = "t";
  std::string first = d->Enqueue(kCtx, op).value();
  std::string second = d->Enqueue(kCtx, op).value();
  ASSERT_EQ(d->Dequeue(kCtx, {})->ID, first);
  ASSERT_TRUE(d->Fail(kCtx, first, "x", false));
  ASSERT_TRUE(d->Retry(kCtx, first));
  EXPECT_EQ(d->Dequeue(kCtx, {})->ID, first);  // ahead of the later op again
  EXPECT_EQ(d->Dequeue(kCtx, {})->ID, second);
  Op delayed = op;
  delayed.NotBefore = base::Now() + 1h;
  std::string late = d->Enqueue(kCtx, delayed).value();
  EXPECT_EQ(d->List(kCtx, "pending", 10, 0)->Total, 0);
  EXPECT_EQ(d->Get(kCtx, late)->Status, "pending");
  EXPECT_EQ(d->Stats(kCtx)->Pending, 0);
  EXPECT_FALSE(d->List(kCtx, "weird", 10, 0));
}

TEST_F(RedisQueue, PromoterMakesDueOpsReady) {
  auto d = Open("q3");
  Op op;
  op.Type = "t";
  op.NotBefore = base::Now() + base::milliseconds(200);
  std::string id = d->Enqueue(kCtx, op).value();
  EXPECT_EQ(client.Do(kCtx, {"ZCARD", "q3:scheduled"})->integer, 1);
  ASSERT_TRUE(Eventually([&] { return client.Do(kCtx, {"ZCARD", "q3:pending:t"})->integer == 1; }));
  EXPECT_EQ(client.Do(kCtx, {"ZCARD", "q3:scheduled"})->integer, 0);
  EXPECT_GE(client.Do(kCtx, {"LLEN", "q3:signal:t"})->integer, 1);  // the promotion rang
  EXPECT_FALSE(d->Get(kCtx, id)->NotBefore.has_value());
}

TEST_F(RedisQueue, ConvertsALegacyPendingList) {
  // An older layout: one list of ids, newest first.
  for (const char* id : {"old", "older"}) {
    ASSERT_TRUE(client.Do(kCtx, {"HSET", std::string("q4:data:") + id, "id", id, "type", "t", "status", "pending",
                                 "priority", "0"}));
  }
  ASSERT_TRUE(client.Do(kCtx, {"RPUSH", "q4:pending", "old", "ghost", "older"}));
  auto d = Open("q4");
  EXPECT_EQ(client.Do(kCtx, {"TYPE", "q4:pending"})->str, "none");
  EXPECT_EQ(d->Dequeue(kCtx, {})->ID, "older");
  EXPECT_EQ(d->Dequeue(kCtx, {})->ID, "old");
}

TEST_F(RedisQueue, InitFailures) {
  queue::redis::Driver d;
  auto st = d.Init(kCtx, {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("queue/redis: url required")) << st.error().message();
  st = d.Init(kCtx, {{"url", std::string("rediss://127.0.0.1:6380")}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "queue/redis: parse url: redis: rediss:// is not supported: this build's Redis client has no TLS");
  // A server that went away.
  redis::testing::Server gone;
  ASSERT_EQ(gone.Start(), "");
  int port = gone.Port();
  gone.Stop();
  st = d.Init(kCtx, {{"url", "redis://127.0.0.1:" + std::to_string(port)}});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("queue/redis: ping: ")) << st.error().message();
  EXPECT_TRUE(d.Close());  // no promoter was started
}

// PostgreSQL keeps not-before times to the microsecond, and racing
// deduplicated enqueues meet either the guard or the partial unique index.
TEST(PostgresQueue, ShortDelaysAndRacingDuplicates) {
  auto server = sql::postgres::testing::FindPrivateServer();
  if (server.dsn.empty()) GTEST_SKIP() << server.skip;
  auto scratch = sql::postgres::testing::ScratchDatabase::Create(server.dsn, "queue_pg");
  ASSERT_TRUE(scratch) << scratch.error().message();
  db::postgres::Driver catalogue;
  auto db = catalogue.Open(kCtx, scratch->DSN());
  ASSERT_TRUE(db) << db.error().message();
  ASSERT_TRUE(db::Migrate(kCtx, catalogue, *db));
  queue::postgres::Driver d;
  ASSERT_TRUE(d.Init(kCtx, {{"db", *db}}));

  Op soon;
  soon.Type = "soon";
  soon.NotBefore = base::Now() + base::milliseconds(250);
  std::string id = d.Enqueue(kCtx, soon).value();
  EXPECT_EQ(d.Get(kCtx, id)->NotBefore, base::Time(std::chrono::floor<std::chrono::microseconds>(
                                           soon.NotBefore->time_since_epoch())));
  auto early = d.Dequeue(kCtx, {"soon"});
  ASSERT_FALSE(early) << "claimed before its time";
  EXPECT_TRUE(base::Is(early.error(), queue::kErrEmpty)) << early.error().message();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(d.Dequeue(kCtx, {"soon"})->ID, id) << "claimable once its 250 ms are over";

  for (int round = 0; round < 20; ++round) {
    std::vector<base::Result<std::string>> got(2, base::Fail(base::Error("not run")));
    std::vector<std::thread> racers;
    for (int i = 0; i < 2; ++i)
      racers.emplace_back([&, i] {
        Op op;
        op.Type = "dup";
        op.DedupKey = "key-" + std::to_string(round);
        got[i] = d.Enqueue(kCtx, op);
      });
    for (auto& t : racers) t.join();
    int ids = 0, dups = 0;
    for (const auto& g : got) {
      if (g) ++ids;
      else if (base::Is(g.error(), queue::kErrDuplicate)) ++dups;
      else ADD_FAILURE() << g.error().message();
    }
    EXPECT_EQ(ids, 1) << "round " << round;
    EXPECT_EQ(dups, 1) << "round " << round;
  }

  // An empty dsn opens nothing.
  queue::postgres::Driver unset;
  auto st = unset.Init(kCtx, {{"dsn", std::string()}});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("queue/postgres: dsn required")) << st.error().message();
  (void)db->Close();
}

INSTANTIATE_TEST_SUITE_P(Drivers, QueueConformance, ::testing::Values("sqlite", "mysql", "postgres", "redis"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace tavmo

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (!a.starts_with("--")) continue;
    auto eq = a.find('=');
    if (eq == std::string::npos) continue;
    args[a.substr(2, eq - 2)] = a.substr(eq + 1);
  }
  // Migrations log every file at info level; keep the output to warnings.
  tavmo::base::SetDefaultLogger(
      tavmo::base::Logger(tavmo::base::NewTextHandler(tavmo::base::StderrSink(), tavmo::base::Level::kWarn)));
  if (args.count("queue-child")) return tavmo::childMain(args);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
