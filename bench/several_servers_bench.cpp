// Two servers on one PostgreSQL catalogue against one server with the same
// CPUs, each side on CPUs of its own: real executables share a scratch
// database of the private cluster, one secret key and one local storage
// folder (a folder of 1,000 files). The usable CPUs (at least 8; fewer is
// refused with that reason) are cut into four disjoint sets of a quarter
// each: server A, server B, the PostgreSQL cluster (its postmaster and
// backends pinned for the run, put back after) and, with what is left, the
// load generator. The single server runs on A's and B's CPUs together.
// wrk (pinned to the load generator's set) asks, with a session made on
// A, two routes that do real work:
//   - GET /api/auth/me (the signed-in account read);
//   - GET q=index of the 1,000-file folder (the catalogue listed).
// The single server gets one wrk of 64 connections; the two servers one
// wrk of 32 connections each at the same moment, their rates summed.
// Rounds alternate which side goes first; each prints both rates and the
// ratio two/one, then the median (goal: at least 1.6). The CPU sets and
// the load average are printed beside the figures.
//
// Needs TAVMO_TEST_POSTGRES naming a folder made by
//   scripts/postgres-private.sh start DIR
// and wrk. The executable is TAVMO_BIN, else build/src/cmd/tavmo/tavmo;
// TAVMO_BENCH_ROUNDS sets the rounds (default 3), TAVMO_BENCH_SECONDS the
// length of each wrk run (default 5).
//
// bench-deps: tavmo_base tavmo_lib_sql

#include <dirent.h>
#include <sched.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/tavmo_proc.h"
#include "bench_net.h"
#include "best_time.h"
#include "result_line.h"
#include "lib/sql/postgres_testing.h"

namespace {

namespace fs = std::filesystem;
using tavmo::testproc::Process;

std::string ssRead(const fs::path& file) {
  std::ifstream in(file);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The CPUs this process may use, in order.
std::vector<int> usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> out;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return out;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) out.push_back(c);
  return out;
}

std::string cpuList(const std::vector<int>& cpus) {
  std::string s;
  for (int c : cpus) s += (s.empty() ? "" : ",") + std::to_string(c);
  return s;
}

cpu_set_t cpuSet(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  return set;
}

// The executable started by a thread pinned to cpus: the child inherits
// the mask, and the server sizes its pools by it.
std::unique_ptr<Process> startPinned(const std::string& exe, const std::vector<std::string>& env,
                                     const std::string& name, const std::vector<int>& cpus) {
  std::unique_ptr<Process> p;
  // A port of its own: at this log level the server does not name the one
  // it listens on.
  std::vector<std::string> withPort = env;
  withPort.push_back("TAVMO_LISTEN=127.0.0.1:" + std::to_string(tavmo::testproc::FreePort()));
  std::thread([&] {
    cpu_set_t set = cpuSet(cpus);
    if (sched_setaffinity(0, sizeof set, &set) != 0) return;
    p = std::make_unique<Process>(exe, tavmo::testproc::Options{withPort, {"serve"}, name, std::nullopt});
  }).join();
  return p;
}

// The processes of the PostgreSQL cluster (its postmaster and every
// process it started), pinned to cpus while the object lives and put back
// to the mask they had when it goes.
class PinnedCluster {
 public:
  PinnedCluster(pid_t postmaster, const std::vector<int>& cpus) {
    if (postmaster <= 1) return;
    for (pid_t p : family(postmaster)) {
      cpu_set_t was;
      CPU_ZERO(&was);
      if (sched_getaffinity(p, sizeof was, &was) != 0) continue;
      cpu_set_t set = cpuSet(cpus);
      if (sched_setaffinity(p, sizeof set, &set) == 0) pinned_.emplace_back(p, was);
    }
  }
  ~PinnedCluster() {
    for (auto& [p, was] : pinned_) (void)sched_setaffinity(p, sizeof was, &was);
  }
  size_t size() const { return pinned_.size(); }

 private:
  static std::vector<pid_t> family(pid_t root) {
    std::vector<pid_t> out{root};
    DIR* d = opendir("/proc");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
      pid_t pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::string stat = ssRead(fs::path("/proc") / e->d_name / "stat");
      size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      int ppid = 0;
      char state = 0;
      if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == root) out.push_back(pid);
    }
    closedir(d);
    return out;
  }
  std::vector<std::pair<pid_t, cpu_set_t>> pinned_;
};

