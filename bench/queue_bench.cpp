// bench-deps: tavmo_queue_drivers_sqlite tavmo_queue_drivers_redis tavmo_db_drivers_sqlite tavmo_db tavmo_lib_redis
//
// Jobs claimed and finished per second by a 16-worker pool, on SQLite and
// on Redis, each beside a raw loop of the same statements or commands from
// 16 threads (the sqlite3 C API on one connection, as the catalogue handle
// has one; hiredis with one connection per thread). Prints both rates and
// our time as a multiple of the raw loop's. Removes its files and stops its
// redis-server at the end.
#include <hiredis/hiredis.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/testdir.h"
#include "best_time.h"
#include "catalogue/db/driver.h"
#include "catalogue/db/drivers/sqlite/driver.h"
#include "lib/redis/testserver.h"
#include "backends/queue/drivers/redis/redis.h"
#include "backends/queue/drivers/sqlite/sqlite.h"
#include "backends/queue/worker.h"

namespace {

using namespace tavmo;
using namespace std::chrono_literals;

constexpr int kJobs = 4000;
constexpr int kWorkers = 16;
constexpr int kRounds = 3;
const base::Context kCtx;

// Best of kRounds: seed (not timed), then time run.
double measure(const std::function<void(int)>& seed, const std::function<void(int)>& run) {
  double best = 1e100;
  for (int r = 0; r < kRounds; ++r) {
    seed(r);
    auto t0 = std::chrono::steady_clock::now();
    run(r);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

std::string roundType(int r) { return "bench" + std::to_string(r); }

// A 16-worker pool until the kJobs seeded ops of the round's type are done;
// starting and stopping the pool are not timed.
double timePool(const std::shared_ptr<queue::Driver>& drv, const std::function<void(int)>& seed) {
  double best = 1e100;
  for (int r = 0; r < kRounds; ++r) {
    seed(r);
    std::mutex mu;
    std::condition_variable cv;
    std::atomic<int> done{0};
    std::atomic<bool> go{false};
    queue::Pool pool(drv, kWorkers, {queue::WithPollInterval(1ms)});
    pool.Start(kCtx);
    std::this_thread::sleep_for(50ms);  // workers idle, nothing of this type claimed yet
    auto t0 = std::chrono::steady_clock::now();
    pool.Register(roundType(r), [&](const base::Context&, const queue::Op&) {
      if (++done == kJobs) {
        std::lock_guard lock(mu);
        cv.notify_all();
      }
      return base::Ok();
    });
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return done.load() >= kJobs; });
    }
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    pool.Stop();
  }
  return best;
}

// ---- SQLite ----------------------------------------------------------------

const char* kClaimSQL =
    "UPDATE ops_queue SET status = 'running', started_at = CURRENT_TIMESTAMP, attempts = attempts + 1, "
    "dedup_key = NULL WHERE id = (SELECT id FROM ops_queue WHERE status = 'pending' AND (not_before IS NULL OR "
    "not_before <= CURRENT_TIMESTAMP) AND type IN (?) ORDER BY priority DESC, enqueued_at ASC, rowid ASC LIMIT 1) "
    "AND status = 'pending' RETURNING id, type, payload, status, priority, attempts, max_attempts, last_error, "
    "enqueued_at, started_at, finished_at, not_before";
const char* kAckSQL = "UPDATE ops_queue SET status = 'done', finished_at = CURRENT_TIMESTAMP, last_error = '' WHERE id = ?";
const char* kInsertSQL =
    "INSERT INTO ops_queue (id, type, payload, status, priority, max_attempts, not_before) VALUES (?, ?, ?, "
    "'pending', 0, 3, NULL)";

// Inserts kJobs pending ops of the type in one transaction.
void seedSQLite(sqlite3* db, const std::string& type) {
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, kInsertSQL, -1, &ins, nullptr);
  for (int i = 0; i < kJobs; ++i) {
    std::string id = type + "-" + std::to_string(i), payload = "{\"n\":" + std::to_string(i) + "}";
    sqlite3_bind_text(ins, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 2, type.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 3, payload.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(ins) != SQLITE_DONE) std::abort();
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

sqlite3* openRaw(const std::string& file) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA busy_timeout=5000; PRAGMA foreign_keys=1", nullptr, nullptr,
               nullptr);
  return db;
}

double timeRawSQLite(sqlite3* db) {
  std::mutex conn;  // one connection, one statement at a time
  return measure([&](int r) { seedSQLite(db, "raw" + std::to_string(r)); }, [&](int r) {
    std::string type = "raw" + std::to_string(r);
    std::vector<std::thread> ts;
    for (int w = 0; w < kWorkers; ++w) {
      ts.emplace_back([&] {
        for (;;) {
          std::string id;
          {
            std::lock_guard lock(conn);
            sqlite3_stmt* st = nullptr;
            sqlite3_prepare_v2(db, kClaimSQL, -1, &st, nullptr);
            sqlite3_bind_text(st, 1, type.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(st) == SQLITE_ROW) id = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
            sqlite3_finalize(st);
          }
          if (id.empty()) return;
          std::lock_guard lock(conn);
          sqlite3_stmt* st = nullptr;
          sqlite3_prepare_v2(db, kAckSQL, -1, &st, nullptr);
          sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
          sqlite3_step(st);
          sqlite3_finalize(st);
        }
      });
    }
    for (auto& th : ts) th.join();
  });
}

// ---- Redis -----------------------------------------------------------------

