// Small files over WebDAV, ours (the real executable) beside Apache 2.4 with
// mod_dav_fs (scripts/apache-dav-private.sh), in one run: TAVMO_BENCH_DAV_FILES
// files of 4 KiB (default 2000) PUT into empty folders by eight keep-alive
// connections that send their next PUT as soon as the last is answered
// (curl --parallel), then PUT again over their copies one after the other
// on one connection (a replacement keeps a version on our side). Each load
// is timed, with the server's CPU time over it (ours: the process; Apache:
// its parent, the children it reaped and those alive), in
// TAVMO_BENCH_ROUNDS rounds (default 3) whose order alternates; it prints
// every round and the medians: the speed ratio (Apache's time / ours) and
// each side's CPU per PUT. Our jobs (indexing) are let finish before each
// load. The executable is TAVMO_BIN, else the build tree's
// src/cmd/tavmo/tavmo. Needs curl, sqlite3 and apache2.

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "bench_net.h"
#include "bench_tavmo.h"
#include "best_time.h"
#include "big_file.h"
#include "dav_puts.h"
#include "result_line.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;
namespace davputs = tavmo::bench::davputs;

constexpr const char* kSmallDavPassword = "dav bench password 1";

// The fields of /proc/PID/stat after the command's name (state first).
std::vector<std::string> statFields(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return out;
  std::istringstream rest(stat.substr(close + 2));
  for (std::string field; rest >> field;) out.push_back(field);
  return out;
}

// CPU seconds of a server of processes: parent's own, those of the
// children it reaped, and those of its live children.
double treeCPUSeconds(pid_t parent) {
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  auto ticks = [](const std::vector<std::string>& f, size_t from, size_t n) {
    unsigned long long t = 0;
    for (size_t i = from; i < from + n && i < f.size(); ++i) t += std::stoull(f[i]);
    return t;
  };
  // Field 3 (state) is index 0: utime 14, stime 15, cutime 16, cstime 17; ppid 4.
  std::vector<std::string> own = statFields(parent);
  unsigned long long total = ticks(own, 11, 4);
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      pid_t p = static_cast<pid_t>(std::atoi(e->d_name));
      if (p <= 0 || p == parent) continue;
      std::vector<std::string> f = statFields(p);
      if (f.size() > 12 && std::atoi(f[1].c_str()) == parent) total += ticks(f, 11, 2);
    }
    closedir(d);
  }
  return static_cast<double>(total) / tick;
}

struct Load {
  double seconds = 0, cpu = 0;
};

// The time of f and the CPU the server took over it (wall 1e9 when f failed).
Load measured(const std::function<double()>& cpu, const std::function<bool()>& f) {
  double c0 = cpu();
  auto t0 = std::chrono::steady_clock::now();
  bool ok = f();
  Load l;
  l.seconds = ok ? std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() : 1e9;
  l.cpu = cpu() - c0;
  return l;
}

}  // namespace

