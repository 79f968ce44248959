// A full sync pass over a local storage beside `find -printf '%s %T@ %p\n'`
// over the same tree, in the same run: the first pass (every row created)
// and a rescan (every row refreshed). Prints both times, our speed as a
// share of find's, and the share of each pass spent in catalogue calls.
// The tree and the catalogue live in a temporary folder removed on every
// way out.
//
// Usage: bench_sync_scan [folders [files per folder]] (default 1000 1000).
// BENCH_SYNC_TREE=DIR keeps the tree in DIR between runs (made when DIR
// does not exist yet); BENCH_SYNC_DSN=QUERY opens the catalogue with that
// DSN query (e.g. "_pragma=journal_mode(WAL)&_pragma=cache_size(-262144)").
//
// bench-deps: tavmo_sync tavmo_db_drivers_sqlite tavmo_storage_drivers_local tavmo_db

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <vector>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "best_time.h"
#include "find_tree.h"
#include "big_file.h"
#include "catalogue/db/driver.h"
#include "catalogue/db/drivers/sqlite/driver.h"
#include "catalogue/db/migrate.h"
#include "catalogue/db/store_forwarding.h"
#include "backends/storage/drivers/local/local.h"
#include "content/sync/worker.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Adds up the time spent inside catalogue calls; a transaction counts only
// its own begin and commit, not the calls it runs.
class TimedStore final : public tavmo::db::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  std::atomic<int64_t> nanos{0};
  // Calls and nanoseconds by operation (a pass runs on one task).
  std::map<std::string, std::pair<int64_t, int64_t>> byOp;

  int64_t add(Clock::time_point t0, const char* op) {
    int64_t d = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
    nanos += d;
    auto& [calls, ns] = byOp[op];
    calls++;
    ns += d;
    return d;
  }
  void reset() {
    nanos = 0;
    byOp.clear();
  }
  // The operations that took at least 1% of the pass, costliest first.
  void print(double pass_seconds) const {
    std::vector<std::pair<std::string, std::pair<int64_t, int64_t>>> ops(byOp.begin(), byOp.end());
    std::sort(ops.begin(), ops.end(), [](const auto& a, const auto& b) { return a.second.second > b.second.second; });
    for (const auto& [op, v] : ops) {
      double share = 100.0 * static_cast<double>(v.second) / 1e9 / pass_seconds;
      if (share < 1.0) continue;
      std::printf("    %-32s %8lld calls %8.1f us/call %5.1f%%\n", op.c_str(), static_cast<long long>(v.first),
                  static_cast<double>(v.second) / 1e3 / static_cast<double>(v.first), share);
    }
  }

