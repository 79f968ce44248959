// The search box's name search over 1,000,000 catalogued nodes beside the
// same query as plain SQL, in one run: GET /api/files/search of a two-word
// query in one storage without a full-text index (the catalogue fallback:
// the store's name search, name scores, ranking, access filter and the
// answer's JSON) against the statement that name search runs, stepped on
// the raw sqlite3 API with every column read. Goal: ours within 1.5 times
// the plain statement. Rounds alternate (TAVMO_BENCH_ROUNDS, default 3).
// The fixture is written with the raw API in one transaction.
//
// bench-deps: tavmo_handlers_meta tavmo_handlers_fm tavmo_db_drivers_sqlite tavmo_db tavmo_storage_drivers_local tavmo_filebody tavmo_lib_http tavmo_auth tavmo_pathkey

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
#include "httpapi/handlers/meta/search.h"

using namespace tavmo;

int main() {
  int rounds = 3;
  if (const char* r = std::getenv("TAVMO_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  base::Context ctx = base::Background();
  bench::TempDir tmp("search-names");
  auto catalogue = bench::OpenCatalogue(ctx, tmp.path);
  if (!catalogue) return 1;
  std::shared_ptr<db::Store> store = catalogue->store;
  const int64_t sid = catalogue->storage.ID;
  auto user = store->CreateUser(ctx, "bench@search.test", "", "admin", "en", "UTC");
  if (!user) return 1;

  sqlite3* db = bench::WriteMillionNames(tmp.path / "instance.sqlite", sid);

  // The statement the store's name search runs for this query (its words
  // longest first, the longest preferred), LIMIT the fallback's window + 1.
  const std::string stmt = "SELECT " + std::string(db::sqlstore::kNodeColumns) +
                           " FROM nodes WHERE deleted_at IS NULL AND storage_id=? AND name LIKE ? ESCAPE '\\' AND name"
                           " LIKE ? ESCAPE '\\' ORDER BY CASE WHEN name LIKE ? ESCAPE '\\' OR name LIKE ? ESCAPE '\\'"
                           " THEN 0 WHEN name LIKE ? ESCAPE '\\' THEN 1 ELSE 2 END, length(name), name LIMIT ?";
  sqlite3_stmt* q = nullptr;
  bench::SQLiteCheck(sqlite3_prepare_v2(db, stmt.c_str(), -1, &q, nullptr), db, "prepare select");
  size_t refRows = 0;
  auto plain = [&] {
    sqlite3_reset(q);
    sqlite3_bind_int64(q, 1, sid);
    sqlite3_bind_text(q, 2, "%quarterly%", -1, SQLITE_STATIC);
    sqlite3_bind_text(q, 3, "%report%", -1, SQLITE_STATIC);
    sqlite3_bind_text(q, 4, "quarterly", -1, SQLITE_STATIC);
    sqlite3_bind_text(q, 5, "quarterly.%", -1, SQLITE_STATIC);
    sqlite3_bind_text(q, 6, "quarterly%", -1, SQLITE_STATIC);
    sqlite3_bind_int64(q, 7, 4 * 50 + 1);
    refRows = 0;
    while (sqlite3_step(q) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(q); ++c) (void)sqlite3_column_text(q, c);
      ++refRows;
    }
  };

  auto s = std::make_shared<handlers::meta::Search>();
  s->Store = store;
  s->ACL = handlers::kit::NewACL(store);
  size_t bytes = 0;
  int status = 0;
  std::string body;
  auto ours = [&] {
    auto req = http::NewRequest("GET", "/api/files/search?q=quarterly%20report&limit=50&storage_id=" +
                                           std::to_string(sid));
    req.SetContext(auth::WithUser(req.Context(), *user));
    auto rec = http::Serve([&](http::ResponseWriter& w, http::Request& r) { s->Handle(w, r); }, req);
    bytes = rec.body.size();
    status = rec.code;
    body = std::move(rec.body);
  };
  ours();
  auto first = nlohmann::json::parse(body, nullptr, false);
  std::printf("ours answers %zu results (total %s, truncated %s)\n",
              first.is_object() ? first["results"].size() : 0, first.is_object() ? first["total"].dump().c_str() : "-",
              first.is_object() ? first["truncated"].dump().c_str() : "-");

  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    double a = bench::BestSeconds(3, ours);
    double b = bench::BestSeconds(3, plain);
    std::printf("name search over 1,000,000 nodes, round %d: ours %.1f ms (status %d, %zu bytes), plain SQL %.1f ms "
                "(%zu rows), ratio %.2f\n",
                r + 1, a * 1e3, status, bytes, b * 1e3, refRows, a / b);
    ratios.push_back(a / b);
  }
  std::printf("name search over 1,000,000 nodes: median time ratio ours/plain SQL %.2f (goal <= 1.50)\n",
              bench::Median(ratios));
  sqlite3_finalize(q);
  sqlite3_close(db);
  return 0;
}
