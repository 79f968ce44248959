// The SQLite catalogue store over a generated catalogue of about 1M nodes
// (10 storages, folders six levels deep), each measurement beside its
// reference on the raw sqlite3 C API in the same run:
//   - lookups by path hash (the store's GetNodeByPath against the same
//     statement stepped and read column by column);
//   - listing a folder of 50,000 children in natural name order (the store
//     plus listorder against the same rows in SQL's plain name order);
//   - counting 100,000 live descendants of a folder;
//   - trashing and restoring a 10,000-node folder (against the same row
//     updates written directly).
// The fixture is written with the raw API in one transaction.
//
// bench-deps: tavmo_db_drivers_sqlite tavmo_db tavmo_lib_sql tavmo_pathkey tavmo_listorder tavmo_model

#include <sqlite3.h>
#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/context.h"
#include "catalogue/db/driver.h"
#include "catalogue/db/drivers/sqlite/driver.h"
#include "catalogue/db/sqlstore/rows.h"
#include "catalogue/db/sqlstore/store.h"
#include "catalogue/listorder/listorder.h"
#include "catalogue/model/files.h"
#include "kit/pathkey/pathkey.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kStorages = 10;
constexpr int kBigFolder = 50'000;
constexpr int kLookups = 200'000;
constexpr int kRounds = 3;

double seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double best(int rounds, const std::function<void()>& f) {
  double b = 1e100;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    f();
    b = std::min(b, seconds(t0));
  }
  return b;
}

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

struct Fixture {
  sqlite3* db = nullptr;
  sqlite3_stmt* ins = nullptr;
  int64_t next_id = 1;
  std::vector<std::pair<int64_t, std::string>> hashes;  // (storage, hash) of every node
  std::mt19937_64 rng{7};

