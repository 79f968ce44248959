// The trash on a local storage over a real folder, with the catalogue on
// SQLite, two measures, each beside its reference in the same run, rounds
// alternating, fresh data every round:
//  - restore of 10,000 trashed files through the trash API's batch restore
//    (10 requests of 1,000 ids: the checks, the files moved back, the
//    catalogue, the announcements) beside the store's raw restore of the
//    same number of rows (RestoreNodeAt one by one, the catalogue alone);
//  - emptying a trash of 10,000 files (the trash service's emptying run)
//    beside `rm -rf` of a tree of the same 10,000 files. Goal: within 2x.
// `trash_bench empty [N]` measures the emptying alone, of N files (100,000
// by default), catalogue rows included. Goal: within 3x.
//
// bench-deps: tavmo_handlers_trash tavmo_trash tavmo_db_drivers_sqlite tavmo_db tavmo_lib_sql tavmo_pathkey tavmo_model tavmo_storage_drivers_local tavmo_lib_http

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backends/storage/drivers/local/local.h"
#include "base/context.h"
#include "best_time.h"
#include "catalogue/db/drivers/sqlite/driver.h"
#include "catalogue/db/sqlstore/store.h"
#include "catalogue/db/migrate.h"
#include "catalogue/model/files.h"
#include "files/trash/service.h"
#include "kit/pathkey/pathkey.h"
#include "lib/http/recorder.h"
#include "lib/http/request.h"
#include "httpapi/handlers/trash/trash.h"

namespace {

using namespace tavmo;
namespace fs = std::filesystem;

int kFiles = 10'000;
constexpr int kRounds = 3;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "trash_bench: %s\n", why.c_str());
  std::exit(1);
}

model::Node benchRow(int64_t storage, std::optional<int64_t> parent, const std::string& path,
                     const std::string& key, std::string_view type) {
  model::Node n;
  n.StorageID = storage;
  n.ParentID = parent;
  n.Path = path;
  n.Name = path.substr(path.rfind('/') + 1);
  n.PathHash = pathkey::Hash(storage, path);
  n.StorageKey = key;
  n.Type = std::string(type);
  n.Size = 3;
  n.SyncState = std::string(model::SyncStateSynced);
  return n;
}

struct Bench {
  base::Context ctx = base::Background();
  std::string dir;
  db::sqlite::Driver driver;
  sql::DB handle;
  std::shared_ptr<db::Store> store;
  std::map<int64_t, storage::DriverPtr> drivers;
  std::shared_ptr<trash::Service> trash;
  int round = 0;

  void exec(const std::string& stmt, int64_t arg) {
    if (!handle.Exec(ctx, stmt, arg)) die("exec: " + stmt);
  }

  // A storage over root holding kFiles trashed files (deleted a day ago)
  // whose former places under /docs are free; their ids.
  std::pair<model::Storage, std::vector<int64_t>> trashed(const std::string& name) {
    fs::path root = fs::path(dir) / name;
    fs::create_directories(root / ".tavmo-trash");
    fs::create_directories(root / "docs");
    model::Storage s;
    s.Name = name;
    s.Driver = "local";
    s.MountPath = "/" + name;
    s.SyncMode = "poll";
    s.Enabled = true;
    auto st = store->CreateStorage(ctx, s);
    if (!st) die("storage: " + st.error().message());
    auto drv = std::make_shared<storage::local::Driver>();
    if (!drv->Init(ctx, storage::Config{{"path", root.string()}})) die("local driver");
    drivers[st->ID] = drv;
    auto docs = store->CreateNode(ctx, benchRow(st->ID, std::nullopt, "/docs", "/docs", model::NodeTypeDir));
    if (!docs) die("folder: " + docs.error().message());
    std::vector<model::Node> rows;
    for (int i = 0; i < kFiles; ++i) {
      std::string key = std::to_string(i) + "-abcdef__f" + std::to_string(i) + ".txt";
      std::ofstream(root / ".tavmo-trash" / key) << "abc";
      rows.push_back(benchRow(st->ID, docs->ID, "/.tavmo-trash/" + key, "/docs/f" + std::to_string(i) + ".txt", "file"));
    }
    std::vector<int64_t> ids;
    auto made = store->WithTx(ctx, [&](const base::Context& tx) -> base::Status {
      for (const auto& n : TRY(store->CreateNodes(tx, rows))) ids.push_back(n.ID);
      return base::Ok();
    });
    if (!made) die("rows: " + made.error().message());
    exec("UPDATE nodes SET deleted_at=datetime('now', '-1 day') WHERE storage_id=? AND path LIKE '/.tavmo-trash/%'",
         st->ID);
    return {*st, ids};
  }
};

}  // namespace

