// The catalogue store's main road on PostgreSQL against raw libpq running
// the same statements, each prepared once on one connection (values read
// from the text results, a node record filled as a caller would), rounds
// alternating in one run, best of each:
//   1. lookup by path hash among 100,000 nodes (GetNodeByPath), 20,000 times;
//   2. the 50,000 children of one folder (ListNodesByParent);
//   3. the count of 100,000 descendants of one folder (CountLiveNodesUnder);
//   4. trash and restore of a folder of 10,000 rows (SoftDeleteAndRetag, then
//      RestoreNodeAt): the subtree read and one update per row, in one
//      transaction each.
// Goals: lookup within 1.25 times raw; the others at least 0.8 of raw
// (raw time / store time).
//
// Needs a PostgreSQL cluster: TAVMO_TEST_POSTGRES names a folder made by
//   scripts/postgres-private.sh start DIR
// (the folder's "dsn"); the benchmark makes and drops its own database.
//
// bench-deps: tavmo_db_drivers_postgres tavmo_db_drivers_sqlite tavmo_db tavmo_lib_sql tavmo_pathkey tavmo_model PkgConfig::TAVMO_LIBPQ

#include <benchmark/benchmark.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/context.h"
#include "best_time.h"
#include "catalogue/db/driver.h"
#include "catalogue/db/drivers/postgres/driver.h"
#include "catalogue/db/sqlstore/components.h"
#include "catalogue/db/sqlstore/rows.h"
#include "catalogue/db/sqlstore/store.h"
#include "catalogue/model/files.h"
#include "kit/pathkey/pathkey.h"
#include "lib/sql/postgres_testing.h"
#include "postgres_raw.h"

namespace {

constexpr int kLookupNodes = 100'000;
constexpr int kLookups = 20'000;
constexpr int kChildren = 50'000;
constexpr int kTrashRows = 10'000;
constexpr int kRounds = 3;

using tavmo::bench::PgNum;
using tavmo::bench::PgTime;
using Raw = tavmo::bench::PgRaw;
[[noreturn]] void die(const std::string& what) { tavmo::bench::PgDie(what); }

// A node record from the 25 columns of a raw row, as the store's reader fills one.
tavmo::model::Node rawNode(const PGresult* r, int row) {
  tavmo::model::Node n;
  n.ID = PgNum(r, row, 0);
  n.StorageID = PgNum(r, row, 1);
  if (!PQgetisnull(r, row, 2)) n.ParentID = PgNum(r, row, 2);
  n.Name = PQgetvalue(r, row, 3);
  n.Path = PQgetvalue(r, row, 4);
  n.PathHash = PQgetvalue(r, row, 5);
  n.StorageKey = PQgetvalue(r, row, 6);
  n.Type = PQgetvalue(r, row, 7);
  n.Size = PgNum(r, row, 8);
  n.Mime = PQgetvalue(r, row, 9);
  n.Etag = PQgetvalue(r, row, 10);
  n.BackendMtime = PgTime(r, row, 11);
  if (auto t = PgTime(r, row, 12)) n.DBMtime = *t;
  n.SyncState = PQgetvalue(r, row, 13);
  n.TransferState = PQgetvalue(r, row, 14);
  if (auto t = PgTime(r, row, 15)) n.SeenAt = *t;
  n.DeletedAt = PgTime(r, row, 16);
  if (auto t = PgTime(r, row, 17)) n.CreatedAt = *t;
  if (auto t = PgTime(r, row, 18)) n.UpdatedAt = *t;
  if (!PQgetisnull(r, row, 19)) n.OwnerID = PgNum(r, row, 19);
  if (!PQgetisnull(r, row, 20)) n.LastActorID = PgNum(r, row, 20);
  n.ExternalUpload = PQgetvalue(r, row, 21)[0] == 't';
  if (!PQgetisnull(r, row, 22)) n.DeletedBy = PgNum(r, row, 22);
  n.UnavailableReason = PQgetvalue(r, row, 23);
  n.UnavailableAt = PgTime(r, row, 24);
  return n;
}

}  // namespace

