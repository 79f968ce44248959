// The bell over a catalogue of about 1M notification rows (1,000 users with
// 990 rows each, 10,000 broadcasts, most rows read, some broadcasts marked
// read per reader): the unread count and the first page for one user
// through the SQLite store, beside the same statements prepared once and
// stepped through the raw sqlite3 C API in the same run.
//
// bench-deps: tavmo_db_drivers_sqlite tavmo_db tavmo_lib_sql tavmo_model

#include <sqlite3.h>
#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/defer.h"
#include "best_time.h"
#include "catalogue/db/drivers/sqlite/driver.h"
#include "catalogue/db/sqlstore/store.h"
#include "catalogue/db/driver.h"
#include "catalogue/model/sharing.h"

namespace {

constexpr int kUsers = 1000;
constexpr int kOwnPerUser = 990;
constexpr int kBroadcasts = 10'000;
constexpr int kCalls = 2000;
constexpr int kPageCalls = 200;
constexpr int kRounds = 3;

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

sqlite3_stmt* prepare(sqlite3* db, const std::string& text) {
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(db, text.c_str(), -1, &st, nullptr), db, text.c_str());
  return st;
}

// Steps a statement to its end, copying every column out as the store's
// scanner does, and returns the rows seen.
int drain(sqlite3_stmt* st, std::vector<std::string>& sink) {
  int rows = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    ++rows;
    int n = sqlite3_column_count(st);
    for (int c = 0; c < n; ++c) {
      const unsigned char* t = sqlite3_column_text(st, c);
      sink[c % sink.size()].assign(t ? reinterpret_cast<const char*>(t) : "", sqlite3_column_bytes(st, c));
    }
  }
  sqlite3_reset(st);
  return rows;
}

void report(const char* what, double ours, double ref, int calls) {
  std::printf("%-34s ours %9.2f us   raw sqlite3 %9.2f us   raw/ours %.2f\n", what, ours * 1e6 / calls,
              ref * 1e6 / calls, ref / ours);
}

}  // namespace

