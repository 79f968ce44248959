// The SQLite migration set the executable carries, applied by the migration
// runner to an empty catalogue file, beside its reference: the final schema
// that the set produces, created directly with the sqlite3 C API in one
// transaction on an empty file. A middle line applies the same files with
// the C API alone (one transaction per file), to tell the runner's share
// from the set's. Every file uses write-ahead logging, a busy timeout and
// foreign keys, as the catalogue does. Prints the best of five runs and the
// ratios; the goal for the whole set is under 2 seconds.
//
// bench-deps: tavmo_db_drivers_sqlite tavmo_db tavmo_lib_sql

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "catalogue/db/drivers/sqlite/sqlite_migrations.h"
#include "catalogue/db/migrate.h"
#include "lib/sql/sql.h"
#include "best_time.h"

namespace {

constexpr int kRounds = 5;
constexpr const char* kPragmas = "?_pragma=journal_mode(WAL)&_pragma=busy_timeout(5000)&_pragma=foreign_keys(1)";

void check(sqlite3* db, int rc, const std::string& what) {
  if (rc != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", what.c_str(), sqlite3_errmsg(db));
    std::exit(1);
  }
}

void exec(sqlite3* db, const std::string& sql) {
  check(db, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), sql);
}

void removeFile(const std::filesystem::path& file) {
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);
}

sqlite3* openFresh(const std::filesystem::path& file) {
  removeFile(file);
  sqlite3* db = nullptr;
  check(db, sqlite3_open(file.c_str(), &db), "open");
  exec(db, "PRAGMA journal_mode = WAL; PRAGMA busy_timeout = 5000; PRAGMA foreign_keys = ON;");
  return db;
}

}  // namespace

int main() {
  using namespace tavmo;
  const db::MigrationFS& set = db::embedded::sqlite_migrations();
  std::vector<db::Migration> parsed;
  for (const auto& f : set.Files()) {
    auto m = db::ParseMigration(f.name, f.text);
    if (!m) {
      std::fprintf(stderr, "%s\n", m.error().message().c_str());
      return 1;
    }
    parsed.push_back(std::move(*m));
  }

  const auto tmp = std::filesystem::temp_directory_path() / ("tavmo-bench-migrations-" + std::to_string(getpid()));
  std::filesystem::create_directories(tmp);
  const auto file = tmp / "catalogue.db";
  const auto ctx = base::Background();

  const auto runner =
      db::MigrationRunner::New(&set, "sqlite3",
                               base::Logger(base::NewTextHandler([](std::string_view) {}, base::Level::kError)))
          .value();
  const double ours = tavmo::bench::BestSeconds(kRounds, [&] {
    removeFile(file);
    auto handle = sql::Open("sqlite3", file.string() + kPragmas);
    if (!handle) {
      std::fprintf(stderr, "%s\n", handle.error().message().c_str());
      std::exit(1);
    }
    if (auto st = runner.Up(ctx, *handle, "."); !st) {
      std::fprintf(stderr, "%s\n", st.error().message().c_str());
      std::exit(1);
    }
    (void)handle->Close();
  });

  const double raw = tavmo::bench::BestSeconds(kRounds, [&] {
    sqlite3* db = openFresh(file);
    for (const auto& m : parsed) {
      exec(db, "BEGIN");
      for (const auto& s : m.up) exec(db, s);
      exec(db, "COMMIT");
    }
    sqlite3_close(db);
  });

  // The final schema as the set left it.
  std::string schema;
  {
    sqlite3* db = nullptr;
    check(db, sqlite3_open(file.c_str(), &db), "open");
    sqlite3_stmt* st = nullptr;
    check(db,
          sqlite3_prepare_v2(db,
                             "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL AND name NOT LIKE 'sqlite\\_%' "
                             "ESCAPE '\\' ORDER BY type = 'index', rowid",
                             -1, &st, nullptr),
          "schema");
    while (sqlite3_step(st) == SQLITE_ROW) {
      schema += reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      schema += ";\n";
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
  const double ref = tavmo::bench::BestSeconds(kRounds, [&] {
    sqlite3* db = openFresh(file);
    exec(db, "BEGIN");
    exec(db, schema);
    exec(db, "COMMIT");
    sqlite3_close(db);
  });
  std::filesystem::remove_all(tmp);

  std::printf("migration set: %zu files on an empty file (best of %d)\n", parsed.size(), kRounds);
  std::printf("  %-36s %8.1f ms   ratio %.2f   (goal: under 2000 ms)\n", "runner, whole set", ours * 1e3, ours / ref);
  std::printf("  %-36s %8.1f ms   ratio %.2f\n", "sqlite3 C API, file by file", raw * 1e3, raw / ref);
  std::printf("  %-36s %8.1f ms   (reference)\n", "sqlite3 C API, final schema at once", ref * 1e3);
  benchmark::DoNotOptimize(schema);
  return ours < 2.0 ? 0 : 1;
}
