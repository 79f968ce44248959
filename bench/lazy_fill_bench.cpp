// The first background fill of a lazily catalogued local storage, from an
// empty catalogue until the storage converges, beside two references in
// the same run:
//   - `find -printf '%s %T@ %p\n'` over the same tree (goal: the fill
//     within 4x its time);
//   - the floor of SQLite itself: a plain program on the sqlite3 C API that
//     inserts the very rows the fill wrote (read back from its catalogue)
//     into a fresh catalogue of the same schema, indexes and pragmas, one
//     prepared statement per table, in transactions of as many rows as the
//     filler's groups hold (goal: the fill within 1.5x its time).
// Then opens of a watched folder, counting the listings they cost (the
// folder reconciles the catalogue ran).
//
// Usage: bench_lazy_fill [folders [files per folder]] (default 1000 100, a
// tree of 100,000 files).
// BENCH_LAZY_TREE=DIR keeps the tree in DIR between runs (made when DIR does
// not exist yet); BENCH_LAZY_DSN=QUERY opens the catalogue with that DSN
// query (e.g. "_pragma=synchronous(OFF)", to see what the commits cost).
// The catalogue lives in a temporary folder removed on every way out.
//
// bench-deps: tavmo_sync tavmo_db_drivers_sqlite tavmo_storage_drivers_local tavmo_db tavmo_lib_sql

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "best_time.h"
#include "find_tree.h"
#include "big_file.h"
#include "catalogue/db/driver.h"
#include "catalogue/db/drivers/sqlite/driver.h"
#include "catalogue/db/migrate.h"
#include "backends/storage/drivers/local/local.h"
#include "content/sync/lazy.h"
#include "content/sync/worker.h"
#include "result_line.h"
#include "catalogue/db/store.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Waits until cond holds (true) or limit passes (false).
template <class F>
bool until(std::chrono::seconds limit, F cond) {
  for (auto end = Clock::now() + limit; Clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// The ordinary tables of a catalogue file (no virtual tables nor their
// shadow tables, nor SQLite's own), in the order they were made, which
// puts a table after the tables its foreign keys name.
std::vector<std::string> tablesOf(sqlite3* db) {
  std::vector<std::string> out;
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                     "AND sql NOT LIKE 'CREATE VIRTUAL%' ORDER BY rowid",
                     -1, &q, nullptr);
  while (sqlite3_step(q) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)));
  sqlite3_finalize(q);
  return out;
}

int64_t lastRowid(sqlite3* db, const std::string& table) {
  sqlite3_stmt* q = nullptr;
  int64_t n = 0;
  if (sqlite3_prepare_v2(db, ("SELECT coalesce(max(rowid), 0) FROM \"" + table + "\"").c_str(), -1, &q, nullptr) ==
          SQLITE_OK &&
      sqlite3_step(q) == SQLITE_ROW) {
    n = sqlite3_column_int64(q, 0);
  }
  sqlite3_finalize(q);
  return n;
}

// The rows one table gained: its column names and each row's values, in
// rowid order.
struct GainedRows {
  std::string table;
  std::vector<std::string> columns;
  std::vector<std::vector<sqlite3_value*>> rows;
  GainedRows() = default;
  GainedRows(GainedRows&&) = default;
  ~GainedRows() {
    for (auto& r : rows)
      for (sqlite3_value* v : r) sqlite3_value_free(v);
  }
};

GainedRows gainedRows(sqlite3* db, const std::string& table, int64_t after) {
  GainedRows g;
  g.table = table;
  sqlite3_stmt* q = nullptr;
  std::string sql = "SELECT * FROM \"" + table + "\" WHERE rowid > ? ORDER BY rowid";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &q, nullptr) != SQLITE_OK) return g;
  sqlite3_bind_int64(q, 1, after);
  int n = sqlite3_column_count(q);
  for (int i = 0; i < n; ++i) g.columns.emplace_back(sqlite3_column_name(q, i));
  while (sqlite3_step(q) == SQLITE_ROW) {
    std::vector<sqlite3_value*> row;
    for (int i = 0; i < n; ++i) row.push_back(sqlite3_value_dup(sqlite3_column_value(q, i)));
    g.rows.push_back(std::move(row));
  }
  sqlite3_finalize(q);
  return g;
}

