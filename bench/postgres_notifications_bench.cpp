// The bell on PostgreSQL: readers among 10,000 broadcasts and their own
// rows (200 users with 500 rows each, most read, every reader having read
// broadcasts up to some point and a few beyond). The first page (the count
// and 50 rows) and the unread count for a reader, through the store,
// beside raw libpq running the same statements, each prepared once on one
// connection, filling the same notification records. Rounds alternate in
// one run; best of each. Goal: raw/store at least 0.7.
//
// Needs a PostgreSQL cluster: TAVMO_TEST_POSTGRES names a folder made by
//   scripts/postgres-private.sh start DIR
// (the folder's "dsn"); the benchmark makes and drops its own database.
//
// bench-deps: tavmo_db_drivers_postgres tavmo_db_drivers_sqlite tavmo_db tavmo_lib_sql tavmo_model PkgConfig::TAVMO_LIBPQ

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/context.h"
#include "best_time.h"
#include "catalogue/db/driver.h"
#include "catalogue/db/drivers/postgres/driver.h"
#include "catalogue/db/sqlstore/store.h"
#include "catalogue/model/sharing.h"
#include "lib/sql/postgres_testing.h"
#include "postgres_raw.h"

namespace {

constexpr int kUsers = 200;
constexpr int kOwnPerUser = 500;
constexpr int kBroadcasts = 10'000;
constexpr int kCalls = 500;
constexpr int kRounds = 3;

using tavmo::bench::PgDie;
using tavmo::bench::PgNum;
using tavmo::bench::PgTime;

// A notification record from a raw page row, as the store's reader fills one.
tavmo::model::Notification rawNotification(const PGresult* r, int row, int64_t through,
                                           std::optional<tavmo::base::Time> through_at) {
  tavmo::model::Notification n;
  n.ID = PgNum(r, row, 0);
  n.Event = PQgetvalue(r, row, 1);
  n.Severity = PQgetvalue(r, row, 2);
  n.Title = PQgetvalue(r, row, 3);
  n.Body = PQgetvalue(r, row, 4);
  std::string meta = PQgetvalue(r, row, 5);
  n.MetaJSON = meta.empty() ? std::string("{}") : std::move(meta);
  if (!PQgetisnull(r, row, 6)) n.UserID = PgNum(r, row, 6);
  n.ReadAt = PgTime(r, row, 7);
  n.WebhookStatus = PQgetvalue(r, row, 8);
  n.WebhookError = PQgetvalue(r, row, 9);
  if (auto t = PgTime(r, row, 10)) n.CreatedAt = *t;
  if (auto mark = PgTime(r, row, 11)) n.ReadAt = mark;
  if (!n.UserID && !n.ReadAt && through > 0 && n.ID <= through) n.ReadAt = through_at;
  return n;
}

}  // namespace

