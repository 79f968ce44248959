// The file manager's search action over 1,000,000 catalogued nodes beside
// the same query as plain SQL, in one run: GET /api/files/manager with
// q=search and filter=report one folder below a storage's root, without a
// full-text index (the catalogue fallback: the store's name search over a
// window of 1,000 + 1, name scores, ranking, the access filter, hydration
// and the listing's JSON) against the statement that name search runs
// (LIKE '%report%' in the same order, LIMIT 1001) stepped on the raw
// sqlite3 API with every column read; the bare LIKE '%report%' LIMIT 1001
// without an order is printed beside it. Goal: ours within 1.5 times the
// equivalent statement. Rounds alternate (TAVMO_BENCH_ROUNDS, default 3).
// The fixture is written with the raw API in one transaction.
//
// bench-deps: tavmo_handlers_fm tavmo_handlers_meta tavmo_db_drivers_sqlite tavmo_db tavmo_storage_drivers_local tavmo_filebody tavmo_lib_http tavmo_auth tavmo_pathkey

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_catalogue.h"
#include "best_time.h"
#include "big_file.h"
#include "names_fixture.h"
#include "catalogue/db/sqlstore/rows.h"
#include "kit/pathkey/pathkey.h"
#include "lib/http/recorder.h"
#include "signin/auth/user.h"
#include "httpapi/handlers/fm/manager.h"
#include "httpapi/handlers/kit/access.h"

using namespace tavmo;

int main() {
  int rounds = 3;
  if (const char* r = std::getenv("TAVMO_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  base::Context ctx = base::Background();
  bench::TempDir tmp("fm-search");
  auto catalogue = bench::OpenCatalogue(ctx, tmp.path);
  if (!catalogue) return 1;
  std::shared_ptr<db::Store> store = catalogue->store;
  const int64_t sid = catalogue->storage.ID;
  auto user = store->CreateUser(ctx, "bench@fmsearch.test", "", "admin", "en", "UTC");
  if (!user) return 1;

  sqlite3* db = bench::WriteMillionNames(tmp.path / "instance.sqlite", sid);

  // The statement the store's name search runs for one word, LIMIT the
  // window + 1; and the bare LIKE without an order.
  const std::string stmt = "SELECT " + std::string(db::sqlstore::kNodeColumns) +
                           " FROM nodes WHERE deleted_at IS NULL AND storage_id=? AND name LIKE ? ESCAPE '\\'"
                           " ORDER BY CASE WHEN name LIKE ? ESCAPE '\\' OR name LIKE ? ESCAPE '\\'"
                           " THEN 0 WHEN name LIKE ? ESCAPE '\\' THEN 1 ELSE 2 END, length(name), name LIMIT ?";
  const std::string bare = "SELECT " + std::string(db::sqlstore::kNodeColumns) +
                           " FROM nodes WHERE name LIKE '%report%' LIMIT 1001";
  sqlite3_stmt* q = nullptr;
  sqlite3_stmt* qb = nullptr;
  bench::SQLiteCheck(sqlite3_prepare_v2(db, stmt.c_str(), -1, &q, nullptr), db, "prepare select");
  bench::SQLiteCheck(sqlite3_prepare_v2(db, bare.c_str(), -1, &qb, nullptr), db, "prepare bare");
  size_t refRows = 0, bareRows = 0;
  auto step = [](sqlite3_stmt* st, size_t& rows) {
    rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(st); ++c) (void)sqlite3_column_text(st, c);
      ++rows;
    }
  };
  auto plain = [&] {
    sqlite3_reset(q);
    sqlite3_bind_int64(q, 1, sid);
    sqlite3_bind_text(q, 2, "%report%", -1, SQLITE_STATIC);
    sqlite3_bind_text(q, 3, "report", -1, SQLITE_STATIC);
    sqlite3_bind_text(q, 4, "report.%", -1, SQLITE_STATIC);
    sqlite3_bind_text(q, 5, "report%", -1, SQLITE_STATIC);
    sqlite3_bind_int64(q, 6, 1001);
    step(q, refRows);
  };
  auto plainBare = [&] {
    sqlite3_reset(qb);
    step(qb, bareRows);
  };

  auto m = std::make_shared<handlers::fm::Manager>();
  m->Store = store;
  m->ACL = handlers::kit::NewACL(store);
  size_t bytes = 0;
  int status = 0;
  std::string body;
  auto ours = [&] {
    auto req = http::NewRequest("GET", "/api/files/manager?q=search&path=bench://folder-1&filter=report");
    req.SetContext(auth::WithUser(req.Context(), *user));
    auto rec = http::Serve([&](http::ResponseWriter& w, http::Request& r) { m->List(w, r); }, req);
    bytes = rec.body.size();
    status = rec.code;
    body = std::move(rec.body);
  };
  ours();
  auto first = nlohmann::json::parse(body, nullptr, false);
  std::printf("ours answers %zu entries (truncated %s)\n", first.is_object() ? first["files"].size() : 0,
              first.is_object() ? first["truncated"].dump().c_str() : "-");

  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    double a = bench::BestSeconds(3, ours);
    double b = bench::BestSeconds(3, plain);
    double c = bench::BestSeconds(3, plainBare);
    std::printf("fm search over 1,000,000 nodes, round %d: ours %.1f ms (status %d, %zu bytes), the same statement "
                "%.1f ms (%zu rows), ratio %.2f; bare LIKE LIMIT 1001 %.1f ms (%zu rows)\n",
                r + 1, a * 1e3, status, bytes, b * 1e3, refRows, a / b, c * 1e3, bareRows);
    ratios.push_back(a / b);
  }
  std::printf("fm search over 1,000,000 nodes: median time ratio ours/the same statement %.2f (goal <= 1.50)\n",
              bench::Median(ratios));
  sqlite3_finalize(q);
  sqlite3_finalize(qb);
  sqlite3_close(db);
  return 0;
}
