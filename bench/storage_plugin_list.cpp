// bench-deps: tavmo_storageplugin
// Listing a folder of 10,000 files through the plug-in storage driver
// (List, entries converted) beside curl --unix-socket of the same list
// endpoint on the same running reference plug-in, its answer to
// /dev/null: the floor, the plug-in alone. Best of TAVMO_BENCH_ROUNDS
// rounds (default 5), the order alternating. Goal: ours at most 1.5 times
// the floor. Needs curl and python3.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "backends/storageplugin/driver.h"
#include "best_time.h"
#include "plugin_bench.h"
#include "result_line.h"

int main() {
  using namespace tavmo;
  int rounds = bench::EnvInt("TAVMO_BENCH_ROUNDS", 5);
  int files = bench::EnvInt("TAVMO_BENCH_PLUGIN_FILES", 10000);
  for (const char* p : {"curl", "python3"}) {
    if (!benchnet::Have(p)) {
      std::printf("%s not available: plug-in listing comparison skipped\n", p);
      return 0;
    }
  }
  bench::PluginBench plug;
  if (std::string why = plug.Start(); !why.empty()) {
    std::printf("the reference plug-in did not start (%s): plug-in listing comparison skipped\n", why.c_str());
    return 0;
  }
  std::filesystem::create_directories(plug.root / "many");
  for (int i = 0; i < files; ++i) std::ofstream(plug.root / "many" / ("file-" + std::to_string(i) + ".txt")) << i;

  auto describe = plug.client->Describe(base::Background());
  if (!describe) {
    std::fprintf(stderr, "describe: %s\n", describe.error().message().c_str());
    return 1;
  }
  auto handle = std::make_shared<storageplugin::fixedHandle>(plug.client, describe->Name);
  auto driver = storageplugin::newBoundDriver(handle, describe->Capabilities, plug.client, plug.instance);
  auto ours = [&] {
    auto l = driver->List(base::Background(), "many");
    if (!l || static_cast<int>(l->size()) != files) {
      std::fprintf(stderr, "driver list: %s\n", l ? std::to_string(l->size()).c_str() : l.error().message().c_str());
      std::exit(1);
    }
  };
  auto floor = [&] {
    if (!plug.Curl("list?path=many")) {
      std::fprintf(stderr, "curl list failed\n");
      std::exit(1);
    }
  };
  auto [best_ours, best_floor] = bench::BestAlternating(rounds, ours, floor);
  std::printf("listing %d files from the reference plug-in, the plug-in driver against curl --unix-socket, best of %d:\n",
              files, rounds);
  std::printf("driver %.3f s  curl %.3f s  driver at %.2f x the floor (goal at most 1.5)\n", best_ours, best_floor,
              best_ours / best_floor);
  bench::ResultLine("storage plug-in listing, driver / curl time", best_ours / best_floor, "<= 1.5", 1.5, true);
  return 0;
}