int main() {
  namespace db = tavmo::db;
  namespace model = tavmo::model;
  auto ctx = tavmo::base::Background();
  char tmpl[] = "/tmp/tavmo-bell-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  tavmo::base::Defer cleanup{[dir] { std::filesystem::remove_all(dir); }};
  const std::string file = dir + "/instance.sqlite";

  db::sqlite::Driver driver;
  auto handle = driver.Open(ctx, file);
  if (!handle || !db::Migrate(ctx, driver, *handle)) {
    std::fprintf(stderr, "open or migrate failed\n");
    return 1;
  }
  auto store = db::sqlstore::newStore(*handle, db::sqlstore::Engine::kSQLite);

  // ---- fixture, raw API, one transaction ----
  sqlite3* raw = nullptr;
  check(sqlite3_open(file.c_str(), &raw), raw, "open");
  sqlite3_busy_timeout(raw, 5000);
  check(sqlite3_exec(raw, "PRAGMA cache_size=-262144; BEGIN", nullptr, nullptr, nullptr), raw, "begin");
  std::mt19937_64 rng{11};
  {
    sqlite3_stmt* u = prepare(raw, "INSERT INTO users (id, email) VALUES (?, ?)");
    for (int i = 1; i <= kUsers; ++i) {
      std::string email = "u" + std::to_string(i) + "@example.test";
      sqlite3_bind_int64(u, 1, i);
      sqlite3_bind_text(u, 2, email.c_str(), -1, SQLITE_TRANSIENT);
      check(sqlite3_step(u), raw, "insert user");
      sqlite3_reset(u);
    }
    sqlite3_finalize(u);
    // Rows in time order, users' rows and broadcasts interleaved; about
    // 80% of a user's own rows are read.
    sqlite3_stmt* n = prepare(raw,
                              "INSERT INTO notifications (event, severity, title, body, user_id, read_at, created_at)"
                              " VALUES (?, 'info', ?, 'body of the notification', ?, ?, ?)");
    const int total = kUsers * kOwnPerUser + kBroadcasts;
    const char* events[] = {"file.shared", "share.accessed", "quota.warning", "sync.failed"};
    for (int i = 0; i < total; ++i) {
      bool broadcast = (i % (total / kBroadcasts)) == 0;
      int64_t user = 1 + static_cast<int64_t>(rng() % kUsers);
      char at[32];
      std::snprintf(at, sizeof at, "2026-%02d-%02d %02d:%02d:%02d", 1 + i / 100'000 % 12, 1 + i / 4000 % 28,
                    i / 160 % 24, i / 3 % 60, i % 60);
      std::string title = "title " + std::to_string(i);
      sqlite3_bind_text(n, 1, events[i % 4], -1, SQLITE_STATIC);
      sqlite3_bind_text(n, 2, title.c_str(), -1, SQLITE_TRANSIENT);
      if (broadcast) sqlite3_bind_null(n, 3);
      else sqlite3_bind_int64(n, 3, user);
      if (!broadcast && rng() % 5 != 0) sqlite3_bind_text(n, 4, at, -1, SQLITE_TRANSIENT);
      else sqlite3_bind_null(n, 4);
      sqlite3_bind_text(n, 5, at, -1, SQLITE_TRANSIENT);
      check(sqlite3_step(n), raw, "insert notification");
      sqlite3_reset(n);
    }
    sqlite3_finalize(n);
    // Every reader has read broadcasts up to some point and a few beyond.
    check(sqlite3_exec(raw,
                       "CREATE TEMP TABLE bc AS SELECT id, row_number() OVER (ORDER BY id) AS k"
                       " FROM notifications WHERE user_id IS NULL",
                       nullptr, nullptr, nullptr),
          raw, "broadcast ids");
    sqlite3_stmt* t = prepare(raw,
                              "INSERT INTO notification_read_through (user_id, through_id)"
                              " SELECT ?, id FROM bc WHERE k=?");
    sqlite3_stmt* r = prepare(raw,
                              "INSERT OR IGNORE INTO notification_reads (notification_id, user_id)"
                              " SELECT id, ? FROM bc WHERE k=?");
    for (int i = 1; i <= kUsers; ++i) {
      int64_t mark = 1 + static_cast<int64_t>(rng() % (kBroadcasts - 100));
      sqlite3_bind_int64(t, 1, i);
      sqlite3_bind_int64(t, 2, mark);
      check(sqlite3_step(t), raw, "read through");
      sqlite3_reset(t);
      for (int k = 0; k < 5; ++k) {
        sqlite3_bind_int64(r, 1, i);
        sqlite3_bind_int64(r, 2, mark + 1 + static_cast<int64_t>(rng() % 50));
        check(sqlite3_step(r), raw, "read mark");
        sqlite3_reset(r);
      }
    }
    sqlite3_finalize(t);
    sqlite3_finalize(r);
  }
  check(sqlite3_exec(raw, "COMMIT; ANALYZE; PRAGMA cache_size=-2000; PRAGMA foreign_keys=ON", nullptr, nullptr,
                     nullptr),
        raw, "commit");

  std::vector<int64_t> users(kCalls);
  for (auto& u : users) u = 1 + static_cast<int64_t>(rng() % kUsers);

  // ---- the statements the store runs for a user reading the bell ----
  const std::string joined =
      "FROM notifications n LEFT JOIN notification_reads nr ON nr.notification_id=n.id AND nr.user_id=?";
  const std::string columns =
      "n.id, n.event, n.severity, n.title, n.body, n.meta_json, n.user_id, n.read_at, n.webhook_status,"
      " COALESCE(n.webhook_error, ''), n.created_at, nr.read_at";
  sqlite3_stmt* through = prepare(raw, "SELECT through_id, read_at FROM notification_read_through WHERE user_id=?");
  sqlite3_stmt* unread = prepare(raw, "SELECT COUNT(*) " + joined +
                                          " WHERE n.read_at IS NULL AND nr.read_at IS NULL"
                                          " AND (n.user_id=? OR (n.user_id IS NULL AND n.id>?))");
  const std::string bell = " WHERE (n.user_id=? OR (n.user_id IS NULL))";
  sqlite3_stmt* total = prepare(raw, "SELECT COUNT(*) " + joined + bell);
  sqlite3_stmt* page =
      prepare(raw, "SELECT " + columns + " " + joined + bell + " ORDER BY n.created_at DESC, n.id DESC LIMIT ? OFFSET ?");
  std::vector<std::string> sink(12);

  auto readThrough = [&](int64_t u) {
    sqlite3_bind_int64(through, 1, u);
    int64_t mark = 0;
    if (sqlite3_step(through) == SQLITE_ROW) {
      mark = sqlite3_column_int64(through, 0);
      sink[0].assign(reinterpret_cast<const char*>(sqlite3_column_text(through, 1)));
    }
    sqlite3_reset(through);
    return mark;
  };

  // ---- unread count ----
  int64_t sumOurs = 0, sumRaw = 0;
  double ours = tavmo::bench::BestSeconds(kRounds, [&] {
    sumOurs = 0;
    for (int64_t u : users) {
      model::BroadcastFilter f;
      f.ReaderID = u;
      sumOurs += store->UnreadNotificationCount(ctx, u, {}, {}, f).value();
    }
  });
  double ref = tavmo::bench::BestSeconds(kRounds, [&] {
    sumRaw = 0;
    for (int64_t u : users) {
      int64_t mark = readThrough(u);
      sqlite3_bind_int64(unread, 1, u);
      sqlite3_bind_int64(unread, 2, u);
      sqlite3_bind_int64(unread, 3, mark);
      check(sqlite3_step(unread), raw, "count");
      sumRaw += sqlite3_column_int64(unread, 0);
      sqlite3_reset(unread);
    }
  });
  if (sumOurs != sumRaw) {
    std::fprintf(stderr, "unread counts differ: %lld vs %lld\n", static_cast<long long>(sumOurs),
                 static_cast<long long>(sumRaw));
    return 1;
  }
  std::printf("fixture: %d users, %d notifications; %lld unread over %d calls\n", kUsers,
              kUsers * kOwnPerUser + kBroadcasts, static_cast<long long>(sumOurs), kCalls);
  report("unread count", ours, ref, kCalls);

  // ---- first page of the bell (count and 50 rows) ----
  size_t rowsOurs = 0, rowsRaw = 0;
  ours = tavmo::bench::BestSeconds(kRounds, [&] {
    rowsOurs = 0;
    for (int i = 0; i < kPageCalls; ++i) {
      int64_t u = users[i];
      model::BroadcastFilter f;
      f.ReaderID = u;
      auto p = store->ListNotifications(ctx, u, false, {}, {}, f, 50, 0).value();
      rowsOurs += p.Items.size();
      benchmark::DoNotOptimize(p);
    }
  });
  ref = tavmo::bench::BestSeconds(kRounds, [&] {
    rowsRaw = 0;
    for (int i = 0; i < kPageCalls; ++i) {
      int64_t u = users[i];
      readThrough(u);
      sqlite3_bind_int64(total, 1, u);
      sqlite3_bind_int64(total, 2, u);
      check(sqlite3_step(total), raw, "total");
      benchmark::DoNotOptimize(sqlite3_column_int64(total, 0));
      sqlite3_reset(total);
      sqlite3_bind_int64(page, 1, u);
      sqlite3_bind_int64(page, 2, u);
      sqlite3_bind_int64(page, 3, 50);
      sqlite3_bind_int64(page, 4, 0);
      rowsRaw += drain(page, sink);
    }
  });
  if (rowsOurs != rowsRaw) {
    std::fprintf(stderr, "pages differ: %zu vs %zu rows\n", rowsOurs, rowsRaw);
    return 1;
  }
  report("first page (count + 50 rows)", ours, ref, kPageCalls);

  for (auto* st : {through, unread, total, page}) sqlite3_finalize(st);
  sqlite3_close(raw);
  return 0;
}
