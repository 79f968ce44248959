// bench-deps: tavmo_storageplugin
// One large file read from the reference storage plug-in through the
// protocol client (Client::Read, the bytes written to /dev/null) beside
// curl --unix-socket of the same read endpoint on the same running plug-in,
// best of TAVMO_BENCH_ROUNDS rounds (default 3), the order alternating.
// Size in MiB from TAVMO_BENCH_PLUGIN_MIB (default 256). Goal: ours at
// most 1.2 times curl's time. Needs curl and python3.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "best_time.h"
#include "plugin_bench.h"
#include "result_line.h"

int main() {
  using namespace tavmo;
  int rounds = bench::EnvInt("TAVMO_BENCH_ROUNDS", 3);
  int64_t mib = bench::EnvInt("TAVMO_BENCH_PLUGIN_MIB", 256);
  for (const char* p : {"curl", "python3"}) {
    if (!benchnet::Have(p)) {
      std::printf("%s not available: plug-in read comparison skipped\n", p);
      return 0;
    }
  }
  bench::PluginBench plug;
  if (std::string why = plug.Start(); !why.empty()) {
    std::printf("the reference plug-in did not start (%s): plug-in read comparison skipped\n", why.c_str());
    return 0;
  }
  if (!bench::WriteBig(plug.root / "big.bin", mib << 20)) {
    std::fprintf(stderr, "source file not written\n");
    return 1;
  }
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::vector<char> buf(1 << 20);
  auto ours = [&] {
    auto r = plug.client->Read(base::Background(), plug.instance, "big.bin", 0, -1);
    if (!r) {
      std::fprintf(stderr, "client read: %s\n", r.error().message().c_str());
      std::exit(1);
    }
    int64_t total = 0;
    for (;;) {
      auto n = (*r)->Read(buf.data(), buf.size());
      if (!n) {
        std::fprintf(stderr, "client read: %s\n", n.error().message().c_str());
        std::exit(1);
      }
      if (*n == 0) break;
      if (::write(null, buf.data(), *n) != static_cast<ssize_t>(*n)) std::exit(1);
      total += static_cast<int64_t>(*n);
    }
    (void)(*r)->Close();
    if (total != (mib << 20)) {
      std::fprintf(stderr, "client read %lld bytes\n", static_cast<long long>(total));
      std::exit(1);
    }
  };
  auto ref = [&] {
    if (!plug.Curl("read?path=big.bin")) {
      std::fprintf(stderr, "curl read failed\n");
      std::exit(1);
    }
  };
  auto [best_ours, best_ref] = bench::BestAlternating(rounds, ours, ref);
  std::printf("read of %lld MiB from the reference plug-in, Client::Read against curl --unix-socket, best of %d rounds:\n",
              static_cast<long long>(mib), rounds);
  std::printf("client %.3f s  curl %.3f s  client at %.2f x curl's time (goal at most 1.2)\n", best_ours, best_ref,
              best_ours / best_ref);
  bench::ResultLine("storage plug-in read, client / curl time", best_ours / best_ref, "<= 1.2", 1.2, true);
  ::close(null);
  return 0;
}
