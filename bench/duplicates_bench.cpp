// The duplicates report over a catalogue of 200,000 file nodes of which
// 60,000 form 20,000 groups of equal size and ETag: GET
// /api/admin/duplicates (the whole list read in pages, grouped, sorted by
// waste and the first 100 groups answered as JSON) beside the sqlite3
// program running the grouping query on the same database file, each the
// best of three in one run. Goal: at most 3 times sqlite3's time.
//
// bench-deps: tavmo_db_drivers_sqlite tavmo_db tavmo_db_sqlstore tavmo_lib_http tavmo_handlers_replicaadmin tavmo_pathkey tavmo_model

#include <sqlite3.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "bench_catalogue.h"
#include "result_line.h"
#include "httpapi/handlers/replicaadmin/replicaadmin.h"
#include "kit/pathkey/pathkey.h"
#include "lib/http/recorder.h"
#include "lib/http/request.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kNodes = 200'000;
constexpr int kGroups = 20'000;
constexpr int kCopies = 3;
constexpr int kRounds = 3;

double best(const std::function<void()>& f) {
  double b = 1e100;
  for (int r = 0; r < kRounds; ++r) {
    auto t0 = Clock::now();
    f();
    b = std::min(b, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return b;
}

bool fill(const std::filesystem::path& file, int64_t storage) {
  sqlite3* db = nullptr;
  if (sqlite3_open(file.string().c_str(), &db) != SQLITE_OK) return false;
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO nodes (storage_id, name, path, path_hash, storage_key, type, size, etag)"
                     " VALUES (?1, ?2, ?3, ?4, ?3, 'file', ?5, ?6)",
                     -1, &ins, nullptr);
  bool ok = true;
  for (int i = 0; i < kNodes && ok; ++i) {
    // The first groups*copies nodes form the groups (sizes spread so the
    // waste order is not the insertion order); the rest are unique.
    bool grouped = i < kGroups * kCopies;
    int g = i / kCopies;
    int64_t size = grouped ? 1000 + (static_cast<int64_t>(g) * 7919) % 100000 : 500 + i;
    std::string etag = grouped ? "g" + std::to_string(g) : "u" + std::to_string(i);
    std::string name = "f" + std::to_string(i) + ".bin";
    std::string path = "/d" + std::to_string(i % 100) + "/" + name;
    std::string hash = tavmo::pathkey::Hash(storage, path);
    sqlite3_bind_int64(ins, 1, storage);
    sqlite3_bind_text(ins, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 3, path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 4, hash.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(ins, 5, size);
    sqlite3_bind_text(ins, 6, etag.c_str(), -1, SQLITE_TRANSIENT);
    ok = sqlite3_step(ins) == SQLITE_DONE;
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(db, ok ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "ANALYZE", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return ok;
}

}  // namespace

int main() {
  using namespace tavmo;
  if (std::system("command -v sqlite3 >/dev/null") != 0) {
    std::printf("duplicates: sqlite3 is missing; nothing measured\n");
    return 0;
  }
  base::Context ctx = base::Background();
  auto dir = std::filesystem::temp_directory_path() / ("tavmo-bench-duplicates-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto cat = bench::OpenCatalogue(ctx, dir);
  if (!cat || !fill(dir / "instance.sqlite", cat->storage.ID)) {
    std::fprintf(stderr, "duplicates: fixture not written\n");
    return 1;
  }
  auto h = std::make_shared<handlers::replicaadmin::Duplicates>();
  h->Store = cat->store;

  int64_t groups = 0;
  double ours = best([&] {
    http::Request r = http::NewRequest("GET", "/api/admin/duplicates", "");
    auto rec = http::Serve([&](http::ResponseWriter& w, http::Request& rq) { h->Report(w, rq); }, r);
    auto j = nlohmann::json::parse(rec.body, nullptr, false);
    groups = j.is_object() ? j.value("total_groups", int64_t{0}) : -1;
  });
  std::string cmd = "sqlite3 '" + (dir / "instance.sqlite").string() +
                    "' \"select size,etag,count(*) from nodes where type='file' group by size,etag having count(*)>1 "
                    "order by (count(*)-1)*size desc limit 100\" >/dev/null";
  double ref = best([&] { (void)std::system(cmd.c_str()); });
  std::printf("duplicates report, %d nodes, %lld groups: ours %.1f ms, sqlite3 %.1f ms, ratio %.2f\n", kNodes,
              static_cast<long long>(groups), ours * 1000, ref * 1000, ours / ref);
  bench::ResultLine("duplicates report on 200,000 nodes vs sqlite3", ours / ref, "<= 3x", 3.0, true);
  (void)cat->store->Close();
  std::filesystem::remove_all(dir);
  return groups == kGroups ? 0 : 1;
}
