// bench-deps: tavmo_lib_sql
//
// A read that only proves a connection's data current (PRAGMA data_version
// and the pager's data version after it), through lib/sql on a pinned
// connection of a one-connection pool, against the raw sqlite3 C API on the
// same kind of database. Rounds alternate between the sides, each timed on
// the thread's CPU clock; the median time per check and the ratio are
// printed. TAVMO_BENCH_ROUNDS (default 9) and TAVMO_BENCH_OPS (per round,
// default 20000) size the run.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "best_time.h"
#include "lib/sql/sql.h"

namespace {

using tavmo::base::Background;

const char* kPragmas = "?_pragma=journal_mode(WAL)&_pragma=busy_timeout(5000)&_pragma=foreign_keys(1)";

[[noreturn]] void DVBenchDie(const char* what) {
  std::fprintf(stderr, "data version bench: %s failed\n", what);
  std::exit(1);
}

int EnvInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != 0 ? std::atoi(v) : def;
}

struct DVRaw {
  sqlite3* db = nullptr;
  sqlite3_stmt* check = nullptr;
  explicit DVRaw(const std::filesystem::path& file) {
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) DVBenchDie("raw open");
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA busy_timeout=5000; PRAGMA foreign_keys=1", nullptr, nullptr,
                 nullptr);
    sqlite3_exec(db, "CREATE TABLE t (id INTEGER PRIMARY KEY)", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "INSERT INTO t VALUES (1)", nullptr, nullptr, nullptr);
    sqlite3_prepare_v3(db, "PRAGMA data_version", -1, SQLITE_PREPARE_PERSISTENT, &check, nullptr);
  }
  ~DVRaw() {
    sqlite3_finalize(check);
    sqlite3_close(db);
  }
  void Checks(int ops) {
    for (int i = 0; i < ops; i++) {
      while (sqlite3_step(check) == SQLITE_ROW) {
      }
      sqlite3_reset(check);
      unsigned v = 0;
      if (sqlite3_file_control(db, "main", SQLITE_FCNTL_DATA_VERSION, &v) != SQLITE_OK) DVBenchDie("raw version");
    }
  }
};

struct DVOurs {
  tavmo::sql::DB db;
  explicit DVOurs(const std::filesystem::path& file) {
    auto opened = tavmo::sql::Open("sqlite3", file.string() + kPragmas);
    if (!opened) DVBenchDie("open");
    db = *opened;
    db.SetMaxOpenConns(1);
    if (!db.Exec(Background(), "CREATE TABLE t (id INTEGER PRIMARY KEY)")) DVBenchDie("create");
    if (!db.Exec(Background(), "INSERT INTO t VALUES (1)")) DVBenchDie("insert");
  }
  // One check as the sign-in reads take it: pin, read, version, release.
  void Checks(int ops) {
    for (int i = 0; i < ops; i++) {
      auto pinned = db.Pin(Background());
      if (!pinned) DVBenchDie("pin");
      auto rows = pinned->Query(Background(), "PRAGMA data_version");
      if (!rows) DVBenchDie("query");
      while (rows->Next()) {
      }
      if (!rows->Err() || !pinned->DataVersion()) DVBenchDie("version");
    }
  }
  // The same through ReadDataVersion.
  void LightChecks(int ops) {
    for (int i = 0; i < ops; i++) {
      auto pinned = db.Pin(Background());
      if (!pinned) DVBenchDie("pin");
      if (!pinned->ReadDataVersion(Background())) DVBenchDie("version");
    }
  }
  void PinOnly(int ops) {
    for (int i = 0; i < ops; i++) {
      auto pinned = db.Pin(Background());
      if (!pinned) DVBenchDie("pin");
    }
  }
  void QueryOnly(int ops) {
    auto pinned = db.Pin(Background());
    if (!pinned) DVBenchDie("pin");
    for (int i = 0; i < ops; i++) {
      auto rows = pinned->Query(Background(), "PRAGMA data_version");
      if (!rows) DVBenchDie("query");
      while (rows->Next()) {
      }
      if (!rows->Err() || !pinned->DataVersion()) DVBenchDie("version");
    }
  }
};

}  // namespace

int main() {
  const int rounds = EnvInt("TAVMO_BENCH_ROUNDS", 9);
  const int ops = EnvInt("TAVMO_BENCH_OPS", 20000);
  auto dir = std::filesystem::temp_directory_path() / ("tavmo-dv-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    DVRaw raw(dir / "raw.db");
    DVOurs ours(dir / "ours.db");
    struct Side {
      const char* name;
      std::function<void(int)> run;
      std::vector<double> ns;
    };
    std::vector<Side> sides = {
        {"raw check", [&](int n) { raw.Checks(n); }, {}},
        {"lib/sql check (pin+query+version)", [&](int n) { ours.Checks(n); }, {}},
        {"lib/sql check (pin+ReadDataVersion)", [&](int n) { ours.LightChecks(n); }, {}},
        {"lib/sql pin and release only", [&](int n) { ours.PinOnly(n); }, {}},
        {"lib/sql query+version, one pin", [&](int n) { ours.QueryOnly(n); }, {}},
    };
    for (auto& s : sides) s.run(ops / 10);
    for (int r = 0; r < rounds; ++r) {
      for (auto& s : sides) {
        double t0 = tavmo::bench::ThreadCPUNanos();
        s.run(ops);
        s.ns.push_back((tavmo::bench::ThreadCPUNanos() - t0) / ops);
      }
    }
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    const double base = median(sides[0].ns);
    for (auto& s : sides) std::printf("%-40s %8.0f ns  x%.2f of raw\n", s.name, median(s.ns), median(s.ns) / base);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