// Requests per second of GET path on port with the cookie, wrk pinned to
// the load generator's CPUs.
double ssWrk(const std::string& cpus, int threads, int conns, int secs, int port, const std::string& path,
             const std::string& cookie) {
  std::string out = benchnet::Run("taskset -c " + cpus + " wrk -t" + std::to_string(threads) + " -c" +
                                  std::to_string(conns) + " -d" + std::to_string(secs) + "s -H '" + cookie +
                                  "' 'http://127.0.0.1:" + std::to_string(port) + path + "' 2>&1");
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
    // An answer other than 2xx makes no figure.
    if (out.find("Non-2xx") != std::string::npos) {
      std::fprintf(stderr, "wrk met refusals: %s\n", out.c_str());
      return 0;
    }
    return std::stod(m[1]);
  }
  std::fprintf(stderr, "wrk said: %s\n", out.c_str());
  return 0;
}

std::string loadAverage() { return benchnet::Run("cut -d' ' -f1-3 /proc/loadavg"); }

}  // namespace

int main() {
  if (!benchnet::Have("wrk") || !benchnet::Have("taskset")) {
    std::printf("wrk or taskset not available: skipped\n");
    return 0;
  }
  const std::vector<int> cpus = usableCpus();
  if (cpus.size() < 8) {
    std::printf("this process may use %zu CPUs: two servers, their catalogue and the load generator need 8 or more "
                "on disjoint sets for the comparison to mean anything; skipped\n",
                cpus.size());
    return 0;
  }
  if (std::getenv("TAVMO_TEST_POSTGRES") == nullptr) {
    std::printf("needs TAVMO_TEST_POSTGRES (scripts/postgres-private.sh start DIR): skipped\n");
    return 0;
  }
  auto server = tavmo::sql::postgres::testing::FindPrivateServer();
  if (server.dsn.empty()) {
    std::printf("no PostgreSQL cluster: %s\n", server.skip.c_str());
    return 1;
  }
  pid_t postmaster = std::atoi(ssRead(fs::path(std::getenv("TAVMO_TEST_POSTGRES")) / "pid").c_str());
  auto scratch = tavmo::sql::postgres::testing::ScratchDatabase::Create(server.dsn, "bench_several");
  if (!scratch) {
    std::printf("scratch database: %s\n", scratch.error().message().c_str());
    return 1;
  }
  const char* bin = std::getenv("TAVMO_BIN");
  const std::string exe = bin != nullptr ? bin : "build/src/cmd/tavmo/tavmo";
  const int rounds = tavmo::bench::EnvInt("TAVMO_BENCH_ROUNDS", 3);
  const int secs = std::max(1, tavmo::bench::EnvInt("TAVMO_BENCH_SECONDS", 5));

  // Four disjoint sets of a quarter each; the load generator takes the rest.
  const size_t q = cpus.size() / 4;
  const std::vector<int> setA(cpus.begin(), cpus.begin() + q), setB(cpus.begin() + q, cpus.begin() + 2 * q),
      setPG(cpus.begin() + 2 * q, cpus.begin() + 3 * q), setLoad(cpus.begin() + 3 * q, cpus.end());
  std::vector<int> setOne = setA;
  setOne.insert(setOne.end(), setB.begin(), setB.end());
  const std::string load = cpuList(setLoad);
  const int wrkThreads = static_cast<int>(std::min<size_t>(4, setLoad.size()));

  fs::path files = tavmo::testproc::FreshDir("several-bench-files");
  fs::create_directories(files / "many");
  for (int i = 0; i < 1000; ++i) std::ofstream(files / "many" / ("file-" + std::to_string(i) + ".txt")) << i;
  const std::vector<std::string> env = {"TAVMO_ADMIN_EMAIL=bench@example.test",
                                        "TAVMO_ADMIN_PASSWORD=bench password 123",
                                        "TAVMO_SECRET_KEY=several servers bench key 32 byte",
                                        "TAVMO_LOG_LEVEL=error",
                                        "TAVMO_DB_DRIVER=postgres",
                                        "TAVMO_DB_DSN=" + scratch->DSN(),
                                        "TAVMO_DEFAULT_STORAGE_DRIVER=local",
                                        "TAVMO_DEFAULT_STORAGE_CONFIG={\"path\":\"" + files.string() + "\"}"};

  int result = 0;
  {
    // A first, so the others find the catalogue migrated.
    auto a = startPinned(exe, env, "several-bench-a", setA);
    if (!a || !a->WaitReady()) {
      std::printf("server A did not start: %s\n", a ? a->Log().c_str() : "");
      return 1;
    }
    auto b = startPinned(exe, env, "several-bench-b", setB);
    auto one = startPinned(exe, env, "several-bench-one", setOne);
    if (!b || !b->WaitReady() || !one || !one->WaitReady()) {
      std::printf("server B or the single server did not start: %s\n%s\n", b ? b->Log().c_str() : "",
                  one ? one->Log().c_str() : "");
      return 1;
    }
    auto login = tavmo::testproc::Send(a->port(), "POST", "/api/auth/login", "Content-Type: application/json\r\n",
                                       R"({"email":"bench@example.test","password":"bench password 123"})");
    auto at = login.body.find("\"token\":\"");
    if (login.status != 200 || at == std::string::npos) {
      std::printf("sign-in on A failed (%d): %s\n", login.status, login.body.c_str());
      return 1;
    }
    const std::string token = login.body.substr(at + 9, login.body.find('"', at + 9) - at - 9);
    const std::string cookie = "Cookie: tavmo_session=" + token;
    const std::string listing = "/api/files/manager?q=index&path=Files://many";
    // The session made on A answers on every server, and the folder is
    // catalogued (its first listing) and lists its 1,000 files everywhere.
    for (Process* p : {a.get(), b.get(), one.get()}) {
      auto me = tavmo::testproc::Send(p->port(), "GET", "/api/auth/me", cookie + "\r\n");
      auto list = tavmo::testproc::Send(p->port(), "GET", listing, cookie + "\r\n");
      size_t entries = 0;
      for (size_t k = 0; (k = list.body.find("\"basename\":", k)) != std::string::npos; k += 11) entries++;
      if (me.status != 200 || list.status != 200 || entries != 1000) {
        std::printf("port %d: /api/auth/me answered %d, the listing %d with %zu entries\n", p->port(), me.status,
                    list.status, entries);
        return 1;
      }
    }

    PinnedCluster pg(postmaster, setPG);
    std::printf("CPU sets: server A %s, server B %s, the single server %s, PostgreSQL %s (%zu processes pinned), "
                "wrk %s (%d threads); %d s per run\n",
                cpuList(setA).c_str(), cpuList(setB).c_str(), cpuList(setOne).c_str(), cpuList(setPG).c_str(),
                pg.size(), load.c_str(), wrkThreads, secs);
    std::printf("load average before: %s", loadAverage().c_str());
    struct route {
      const char* name;
      std::string path;
      const char* measure;
      std::vector<double> ratios;
    };
    std::vector<route> routes = {
        {"GET /api/auth/me", "/api/auth/me", "Two servers on one PostgreSQL, /api/auth/me (rate / one server)", {}},
        {"q=index of 1,000 files", listing,
         "Two servers on one PostgreSQL, q=index of 1,000 files (rate / one server)", {}},
    };
    for (int r = 1; r <= rounds; ++r) {
      for (route& rt : routes) {
        double single = 0, both = 0;
        auto runOne = [&] { single = ssWrk(load, wrkThreads, 64, secs, one->port(), rt.path, cookie); };
        auto runTwo = [&] {
          int half = std::max(1, wrkThreads / 2);
          auto onA = std::async(std::launch::async,
                                [&] { return ssWrk(load, half, 32, secs, a->port(), rt.path, cookie); });
          double onB = ssWrk(load, half, 32, secs, b->port(), rt.path, cookie);
          double sumA = onA.get();
          both = sumA > 0 && onB > 0 ? sumA + onB : 0;
        };
        if (r % 2 == 1) {
          runOne();
          runTwo();
        } else {
          runTwo();
          runOne();
        }
        double ratio = single > 0 ? both / single : 0;
        rt.ratios.push_back(ratio);
        std::printf("round %d, %s: one server %.0f req/s, two servers %.0f req/s, ratio %.2f\n", r, rt.name, single,
                    both, ratio);
        std::fflush(stdout);
        if (ratio == 0) result = 1;
      }
    }
    std::printf("load average after: %s", loadAverage().c_str());
    for (const route& rt : routes) {
      std::printf("%s: median two/one servers %.2f (goal >= 1.6)\n", rt.name, tavmo::bench::Median(rt.ratios));
      tavmo::bench::ResultLine(rt.measure, tavmo::bench::Median(rt.ratios), ">= 1.6", 1.6, false);
    }
  }
  fs::remove_all(files);
  return result;
}