int main() {
  namespace db = tavmo::db;
  namespace sql = tavmo::sql;
  using tavmo::bench::BestSeconds;
  auto ctx = tavmo::base::Background();
  auto server = sql::postgres::testing::FindPrivateServer();
  if (server.dsn.empty()) die("postgres store bench: " + server.skip);
  auto scratch = sql::postgres::testing::ScratchDatabase::Create(server.dsn, "bench_store");
  if (!scratch) die(scratch.error().message());
  db::postgres::Driver driver;
  auto handle = driver.Open(ctx, scratch->DSN());
  if (!handle) die(handle.error().message());
  if (auto st = db::Migrate(ctx, driver, *handle); !st) die(st.error().message());
  auto store = db::sqlstore::newStore(*handle, db::sqlstore::Engine::kPostgres);

  // ---- fixture: one storage; /tree (100,000 descendants), /list (50,000
  // children) and /t (a folder of 10,000 rows) ----
  tavmo::model::Storage st;
  st.Name = "bench";
  st.Driver = "local";
  st.MountPath = "/bench";
  const int64_t sid = store->CreateStorage(ctx, st).value().ID;
  auto folder = [&](const std::string& path) {
    tavmo::model::Node n;
    n.StorageID = sid;
    n.Path = path;
    n.PathHash = tavmo::pathkey::Hash(sid, path);
    n.StorageKey = path;
    n.Name = path.substr(1);
    n.Type = "dir";
    auto made = store->CreateNode(ctx, n);
    if (!made) die(made.error().message());
    return made->ID;
  };
  std::vector<std::string> hashes;
  auto fill = [&](int64_t parent, const std::string& base, int count, bool keep) {
    for (int from = 0; from < count; from += 1000) {
      std::string q = "INSERT INTO nodes (storage_id, parent_id, name, path, path_hash, storage_key, type, size) VALUES ";
      for (int k = from; k < std::min(from + 1000, count); ++k) {
        std::string name = "f" + std::to_string(k) + ".txt";
        std::string path = base + "/" + name;
        std::string hash = tavmo::pathkey::Hash(sid, path);
        if (k != from) q += ", ";
        q += "(" + std::to_string(sid) + ", " + std::to_string(parent) + ", '" + name + "', '" + path + "', '" + hash +
             "', '" + path + "', 'file', " + std::to_string(k) + ")";
        if (keep) hashes.push_back(hash);
      }
      if (auto r = handle->Exec(ctx, q); !r) die(r.error().message());
    }
  };
  const int64_t tree = folder("/tree");
  for (int d = 0; d < 100; ++d) {
    const std::string sub = "/tree/d" + std::to_string(d);
    tavmo::model::Node n;
    n.StorageID = sid;
    n.ParentID = tree;
    n.Path = sub;
    n.PathHash = tavmo::pathkey::Hash(sid, sub);
    n.Name = "d" + std::to_string(d);
    n.Type = "dir";
    const int64_t id = store->CreateNode(ctx, n).value().ID;
    fill(id, sub, kLookupNodes / 100 - 1, true);
  }
  const int64_t list = folder("/list");
  fill(list, "/list", kChildren, false);
  const int64_t trash_dir = folder("/t");
  fill(trash_dir, "/t", kTrashRows - 1, false);
  if (auto r = handle->Exec(ctx, "ANALYZE nodes"); !r) die(r.error().message());
  std::printf("fixture: %zu lookup nodes, %d children, a folder of %d rows, on PostgreSQL\n", hashes.size(), kChildren,
              kTrashRows);

  const std::string cols(db::sqlstore::kNodeColumns);
  Raw raw(scratch->DSN());
  raw.Prepare("lookup", "SELECT " + cols + " FROM nodes WHERE storage_id=? AND path_hash=? AND deleted_at IS NULL");
  raw.Prepare("children", "SELECT " + cols +
                              " FROM nodes WHERE storage_id=? AND parent_id=? AND deleted_at IS NULL ORDER BY type DESC, name");
  auto [count_stmt, count_args] = db::sqlstore::nodesUnder(*store).CountLiveStatement(sid, "/tree");
  raw.Prepare("count", count_stmt);
  std::vector<std::optional<std::string>> count_text;
  for (const auto& v : count_args) count_text.push_back(sql::ValueToString(v).value());
  raw.Prepare("subtree", "SELECT id, path FROM nodes WHERE storage_id=? AND path IS NOT NULL AND path COLLATE \"C\">=? AND "
                         "path COLLATE \"C\"<? AND deleted_at IS NULL");
  raw.Prepare("subtree_trashed", "SELECT id, path FROM nodes WHERE storage_id=? AND path IS NOT NULL AND path COLLATE "
                                 "\"C\">=? AND path COLLATE \"C\"<? AND deleted_at IS NOT NULL");
  raw.Prepare("head", "SELECT storage_id, type, path FROM nodes WHERE id=?");
  raw.Prepare("trash_head", "UPDATE nodes SET deleted_at=CURRENT_TIMESTAMP, deleted_by=NULL, updated_at=CURRENT_TIMESTAMP,"
                            " parent_id=NULL, name=?, path=?, path_hash=?, storage_key=? WHERE id=?");
  raw.Prepare("trash_row", "UPDATE nodes SET deleted_at=CURRENT_TIMESTAMP, deleted_by=NULL, updated_at=CURRENT_TIMESTAMP,"
                           " path=?, path_hash=?, storage_key=? WHERE id=?");
  raw.Prepare("restore_head", "UPDATE nodes SET deleted_at=NULL, deleted_by=NULL, updated_at=CURRENT_TIMESTAMP,"
                              " parent_id=?, name=?, path=?, path_hash=?, storage_key=? WHERE id=?");
  raw.Prepare("restore_row", "UPDATE nodes SET deleted_at=NULL, deleted_by=NULL, updated_at=CURRENT_TIMESTAMP, path=?,"
                             " path_hash=?, storage_key=? WHERE id=?");

  std::mt19937 rng(11);
  std::vector<std::string> picks;
  for (int i = 0; i < kLookups; ++i) picks.push_back(hashes[rng() % hashes.size()]);
  const std::string sid_text = std::to_string(sid);

  auto storeLookup = [&] {
    for (const auto& h : picks) benchmark::DoNotOptimize(store->GetNodeByPath(ctx, sid, h).value());
  };
  auto rawLookup = [&] {
    for (const auto& h : picks) {
      PGresult* r = raw.Run("lookup", {sid_text, h});
      if (PQntuples(r) != 1) die("raw lookup found nothing");
      benchmark::DoNotOptimize(rawNode(r, 0));
      PQclear(r);
    }
  };
  auto storeChildren = [&] {
    auto kids = store->ListNodesByParent(ctx, sid, list).value();
    if (kids.size() != kChildren) die("store listing is short");
    benchmark::DoNotOptimize(kids);
  };
  auto rawChildren = [&] {
    PGresult* r = raw.Run("children", {sid_text, std::to_string(list)});
    std::vector<tavmo::model::Node> kids;
    kids.reserve(PQntuples(r));
    for (int i = 0; i < PQntuples(r); ++i) kids.push_back(rawNode(r, i));
    PQclear(r);
    if (kids.size() != kChildren) die("raw listing is short");
    benchmark::DoNotOptimize(kids);
  };
  auto storeCount = [&] {
    if (store->CountLiveNodesUnder(ctx, sid, "/tree").value() != kLookupNodes) die("store count is wrong");
  };
  auto rawCount = [&] {
    PGresult* r = raw.Run("count", count_text);
    if (PgNum(r, 0, 0) != kLookupNodes) die("raw count is wrong");
    PQclear(r);
  };
  const std::string trash_path = "/.tavmo-trash/1/t";
  auto storeTrashRestore = [&] {
    if (auto s = store->SoftDeleteAndRetag(ctx, trash_dir, trash_path, tavmo::pathkey::Hash(sid, trash_path), "/t", std::nullopt); !s)
      die(s.error().message());
    if (auto s = store->RestoreNodeAt(ctx, trash_dir, std::nullopt, "/t"); !s) die(s.error().message());
  };
  // The same statements in the same order, for the folder's one spelling
  // the store reads ("/t/"), and the same hashing of each new path.
  auto rawMove = [&](bool restore) {
    raw.Exec("BEGIN");
    PGresult* h = raw.Run("head", {std::to_string(trash_dir)});
    const std::string from = restore ? trash_path : "/t", to = restore ? "/t" : trash_path;
    PQclear(h);
    if (restore)
      PQclear(raw.Run("restore_head", {std::nullopt, "t", to, tavmo::pathkey::Hash(sid, to), to, std::to_string(trash_dir)}));
    else
      PQclear(raw.Run("trash_head", {"t", to, tavmo::pathkey::Hash(sid, to), from, std::to_string(trash_dir)}));
    PGresult* rows = raw.Run(restore ? "subtree_trashed" : "subtree", {sid_text, from + "/", from + "0"});
    for (int i = 0; i < PQntuples(rows); ++i) {
      std::string path = PQgetvalue(rows, i, 1);
      std::string dest = to + path.substr(from.size());
      PQclear(raw.Run(restore ? "restore_row" : "trash_row",
                      {dest, tavmo::pathkey::Hash(sid, dest), restore ? dest : path, PQgetvalue(rows, i, 0)}));
    }
    PQclear(rows);
    raw.Exec("COMMIT");
  };
  auto rawTrashRestore = [&] {
    rawMove(false);
    rawMove(true);
  };

  struct Case {
    const char* name;
    std::function<void()> ours, theirs;
    bool within;  // goal as "store within 1.25 times raw" rather than "at least 0.8 of raw"
  };
  std::vector<Case> cases = {
      {"lookup by path hash (20,000)", storeLookup, rawLookup, true},
      {"listing of 50,000 children", storeChildren, rawChildren, false},
      {"count of 100,000 descendants", storeCount, rawCount, false},
      {"trash and restore of 10,000 rows", storeTrashRestore, rawTrashRestore, false},
  };
  for (const auto& c : cases) {
    double ours = 1e100, theirs = 1e100;
    for (int r = 0; r < kRounds; ++r) {
      ours = std::min(ours, BestSeconds(1, c.ours));
      theirs = std::min(theirs, BestSeconds(1, c.theirs));
    }
    if (c.within)
      std::printf("%-36s store %9.1f ms  raw libpq %9.1f ms  store/raw %.2f (goal at most 1.25)\n", c.name, ours * 1e3,
                  theirs * 1e3, ours / theirs);
    else
      std::printf("%-36s store %9.1f ms  raw libpq %9.1f ms  raw/store %.2f (goal at least 0.8)\n", c.name, ours * 1e3,
                  theirs * 1e3, theirs / ours);
  }
  (void)store->Close();
  return 0;
}
