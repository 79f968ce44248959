// bench-deps: tavmo_lib_sql
//
// SQLite inserts and point selects through lib/sql against the raw sqlite3
// C API on the same kind of database, in one run; prints lib/sql's time as
// a multiple of the raw API's.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "lib/sql/sql.h"

namespace {

using tavmo::base::Background;

constexpr int kRows = 10000;
const char* kPragmas = "?_pragma=journal_mode(WAL)&_pragma=busy_timeout(5000)&_pragma=foreign_keys(1)";

// The run's temporary folder (removed at the end of main).
const std::filesystem::path& BenchDir() {
  static std::filesystem::path dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavmo-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    return std::filesystem::path(tmpl);
  }();
  return dir;
}

std::filesystem::path TempFile(const char* name) {
  auto p = BenchDir() / name;
  std::filesystem::remove(p);
  std::filesystem::remove(p.string() + "-wal");
  std::filesystem::remove(p.string() + "-shm");
  return p;
}

const char* kCreate = "CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER NOT NULL, name TEXT NOT NULL)";
const char* kInsert = "INSERT INTO t (n, name) VALUES (?, ?)";
const char* kSelect = "SELECT n, name FROM t WHERE id = ?";

sqlite3* RawOpen(const char* name) {
  sqlite3* db = nullptr;
  if (sqlite3_open(TempFile(name).c_str(), &db) != SQLITE_OK) std::abort();
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA busy_timeout=5000; PRAGMA foreign_keys=1", nullptr, nullptr,
               nullptr);
  sqlite3_exec(db, kCreate, nullptr, nullptr, nullptr);
  return db;
}

tavmo::sql::DB LibOpen(const char* name) {
  auto db = tavmo::sql::Open("sqlite3", TempFile(name).string() + kPragmas);
  if (!db) std::abort();
  db->SetMaxOpenConns(1);
  if (!db->Exec(Background(), kCreate)) std::abort();
  return *db;
}

void BM_Insert_Raw(benchmark::State& state) {
  sqlite3* db = RawOpen("insert_raw.db");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, kInsert, -1, &st, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  int64_t i = 0;
  const std::string name = "file-name.txt";
  for (auto _ : state) {
    sqlite3_bind_int64(st, 1, ++i);
    sqlite3_bind_text(st, 2, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(st) != SQLITE_DONE) std::abort();
    sqlite3_reset(st);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_finalize(st);
  sqlite3_close(db);
}

void BM_Insert_Lib(benchmark::State& state) {
  tavmo::sql::DB db = LibOpen("insert_lib.db");
  auto tx = db.Begin(Background());
  if (!tx) std::abort();
  int64_t i = 0;
  const std::string name = "file-name.txt";
  for (auto _ : state) {
    if (!tx->Exec(Background(), kInsert, ++i, name)) std::abort();
  }
  if (!tx->Commit()) std::abort();
  (void)db.Close();
}

void FillRaw(sqlite3* db) {
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, kInsert, -1, &st, nullptr);
  for (int i = 0; i < kRows; ++i) {
    sqlite3_bind_int64(st, 1, i);
    sqlite3_bind_text(st, 2, "file-name.txt", -1, SQLITE_STATIC);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

void BM_Select_Raw(benchmark::State& state) {
  sqlite3* db = RawOpen("select_raw.db");
  FillRaw(db);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, kSelect, -1, &st, nullptr);
  int64_t i = 0;
  for (auto _ : state) {
    sqlite3_bind_int64(st, 1, (i++ % kRows) + 1);
    if (sqlite3_step(st) != SQLITE_ROW) std::abort();
    int64_t n = sqlite3_column_int64(st, 0);
    std::string name(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)),
                     static_cast<size_t>(sqlite3_column_bytes(st, 1)));
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(name);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
}

void BM_Select_Lib(benchmark::State& state) {
  tavmo::sql::DB db = LibOpen("select_lib.db");
  {
    auto tx = db.Begin(Background());
    for (int i = 0; i < kRows; ++i) (void)tx->Exec(Background(), kInsert, i, "file-name.txt");
    (void)tx->Commit();
  }
  int64_t i = 0;
  for (auto _ : state) {
    int64_t n = 0;
    std::string name;
    if (!db.QueryRow(Background(), kSelect, (i++ % kRows) + 1).Scan(n, name)) std::abort();
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(name);
  }
  (void)db.Close();
}

BENCHMARK(BM_Insert_Raw);
BENCHMARK(BM_Insert_Lib);
BENCHMARK(BM_Select_Raw);
BENCHMARK(BM_Select_Lib);

// Keeps each benchmark's time per iteration for the ratio lines.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (!r.error_occurred) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    for (const char* op : {"Insert", "Select"}) {
      auto raw = times_.find(std::string("BM_") + op + "_Raw");
      auto lib = times_.find(std::string("BM_") + op + "_Lib");
      if (raw == times_.end() || lib == times_.end() || raw->second <= 0) continue;
      std::printf("%s: lib/sql takes %.2fx the time of the raw sqlite3 API\n", op, lib->second / raw->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(BenchDir(), ec);
  return 0;
}
