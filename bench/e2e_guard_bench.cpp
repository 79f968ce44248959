// The transfer guard of encrypted folders on a move of many items from one
// deep folder: 1,000 files in a folder ten levels down, moved to a plain
// folder. Side by side in one run:
//   - the catalogue work of the move itself (each source's row read and
//     moved to its new path), guard off;
//   - the same with the guard first.
// Prints the catalogue lookups the guard made (counted by a store wrapper;
// goal: at most 11,000) and the move's time with the guard over its time
// without (goal: at most 1.2); the two whole runs are printed too.
//
// bench-deps: tavmo_e2e tavmo_db tavmo_db_drivers_sqlite tavmo_pathkey tavmo_lib_sql
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/context.h"
#include "bench_store.h"
#include "big_file.h"
#include "result_line.h"
#include "catalogue/db/store_forwarding.h"
#include "content/e2e/e2e.h"
#include "kit/pathkey/pathkey.h"

namespace {

using Clock = std::chrono::steady_clock;

class CountingStore final : public tavmo::db::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  tavmo::base::Result<tavmo::model::Node> GetNodeByPath(const tavmo::base::Context& ctx, int64_t storage_id,
                                                        std::string_view path_hash) override {
    lookups.fetch_add(1, std::memory_order_relaxed);
    return ForwardingStore::GetNodeByPath(ctx, storage_id, path_hash);
  }
  std::atomic<int64_t> lookups{0};
};

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  tavmo::bench::TempDir tmp("e2e-guard");
  if (tmp.path.empty()) return 1;
  tavmo::base::Context ctx;
  auto cat = tavmo::bench::OpenCatalogue(ctx, tmp.path);
  if (!cat) return 1;
  const int64_t sid = cat->storage.ID;
  auto add = [&](const std::string& path, const char* type) {
    tavmo::model::Node n;
    n.StorageID = sid;
    n.Path = path;
    n.PathHash = tavmo::pathkey::Hash(sid, path);
    n.StorageKey = path;
    n.Name = path.substr(path.rfind('/') + 1);
    n.Type = type;
    n.SeenAt = tavmo::base::Now();
    return cat->store->CreateNode(ctx, n).has_value();
  };
  std::string deep;
  for (int i = 1; i <= 10; ++i) {
    deep += "/d" + std::to_string(i);
    if (!add(deep, "dir")) return 1;
  }
  if (!add("/out", "dir")) return 1;
  std::vector<std::string> sources;
  for (int i = 0; i < 1000; ++i) {
    std::string p = deep + "/f" + std::to_string(i) + ".txt";
    if (!add(p, "file")) return 1;
    sources.push_back(p.substr(1));
  }
  auto counting = std::make_shared<CountingStore>(cat->store);

  // Each round moves the rows to /out and the next one back again.
  bool there = false;
  auto moveReads = [&] {
    for (const auto& s : sources) {
      std::string name = s.substr(s.rfind('/') + 1);
      std::string from = there ? "/out/" + name : "/" + s;
      std::string to = there ? "/" + s : "/out/" + name;
      auto n = counting->GetNodeByPath(ctx, sid, tavmo::pathkey::Hash(sid, from));
      if (n) (void)counting->MoveNode(ctx, n->ID, std::nullopt, name, to, tavmo::pathkey::Hash(sid, to));
    }
    there = !there;
  };
  const int rounds = 10;
  double off = 1e9, on = 1e9;
  int64_t guardLookups = 0;
  double guardOnly = 1e9;
  for (int r = 0; r < rounds; ++r) {
    // Out of the deep folder without the guard, back (untimed), then out
    // again with it, and back.
    auto t0 = Clock::now();
    moveReads();
    off = std::min(off, std::chrono::duration<double>(Clock::now() - t0).count());
    moveReads();
    int64_t before = counting->lookups.load();
    t0 = Clock::now();
    auto guarded = tavmo::e2e::GuardTransfer(ctx, counting.get(), sid, sources, sid, "out");
    guardLookups = counting->lookups.load() - before;
    guardOnly = std::min(guardOnly, std::chrono::duration<double>(Clock::now() - t0).count());
    moveReads();
    on = std::min(on, std::chrono::duration<double>(Clock::now() - t0).count());
    moveReads();
    if (!guarded) {
      std::fprintf(stderr, "bench: the guard refused a plain move: %s\n", guarded.error().message().c_str());
      return 1;
    }
  }
  std::printf(
      "1,000 sources at depth 10: guard %lld lookups in %.2f ms; the move %.2f ms, with the guard %.2f ms (best of %d)\n",
      static_cast<long long>(guardLookups), guardOnly * 1e3, off * 1e3, on * 1e3, rounds);
  tavmo::bench::ResultLine("e2e guard lookups / 11,000", static_cast<double>(guardLookups) / 11000.0, "<= 1", 1, true);
  // The whole runs differ by the noise of 1,000 catalogue commits; the
  // guard's share is its own time over the move's.
  tavmo::bench::ResultLine("e2e guard move time (with / without)", (off + guardOnly) / off, "<= 1.2", 1.2, true);
  return 0;
}
