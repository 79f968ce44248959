// The job queue on PostgreSQL: enqueue 10,000 jobs, then claim and
// acknowledge them all, through the postgres queue driver, through the
// SQLite driver on a SQLite catalogue, and through raw libpq running the
// postgres driver's statements prepared on one connection. Best of three
// rounds each, in one run; prints the times and the ratios.
//
// Needs a PostgreSQL cluster: TAVMO_TEST_POSTGRES names a folder made by
//   scripts/postgres-private.sh start DIR
// (the folder's "dsn"); the benchmark makes and drops its own databases.
//
// bench-deps: tavmo_queue_drivers_postgres tavmo_queue_drivers_sqlite tavmo_queue tavmo_db_drivers_postgres tavmo_db_drivers_sqlite tavmo_db tavmo_lib_sql tavmo_lib_crypto PkgConfig::TAVMO_LIBPQ

#include <libpq-fe.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backends/queue/drivers/postgres/postgres.h"
#include "backends/queue/drivers/sqlite/sqlite.h"
#include "base/context.h"
#include "best_time.h"
#include "catalogue/db/driver.h"
#include "catalogue/db/drivers/postgres/driver.h"
#include "catalogue/db/drivers/sqlite/driver.h"
#include "lib/sql/postgres_testing.h"
#include <nlohmann/json.hpp>
#include "catalogue/db/store.h"

namespace {

constexpr int kJobs = 10'000;
constexpr int kRounds = 3;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// Enqueues kJobs, then claims and acknowledges every one.
void driveQueue(tavmo::queue::Driver& q) {
  auto ctx = tavmo::base::Background();
  for (int i = 0; i < kJobs; ++i) {
    tavmo::queue::Op op;
    op.Type = "bench";
    op.Payload = {{"n", i}};
    if (auto r = q.Enqueue(ctx, op); !r) die(r.error().message());
  }
  for (int i = 0; i < kJobs; ++i) {
    auto op = q.Dequeue(ctx, {"bench"});
    if (!op) die("claim: " + op.error().message());
    if (auto st = q.Ack(ctx, op->ID); !st) die(st.error().message());
  }
}

class RawQueue {
 public:
  explicit RawQueue(const std::string& dsn) {
    c_ = PQconnectdb(dsn.c_str());
    if (PQstatus(c_) != CONNECTION_OK) die(std::string("raw connect: ") + PQerrorMessage(c_));
    prepare("enq",
            "INSERT INTO ops_queue (id, type, payload, status, priority, max_attempts, not_before) "
            "VALUES ($1, $2, $3::jsonb, $4, $5, $6, $7)");
    prepare("pick",
            "SELECT id FROM ops_queue WHERE status = 'pending' AND (not_before IS NULL OR not_before <= NOW()) AND "
            "type IN ($1) ORDER BY priority DESC, enqueued_at ASC LIMIT 1 FOR UPDATE SKIP LOCKED");
    prepare("claim",
            "UPDATE ops_queue SET status = 'running', started_at = NOW(), attempts = attempts + 1, dedup_key = NULL "
            "WHERE id = $1 AND status = 'pending'");
    prepare("read",
            "SELECT id, type, payload::text, status, priority, attempts, max_attempts, last_error, enqueued_at, "
            "started_at, finished_at, not_before FROM ops_queue WHERE id = $1");
    prepare("ack", "UPDATE ops_queue SET status = 'done', finished_at = NOW(), last_error = '' WHERE id = $1");
  }
  ~RawQueue() { PQfinish(c_); }
  void Drive() {
    for (int i = 0; i < kJobs; ++i) {
      std::string id = tavmo::queue::NewID().value();
      std::string payload = "{\"n\":" + std::to_string(i) + "}";
      const char* v[] = {id.c_str(), "bench", payload.c_str(), "pending", "0", "3", nullptr};
      clear(PQexecPrepared(c_, "enq", 7, v, nullptr, nullptr, 0));
    }
    for (int i = 0; i < kJobs; ++i) {
      clear(PQexec(c_, "BEGIN"));
      const char* t[] = {"bench"};
      PGresult* r = PQexecPrepared(c_, "pick", 1, t, nullptr, nullptr, 0);
      if (PQntuples(r) != 1) die("raw claim found nothing");
      std::string id = PQgetvalue(r, 0, 0);
      PQclear(r);
      const char* a[] = {id.c_str()};
      clear(PQexecPrepared(c_, "claim", 1, a, nullptr, nullptr, 0));
      clear(PQexecPrepared(c_, "read", 1, a, nullptr, nullptr, 0));
      clear(PQexec(c_, "COMMIT"));
      clear(PQexecPrepared(c_, "ack", 1, a, nullptr, nullptr, 0));
    }
  }

