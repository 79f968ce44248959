// bench-deps: tavmo_appdata tavmo_lib_sql
//
// The app data store's SQLite backend against its floor, in one run: Put of
// 100-byte values into one app, and Get of them, through the store, and the
// same statements through lib/sql alone (one BEGIN IMMEDIATE transaction
// per write, a file with the same pragmas). Rounds alternate between the
// two so that a busy machine slows both alike; the median of the per-round
// ratios is printed against the goals (Put 1.3x, Get 1.2x).
// TAVMO_BENCH_OPS (total per side, default 100000) and TAVMO_BENCH_ROUNDS
// (default 10) size the run.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "backends/appdata/appdata.h"
#include "best_time.h"
#include "lib/sql/sql.h"

namespace {

using tavmo::base::Background;
namespace appdata = tavmo::appdata;
namespace sql = tavmo::sql;

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "appdata bench: %s failed\n", what);
  std::exit(1);
}

const std::string kValue(100, 'v');

std::string Key(int i) { return "key-" + std::to_string(i); }

// The store's write, spelled out over lib/sql.
struct Floor {
  sql::DB db;
  explicit Floor(const std::filesystem::path& file) {
    auto opened = sql::Open("sqlite3", file.string() +
                                           "?_pragma=journal_mode(WAL)&_pragma=busy_timeout(5000)&_pragma="
                                           "synchronous(NORMAL)&_txlock=immediate");
    if (!opened) Die("floor open");
    db = *opened;
    db.SetMaxOpenConns(4);
    db.SetMaxIdleConns(4);
    for (const char* s :
         {"CREATE TABLE IF NOT EXISTS kv (scope TEXT NOT NULL, k TEXT NOT NULL, v TEXT NOT NULL, rev INTEGER NOT "
          "NULL, counter INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (scope, k)) WITHOUT ROWID",
          "CREATE TABLE IF NOT EXISTS usage (id INTEGER PRIMARY KEY CHECK (id = 1), keys INTEGER NOT NULL, bytes "
          "INTEGER NOT NULL)",
          "INSERT OR IGNORE INTO usage (id, keys, bytes) VALUES (1, 0, 0)"}) {
      if (!db.Exec(Background(), s)) Die("floor tables");
    }
  }
  void Put(const std::string& key) {
    auto tx = db.Begin(Background());
    if (!tx) Die("floor begin");
    int64_t keys = 0, bytes = 0;
    if (!tx->QueryRow(Background(), "SELECT keys, bytes FROM usage WHERE id = 1").Scan(keys, bytes)) Die("usage");
    std::string v;
    int64_t rev = 0;
    bool counter = false;
    auto st = tx->QueryRow(Background(), "SELECT v, rev, counter FROM kv WHERE scope = ? AND k = ?", "app", key)
                  .Scan(v, rev, counter);
    if (st) {
      if (!tx->Exec(Background(), "UPDATE kv SET v = ?, rev = ?, counter = ? WHERE scope = ? AND k = ?", kValue,
                    rev + 1, false, "app", key))
        Die("update");
      if (!tx->Exec(Background(), "UPDATE usage SET keys = keys + ?, bytes = bytes + ? WHERE id = 1", int64_t{0},
                    static_cast<int64_t>(kValue.size() - v.size())))
        Die("usage update");
    } else {
      if (!tx->Exec(Background(),
                    "INSERT INTO kv (scope, k, v, rev, counter) VALUES (?, ?, ?, ?, ?) ON CONFLICT DO NOTHING", "app",
                    key, kValue, int64_t{1}, false))
        Die("insert");
      if (!tx->Exec(Background(), "UPDATE usage SET keys = keys + ?, bytes = bytes + ? WHERE id = 1", int64_t{1},
                    static_cast<int64_t>(key.size() + kValue.size())))
        Die("usage update");
    }
    if (!tx->Commit()) Die("commit");
  }
  void Get(const std::string& key) {
    std::string v;
    int64_t rev = 0;
    bool counter = false;
    if (!db.QueryRow(Background(), "SELECT v, rev, counter FROM kv WHERE scope = ? AND k = ?", "app", key)
             .Scan(v, rev, counter))
      Die("floor get");
  }
};

}  // namespace

int main() {
  const int ops = std::max(1000, tavmo::bench::EnvInt("TAVMO_BENCH_OPS", 100000));
  const int rounds = std::max(2, tavmo::bench::EnvInt("TAVMO_BENCH_ROUNDS", 10));
  const int per = ops / rounds;
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("load average at start: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  std::string tmpl = (std::filesystem::temp_directory_path() / "tavmo-appdata-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) Die("mkdtemp");
  const std::filesystem::path dir(tmpl);
  {
    auto store = appdata::OpenSQLite((dir / "store").string(), 0);
    if (!store) Die("store open");
    Floor floor(dir / "floor.db");
    std::vector<double> putRatio, getRatio, putOurs, putFloor, getOurs, getFloor;
    int next = 0;
    for (int r = 0; r < rounds; ++r) {
      const int from = next;
      next += per;
      auto ours = [&] {
        for (int i = from; i < from + per; ++i) {
          if (!(*store)->Put(Background(), "bench", "app", Key(i), kValue, {})) Die("store put");
        }
      };
      auto ref = [&] {
        for (int i = from; i < from + per; ++i) floor.Put(Key(i));
      };
      auto [a, b] = tavmo::bench::BestAlternating(1, ours, ref);
      putOurs.push_back(a * 1e9 / per);
      putFloor.push_back(b * 1e9 / per);
      putRatio.push_back(a / b);
    }
    for (int r = 0; r < rounds; ++r) {
      auto ours = [&] {
        for (int i = 0; i < per; ++i) {
          auto g = (*store)->Get(Background(), "bench", "app", Key((i * 7919 + r) % next));
          if (!g || !g->Found) Die("store get");
        }
      };
      auto ref = [&] {
        for (int i = 0; i < per; ++i) floor.Get(Key((i * 7919 + r) % next));
      };
      auto [a, b] = r % 2 == 0 ? tavmo::bench::BestAlternating(1, ours, ref) : [&] {
        auto [y, x] = tavmo::bench::BestAlternating(1, ref, ours);
        return std::pair<double, double>{x, y};
      }();
      getOurs.push_back(a * 1e9 / per);
      getFloor.push_back(b * 1e9 / per);
      getRatio.push_back(a / b);
    }
    using tavmo::bench::Median;
    std::printf("Put (%d of 100 bytes): store %.0f ns, lib/sql floor %.0f ns per write; %.2fx the floor (goal <= 1.30)\n",
                next, Median(putOurs), Median(putFloor), Median(putRatio));
    std::printf("Get (%d): store %.0f ns, lib/sql floor %.0f ns per read; %.2fx the floor (goal <= 1.20)\n",
                rounds * per, Median(getOurs), Median(getFloor), Median(getRatio));
    (void)(*store)->Close();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  getloadavg(load, 3);
  std::printf("load average at end: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  return 0;
}
