// The external-service settings' shared reader under 8 threads for 5 s,
// beside the floor (a bare std::shared_mutex read of a map), in one run;
// the catalogue's reads of the rows are counted (a 1 s time to live: at
// most about 6 in 5 s, whatever the number of readers).
//
// bench-deps: tavmo_external tavmo_db_drivers_sqlite tavmo_db tavmo_lib_sql tavmo_pathkey tavmo_model
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_store.h"
#include "catalogue/db/store_forwarding.h"
#include "content/external/external.h"

namespace {

using namespace tavmo;
using Clock = std::chrono::steady_clock;

class countingStore : public db::ForwardingStore {
 public:
  using db::ForwardingStore::ForwardingStore;
  base::Result<std::vector<db::ExternalService>> ListExternalServices(const base::Context& ctx) override {
    ++reads;
    return db::ForwardingStore::ListExternalServices(ctx);
  }
  std::atomic<int> reads{0};
};

template <class F>
double callsPerSecond(int threads, std::chrono::seconds span, F&& call) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> total{0};
  std::vector<std::thread> ts;
  auto start = Clock::now();
  for (int i = 0; i < threads; ++i)
    ts.emplace_back([&] {
      int64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        call();
        ++n;
      }
      total += n;
    });
  std::this_thread::sleep_for(span);
  stop = true;
  for (auto& t : ts) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(total.load()) / secs;
}

}  // namespace

int main() {
  base::Context ctx = base::Background();
  auto dir = std::filesystem::temp_directory_path() / ("external-resolver-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto cat = bench::OpenCatalogue(ctx, dir);
  if (!cat) return 1;
  (void)cat->store->UpsertExternalService(ctx, "onlyoffice", true, "https://ds.example", "sealed", "{}",
                                          std::nullopt, "ok");
  (void)cat->store->UpsertExternalService(ctx, "drawio", true, "https://draw.example", "", "{}", std::nullopt, "ok");
  auto counted = std::make_shared<countingStore>(cat->store);
  external::Resolver resolver(counted, std::chrono::seconds(1));

  std::shared_mutex mu;
  std::map<std::string, external::Settings, std::less<>> floorMap;
  floorMap["onlyoffice"] = resolver.Get(ctx, "onlyoffice");
  floorMap["drawio"] = resolver.Get(ctx, "drawio");
  counted->reads = 0;

  constexpr int kThreads = 8;
  constexpr auto kSpan = std::chrono::seconds(5);
  double floor = callsPerSecond(kThreads, kSpan, [&] {
    std::shared_lock lock(mu);
    auto it = floorMap.find("onlyoffice");
    external::Settings s = it->second;
    if (s.URL.empty()) std::abort();
  });
  double ours = callsPerSecond(kThreads, kSpan, [&] {
    external::Settings s = resolver.Get(ctx, "onlyoffice");
    if (s.URL.empty()) std::abort();
  });
  int reads = counted->reads.load();
  std::printf("external::Resolver::Get, %d threads, %lld s each\n", kThreads, static_cast<long long>(kSpan.count()));
  std::printf("  floor (shared_mutex + map): %12.0f calls/s\n", floor);
  std::printf("  resolver:                   %12.0f calls/s\n", ours);
  std::printf("  ratio floor/resolver: %.2fx (goal <= 2x)\n", floor / ours);
  std::printf("  catalogue reads in %lld s: %d (goal <= 6)\n", static_cast<long long>(kSpan.count()), reads);
  (void)cat->store->Close();
  std::filesystem::remove_all(dir);
  return 0;
}