 private:
  void prepare(const char* name, const char* q) { clear(PQprepare(c_, name, q, 0, nullptr)); }
  void clear(PGresult* r) {
    auto st = PQresultStatus(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) die(std::string("raw: ") + PQerrorMessage(c_));
    PQclear(r);
  }
  PGconn* c_ = nullptr;
};

}  // namespace

int main() {
  namespace db = tavmo::db;
  namespace pgt = tavmo::sql::postgres::testing;
  auto ctx = tavmo::base::Background();
  auto server = pgt::FindPrivateServer();
  if (server.dsn.empty()) die("postgres queue bench: " + server.skip);
  auto tmp = std::filesystem::temp_directory_path() / ("tavmo-bench-queue-" + std::to_string(getpid()));
  std::filesystem::create_directories(tmp);

  double pg = 1e100, lite = 1e100, raw = 1e100;
  for (int round = 0; round < kRounds; ++round) {
    auto a = pgt::ScratchDatabase::Create(server.dsn, "bench_queue_driver");
    auto b = pgt::ScratchDatabase::Create(server.dsn, "bench_queue_raw");
    if (!a || !b) die("create database: " + (a ? b.error() : a.error()).message());
    db::postgres::Driver catalogue;
    for (const auto* s : {&*a, &*b}) {
      auto h = catalogue.Open(ctx, s->DSN());
      if (!h) die(h.error().message());
      if (auto st = db::Migrate(ctx, catalogue, *h); !st) die(st.error().message());
      (void)h->Close();
    }
    auto handle = catalogue.Open(ctx, a->DSN()).value();
    tavmo::queue::postgres::Driver q;
    if (auto st = q.Init(ctx, {{"db", handle}}); !st) die(st.error().message());
    pg = std::min(pg, tavmo::bench::BestSeconds(1, [&] { driveQueue(q); }));
    (void)handle.Close();

    RawQueue r(b->DSN());
    raw = std::min(raw, tavmo::bench::BestSeconds(1, [&] { r.Drive(); }));

    const auto file = tmp / ("queue" + std::to_string(round) + ".sqlite");
    db::sqlite::Driver lite_catalogue;
    auto lh = lite_catalogue.Open(ctx, file.string());
    if (!lh) die(lh.error().message());
    if (auto st = db::Migrate(ctx, lite_catalogue, *lh); !st) die(st.error().message());
    tavmo::queue::sqlite::Driver lq;
    if (auto st = lq.Init(ctx, {{"db", *lh}}); !st) die(st.error().message());
    lite = std::min(lite, tavmo::bench::BestSeconds(1, [&] { driveQueue(lq); }));
    (void)lh->Close();
  }
  std::filesystem::remove_all(tmp);
  std::printf("queue: enqueue %d jobs, then claim and ack each; best of %d rounds\n", kJobs, kRounds);
  std::printf("  postgres driver        %8.1f ms\n", pg * 1e3);
  std::printf("  raw libpq, same SQL    %8.1f ms   raw/driver %.2f\n", raw * 1e3, raw / pg);
  std::printf("  sqlite driver (file)   %8.1f ms   sqlite/postgres %.2f\n", lite * 1e3, lite / pg);
  return 0;
}