int main() {
  namespace db = tavmo::db;
  namespace model = tavmo::model;
  auto ctx = tavmo::base::Background();
  auto server = tavmo::sql::postgres::testing::FindPrivateServer();
  if (server.dsn.empty()) PgDie("postgres notifications bench: " + server.skip);
  auto scratch = tavmo::sql::postgres::testing::ScratchDatabase::Create(server.dsn, "bench_bell");
  if (!scratch) PgDie(scratch.error().message());
  db::postgres::Driver driver;
  auto handle = driver.Open(ctx, scratch->DSN());
  if (!handle) PgDie(handle.error().message());
  if (auto st = db::Migrate(ctx, driver, *handle); !st) PgDie(st.error().message());
  auto store = driver.NewStore(*handle).value();

  // ---- fixture: users, their rows and the broadcasts interleaved in time
  // order (every 11th row a broadcast), about 80% of own rows read ----
  tavmo::bench::PgRaw raw(scratch->DSN());
  raw.Exec("INSERT INTO users (id, email) SELECT g, 'u' || g || '@example.test' FROM generate_series(1, " +
           std::to_string(kUsers) + ") g");
  const int total = kUsers * kOwnPerUser + kBroadcasts;
  raw.Exec("INSERT INTO notifications (event, severity, title, body, user_id, read_at, created_at) SELECT"
           " (ARRAY['file.shared','share.accessed','quota.warning','sync.failed'])[g % 4 + 1], 'info', 'title ' || g,"
           " 'body of the notification', CASE WHEN g % 11 = 0 THEN NULL ELSE 1 + (g * 7919) % " +
           std::to_string(kUsers) +
           " END, CASE WHEN g % 11 <> 0 AND g % 5 <> 0 THEN TIMESTAMPTZ '2026-06-01' + g * INTERVAL '1 second' END,"
           " TIMESTAMPTZ '2026-01-01' + g * INTERVAL '1 minute' FROM generate_series(1, " +
           std::to_string(total) + ") g");
  raw.Exec("CREATE TEMP TABLE bc AS SELECT id, row_number() OVER (ORDER BY id) AS k FROM notifications"
           " WHERE user_id IS NULL");
  raw.Exec("INSERT INTO notification_read_through (user_id, through_id, read_at) SELECT u, bc.id, NOW()"
           " FROM generate_series(1, " + std::to_string(kUsers) + ") u JOIN bc ON bc.k = 1 + (u * 104729) % (" +
           "(SELECT count(*) FROM bc) - 100)");
  raw.Exec("INSERT INTO notification_reads (notification_id, user_id) SELECT DISTINCT bc.id, t.user_id"
           " FROM notification_read_through t JOIN bc ON bc.id > t.through_id"
           " AND bc.k <= (SELECT k FROM bc b WHERE b.id = t.through_id) + 50 AND (bc.k + t.user_id) % 10 = 0"
           " ON CONFLICT DO NOTHING");
  raw.Exec("ANALYZE");

  std::mt19937_64 rng{11};
  std::vector<int64_t> users(kCalls);
  for (auto& u : users) u = 1 + static_cast<int64_t>(rng() % kUsers);

  // ---- the statements the store runs for a reader's bell ----
  const std::string joined =
      "FROM notifications n LEFT JOIN notification_reads nr ON nr.notification_id=n.id AND nr.user_id=?";
  const std::string columns =
      "n.id, n.event, n.severity, n.title, n.body, n.meta_json, n.user_id, n.read_at, n.webhook_status,"
      " COALESCE(n.webhook_error, ''), n.created_at, nr.read_at";
  raw.Prepare("through", "SELECT through_id, read_at FROM notification_read_through WHERE user_id=?");
  raw.Prepare("unread", "SELECT COUNT(*) " + joined +
                            " WHERE n.read_at IS NULL AND nr.read_at IS NULL"
                            " AND (n.user_id=? OR (n.user_id IS NULL AND n.id>?))");
  const std::string bell = " WHERE (n.user_id=? OR (n.user_id IS NULL))";
  raw.Prepare("total", "SELECT COUNT(*) " + joined + bell);
  raw.Prepare("page", "SELECT " + columns + " " + joined + bell + " ORDER BY n.created_at DESC, n.id DESC LIMIT ? OFFSET ?");

  struct Mark {
    int64_t through = 0;
    std::optional<tavmo::base::Time> at;
  };
  auto readThrough = [&](const std::string& u) {
    PGresult* r = raw.Run("through", {u});
    Mark m;
    if (PQntuples(r) == 1) {
      m.through = PgNum(r, 0, 0);
      m.at = PgTime(r, 0, 1);
    }
    PQclear(r);
    return m;
  };

  size_t rowsOurs = 0, rowsRaw = 0;
  int64_t unreadOurs = 0, unreadRaw = 0;
  auto storePage = [&] {
    rowsOurs = 0;
    for (int64_t u : users) {
      model::BroadcastFilter f;
      f.ReaderID = u;
      auto p = store->ListNotifications(ctx, u, false, {}, {}, f, 50, 0).value();
      rowsOurs += p.Items.size();
      benchmark::DoNotOptimize(p);
    }
  };
  auto rawPage = [&] {
    rowsRaw = 0;
    for (int64_t u : users) {
      const std::string id = std::to_string(u);
      Mark m = readThrough(id);
      PGresult* t = raw.Run("total", {id, id});
      benchmark::DoNotOptimize(PgNum(t, 0, 0));
      PQclear(t);
      PGresult* r = raw.Run("page", {id, id, "50", "0"});
      std::vector<model::Notification> items;
      items.reserve(PQntuples(r));
      for (int i = 0; i < PQntuples(r); ++i) items.push_back(rawNotification(r, i, m.through, m.at));
      PQclear(r);
      rowsRaw += items.size();
      benchmark::DoNotOptimize(items);
    }
  };
  auto storeUnread = [&] {
    unreadOurs = 0;
    for (int64_t u : users) {
      model::BroadcastFilter f;
      f.ReaderID = u;
      unreadOurs += store->UnreadNotificationCount(ctx, u, {}, {}, f).value();
    }
  };
  auto rawUnread = [&] {
    unreadRaw = 0;
    for (int64_t u : users) {
      const std::string id = std::to_string(u);
      Mark m = readThrough(id);
      PGresult* r = raw.Run("unread", {id, id, std::to_string(m.through)});
      unreadRaw += PgNum(r, 0, 0);
      PQclear(r);
    }
  };

  struct Case {
    const char* name;
    std::function<void()> ours, theirs;
  };
  std::printf("fixture: %d users, %d notifications (%d broadcasts), %d readers per round, on PostgreSQL\n", kUsers,
              total, kBroadcasts, kCalls);
  for (const Case& c : {Case{"first page (count + 50 rows)", storePage, rawPage},
                        Case{"unread count", storeUnread, rawUnread}}) {
    double ours = 1e100, theirs = 1e100;
    for (int r = 0; r < kRounds; ++r) {
      ours = std::min(ours, tavmo::bench::BestSeconds(1, c.ours));
      theirs = std::min(theirs, tavmo::bench::BestSeconds(1, c.theirs));
    }
    std::printf("%-30s store %8.1f us  raw libpq %8.1f us  raw/store %.2f (goal at least 0.7)\n", c.name,
                ours * 1e6 / kCalls, theirs * 1e6 / kCalls, theirs / ours);
  }
  if (rowsOurs != rowsRaw || unreadOurs != unreadRaw)
    PgDie("the store and the raw side disagree: " + std::to_string(rowsOurs) + "/" + std::to_string(rowsRaw) +
          " rows, " + std::to_string(unreadOurs) + "/" + std::to_string(unreadRaw) + " unread");
  (void)store->Close();
  return 0;
}
