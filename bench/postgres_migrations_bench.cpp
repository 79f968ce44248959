// The PostgreSQL migration set the executable carries, applied to an empty
// database by the catalogue's own road (the postgres driver's pool and
// db::Migrate: the advisory lock, the version table, one transaction per
// file, the schema repair) beside its reference: `psql -1 -f` of the same
// up sections, concatenated, in one transaction. Each round makes two empty
// databases first (not timed); the two sides alternate, best of five.
// Goal: the runner within 1.5 times psql.
//
// Needs a PostgreSQL cluster: TAVMO_TEST_POSTGRES names a folder made by
//   scripts/postgres-private.sh start DIR
// (the folder's "dsn"); psql must be on PATH. The benchmark makes and drops
// its own databases.
//
// bench-deps: tavmo_db_drivers_postgres tavmo_db tavmo_lib_sql

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "best_time.h"
#include "catalogue/db/driver.h"
#include "catalogue/db/drivers/postgres/driver.h"
#include "catalogue/db/migrate.h"
#include "lib/sql/postgres_testing.h"
#include "lib/sql/sql.h"

namespace {

constexpr int kRounds = 5;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// The up sections as psql reads them: the runner's annotations are comments.
std::string UpScript(const tavmo::db::MigrationFS& set) {
  std::string out;
  for (const auto& f : set.Files()) {
    std::string_view t = f.text;
    auto up = t.find("-- +tavmo Up");
    auto down = t.find("-- +tavmo Down");
    if (up == std::string_view::npos || down == std::string_view::npos) die(std::string(f.name) + ": no sections");
    out += "-- ";
    out += f.name;
    out += "\n";
    out += t.substr(up, down - up);
    out += "\n";
  }
  return out;
}

}  // namespace

int main() {
  using namespace tavmo;
  namespace pgt = sql::postgres::testing;
  auto server = pgt::FindPrivateServer();
  if (server.dsn.empty()) die(server.skip);
  const auto ctx = base::Background();
  db::postgres::Driver driver;

  const auto tmp = std::filesystem::temp_directory_path() / ("tavmo-bench-pg-migrations-" + std::to_string(getpid()));
  std::filesystem::create_directories(tmp);
  const auto script = tmp / "up.sql";
  std::ofstream(script) << UpScript(driver.MigrationsFS());
  base::Logger quiet(base::NewTextHandler([](std::string_view) {}, base::Level::kError));

  double ours = 1e100, psql = 1e100;
  for (int round = 0; round < kRounds; ++round) {
    auto a = pgt::ScratchDatabase::Create(server.dsn, "bench_migrate_runner");
    auto b = pgt::ScratchDatabase::Create(server.dsn, "bench_migrate_psql");
    if (!a || !b) die("create database: " + (a ? b.error() : a.error()).message());
    auto pool = driver.Open(ctx, a->DSN());
    if (!pool) die(pool.error().message());
    ours = std::min(ours, bench::BestSeconds(1, [&] {
                      if (auto st = db::Migrate(ctx, driver, *pool, quiet); !st) die(st.error().message());
                    }));
    (void)pool->Close();
    const std::string cmd = "psql -q -X -v ON_ERROR_STOP=1 -1 -f '" + script.string() + "' '" + b->DSN() +
                            "' >/dev/null";
    psql = std::min(psql, bench::BestSeconds(1, [&] {
                      if (std::system(cmd.c_str()) != 0) die("psql failed: " + cmd);
                    }));
  }
  std::filesystem::remove_all(tmp);
  std::printf("postgres migrations, %zu files, best of %d rounds\n", driver.MigrationsFS().Files().size(), kRounds);
  std::printf("  db::Migrate (runner, lock, version rows, repair)  %8.1f ms\n", ours * 1e3);
  std::printf("  psql -1 -f (the same up sections, one transaction) %7.1f ms\n", psql * 1e3);
  std::printf("  ratio runner / psql: %.2f (goal at most 1.5)\n", ours / psql);
  return 0;
}