#define TIMED(name, R, params)                                                                      \
  tavmo::base::Result<R> name(const tavmo::base::Context& ctx TAVMO_STORE_PARAMS(params)) override { \
    auto t0 = Clock::now();                                                                          \
    auto r = ForwardingStore::name(ctx TAVMO_STORE_ARGS(params));                                    \
    add(t0, #name);                                                                                  \
    return r;                                                                                        \
  }
  // The calls of a pass.
  TIMED(GetNodeByPath, tavmo::model::Node, (int64_t, storage_id)(std::string_view, path_hash))
  TIMED(GetNodeByPathIncludingDeleted, tavmo::model::Node, (int64_t, storage_id)(std::string_view, path_hash))
  TIMED(CreateNode, tavmo::model::Node, (const tavmo::model::Node&, node))
  TIMED(CreateNodes, std::vector<tavmo::model::Node>, (const std::vector<tavmo::model::Node>&, nodes))
  TIMED(ListNodesByPathHashes, std::vector<tavmo::model::Node>,
        (int64_t, storage_id)(const tavmo::db::Strings&, path_hashes))
  TIMED(TouchNodesSeen, void, (const tavmo::db::IDs&, ids))
  TIMED(GetNode, tavmo::model::Node, (int64_t, id))
  TIMED(TouchNodeSeen, void, (int64_t, id))
  TIMED(UpdateNodeMeta, void,
        (int64_t, id)(int64_t, size)(std::string_view, mime)(std::string_view, etag)(tavmo::db::OptTime, backend_mtime))
  TIMED(SetNodeMtime, void, (int64_t, id)(tavmo::db::OptTime, mtime))
  TIMED(ListStaleNodes, std::vector<tavmo::model::Node>, (int64_t, storage_id)(tavmo::db::Time, before))
  TIMED(SetNodeSize, void, (int64_t, id)(int64_t, size))
  TIMED(AggNodes, std::vector<tavmo::db::NodeAgg>, (int64_t, storage_id))
  TIMED(ListVanishedNodeIDs, tavmo::db::IDs, (int64_t, storage_id)(int64_t, after_id)(int64_t, limit))
  TIMED(ListNodesByParent, std::vector<tavmo::model::Node>, (int64_t, storage_id)(tavmo::db::OptID, parent_id))
  TIMED(ListNodesUnder, std::vector<tavmo::model::Node>,
        (int64_t, storage_id)(std::string_view, path)(bool, include_deleted))
  TIMED(ListLiveNodesInTrash, std::vector<tavmo::model::Node>, (int64_t, storage_id)(std::string_view, trash_path))
#undef TIMED

  tavmo::base::Result<void> WithTx(const tavmo::base::Context& ctx, const tavmo::db::TxFunc& fn) override {
    return timedTx(ctx, fn);
  }

  template <class F>
  tavmo::base::Status timedTx(const tavmo::base::Context& ctx, const F& fn) {
    int64_t inside = 0;
    auto t0 = Clock::now();
    // The calls inside count on their own; the transaction keeps only the
    // time outside its function.
    auto st = ForwardingStore::WithTx(ctx, [&](const tavmo::base::Context& tx) {
      auto t1 = Clock::now();
      auto r = fn(tx);
      inside = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t1).count();
      return r;
    });
    add(t0, "WithTx (begin and commit)");
    nanos -= inside;
    byOp["WithTx (begin and commit)"].second -= inside;
    return st;
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Lines show as they come: a run of a million files takes many minutes.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int folders = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int per = argc > 2 ? std::atoi(argv[2]) : 1000;
  tavmo::bench::TempDir tmp("sync");
  if (tmp.path.empty()) {
    std::fprintf(stderr, "bench: no temporary folder\n");
    return 1;
  }
  const char* keep = std::getenv("BENCH_SYNC_TREE");
  const fs::path root = keep && *keep ? fs::path(keep) : tmp.path / "files";
  const bool made = fs::exists(root);
  if (!made && !tavmo::bench::MakeTree(root, folders, per, true)) return 1;

  tavmo::base::Context ctx;
  tavmo::base::SetDefaultLogger(tavmo::base::Logger(tavmo::base::NewTextHandler(tavmo::base::StderrSink(),
                                                                                 tavmo::base::Level::kWarn)));
  tavmo::db::sqlite::Register();
  tavmo::storage::local::Register();
  auto driver = tavmo::db::Get("sqlite");
  if (!driver) return 1;
  std::string dsn = (tmp.path / "catalogue.sqlite").string();
  if (const char* q = std::getenv("BENCH_SYNC_DSN"); q && *q) dsn += std::string("?") + q;
  auto sqlDB = (*driver)->Open(ctx, dsn);
  if (!sqlDB || !tavmo::db::Migrate(ctx, **driver, *sqlDB)) {
    std::fprintf(stderr, "bench: no catalogue\n");
    return 1;
  }
  auto inner = (*driver)->NewStore(*sqlDB);
  if (!inner) return 1;
  auto store = std::make_shared<TimedStore>(*inner);
  tavmo::model::Storage st;
  st.Name = "bench";
  st.Driver = "local";
  st.MountPath = "/bench";
  st.SyncMode = "ondemand";
  st.Enabled = true;
  st.ConfigJSON = nlohmann::json{{"path", root.string()}}.dump();
  auto created = store->CreateStorage(ctx, st);
  if (!created) return 1;

  tavmo::sync::Worker w(store, std::chrono::seconds(900));
  (void)w.AddStorage(ctx, *created);
  tavmo::bench::FindPrintf(root);  // warm the page cache for both sides

  const std::string entries = std::to_string(static_cast<int64_t>(folders) * per + folders);
  double first = 0, rescan = 0, findFirst = 0, findRescan = 0;
  int64_t sqlFirst = 0, sqlRescan = 0;
  findFirst = tavmo::bench::BestSeconds(1, [&] { tavmo::bench::FindPrintf(root); });
  store->reset();
  first = tavmo::bench::BestSeconds(1, [&] {
    if (auto r = w.Trigger(ctx, created->ID); !r) std::fprintf(stderr, "bench: %s\n", r.error().message().c_str());
  });
  sqlFirst = store->nanos.load();
  auto opsFirst = store->byOp;
  findRescan = tavmo::bench::BestSeconds(1, [&] { tavmo::bench::FindPrintf(root); });
  std::this_thread::sleep_for(std::chrono::seconds(1));  // a new second for "seen_at"
  store->reset();
  rescan = tavmo::bench::BestSeconds(1, [&] {
    if (auto r = w.Trigger(ctx, created->ID); !r) std::fprintf(stderr, "bench: %s\n", r.error().message().c_str());
  });
  sqlRescan = store->nanos.load();
  auto opsRescan = store->byOp;
  auto runs = store->ListSyncRuns(ctx, created->ID, 2);
  if (runs) {
    for (const auto& r : *runs)
      std::printf("run %lld: %s, %lld seen, %lld added\n", static_cast<long long>(r.ID), r.Status.c_str(),
                  static_cast<long long>(r.SeenCount), static_cast<long long>(r.Added));
  }
  std::string what1 = "first scan of " + entries + " entries vs find";
  std::string what2 = "rescan of " + entries + " entries vs find";
  tavmo::bench::Report(what1.c_str(), first, findFirst);
  std::printf("  catalogue calls: %.1f%% of the first scan\n", 100.0 * static_cast<double>(sqlFirst) / 1e9 / first);
  store->byOp = opsFirst;
  store->print(first);
  tavmo::bench::Report(what2.c_str(), rescan, findRescan);
  std::printf("  catalogue calls: %.1f%% of the rescan\n", 100.0 * static_cast<double>(sqlRescan) / 1e9 / rescan);
  store->byOp = opsRescan;
  store->print(rescan);
  // The storage's side alone: every folder listed as a pass lists it.
  tavmo::storage::local::Driver local;
  if (local.Init(ctx, nlohmann::json{{"path", root.string()}})) {
    int64_t objects = 0;
    double listing = tavmo::bench::BestSeconds(1, [&] {
      std::vector<std::string> todo{"/"};
      while (!todo.empty()) {
        std::string dir = std::move(todo.back());
        todo.pop_back();
        auto l = local.List(ctx, dir);
        if (!l) continue;
        for (const auto& o : *l) {
          objects++;
          if (o.Kind == tavmo::storage::KindDir) todo.push_back(o.Path);
        }
      }
    });
    std::printf("  listing the storage alone (%lld objects): %.3f s, %.1f%% of the rescan\n",
                static_cast<long long>(objects), listing, 100.0 * listing / rescan);
  }
  w.Stop();
  (void)store->Close();
  return 0;
}
