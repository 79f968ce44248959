// bench-deps: tavmo_lib_sql
//
// SQLite inserts and point selects through lib/sql against the raw sqlite3
// C API on the same kind of database, in one run: rounds alternate between
// the two (so that a busy machine slows both alike), each timed on the
// thread's CPU clock, and the median ratio is printed.
// TAVMO_BENCH_ROUNDS (default 9) and TAVMO_BENCH_OPS (per round, default
// 20000) size the run.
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

constexpr int kRows = 10000;
const char* kPragmas = "?_pragma=journal_mode(WAL)&_pragma=busy_timeout(5000)&_pragma=foreign_keys(1)";
const char* kCreate = "CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER NOT NULL, name TEXT NOT NULL)";
const char* kInsert = "INSERT INTO t (n, name) VALUES (?, ?)";
const char* kSelect = "SELECT n, name FROM t WHERE id = ?";
const std::string kName = "file-name.txt";

[[noreturn]] void SQLBenchDie(const char* what) {
  std::fprintf(stderr, "sql bench: %s failed\n", what);
  std::exit(1);
}

struct RawSide {
  sqlite3* db = nullptr;
  sqlite3_stmt* ins = nullptr;
  sqlite3_stmt* sel = nullptr;
  int64_t n = 0;

  explicit RawSide(const std::filesystem::path& file) {
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) SQLBenchDie("raw open");
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA busy_timeout=5000; PRAGMA foreign_keys=1", nullptr, nullptr,
                 nullptr);
    sqlite3_exec(db, kCreate, nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db, kInsert, -1, &ins, nullptr);
    sqlite3_prepare_v2(db, kSelect, -1, &sel, nullptr);
  }
  ~RawSide() {
    sqlite3_finalize(ins);
    sqlite3_finalize(sel);
    sqlite3_close(db);
  }
  void Inserts(int ops) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < ops; i++) {
      sqlite3_bind_int64(ins, 1, ++n);
      sqlite3_bind_text(ins, 2, kName.data(), static_cast<int>(kName.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(ins) != SQLITE_DONE) SQLBenchDie("raw insert");
      sqlite3_reset(ins);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  void Selects(int ops) {
    for (int i = 0; i < ops; i++) {
      sqlite3_bind_int64(sel, 1, (i % kRows) + 1);
      if (sqlite3_step(sel) != SQLITE_ROW) SQLBenchDie("raw select");
      int64_t v = sqlite3_column_int64(sel, 0);
      std::string name(reinterpret_cast<const char*>(sqlite3_column_text(sel, 1)),
                       static_cast<size_t>(sqlite3_column_bytes(sel, 1)));
      if (v < 0 || name.empty()) SQLBenchDie("raw select value");
      sqlite3_reset(sel);
    }
  }
};

struct LibSide {
  tavmo::sql::DB db;
  int64_t n = 0;

  explicit LibSide(const std::filesystem::path& file) {
    auto opened = tavmo::sql::Open("sqlite3", file.string() + kPragmas);
    if (!opened) SQLBenchDie("lib open");
    db = *opened;
    db.SetMaxOpenConns(1);
    if (!db.Exec(Background(), kCreate)) SQLBenchDie("lib create");
  }
  ~LibSide() { (void)db.Close(); }
  void Inserts(int ops) {
    auto tx = db.Begin(Background());
    if (!tx) SQLBenchDie("lib begin");
    for (int i = 0; i < ops; i++)
      if (!tx->Exec(Background(), kInsert, ++n, kName)) SQLBenchDie("lib insert");
    if (!tx->Commit()) SQLBenchDie("lib commit");
  }
  void Selects(int ops) {
    for (int i = 0; i < ops; i++) {
      int64_t v = 0;
      std::string name;
      if (!db.QueryRow(Background(), kSelect, (i % kRows) + 1).Scan(v, name)) SQLBenchDie("lib select");
      if (v < 0 || name.empty()) SQLBenchDie("lib select value");
    }
  }
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Alternates raw and lib rounds of one operation; prints both medians per
// operation and the median of the per-round ratios.
void Compare(const char* op, int rounds, int ops, const std::function<void(int)>& raw,
             const std::function<void(int)>& lib) {
  std::vector<double> raw_ns, lib_ns, ratio;
  for (int r = 0; r < rounds; r++) {
    double t0 = tavmo::bench::ThreadCPUNanos();
    raw(ops);
    double t1 = tavmo::bench::ThreadCPUNanos();
    lib(ops);
    double t2 = tavmo::bench::ThreadCPUNanos();
    raw_ns.push_back((t1 - t0) / ops);
    lib_ns.push_back((t2 - t1) / ops);
    ratio.push_back((t2 - t1) / (t1 - t0));
  }
  std::printf("%s: raw %.0f ns, lib/sql %.0f ns per operation (medians of %d rounds of %d); lib/sql takes %.2fx the "
              "time of the raw sqlite3 API\n",
              op, Median(raw_ns), Median(lib_ns), rounds, ops, Median(ratio));
}

}  // namespace

int main() {
  int rounds = 9, ops = 20000;
  if (const char* r = std::getenv("TAVMO_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  if (const char* o = std::getenv("TAVMO_BENCH_OPS")) ops = std::max(100, std::atoi(o));
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("load average at start: %.2f %.2f %.2f\n", load[0], load[1], load[2]);

  std::string tmpl = (std::filesystem::temp_directory_path() / "tavmo-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) SQLBenchDie("mkdtemp");
  std::filesystem::path dir(tmpl);
  {
    RawSide raw(dir / "raw.db");
    LibSide lib(dir / "lib.db");
    raw.Inserts(kRows);  // the rows the selects read, and a warm cache
    lib.Inserts(kRows);
    Compare("Insert", rounds, ops, [&](int n) { raw.Inserts(n); }, [&](int n) { lib.Inserts(n); });
    Compare("Select", rounds, ops, [&](int n) { raw.Selects(n); }, [&](int n) { lib.Selects(n); });
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  getloadavg(load, 3);
  std::printf("load average at end: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  return 0;
}