int main() {
  int rounds = bench::EnvInt("TAVMO_BENCH_ROUNDS", 3);
  int nfiles = std::max(1, bench::EnvInt("TAVMO_BENCH_DAV_FILES", 2000));
  fs::path bin = bench::Executable();
  fs::path script = benchnet::SourceDir() / "scripts/apache-dav-private.sh";
  for (const char* prog : {"curl", "sqlite3"}) {
    if (!benchnet::Have(prog)) {
      std::printf("%s not available: WebDAV small-file comparison skipped\n", prog);
      return 0;
    }
  }
  if (!fs::exists(bin) || !fs::exists(script)) {
    std::printf("executable (%s) or Apache script (%s) missing: WebDAV small-file comparison skipped\n", bin.c_str(),
                script.c_str());
    return 0;
  }
  bench::TempDir tmp("davsmall");
  fs::permissions(tmp.path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::path data = tmp.path / "data", ours = tmp.path / "ours", apache = tmp.path / "apache", src = tmp.path / "small";
  for (const fs::path& d : {data, ours, apache, src}) fs::create_directories(d);
  davputs::SmallFiles(src, nfiles);

  bench::Tavmo t;
  const std::vector<std::string> env = {"TAVMO_ADMIN_EMAIL=bench@dav.test",
                                        std::string("TAVMO_ADMIN_PASSWORD=") + kSmallDavPassword};
  if (!davputs::StartWithBenchStorage(t, data, ours, tmp.path / "tavmo.log", env)) return 1;
  bench::PrivatePeer apachePeer("apache-dav", tmp.path / "apache-srv", apache);
  if (!apachePeer.Skip.empty()) {
    std::printf("Apache not started (%s): WebDAV small-file comparison skipped\n", apachePeer.Skip.c_str());
    return 0;
  }
  const pid_t apachePid = static_cast<pid_t>(std::atoi(apachePeer.Read("pid").c_str()));
  const std::string oursURL = "http://127.0.0.1:" + std::to_string(t.http) + "/dav/bench/";
  const std::string oursAuth = std::string("-u 'bench@dav.test:") + kSmallDavPassword + "' ";
  const std::string apURL = apachePeer.Read("url");

  // [side][load]: side 0 ours, 1 Apache; load 0 new files, 1 replacements.
  std::vector<Load> got[2][2];
  std::printf("WebDAV, %d files of 4 KiB, ours (tavmo) against Apache mod_dav_fs, %d rounds:\n", nfiles, rounds);
  for (int r = 0; r < rounds; ++r) {
    for (int s = 0; s < 2; ++s) {
      const bool mine = ((r + s) % 2) == 0;
      const int k = mine ? 0 : 1;
      const std::string& url = mine ? oursURL : apURL;
      const std::string auth = mine ? oursAuth : "";
      std::function<double()> cpu = [&, mine] {
        return mine ? benchnet::CPUSeconds(t.pid) : treeCPUSeconds(apachePid);
      };
      auto quiet = [&] {
        benchnet::Run("sync");
        if (mine) davputs::Settle(data / "instance.sqlite");
      };
      davputs::MakeFolders(auth, url, "small", src, tmp.path / "puts.curl");
      quiet();
      got[k][0].push_back(measured(cpu, [&] {
        return davputs::UnpacedPuts(auth, url, "small", src, tmp.path / "puts.curl");
      }));
      quiet();
      got[k][1].push_back(measured(cpu, [&] { return davputs::ReplaceAll(auth, url, src, tmp.path / "replace.curl"); }));
      benchnet::Run("curl -s -o /dev/null " + auth + "-X DELETE " + url + "small/");
      for (int l = 0; l < 2; ++l) {
        const Load& x = got[k][l].back();
        std::printf("  round %d %-6s %-9s %7.3f s, server CPU %.3f ms per PUT (load %s)\n", r + 1,
                    mine ? "ours" : "Apache", l == 0 ? "new" : "replacing", x.seconds, x.cpu * 1000 / nfiles,
                    benchnet::Run("cut -d' ' -f1 /proc/loadavg | tr -d '\\n'").c_str());
      }
      std::fflush(stdout);
    }
  }
  const char* names[2] = {"8 unpaced keep-alive connections, new files", "one connection, replacing PUTs"};
  for (int l = 0; l < 2; ++l) {
    std::vector<double> wall[2], cpu[2], ratio;
    for (int k = 0; k < 2; ++k) {
      for (const Load& x : got[k][l]) {
        wall[k].push_back(x.seconds);
        cpu[k].push_back(x.cpu * 1000 / nfiles);
      }
    }
    for (size_t i = 0; i < got[0][l].size(); ++i) ratio.push_back(got[1][l][i].seconds / got[0][l][i].seconds);
    std::printf("  %s: medians ours %.3f s, Apache %.3f s, speed ratio %.2f (per round median); server CPU per PUT "
                "ours %.3f ms, Apache %.3f ms\n",
                names[l], bench::Median(wall[0]), bench::Median(wall[1]), bench::Median(ratio), bench::Median(cpu[0]),
                bench::Median(cpu[1]));
  }
  std::printf("  load average at the end: %s\n", benchnet::Run("cut -d' ' -f1-3 /proc/loadavg | tr -d '\\n'").c_str());
  return 0;
}