// The claim of one type's ready set, as the driver's script does it.
const char* kRawClaim = R"lua(
local head = redis.call('ZRANGE', KEYS[2], 0, 0)
if #head == 0 then return false end
local id = head[1]
redis.call('ZREM', KEYS[2], id)
redis.call('LPUSH', KEYS[1], id)
local key = ARGV[1] .. id
redis.call('HSET', key, 'status', 'running', 'started_at', ARGV[2], 'finished_at', '', 'last_error', '')
redis.call('HINCRBY', key, 'attempts', 1)
return id
)lua";

redisReply* cmd(redisContext* c, const std::vector<std::string>& a) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const auto& s : a) {
    argv.push_back(s.data());
    lens.push_back(s.size());
  }
  return static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(a.size()), argv.data(), lens.data()));
}

void seedRawRedis(redisContext* seed, const std::string& p) {
  for (int i = 0; i < kJobs; ++i) {
    std::string id = p + std::to_string(i);
    freeReplyObject(cmd(seed, {"INCR", p + ":seq"}));
    freeReplyObject(cmd(seed, {"HSET", p + ":data:" + id, "id", id, "type", "t", "payload", "{}", "status", "pending",
                               "priority", "0", "attempts", "0", "max_attempts", "3", "seq", std::to_string(i)}));
    freeReplyObject(cmd(seed, {"ZADD", p + ":pending:t", std::to_string(i), id}));
  }
}

double timeRawRedis(int port) {
  redisContext* seed = redisConnect("127.0.0.1", port);
  redisReply* sha = cmd(seed, {"SCRIPT", "LOAD", kRawClaim});
  std::string digest(sha->str, sha->len);
  freeReplyObject(sha);
  double t = measure([&](int r) { seedRawRedis(seed, "raw" + std::to_string(r)); }, [&](int r) {
    std::string p = "raw" + std::to_string(r);
    std::vector<std::thread> ts;
    for (int w = 0; w < kWorkers; ++w) {
      ts.emplace_back([&, digest] {
        redisContext* c = redisConnect("127.0.0.1", port);
        for (;;) {
          redisReply* r = cmd(c, {"EVALSHA", digest, "2", p + ":running", p + ":pending:t", p + ":data:",
                                  base::FormatRFC3339Nano(base::Now())});
          if (r->type != REDIS_REPLY_STRING) {
            freeReplyObject(r);
            break;
          }
          std::string id(r->str, r->len);
          freeReplyObject(r);
          freeReplyObject(cmd(c, {"HGETALL", p + ":data:" + id}));
          freeReplyObject(cmd(c, {"EXISTS", p + ":data:" + id}));
          redisAppendCommand(c, "MULTI");
          std::vector<std::vector<std::string>> tx = {
              {"LREM", p + ":running", "1", id},
              {"HSET", p + ":data:" + id, "status", "done", "finished_at", base::FormatRFC3339Nano(base::Now()),
               "last_error", ""},
              {"LPUSH", p + ":done", id},
              {"LTRIM", p + ":done", "0", "999"}};
          for (const auto& a : tx) {
            std::vector<const char*> argv;
            std::vector<size_t> lens;
            for (const auto& s : a) {
              argv.push_back(s.data());
              lens.push_back(s.size());
            }
            redisAppendCommandArgv(c, static_cast<int>(a.size()), argv.data(), lens.data());
          }
          redisAppendCommand(c, "EXEC");
          for (size_t k = 0; k < tx.size() + 2; ++k) {
            void* rep = nullptr;
            redisGetReply(c, &rep);
            freeReplyObject(rep);
          }
        }
        redisFree(c);
      });
    }
    for (auto& th : ts) th.join();
  });
  redisFree(seed);
  return t;
}

void report(const char* what, double ours, double raw) {
  std::printf("%-8s pool of %d: %8.0f jobs/s   raw loop: %8.0f jobs/s   ours/raw time: %.2fx\n", what, kWorkers,
              kJobs / ours, kJobs / raw, ours / raw);
}

}  // namespace

int main() {
  base::SetDefaultLogger(base::Logger(base::NewTextHandler(base::StderrSink(), base::Level::kWarn)));
  std::filesystem::path dir = base::MakeTestDir("tavmo-queue-bench");
  {
    db::sqlite::Driver d;
    std::string file = (dir / "catalogue.sqlite").string();
    auto db = d.Open(kCtx, file);
    if (!db || !db::Migrate(kCtx, d, *db)) {
      std::fprintf(stderr, "cannot make a catalogue\n");
      return 1;
    }
    auto drv = std::make_shared<queue::sqlite::Driver>();
    if (!drv->Init(kCtx, {{"db", *db}})) return 1;
    sqlite3* raw = openRaw(file);
    double ours = timePool(drv, [&](int r) { seedSQLite(raw, roundType(r)); });
    (void)db->Close();
    double rawTime = timeRawSQLite(raw);
    sqlite3_close(raw);
    report("sqlite", ours, rawTime);
  }
  {
    redis::testing::Server srv;
    if (std::string why = srv.Start(); !why.empty()) {
      std::printf("redis    skipped: %s\n", why.c_str());
    } else {
      auto drv = std::make_shared<queue::redis::Driver>();
      if (auto st = drv->Init(kCtx, {{"url", srv.URL()}}); !st) {
        std::fprintf(stderr, "%s\n", st.error().message().c_str());
        return 1;
      }
      double ours = timePool(drv, [&](int r) {
        for (int i = 0; i < kJobs; ++i) {
          queue::Op op;
          op.Type = roundType(r);
          if (!drv->Enqueue(kCtx, op)) std::abort();
        }
      });
      (void)drv->Close();
      double raw = timeRawRedis(srv.Port());
      report("redis", ours, raw);
    }
  }
  std::filesystem::remove_all(dir);
  return 0;
}