// The floor: the gained rows inserted into the catalogue file at path
// (migrated, holding what the filled one held before the fill) through the
// sqlite3 C API with the catalogue's own pragmas, per transactions of
// group rows; its seconds, or -1 with the failure printed.
double insertFloor(const std::string& path, const std::vector<GainedRows>& gained, int64_t group) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return -1;
  for (const char* p : {"PRAGMA journal_mode=WAL", "PRAGMA busy_timeout=5000", "PRAGMA foreign_keys=1",
                        "PRAGMA cache_size=-65536", "PRAGMA wal_autocheckpoint=40000",
                        "PRAGMA journal_size_limit=67108864"}) {
    sqlite3_exec(db, p, nullptr, nullptr, nullptr);
  }
  bool ok = true;
  auto exec = [&](const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::fprintf(stderr, "floor: %s: %s\n", sql, err ? err : "?");
      ok = false;
    }
    sqlite3_free(err);
  };
  const auto t0 = Clock::now();
  for (const GainedRows& g : gained) {
    if (g.rows.empty() || !ok) continue;
    std::string sql = "INSERT INTO \"" + g.table + "\" (", marks;
    for (size_t i = 0; i < g.columns.size(); ++i) {
      sql += (i ? ", \"" : "\"") + g.columns[i] + "\"";
      marks += i ? ", ?" : "?";
    }
    sql += ") VALUES (" + marks + ")";
    sqlite3_stmt* ins = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &ins, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "floor: %s: %s\n", sql.c_str(), sqlite3_errmsg(db));
      ok = false;
      break;
    }
    int64_t inTx = 0;
    exec("BEGIN");
    for (const auto& row : g.rows) {
      for (size_t i = 0; i < row.size(); ++i) sqlite3_bind_value(ins, static_cast<int>(i + 1), row[i]);
      if (sqlite3_step(ins) != SQLITE_DONE) {
        std::fprintf(stderr, "floor: insert into %s: %s\n", g.table.c_str(), sqlite3_errmsg(db));
        ok = false;
        break;
      }
      sqlite3_reset(ins);
      if (++inTx >= group) {
        exec("COMMIT");
        exec("BEGIN");
        inTx = 0;
      }
    }
    exec(ok ? "COMMIT" : "ROLLBACK");
    sqlite3_finalize(ins);
  }
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  sqlite3_close(db);
  return ok ? took : -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int folders = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int per = argc > 2 ? std::atoi(argv[2]) : 100;
  tavmo::bench::TempDir tmp("lazy");
  if (tmp.path.empty()) {
    std::fprintf(stderr, "bench: no temporary folder\n");
    return 1;
  }
  const char* keep = std::getenv("BENCH_LAZY_TREE");
  const fs::path root = keep && *keep ? fs::path(keep) : tmp.path / "files";
  const bool made = fs::exists(root);
  if (!made && !tavmo::bench::MakeTree(root, folders, per, false)) return 1;

  tavmo::base::Context ctx;
  tavmo::base::SetDefaultLogger(tavmo::base::Logger(
      tavmo::base::NewTextHandler(tavmo::base::StderrSink(), tavmo::base::Level::kWarn)));
  tavmo::db::sqlite::Register();
  tavmo::storage::local::Register();
  auto driver = tavmo::db::Get("sqlite");
  if (!driver) return 1;
  std::string dsn = (tmp.path / "catalogue.sqlite").string();
  if (const char* q = std::getenv("BENCH_LAZY_DSN"); q && *q) dsn += std::string("?") + q;
  auto sqlDB = (*driver)->Open(ctx, dsn);
  if (!sqlDB || !tavmo::db::Migrate(ctx, **driver, *sqlDB)) {
    std::fprintf(stderr, "bench: no catalogue\n");
    return 1;
  }
  auto store = (*driver)->NewStore(*sqlDB);
  if (!store) return 1;
  tavmo::model::Storage st;
  st.Name = "bench";
  st.Driver = "local";
  st.MountPath = "/bench";
  st.SyncMode = "lazy";
  st.SyncIntervalS = 3600;
  st.Enabled = true;
  st.ConfigJSON = nlohmann::json{{"path", root.string()}}.dump();
  auto created = (*store)->CreateStorage(ctx, st);
  if (!created) return 1;

  tavmo::sync::Worker w(*store, std::chrono::seconds(900));
  std::atomic<int64_t> reconciles{0};
  tavmo::sync::LazyMetrics m;
  m.Reconciled = [&](std::string_view, std::string_view) { reconciles++; };
  w.AttachLazyMetrics(std::move(m));
  tavmo::bench::FindPrintf(root);  // warm the page cache for both sides
  const double find = tavmo::bench::BestSeconds(1, [&] { tavmo::bench::FindPrintf(root); });

  // What the catalogue holds before the fill: a copy of it is where the
  // floor inserts the fill's rows, and each table's last rowid tells which
  // rows the fill added.
  const std::string floorFile = (tmp.path / "floor.sqlite").string();
  std::vector<std::pair<std::string, int64_t>> lastBefore;
  {
    sqlite3* raw = nullptr;
    sqlite3_open(dsn.substr(0, dsn.find('?')).c_str(), &raw);
    sqlite3_exec(raw, ("VACUUM INTO '" + floorFile + "'").c_str(), nullptr, nullptr, nullptr);
    for (const std::string& t : tablesOf(raw)) lastBefore.emplace_back(t, lastRowid(raw, t));
    sqlite3_close(raw);
  }

  const auto began = Clock::now();
  (void)w.AddStorage(ctx, *created);
  bool converged = until(std::chrono::seconds(3600), [&] {
    auto s = (*store)->GetStorage(ctx, created->ID);
    return s && s->LastSyncAt.has_value();
  });
  const double fill = std::chrono::duration<double>(Clock::now() - began).count();
  if (!converged) {
    std::fprintf(stderr, "bench: the storage did not converge\n");
    return 1;
  }
  auto counts = (*store)->CountCatalogueFolders(ctx, created->ID);
  auto rows = (*store)->CountNodesByStorage(ctx, created->ID);
  std::printf("filled: %lld folders catalogued, %lld rows, %lld folder reconciles\n",
              counts ? static_cast<long long>(counts->Catalogued + counts->Watched) : -1LL,
              rows ? static_cast<long long>(*rows) : -1LL, static_cast<long long>(reconciles.load()));
  std::string what = "first fill of " + std::to_string(folders) + "x" + std::to_string(per) + " vs find";
  tavmo::bench::Report(what.c_str(), fill, find);
  std::printf("  ours at %.2fx find's time (goal: within 4x); pauses between folders alone: %.1f s\n", fill / find,
              static_cast<double>(folders + 1) * 0.002);

  // The floor: the same rows into the same schema, by SQLite alone.
  std::vector<GainedRows> gained;
  int64_t rowsAdded = 0;
  {
    sqlite3* raw = nullptr;
    sqlite3_open_v2(dsn.substr(0, dsn.find('?')).c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    for (const auto& [t, last] : lastBefore) {
      GainedRows g = gainedRows(raw, t, last);
      if (g.rows.empty()) continue;
      std::printf("  the fill added %zu rows to %s\n", g.rows.size(), t.c_str());
      rowsAdded += static_cast<int64_t>(g.rows.size());
      gained.push_back(std::move(g));
    }
    sqlite3_close(raw);
  }
  const double floor = insertFloor(floorFile, gained, tavmo::sync::kFillGroupEntries);
  if (floor > 0) {
    std::string floorWhat = "first fill vs the same " + std::to_string(rowsAdded) + " rows inserted";
    tavmo::bench::Report(floorWhat.c_str(), fill, floor);
    std::printf("  ours at %.2fx the floor's time (goal: within 1.5x), %lld rows per transaction\n", fill / floor,
                static_cast<long long>(tavmo::sync::kFillGroupEntries));
  }
  std::string count = std::to_string(static_cast<long long>(folders) * per);
  for (int at = static_cast<int>(count.size()) - 3; at > 0; at -= 3) count.insert(static_cast<size_t>(at), ",");
  std::string measure = "Lazy catalogue fill of " + count + " files";
  tavmo::bench::ResultLine((measure + " (time / SQLite inserting its rows)").c_str(), floor > 0 ? fill / floor : -1,
                           "<= 1.5", 1.5, true);
  tavmo::bench::ResultLine((measure + " (time / find -printf)").c_str(), fill / find, "<= 4", 4, true);

  // Opening a watched folder: the first open reconciles and watches it,
  // later ones cost no listing.
  const std::string folder = "/dir-" + std::to_string(folders / 2);
  w.CatalogueOpened(created->ID, folder);
  if (!until(std::chrono::seconds(30), [&] { return w.CatalogueCurrent(created->ID, folder).second; })) {
    std::fprintf(stderr, "bench: the opened folder never became current (no watch?)\n");
  }
  const int64_t before = reconciles.load();
  constexpr int kOpens = 10000;
  const auto t0 = Clock::now();
  for (int i = 0; i < kOpens; ++i) {
    auto [lazy, current] = w.CatalogueCurrent(created->ID, folder);
    if (lazy) w.CatalogueOpened(created->ID, folder);
    (void)current;
  }
  const double opens = std::chrono::duration<double>(Clock::now() - t0).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // anything queued would run by now
  std::printf("%d opens of a watched folder: %lld listings, %.2f us per open\n", kOpens,
              static_cast<long long>(reconciles.load() - before), opens * 1e6 / kOpens);
  w.Stop();
  (void)(*store)->Close();
  return 0;
}