// Emptying a trash of kFiles files beside rm -rf of the same files; the
// best of kRounds rounds each.
std::pair<double, double> emptyingRounds(Bench& b) {
  double ours = 1e100, ref = 1e100;
  for (int r = 0; r < kRounds; ++r) {
    const std::string n = std::to_string(r);
    auto [emptySt, emptyIDs] = b.trashed("empty-ours-" + n);
    fs::path tree = fs::path(b.dir) / ("rm-" + n);
    fs::create_directories(tree);
    for (int i = 0; i < kFiles; ++i) std::ofstream(tree / ("f" + std::to_string(i) + ".txt")) << "abc";
    const std::string rm = "rm -rf '" + tree.string() + "'";
    ref = std::min(ref, bench::BestSeconds(1, [&] {
      if (std::system(rm.c_str()) != 0) die("rm -rf");
    }));
    ours = std::min(ours, bench::BestSeconds(1, [&] {
      trash::EmptyJob job{trash::EmptyCutoff(base::Now(), 0), emptySt.ID, std::nullopt};
      auto done = b.trash->RunEmpty(b.ctx, job, nullptr, nullptr);
      if (!done || done->Deleted != kFiles) die("emptying: " + (done ? std::to_string(done->Deleted) : done.error().message()));
    }));
  }
  return {ours, ref};
}

int main(int argc, char** argv) {
  const bool emptyOnly = argc > 1 && std::string(argv[1]) == "empty";
  if (emptyOnly) kFiles = argc > 2 ? std::atoi(argv[2]) : 100'000;
  if (kFiles <= 0) die("the file count must be positive");
  Bench b;
  char tmpl[] = "/tmp/tavmo-trash-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  b.dir = tmpl;
  auto opened = b.driver.Open(b.ctx, b.dir + "/instance.sqlite");
  if (!opened || !db::Migrate(b.ctx, b.driver, *opened)) die("open or migrate failed");
  b.handle = *opened;
  b.store = db::sqlstore::newStore(b.handle, db::sqlstore::Engine::kSQLite);
  b.trash = std::make_shared<trash::Service>(b.store, [&b](int64_t id) -> base::Result<storage::DriverPtr> {
    auto it = b.drivers.find(id);
    if (it == b.drivers.end()) return base::Fail("no storage");
    return it->second;
  });
  handlers::trash::Trash api;
  api.Service = b.trash;
  api.Store = b.store;

  if (emptyOnly) {
    auto [ours, ref] = emptyingRounds(b);
    std::printf("emptying a trash of %d files: emptying run %.3f s, rm -rf %.3f s, ratio %.2f (goal: within 3x)\n",
                kFiles, ours, ref, ours / ref);
    (void)b.handle.Close();
    fs::remove_all(b.dir);
    return 0;
  }
  double restoreOurs = 1e100, restoreRef = 1e100;
  for (int r = 0; r < kRounds; ++r) {
    const std::string n = std::to_string(r);
    // Restore: the API in batches of 1,000 ids, the store row by row.
    auto [oursSt, oursIDs] = b.trashed("restore-ours-" + n);
    auto [refSt, refIDs] = b.trashed("restore-ref-" + n);
    restoreRef = std::min(restoreRef, bench::BestSeconds(1, [&] {
      for (size_t i = 0; i < refIDs.size(); ++i)
        if (!b.store->RestoreNodeAt(b.ctx, refIDs[i], std::nullopt, "/docs/f" + std::to_string(i) + ".txt"))
          die("raw restore");
    }));
    restoreOurs = std::min(restoreOurs, bench::BestSeconds(1, [&] {
      for (size_t at = 0; at < oursIDs.size(); at += 1000) {
        std::vector<int64_t> part(oursIDs.begin() + at, oursIDs.begin() + std::min(oursIDs.size(), at + 1000));
        http::Request req = http::NewRequest("POST", "/api/files/manager/restore", nlohmann::json{{"node_ids", part}}.dump());
        http::ResponseRecorder w;
        api.Restore(w, req);
        auto answer = nlohmann::json::parse(w.body, nullptr, false);
        if (w.code != 200 || answer.value("done", 0) != static_cast<int64_t>(part.size())) die("restore: " + w.body);
      }
    }));
    if (!fs::exists(fs::path(b.dir) / ("restore-ours-" + n) / "docs" / "f0.txt")) die("the files did not come back");
  }
  auto [emptyOurs, emptyRef] = emptyingRounds(b);
  std::printf("restore of %d trashed files: trash API %.3f s, store RestoreNodeAt %.3f s, ratio %.2f\n", kFiles,
              restoreOurs, restoreRef, restoreOurs / restoreRef);
  std::printf("emptying a trash of %d files: emptying run %.3f s, rm -rf %.3f s, ratio %.2f (goal: within 2x)\n", kFiles,
              emptyOurs, emptyRef, emptyOurs / emptyRef);
  (void)b.handle.Close();
  fs::remove_all(b.dir);
  return 0;
}
