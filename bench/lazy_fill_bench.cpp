// The first background fill of a lazily catalogued local storage, from an
// empty catalogue until the storage converges, beside
// `find -printf '%s %T@ %p\n'` over the same tree in the same run; then
// opens of a watched folder, counting the listings they cost (the folder
// reconciles the catalogue ran).
//
// Usage: bench_lazy_fill [folders [files per folder]] (default 10000 100).
// BENCH_LAZY_TREE=DIR keeps the tree in DIR between runs (made when DIR does
// not exist yet); BENCH_LAZY_DSN=QUERY opens the catalogue with that DSN
// query (e.g. "_pragma=synchronous(OFF)", to see what the commits cost).
// The catalogue lives in a temporary folder removed on every way out.
//
// bench-deps: tavmo_sync tavmo_db_drivers_sqlite tavmo_storage_drivers_local tavmo_db

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "best_time.h"
#include "find_tree.h"
#include "big_file.h"
#include "catalogue/db/driver.h"
#include "catalogue/db/drivers/sqlite/driver.h"
#include "catalogue/db/migrate.h"
#include "backends/storage/drivers/local/local.h"
#include "content/sync/worker.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Waits until cond holds (true) or limit passes (false).
template <class F>
bool until(std::chrono::seconds limit, F cond) {
  for (auto end = Clock::now() + limit; Clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int folders = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int per = argc > 2 ? std::atoi(argv[2]) : 100;
  tavmo::bench::TempDir tmp("lazy");
  if (tmp.path.empty()) {
    std::fprintf(stderr, "bench: no temporary folder\n");
    return 1;
  }
  const char* keep = std::getenv("BENCH_LAZY_TREE");
  const fs::path root = keep && *keep ? fs::path(keep) : tmp.path / "files";
  const bool made = fs::exists(root);
  if (!made && !tavmo::bench::MakeTree(root, folders, per, false)) return 1;

  tavmo::base::Context ctx;
  tavmo::base::SetDefaultLogger(tavmo::base::Logger(
      tavmo::base::NewTextHandler(tavmo::base::StderrSink(), tavmo::base::Level::kWarn)));
  tavmo::db::sqlite::Register();
  tavmo::storage::local::Register();
  auto driver = tavmo::db::Get("sqlite");
  if (!driver) return 1;
  std::string dsn = (tmp.path / "catalogue.sqlite").string();
  if (const char* q = std::getenv("BENCH_LAZY_DSN"); q && *q) dsn += std::string("?") + q;
  auto sqlDB = (*driver)->Open(ctx, dsn);
  if (!sqlDB || !tavmo::db::Migrate(ctx, **driver, *sqlDB)) {
    std::fprintf(stderr, "bench: no catalogue\n");
    return 1;
  }
  auto store = (*driver)->NewStore(*sqlDB);
  if (!store) return 1;
  tavmo::model::Storage st;
  st.Name = "bench";
  st.Driver = "local";
  st.MountPath = "/bench";
  st.SyncMode = "lazy";
  st.SyncIntervalS = 3600;
  st.Enabled = true;
  st.ConfigJSON = nlohmann::json{{"path", root.string()}}.dump();
  auto created = (*store)->CreateStorage(ctx, st);
  if (!created) return 1;

  tavmo::sync::Worker w(*store, std::chrono::seconds(900));
  std::atomic<int64_t> reconciles{0};
  tavmo::sync::LazyMetrics m;
  m.Reconciled = [&](std::string_view, std::string_view) { reconciles++; };
  w.AttachLazyMetrics(std::move(m));
  tavmo::bench::FindPrintf(root);  // warm the page cache for both sides
  const double find = tavmo::bench::BestSeconds(1, [&] { tavmo::bench::FindPrintf(root); });

  const auto began = Clock::now();
  (void)w.AddStorage(ctx, *created);
  bool converged = until(std::chrono::seconds(3600), [&] {
    auto s = (*store)->GetStorage(ctx, created->ID);
    return s && s->LastSyncAt.has_value();
  });
  const double fill = std::chrono::duration<double>(Clock::now() - began).count();
  if (!converged) {
    std::fprintf(stderr, "bench: the storage did not converge\n");
    return 1;
  }
  auto counts = (*store)->CountCatalogueFolders(ctx, created->ID);
  auto rows = (*store)->CountNodesByStorage(ctx, created->ID);
  std::printf("filled: %lld folders catalogued, %lld rows, %lld folder reconciles\n",
              counts ? static_cast<long long>(counts->Catalogued + counts->Watched) : -1LL,
              rows ? static_cast<long long>(*rows) : -1LL, static_cast<long long>(reconciles.load()));
  std::string what = "first fill of " + std::to_string(folders) + "x" + std::to_string(per) + " vs find";
  tavmo::bench::Report(what.c_str(), fill, find);
  std::printf("  ours at %.2fx find's time (goal: within 4x); pauses between folders alone: %.1f s\n", fill / find,
              static_cast<double>(folders + 1) * 0.002);

  // Opening a watched folder: the first open reconciles and watches it,
  // later ones cost no listing.
  const std::string folder = "/dir-" + std::to_string(folders / 2);
  w.CatalogueOpened(created->ID, folder);
  if (!until(std::chrono::seconds(30), [&] { return w.CatalogueCurrent(created->ID, folder).second; })) {
    std::fprintf(stderr, "bench: the opened folder never became current (no watch?)\n");
  }
  const int64_t before = reconciles.load();
  constexpr int kOpens = 10000;
  const auto t0 = Clock::now();
  for (int i = 0; i < kOpens; ++i) {
    auto [lazy, current] = w.CatalogueCurrent(created->ID, folder);
    if (lazy) w.CatalogueOpened(created->ID, folder);
    (void)current;
  }
  const double opens = std::chrono::duration<double>(Clock::now() - t0).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // anything queued would run by now
  std::printf("%d opens of a watched folder: %lld listings, %.2f us per open\n", kOpens,
              static_cast<long long>(reconciles.load() - before), opens * 1e6 / kOpens);
  w.Stop();
  (void)(*store)->Close();
  return 0;
}
