// The catalogue's part of moving a folder of 10,000 files within a storage
// (MoveRows of the protocol syncer: every row's path, hash and name in one
// transaction) beside a raw UPDATE of the same rows' paths on the sqlite3
// C API, in one transaction, rounds alternating. Goal: within 0.2 s.
//
// bench-deps: tavmo_writepath tavmo_db_drivers_sqlite tavmo_db tavmo_lib_sql tavmo_pathkey tavmo_model

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "best_time.h"
#include "catalogue/db/drivers/sqlite/driver.h"
#include "catalogue/db/sqlstore/store.h"
#include "catalogue/db/migrate.h"
#include "catalogue/model/files.h"
#include "content/writepath/writepath.h"
#include "kit/pathkey/pathkey.h"

namespace {

using namespace tavmo;

constexpr int kFiles = 10'000;
constexpr int kRounds = 5;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "move_rows_bench: %s\n", why.c_str());
  std::exit(1);
}

model::Node row(int64_t storage, std::optional<int64_t> parent, const std::string& path, std::string_view type) {
  model::Node n;
  n.StorageID = storage;
  n.ParentID = parent;
  n.Path = path;
  n.Name = path.substr(path.rfind('/') + 1);
  n.PathHash = pathkey::Hash(storage, path);
  n.StorageKey = path;
  n.Type = std::string(type);
  n.SyncState = std::string(model::SyncStateSynced);
  return n;
}

// The same rows' paths rewritten by prefix in one statement and one transaction.
void rawMove(sqlite3* h, int64_t storage, const std::string& from, const std::string& to) {
  sqlite3_exec(h, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(h,
                     "UPDATE nodes SET path = ?1 || substr(path, ?2) WHERE storage_id = ?3 AND (path = ?4 OR "
                     "substr(path, 1, ?5) = ?6)",
                     -1, &st, nullptr);
  sqlite3_bind_text(st, 1, to.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(st, 2, static_cast<int64_t>(from.size()) + 1);
  sqlite3_bind_int64(st, 3, storage);
  sqlite3_bind_text(st, 4, from.c_str(), -1, SQLITE_TRANSIENT);
  std::string prefix = from + "/";
  sqlite3_bind_int64(st, 5, static_cast<int64_t>(prefix.size()));
  sqlite3_bind_text(st, 6, prefix.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(st) != SQLITE_DONE) die(std::string("raw update: ") + sqlite3_errmsg(h));
  sqlite3_finalize(st);
  sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
}

}  // namespace

int main() {
  auto ctx = base::Background();
  char tmpl[] = "/tmp/tavmo-move-rows-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  const std::string file = dir + "/instance.sqlite";
  db::sqlite::Driver driver;
  auto handle = driver.Open(ctx, file);
  if (!handle || !db::Migrate(ctx, driver, *handle)) die("open or migrate failed");
  std::shared_ptr<db::Store> store = db::sqlstore::newStore(*handle, db::sqlstore::Engine::kSQLite);

  auto made = [&](const std::string& name) {
    model::Storage s;
    s.Name = name;
    s.Driver = "local";
    s.MountPath = "/" + name;
    s.SyncMode = "poll";
    s.Enabled = true;
    auto st = store->CreateStorage(ctx, s);
    if (!st) die("storage: " + st.error().message());
    return *st;
  };
  // Ours moves rows of one storage, the reference those of another.
  model::Storage ours = made("ours"), ref = made("ref");
  for (const auto& s : {ours, ref}) {
    auto top = store->CreateNode(ctx, row(s.ID, std::nullopt, "/big", model::NodeTypeDir));
    if (!top) die("folder: " + top.error().message());
    std::vector<model::Node> files;
    for (int i = 0; i < kFiles; ++i) files.push_back(row(s.ID, top->ID, "/big/f" + std::to_string(i), "file"));
    auto st = store->WithTx(ctx, [&](const base::Context& tx) -> base::Status {
      TRY(store->CreateNodes(tx, files));
      return base::Ok();
    });
    if (!st) die("rows: " + st.error().message());
  }

  writepath::Syncer syncer;
  syncer.Store = store;
  syncer.Origin = "bench";
  sqlite3* raw = nullptr;
  if (sqlite3_open(file.c_str(), &raw) != SQLITE_OK) die("raw open");
  sqlite3_busy_timeout(raw, 5000);

  double oursBest = 1e100, refBest = 1e100;
  std::string a = "/big", b = "/moved";
  for (int r = 0; r < kRounds; ++r) {
    refBest = std::min(refBest, bench::BestSeconds(1, [&] { rawMove(raw, ref.ID, a, b); }));
    oursBest = std::min(oursBest, bench::BestSeconds(1, [&] {
      if (!syncer.MoveRows(ctx, ours, a, b)) die("MoveRows refused");
    }));
    std::swap(a, b);
  }
  auto left = store->CountLiveNodesUnder(ctx, ours.ID, a);
  if (!left || *left != kFiles) die("the rows did not all move");
  std::printf("move of a folder of %d files: MoveRows %.3f s, raw prefix UPDATE %.3f s, ratio %.1f (goal: MoveRows "
              "within 0.2 s)\n",
              kFiles, oursBest, refBest, oursBest / refBest);
  sqlite3_close(raw);
  (void)handle->Close();
  std::filesystem::remove_all(dir);
  return 0;
}
