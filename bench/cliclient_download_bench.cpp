// A whole download through the command-line client's library beside
// `curl -o /dev/null` of the same address, in one run, from one server:
// each side is its own process under /usr/bin/time -v, so the client's peak
// resident memory is measured the same way as curl's. Printed per round and
// as medians: the client's speed against curl's (goal at least 0.8) and
// its peak resident memory (goal at most 64 MiB).
//
// Size in MiB from TAVMO_BENCH_DOWNLOAD_MIB (default 1024), rounds from
// TAVMO_BENCH_ROUNDS (default 3); the executable is TAVMO_BIN, else the
// build's src/cmd/tavmo/tavmo. The file is read once before the rounds so
// both sides read it from the page cache; the order alternates. Needs curl
// and /usr/bin/time.
//
// bench-deps: tavmo_cmd_cliclient
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../tests/support/tavmo_proc.h"
#include "base/context.h"
#include "base/io.h"
#include "bench_tavmo.h"
#include "big_file.h"
#include "cmd/cliclient/client.h"
#include "result_line.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr const char* kPassword = "client-download-bench-1";

// The client side of a round: downloads remote of size bytes into nothing.
int clientMain(const std::string& url, const std::string& token, const std::string& remote, int64_t size) {
  tavmo::cliclient::Client c = tavmo::cliclient::New(tavmo::cliclient::Settings{url, token, "", "", false});
  tavmo::base::DiscardWriter sink;
  auto n = c.DownloadSized(tavmo::base::Background(), remote, sink, size);
  if (!n) {
    std::fprintf(stderr, "download: %s\n", n.error().message().c_str());
    return 1;
  }
  return 0;
}

struct benchRun {
  double seconds = 0;
  double rss_mib = 0;
  bool ok = false;
};

// command under /usr/bin/time -v: its wall time and peak resident memory.
benchRun timed(const std::string& command) {
  auto t0 = Clock::now();
  std::string out = benchnet::Run("/usr/bin/time -v " + command + " 2>&1; echo \"exit=$?\"");
  benchRun r;
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.ok = out.find("exit=0") != std::string::npos && out.find("Exit status: 0") != std::string::npos;
  if (auto at = out.find("Maximum resident set size (kbytes): "); at != std::string::npos) {
    r.rss_mib = std::atof(out.c_str() + at + 36) / 1024.0;
  }
  if (!r.ok) std::fprintf(stderr, "%s\n%s\n", command.c_str(), out.c_str());
  return r;
}

double benchMedianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--client") {
    return clientMain(argv[2], argv[3], argv[4], std::atoll(argv[5]));
  }
  if (!benchnet::Have("curl") || !fs::exists("/usr/bin/time")) {
    std::printf("skipped: needs curl and /usr/bin/time\n");
    return 0;
  }
  const char* mib_env = std::getenv("TAVMO_BENCH_DOWNLOAD_MIB");
  const int64_t size = (mib_env ? std::atoll(mib_env) : 1024) << 20;
  const char* rounds_env = std::getenv("TAVMO_BENCH_ROUNDS");
  const int rounds = rounds_env ? std::max(1, std::atoi(rounds_env)) : 3;

  tavmo::bench::TempDir tmp("cliclient-download");
  fs::path files = tmp.path / "files";
  fs::create_directories(files);
  if (!tavmo::bench::WriteBig(files / "big.bin", size)) {
    std::printf("cannot write the file\n");
    return 1;
  }
  tavmo::testproc::Options o;
  o.env = tavmo::bench::LocalStorageEnv(files);
  o.env.push_back(std::string("TAVMO_ADMIN_PASSWORD=") + kPassword);
  o.name = "cliclient-download-bench";
  o.data_dir = tmp.path / "data";
  tavmo::testproc::Process server(tavmo::bench::Executable().string(), o);
  if (!server.WaitReady()) {
    std::printf("the server did not start: %s\n", server.Log().c_str());
    return 1;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port());
  auto signed_in = tavmo::cliclient::New(tavmo::cliclient::Settings{url, "", "", "", false})
                       .Login(tavmo::base::Background(), {"admin@tavmo.invalid", kPassword, "", ""});
  if (!signed_in) {
    std::printf("sign-in refused: %s\n", signed_in.error().message().c_str());
    return 1;
  }
  const std::string token = signed_in->Token;
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string ours = "'" + self + "' --client '" + url + "' '" + token + "' 'Files://big.bin' " +
                           std::to_string(size);
  const std::string curl = "curl -sf -o /dev/null -H 'Authorization: Bearer " + token + "' '" + url +
                           "/api/files/manager?action=download&path=Files%3A%2F%2Fbig.bin'";
  // Once through, so the page cache holds the file for both sides.
  (void)timed(curl);

  std::vector<double> speed, rss;
  for (int round = 0; round < rounds; ++round) {
    benchRun a, b;
    if (round % 2 == 0) {
      a = timed(ours);
      b = timed(curl);
    } else {
      b = timed(curl);
      a = timed(ours);
    }
    if (!a.ok || !b.ok) return 1;
    std::printf("round %d: client %.3f s (%.1f MiB peak)  curl %.3f s (%.1f MiB peak)  client at %.2f of curl\n",
                round + 1, a.seconds, a.rss_mib, b.seconds, b.rss_mib, b.seconds / a.seconds);
    speed.push_back(b.seconds / a.seconds);
    rss.push_back(a.rss_mib);
  }
  char what[96];
  std::snprintf(what, sizeof what, "Client download of %lld MiB (speed / curl)", static_cast<long long>(size >> 20));
  tavmo::bench::ResultLine(what, benchMedianOf(speed), ">= 0.8", 0.8, false);
  tavmo::bench::ResultLine("Client download peak memory (MiB)", benchMedianOf(rss), "<= 64", 64, true);
  return 0;
}