  int64_t add(int64_t storage, std::optional<int64_t> parent, const std::string& name, const std::string& path,
              bool dir) {
    int64_t id = next_id++;
    std::string hash = tavmo::pathkey::Hash(storage, path);
    sqlite3_bind_int64(ins, 1, id);
    sqlite3_bind_int64(ins, 2, storage);
    if (parent) sqlite3_bind_int64(ins, 3, *parent);
    else sqlite3_bind_null(ins, 3);
    sqlite3_bind_text(ins, 4, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 5, path.data(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 6, hash.data(), static_cast<int>(hash.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 7, dir ? "dir" : "file", -1, SQLITE_STATIC);
    sqlite3_bind_int64(ins, 8, dir ? 0 : static_cast<int64_t>(rng() % 1'000'000));
    check(sqlite3_step(ins), db, "insert");
    sqlite3_reset(ins);
    hashes.emplace_back(storage, std::move(hash));
    return id;
  }

  // A folder with 10 folders below, three levels more, then files, so the
  // folder has exactly 100,000 descendants and six levels in all.
  void tree(int64_t storage, const std::string& top) {
    int64_t t = add(storage, std::nullopt, top.substr(1), top, true);
    int files_left = 100'000 - 11'110;
    for (int a = 0; a < 10; ++a) {
      std::string pa = top + "/d" + std::to_string(a);
      int64_t ia = add(storage, t, "d" + std::to_string(a), pa, true);
      for (int b = 0; b < 10; ++b) {
        std::string pb = pa + "/e" + std::to_string(b);
        int64_t ib = add(storage, ia, "e" + std::to_string(b), pb, true);
        for (int c = 0; c < 10; ++c) {
          std::string pc = pb + "/f" + std::to_string(c);
          int64_t ic = add(storage, ib, "f" + std::to_string(c), pc, true);
          for (int d = 0; d < 10; ++d) {
            std::string pd = pc + "/g" + std::to_string(d);
            int64_t id = add(storage, ic, "g" + std::to_string(d), pd, true);
            int leaves_left = 10'000 - (((a * 10 + b) * 10 + c) * 10 + d);
            int n = files_left / leaves_left;
            files_left -= n;
            for (int k = 0; k < n; ++k) {
              std::string nm = "IMG_" + std::to_string(k) + ".jpg";
              add(storage, id, nm, pd + "/" + nm, false);
            }
          }
        }
      }
    }
  }
};

void report(const char* what, double ours, double ref, const char* unit, double items) {
  std::printf("%-44s ours %10.1f %s   raw sqlite3 %10.1f %s   ours/raw time %.2f\n", what, ours * 1e6 / items, unit,
              ref * 1e6 / items, unit, ours / ref);
}

}  // namespace

int main() {
  namespace db = tavmo::db;
  auto ctx = tavmo::base::Background();
  char tmpl[] = "/tmp/tavmo-catalogue-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  const std::string file = dir + "/instance.sqlite";

  db::sqlite::Driver driver;
  auto handle = driver.Open(ctx, file);
  if (!handle || !db::Migrate(ctx, driver, *handle)) {
    std::fprintf(stderr, "open or migrate failed\n");
    return 1;
  }
  auto store = db::sqlstore::newStore(*handle, db::sqlstore::Engine::kSQLite);
  for (int s = 1; s <= kStorages; ++s) {
    tavmo::model::Storage st;
    st.Name = "s" + std::to_string(s);
    st.Driver = "local";
    st.SyncMode = "poll";
    st.Enabled = true;
    if (!store->CreateStorage(ctx, st)) return 1;
  }

  // ---- fixture, raw API, one transaction ----
  Fixture fx;
  check(sqlite3_open(file.c_str(), &fx.db), fx.db, "open");
  sqlite3_busy_timeout(fx.db, 5000);
  // A page cache that holds the indexes while a million random hashes go in.
  check(sqlite3_exec(fx.db, "PRAGMA cache_size=-262144", nullptr, nullptr, nullptr), fx.db, "cache");
  auto t0 = Clock::now();
  check(sqlite3_exec(fx.db, "BEGIN", nullptr, nullptr, nullptr), fx.db, "begin");
  check(sqlite3_prepare_v2(fx.db,
                           "INSERT INTO nodes (id, storage_id, parent_id, name, path, path_hash, storage_key, type, size)"
                           " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?5, ?7, ?8)",
                           -1, &fx.ins, nullptr),
        fx.db, "prepare insert");
  int64_t big = fx.add(1, std::nullopt, "big", "/big", true);
  std::vector<int> order(kBigFolder);
  for (int i = 0; i < kBigFolder; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), fx.rng);
  for (int i : order) {
    std::string nm = "file" + std::to_string(i) + ".txt";
    fx.add(1, big, nm, "/big/" + nm, false);
  }
  for (int s = 1; s <= kStorages; ++s) fx.tree(s, "/t");
  sqlite3_finalize(fx.ins);
  check(sqlite3_exec(fx.db, "COMMIT", nullptr, nullptr, nullptr), fx.db, "commit");
  check(sqlite3_exec(fx.db, "ANALYZE", nullptr, nullptr, nullptr), fx.db, "analyze");
  std::printf("fixture: %zu nodes in %.1f s\n", fx.hashes.size(), seconds(t0));
  // Measure with the engine's default page cache and enforced foreign keys,
  // as the store's connection has.
  check(sqlite3_exec(fx.db, "PRAGMA cache_size=-2000; PRAGMA foreign_keys=ON", nullptr, nullptr, nullptr), fx.db,
        "pragmas");

