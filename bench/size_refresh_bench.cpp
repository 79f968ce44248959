// A burst of 1,000 changes in one storage through the server's change chain
// (the change log, then the folder size refresher with the server's quiet
// time of 2 s, longest wait 15 s) beside recomputing the storage's folder
// sizes once per change, in one run over a catalogue of 20,000 rows:
// how many recomputes the burst cost, its wall time from the first change
// to the recompute's end, and the time of 1,000 recomputes. Goal: one
// recompute for the burst. Then the refresher's recompute of one changed
// folder (and its ancestors) beside the whole storage's, 100 times each.
//
// bench-deps: tavmo_sync tavmo_realtime tavmo_db_drivers_sqlite tavmo_db

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "bench_catalogue.h"
#include "big_file.h"
#include "content/realtime/changelog.h"
#include "content/sync/foldersize.h"
#include "content/sync/sizerefresh.h"
#include "kit/pathkey/pathkey.h"

using namespace tavmo;
using namespace std::chrono_literals;

int main() {
  base::Context ctx = base::Background();
  bench::TempDir tmp("size-refresh");
  auto catalogue = bench::OpenCatalogue(ctx, tmp.path);
  if (!catalogue) return 1;
  auto store = catalogue->store;
  const int64_t sid = catalogue->storage.ID;
  // 100 folders of 199 files.
  for (int f = 0; f < 100; f++) {
    model::Node dir;
    dir.StorageID = sid;
    dir.Name = "folder-" + std::to_string(f);
    dir.Path = "/" + dir.Name;
    dir.PathHash = pathkey::Hash(sid, dir.Path);
    dir.StorageKey = dir.Path;
    dir.Type = std::string(model::NodeTypeDir);
    auto made = store->CreateNode(ctx, dir);
    if (!made) return 1;
    for (int i = 0; i < 199; i++) {
      model::Node n;
      n.StorageID = sid;
      n.ParentID = made->ID;
      n.Name = "file-" + std::to_string(i) + ".txt";
      n.Path = dir.Path + "/" + n.Name;
      n.PathHash = pathkey::Hash(sid, n.Path);
      n.StorageKey = n.Path;
      n.Type = std::string(model::NodeTypeFile);
      n.Size = 100 + i;
      if (!store->CreateNode(ctx, n)) return 1;
    }
  }

  std::atomic<int> recomputes{0};
  std::atomic<int64_t> doneAt{0};
  auto sizes = std::make_shared<sync::SizeRefresher>(
      [&](const base::Context& c, int64_t id, const std::set<std::string>&) {
        auto st = sync::RecomputeFolderSizes(c, *store, id);
        recomputes++;
        doneAt = std::chrono::steady_clock::now().time_since_epoch().count();
        return st;
      },
      nullptr, 2s, 15s, 300s);
  auto chain = realtime::NewChangeLog(4096)->Wrap(sizes->Wrap(nullptr));
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; i++) {
    std::string folder = "folder-" + std::to_string(i % 100);
    chain->EmitChange(sid, folder, realtime::ChangeEvent{"upload", "file-" + std::to_string(i) + ".txt", "", false});
  }
  auto emitted = std::chrono::steady_clock::now();
  while (recomputes == 0 && std::chrono::steady_clock::now() - t0 < 60s) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(3s);  // a second recompute would have come by now
  sizes->Stop();
  double burst = std::chrono::duration<double>(std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(doneAt.load())) - t0).count();
  double emitting = std::chrono::duration<double>(emitted - t0).count();

  auto p0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; i++) (void)sync::RecomputeFolderSizes(ctx, *store, sid);
  double perChange = std::chrono::duration<double>(std::chrono::steady_clock::now() - p0).count();

  auto w0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; i++) (void)sync::RecomputeFolderSizes(ctx, *store, sid);
  double whole = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count() / 100;
  auto c0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; i++) {
    (void)sync::RecomputeChangedFolderSizes(ctx, *store, sid, {"folder-" + std::to_string(i % 100)});
  }
  double changed = std::chrono::duration<double>(std::chrono::steady_clock::now() - c0).count() / 100;

  std::printf("1,000 changes in one storage: %d folder-size recompute(s) (goal 1); emitting took %.1f ms, first change "
              "to recompute done %.2f s (2 s of it the quiet time)\n",
              recomputes.load(), emitting * 1e3, burst);
  std::printf("recomputing once per change instead: 1,000 recomputes over 20,000 rows took %.2f s (%.1f ms each)\n",
              perChange, perChange);
  std::printf("a recompute of one changed folder of 199 files: %.2f ms; of the whole storage: %.2f ms (%.0fx)\n",
              changed * 1e3, whole * 1e3, whole / changed);
  return recomputes == 1 ? 0 : 1;
}