  // ---- lookups by path hash ----
  std::vector<size_t> picks(kLookups);
  for (auto& p : picks) p = fx.rng() % fx.hashes.size();
  const std::string select = "SELECT " + std::string(db::sqlstore::kNodeColumns) +
                             " FROM nodes WHERE storage_id=? AND path_hash=? AND deleted_at IS NULL";
  sqlite3_stmt* q = nullptr;
  check(sqlite3_prepare_v2(fx.db, select.c_str(), -1, &q, nullptr), fx.db, "prepare select");
  size_t found = 0;
  auto lookupOurs = [&] {
    found = 0;
    for (size_t i : picks) {
      auto n = store->GetNodeByPath(ctx, fx.hashes[i].first, fx.hashes[i].second);
      found += n.has_value();
      benchmark::DoNotOptimize(n);
    }
  };
  auto lookupRaw = [&] {
    for (size_t i : picks) {
      sqlite3_bind_int64(q, 1, fx.hashes[i].first);
      sqlite3_bind_text(q, 2, fx.hashes[i].second.data(), 32, SQLITE_STATIC);
      if (sqlite3_step(q) == SQLITE_ROW) {
        // Read every column into a record, as a caller would.
        tavmo::model::Node n;
        n.ID = sqlite3_column_int64(q, 0);
        n.StorageID = sqlite3_column_int64(q, 1);
        if (sqlite3_column_type(q, 2) != SQLITE_NULL) n.ParentID = sqlite3_column_int64(q, 2);
        n.Name = reinterpret_cast<const char*>(sqlite3_column_text(q, 3));
        n.Path = reinterpret_cast<const char*>(sqlite3_column_text(q, 4));
        n.PathHash = reinterpret_cast<const char*>(sqlite3_column_text(q, 5));
        n.StorageKey = reinterpret_cast<const char*>(sqlite3_column_text(q, 6));
        n.Type = reinterpret_cast<const char*>(sqlite3_column_text(q, 7));
        n.Size = sqlite3_column_int64(q, 8);
        n.Mime = reinterpret_cast<const char*>(sqlite3_column_text(q, 9));
        n.Etag = reinterpret_cast<const char*>(sqlite3_column_text(q, 10));
        for (int c = 11; c < 25; ++c) benchmark::DoNotOptimize(sqlite3_column_text(q, c));
        benchmark::DoNotOptimize(n);
      }
      sqlite3_reset(q);
    }
  };
  // Rounds alternate between the two sides so that both see the same machine.
  double lookOurs = 1e100, lookRaw = 1e100;
  for (int r = 0; r < 2 * kRounds; ++r) {
    lookOurs = std::min(lookOurs, best(1, lookupOurs));
    if (found != picks.size()) {
      std::fprintf(stderr, "store found %zu of %zu\n", found, picks.size());
      return 1;
    }
    lookRaw = std::min(lookRaw, best(1, lookupRaw));
  }
  sqlite3_finalize(q);
  std::printf("%-44s ours %10.0f /s   raw sqlite3 %10.0f /s   ours/raw rate %.2f (goal >= 0.70)\n",
              "lookup by path hash (200k random)", kLookups / lookOurs, kLookups / lookRaw, lookRaw / lookOurs);

  // ---- listing 50,000 children in natural order ----
  size_t listed = 0;
  double sortOnly = 1e100;
  const double listOurs = best(kRounds, [&] {
    auto kids = store->ListNodesByParent(ctx, 1, big).value();
    auto t = Clock::now();
    tavmo::listorder::SortNodes(kids, tavmo::listorder::Order{});
    sortOnly = std::min(sortOnly, seconds(t));
    listed = kids.size();
    benchmark::DoNotOptimize(kids.data());
  });
  check(sqlite3_prepare_v2(fx.db, ("SELECT " + std::string(db::sqlstore::kNodeColumns) +
                                   " FROM nodes WHERE storage_id=1 AND parent_id=? AND deleted_at IS NULL ORDER BY name")
                                      .c_str(),
                           -1, &q, nullptr),
        fx.db, "prepare list");
  const double listRaw = best(kRounds, [&] {
    std::vector<tavmo::model::Node> kids;
    sqlite3_bind_int64(q, 1, big);
    while (sqlite3_step(q) == SQLITE_ROW) {
      tavmo::model::Node n;
      n.ID = sqlite3_column_int64(q, 0);
      n.Name = reinterpret_cast<const char*>(sqlite3_column_text(q, 3));
      n.Path = reinterpret_cast<const char*>(sqlite3_column_text(q, 4));
      n.PathHash = reinterpret_cast<const char*>(sqlite3_column_text(q, 5));
      n.Type = reinterpret_cast<const char*>(sqlite3_column_text(q, 7));
      n.Size = sqlite3_column_int64(q, 8);
      for (int c = 9; c < 25; ++c) benchmark::DoNotOptimize(sqlite3_column_text(q, c));
      kids.push_back(std::move(n));
    }
    sqlite3_reset(q);
    benchmark::DoNotOptimize(kids.data());
  });
  sqlite3_finalize(q);
  std::printf("listing (%zu children; natural sort alone %.1f ms)\n", listed, sortOnly * 1e3);
  report("  list folder, natural order vs SQL order", listOurs, listRaw, "us/child", static_cast<double>(listed));

  // ---- subtree count ----
  int64_t count = 0;
  const double countOurs = best(kRounds, [&] { count = store->CountLiveNodesUnder(ctx, 2, "/t").value(); });
  check(sqlite3_prepare_v2(fx.db,
                           "SELECT COUNT(*) FROM nodes WHERE storage_id=2 AND path IS NOT NULL AND path>='/t/'"
                           " AND path<'/t0' AND deleted_at IS NULL",
                           -1, &q, nullptr),
        fx.db, "prepare count");
  int64_t rawCount = 0;
  const double countRaw = best(kRounds, [&] {
    sqlite3_step(q);
    rawCount = sqlite3_column_int64(q, 0);
    sqlite3_reset(q);
  });
  sqlite3_finalize(q);
  std::printf("subtree count: store %lld, raw %lld\n", static_cast<long long>(count), static_cast<long long>(rawCount));
  report("  count live descendants", countOurs, countRaw, "us/call", 1);

  // ---- trash and restore a 10,000-node folder ----
  const int64_t sid = 3;
  const std::string folder = "/t/d4";
  auto top = store->GetNodeByPath(ctx, sid, tavmo::pathkey::Hash(sid, folder)).value();
  int64_t subtree = store->CountLiveNodesUnder(ctx, sid, folder).value() + 1;
  const std::string trash = "/.tavmo-trash/1/d4";
  auto t1 = Clock::now();
  if (!store->SoftDeleteAndRetag(ctx, top.ID, trash, tavmo::pathkey::Hash(sid, trash), folder, std::nullopt)) return 1;
  const double trashOurs = seconds(t1);
  t1 = Clock::now();
  if (!store->RestoreNodeAt(ctx, top.ID, std::nullopt, folder)) return 1;
  const double restoreOurs = seconds(t1);
  if (store->CountLiveNodesUnder(ctx, sid, folder).value() + 1 != subtree) {
    std::fprintf(stderr, "restore lost rows\n");
    return 1;
  }
  // Reference: the same row moves written directly, one transaction each way.
  auto moveRaw = [&](const std::string& from, const std::string& to, bool trashing) {
    check(sqlite3_exec(fx.db, "BEGIN", nullptr, nullptr, nullptr), fx.db, "begin");
    sqlite3_stmt* sel = nullptr;
    sqlite3_stmt* upd = nullptr;
    check(sqlite3_prepare_v2(fx.db,
                             "SELECT id, path FROM nodes WHERE storage_id=? AND path IS NOT NULL AND path>=? AND path<?",
                             -1, &sel, nullptr),
          fx.db, "prepare sel");
    check(sqlite3_prepare_v2(fx.db,
                             trashing ? "UPDATE nodes SET deleted_at=CURRENT_TIMESTAMP, deleted_by=NULL,"
                                        " updated_at=CURRENT_TIMESTAMP, path=?, path_hash=?, storage_key=? WHERE id=?"
                                      : "UPDATE nodes SET deleted_at=NULL, deleted_by=NULL, updated_at=CURRENT_TIMESTAMP,"
                                        " path=?, path_hash=?, storage_key=? WHERE id=?",
                             -1, &upd, nullptr),
          fx.db, "prepare upd");
    std::string lo = from + "/", hi = from + "0";
    sqlite3_bind_int64(sel, 1, sid);
    sqlite3_bind_text(sel, 2, lo.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(sel, 3, hi.c_str(), -1, SQLITE_STATIC);
    std::vector<std::pair<int64_t, std::string>> rows;
    while (sqlite3_step(sel) == SQLITE_ROW)
      rows.emplace_back(sqlite3_column_int64(sel, 0), reinterpret_cast<const char*>(sqlite3_column_text(sel, 1)));
    rows.emplace_back(top.ID, from);
    for (const auto& [id, p] : rows) {
      std::string np = to + p.substr(from.size());
      std::string h = tavmo::pathkey::Hash(sid, np);
      sqlite3_bind_text(upd, 1, np.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(upd, 2, h.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(upd, 3, trashing ? p.c_str() : np.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_int64(upd, 4, id);
      check(sqlite3_step(upd), fx.db, "update");
      sqlite3_reset(upd);
    }
    sqlite3_finalize(sel);
    sqlite3_finalize(upd);
    check(sqlite3_exec(fx.db, "COMMIT", nullptr, nullptr, nullptr), fx.db, "commit");
  };
  t1 = Clock::now();
  moveRaw(folder, trash, true);
  const double trashRaw = seconds(t1);
  t1 = Clock::now();
  moveRaw(trash, folder, false);
  const double restoreRaw = seconds(t1);
  std::printf("trash and restore (%lld nodes)\n", static_cast<long long>(subtree));
  report("  trash folder with its subtree", trashOurs, trashRaw, "us/node", static_cast<double>(subtree));
  report("  restore folder with its subtree", restoreOurs, restoreRaw, "us/node", static_cast<double>(subtree));

  sqlite3_close(fx.db);
  (void)store->Close();
  std::filesystem::remove_all(dir);
  return 0;
}
