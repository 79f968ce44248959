// The real executable (`tavmo serve`, its whole middleware chain) against
// nginx (one worker per core, reuseport), side by side in one run:
//   1. wrk -t4 --latency at 8, 64 and 256 connections: GET /healthz through
//      the chain with request logging on (info), against nginx serving a
//      15-byte file; rounds alternate and each prints req/s of both, the
//      ratio, p99 of both, context switches and CPU per request and the
//      largest thread count seen, then both latency distributions. One
//      more round per connection count runs tavmo with logging at warn.
//   2. a 1 GiB file download (ServeContent over a local file in this
//      process, two parallel curl clients) against nginx sendfile;
//   3. 19,000 idle keep-alive connections to `tavmo serve` (descriptor limit
//      20,000) from 16 client addresses: CPU over 10 s and resident memory;
//   4. the signed-in routes at 8, 64 and 256 connections, rounds
//      alternating, wrk's keep-alive connections asking back to back:
//      unauthenticated GET /api/auth/whoami against nginx serving a file of
//      the same size, and GET /api/auth/me with a session against GET
//      /healthz of the same server; rates and, beside them, each server's
//      CPU per request (the figure that holds when the machine is shared);
//   5. the file manager's download of a 1 GiB file of a local storage
//      (`tavmo serve`, signed in, one curl) against nginx sendfile of the
//      same file, rounds alternating: CPU seconds of each server per GiB
//      (goal: ours at most 1.5 times nginx's).
// TAVMO_BIN names the executable (default: ../src/cmd/tavmo/tavmo beside
// this benchmark); TAVMO_BENCH_ROUNDS (default 3) and TAVMO_BENCH_SECONDS
// (default 5) size part 1; TAVMO_BENCH_PARTS picks parts ("12345").
// Needs wrk, nginx and curl (scripts/deps.sh installs them). Every
// temporary folder is removed at the end.
//
// bench-deps: tavmo_lib_http

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/defer.h"
#include "base/io.h"
#include "bench_net.h"
#include "result_line.h"
#include "lib/http/answers.h"
#include "lib/http/content.h"
#include "lib/http/router.h"
#include "lib/http/server.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace tavmo;
using namespace std::chrono_literals;

constexpr int64_t kBig = int64_t{1} << 30;
const std::string kSmall = "{\"status\":\"ok\"}";  // 15 bytes, as /healthz answers

using benchnet::FreePort;
using benchnet::Have;
using benchnet::Run;

// A connection to 127.0.0.1 from 127.0.0.<from> (the server caps
// connections per client address).
int Connect(int port, int from = 1) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  src.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + static_cast<uint32_t>(from));
  if (from != 1 && bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
    close(fd);
    return -1;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string Get(int port, const std::string& path) {
  return Run("curl -s --max-time 2 http://127.0.0.1:" + std::to_string(port) + path);
}

fs::path TempDir(const char* what) {
  const char* t = std::getenv("TMPDIR");
  std::string tmpl = std::string(t && *t ? t : "/tmp") + "/" + what + "-XXXXXX";
  if (!mkdtemp(tmpl.data())) return {};
  fs::permissions(tmpl, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
  return tmpl;
}

// --- /proc figures of a process tree. ----------------------------------------

std::vector<pid_t> Children(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> out;
  pid_t c;
  while (f >> c) out.push_back(c);
  return out;
}

struct Figures {
  double cpu_s = 0;       // user + system, every thread, dead ones included
  int64_t switches = 0;   // voluntary + involuntary, live threads
  int threads = 0;
  int64_t rss = 0;        // bytes
};

void AddFigures(pid_t pid, Figures& f) {
  std::string base = "/proc/" + std::to_string(pid);
  {
    std::ifstream st(base + "/stat");
    std::string s((std::istreambuf_iterator<char>(st)), {});
    size_t close = s.rfind(')');
    if (close != std::string::npos) {
      std::istringstream in(s.substr(close + 2));
      std::vector<std::string> fields;
      std::string x;
      while (in >> x) fields.push_back(x);
      // Fields after the name start at 3 (state); utime is 14, stime 15.
      if (fields.size() > 13) f.cpu_s += (std::stod(fields[11]) + std::stod(fields[12])) / sysconf(_SC_CLK_TCK);
    }
  }
  {
    std::ifstream st(base + "/status");
    std::string line;
    while (std::getline(st, line)) {
      if (line.rfind("Threads:", 0) == 0) f.threads += std::stoi(line.substr(8));
      if (line.rfind("VmRSS:", 0) == 0) f.rss += std::stoll(line.substr(6)) * 1024;
    }
  }
  std::error_code ec;
  for (const auto& t : fs::directory_iterator(base + "/task", ec)) {
    std::ifstream st(t.path() / "status");
    std::string line;
    while (std::getline(st, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) f.switches += std::stoll(line.substr(24));
      if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) f.switches += std::stoll(line.substr(27));
    }
  }
}

// The process and its children (nginx workers).
Figures TreeFigures(pid_t pid) {
  Figures f;
  AddFigures(pid, f);
  for (pid_t c : Children(pid)) AddFigures(c, f);
  return f;
}

// --- Servers under test. --------------------------------------------------------

pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& err_file,
            rlim_t nofile) {
  std::vector<char*> argv, envp;
  std::vector<std::string> a = args, e = env;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    rlimit rl{nofile, nofile};
    setrlimit(RLIMIT_NOFILE, &rl);
    int fd = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) dup2(fd, 2);
    int nul = open("/dev/null", O_RDWR);
    if (nul >= 0) {
      dup2(nul, 0);
      dup2(nul, 1);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

void Stop(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 200; i++) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(50ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

struct Tavmo {
  pid_t pid = -1;
  int port = 0;
  fs::path dir;

  bool Start(const std::string& bin, const std::string& level, rlim_t nofile = 20000,
             const std::vector<std::string>& more_env = {}) {
    dir = TempDir("tavmo-bench");
    if (dir.empty()) return false;
    port = FreePort();
    std::vector<std::string> env = {"HOME=" + dir.string(), "TAVMO_DATA_DIR=" + (dir / "data").string(),
                                    "TAVMO_LISTEN=127.0.0.1:" + std::to_string(port), "TAVMO_LOG_LEVEL=" + level,
                                    "PATH=/usr/bin:/bin"};
    env.insert(env.end(), more_env.begin(), more_env.end());
    pid = Spawn({bin, "serve"}, env, dir / "stderr.log", nofile);
    for (int i = 0; i < 300; i++) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        break;
      }
      if (Get(port, "/healthz") == kSmall) return true;
      std::this_thread::sleep_for(50ms);
    }
    std::ifstream log(dir / "stderr.log");
    std::fprintf(stderr, "tavmo serve did not answer:\n%s\n", std::string((std::istreambuf_iterator<char>(log)), {}).c_str());
    return false;
  }
  ~Tavmo() {
    Stop(pid);
    if (!dir.empty()) fs::remove_all(dir);
  }
};

struct Nginx {
  pid_t pid = -1;
  int port = 0;
  fs::path dir;

  bool Start(const fs::path& big_file, const std::map<std::string, std::string>& files = {}) {
    dir = TempDir("tavmo-nginx");
    if (dir.empty()) return false;
    fs::create_directories(dir / "www");
    fs::create_directories(dir / "tmp");
    std::ofstream(dir / "www" / "healthz") << kSmall;
    for (const auto& [path, body] : files) {
      fs::create_directories((dir / "www" / path).parent_path());
      std::ofstream(dir / "www" / path) << body;
    }
    if (!big_file.empty()) fs::create_symlink(big_file, dir / "www" / "big.bin");
    port = FreePort();
    std::ofstream conf(dir / "nginx.conf");
    conf << "daemon off;\nmaster_process on;\nworker_processes " << std::thread::hardware_concurrency()
         << ";\nworker_rlimit_nofile 20000;\nuser root;\nerror_log " << (dir / "error.log").string() << ";\npid "
         << (dir / "nginx.pid").string() << ";\nevents { worker_connections 16384; }\n"
         << "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n  keepalive_requests 100000000;\n"
         << "  keepalive_timeout 600s;\n  default_type application/octet-stream;\n";
    for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      conf << "  " << t << "_temp_path " << (dir / "tmp").string() << ";\n";
    conf << "  server {\n    listen 127.0.0.1:" << port << " reuseport;\n    root " << (dir / "www").string()
         << ";\n  }\n}\n";
    conf.close();
    std::string nginx = Run("command -v nginx");
    while (!nginx.empty() && (nginx.back() == '\n' || nginx.back() == ' ')) nginx.pop_back();
    if (nginx.empty()) return false;
    pid = Spawn({nginx, "-p", dir.string(), "-c", (dir / "nginx.conf").string()}, {"PATH=/usr/sbin:/usr/bin:/bin"},
                dir / "stderr.log", 20000);
    for (int i = 0; i < 100; i++) {
      std::this_thread::sleep_for(50ms);
      if (Get(port, "/healthz") == kSmall) return true;
    }
    return false;
  }
  ~Nginx() {
    Stop(pid);
    if (!dir.empty()) fs::remove_all(dir);
  }
};

// --- Part 1: request rate. ------------------------------------------------------

struct Load {
  double rps = 0;
  double p99_ms = 0;
  double cs_per_req = 0;
  double cpu_us_per_req = 0;
  int max_threads = 0;
  std::string tail;  // latency distribution: p50, p90, p99, p99.9, max
};

// A wrk script printing the latency distribution, in microseconds.
constexpr const char* kTailScript = R"(done = function(summary, latency, requests)
  io.write(string.format("tail %d %d %d %d %d\n", latency:percentile(50), latency:percentile(90),
    latency:percentile(99), latency:percentile(99.9), latency.max))
end
)";

double LatencyMs(const std::string& num, const std::string& unit) {
  double v = std::stod(num);
  if (unit == "us") return v / 1000;
  if (unit == "s") return v * 1000;
  if (unit == "m") return v * 60000;
  return v;
}

Load Wrk(pid_t server, int port, int conns, int seconds, const std::string& path, const fs::path& script,
         const std::string& header = "") {
  Load l;
  Figures before = TreeFigures(server);
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      l.max_threads = std::max(l.max_threads, TreeFigures(server).threads);
      std::this_thread::sleep_for(200ms);
    }
  });
  std::string out = Run("wrk -t4 -c" + std::to_string(conns) + " -d" + std::to_string(seconds) +
                        "s --latency -s " + script.string() + (header.empty() ? "" : " -H '" + header + "'") +
                        " http://127.0.0.1:" + std::to_string(port) + path +
                        " 2>&1");
  done = true;
  sampler.join();
  Figures after = TreeFigures(server);
  std::smatch m;
  int64_t total = 0;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) l.rps = std::stod(m[1]);
  if (std::regex_search(out, m, std::regex(R"(\s99%\s+([0-9.]+)(us|ms|s|m))"))) l.p99_ms = LatencyMs(m[1], m[2]);
  if (std::regex_search(out, m, std::regex(R"(([0-9]+) requests in)"))) total = std::stoll(m[1]);
  if (std::regex_search(out, m, std::regex(R"(tail ([0-9]+) ([0-9]+) ([0-9]+) ([0-9]+) ([0-9]+))"))) {
    char t[128];
    std::snprintf(t, sizeof t, "%.2f / %.2f / %.2f / %.2f / %.2f ms", std::stod(m[1]) / 1000, std::stod(m[2]) / 1000,
                  std::stod(m[3]) / 1000, std::stod(m[4]) / 1000, std::stod(m[5]) / 1000);
    l.tail = t;
  }
  if (std::regex_search(out, std::regex(R"(Non-2xx|Socket errors)"))) std::fprintf(stderr, "wrk: %s\n", out.c_str());
  if (total > 0) {
    l.cs_per_req = static_cast<double>(after.switches - before.switches) / static_cast<double>(total);
    l.cpu_us_per_req = (after.cpu_s - before.cpu_s) * 1e6 / static_cast<double>(total);
  } else {
    std::fprintf(stderr, "wrk said: %s\n", out.c_str());
  }
  return l;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void PrintLoad(const char* who, const Load& l) {
  std::printf("%s %8.0f req/s p99 %6.2f ms, %.2f switches/req, %5.1f us CPU/req, threads %d", who, l.rps, l.p99_ms,
              l.cs_per_req, l.cpu_us_per_req, l.max_threads);
}

void RequestRate(const std::string& bin, int rounds, int seconds) {
  Tavmo info, warn;
  Nginx ng;
  if (!info.Start(bin, "info") || !warn.Start(bin, "warn")) return;
  fs::path script_dir = TempDir("tavmo-bench-wrk");
  if (script_dir.empty()) return;
  tavmo::base::Defer remove_script{[script_dir] { fs::remove_all(script_dir); }};
  fs::path script = script_dir / "tail.lua";
  std::ofstream(script) << kTailScript;
  if (!ng.Start({})) {
    std::printf("nginx did not start: request rate skipped\n");
    return;
  }
  unsigned cores = std::thread::hardware_concurrency();
  std::printf("request rate: tavmo serve GET /healthz vs nginx (%u workers, reuseport) 15-byte file, wrk -t4 %ds\n",
              cores, seconds);
  for (int conns : {8, 64, 256}) {
    std::vector<double> ratios, p99s;
    int threads = 0;
    for (int i = 0; i < rounds; i++) {
      // Alternate which runs first.
      Load a, b;
      if (i % 2 == 0) {
        a = Wrk(info.pid, info.port, conns, seconds, "/healthz", script);
        b = Wrk(ng.pid, ng.port, conns, seconds, "/healthz", script);
      } else {
        b = Wrk(ng.pid, ng.port, conns, seconds, "/healthz", script);
        a = Wrk(info.pid, info.port, conns, seconds, "/healthz", script);
      }
      std::printf("c=%-3d round %d: ", conns, i + 1);
      PrintLoad("tavmo", a);
      std::printf(" | ");
      PrintLoad("nginx", b);
      double r = b.rps > 0 ? a.rps / b.rps : 0;
      double p = b.p99_ms > 0 ? a.p99_ms / b.p99_ms : 0;
      std::printf(" | ratio %.2f, p99 ratio %.2f\n", r, p);
      std::printf("c=%-3d round %d latency p50/p90/p99/p99.9/max: tavmo %s | nginx %s\n", conns, i + 1, a.tail.c_str(),
                  b.tail.c_str());
      std::fflush(stdout);
      ratios.push_back(r);
      p99s.push_back(p);
      threads = std::max(threads, a.max_threads);
    }
    Load w = Wrk(warn.pid, warn.port, conns, seconds, "/healthz", script);
    Load n = Wrk(ng.pid, ng.port, conns, seconds, "/healthz", script);
    std::printf("c=%-3d log level warn: ", conns);
    PrintLoad("tavmo", w);
    std::printf(" | ");
    PrintLoad("nginx", n);
    std::printf(" | ratio %.2f\n", n.rps > 0 ? w.rps / n.rps : 0);
    std::printf("c=%-3d log level warn latency p50/p90/p99/p99.9/max: tavmo %s | nginx %s\n", conns, w.tail.c_str(),
                n.tail.c_str());
    double mr = Median(ratios), mp = Median(p99s);
    std::printf("c=%-3d median: req/s ratio %.2f (goal >= 0.90: %s), p99 ratio %.2f (goal <= 2: %s), threads %d "
                "(goal <= %u: %s)\n",
                conns, mr, mr >= 0.90 ? "met" : "NOT met", mp, mp <= 2 ? "met" : "NOT met", threads, 2 * cores + 8,
                threads <= static_cast<int>(2 * cores + 8) ? "met" : "NOT met");
    std::fflush(stdout);
  }
}

// --- Part 4: routes served on workers. ---------------------------------------------

void WorkerRoutes(const std::string& bin, int rounds, int seconds) {
  const std::string email = "bench@example.test", password = "a bench password of some length";
  Tavmo t;
  if (!t.Start(bin, "warn", 20000, {"TAVMO_ADMIN_EMAIL=" + email, "TAVMO_ADMIN_PASSWORD=" + password})) return;
  std::string whoami = Get(t.port, "/api/auth/whoami");
  std::string login = Run("curl -s --max-time 5 -H 'Content-Type: application/json' -d '{\"email\":\"" + email +
                          "\",\"password\":\"" + password + "\"}' http://127.0.0.1:" + std::to_string(t.port) +
                          "/api/auth/login");
  std::smatch m;
  if (whoami.empty() || !std::regex_search(login, m, std::regex(R"re("token":"([^"]+)")re"))) {
    std::printf("worker routes: no whoami answer or no session (%s): skipped\n", login.c_str());
    return;
  }
  const std::string cookie = "Cookie: tavmo_session=" + m[1].str();
  fs::path script_dir = TempDir("tavmo-bench-wrk");
  if (script_dir.empty()) return;
  tavmo::base::Defer remove_script{[script_dir] { fs::remove_all(script_dir); }};
  fs::path script = script_dir / "tail.lua";
  std::ofstream(script) << kTailScript;
  Nginx ng;
  if (!ng.Start({}, {{"api/auth/whoami", whoami}})) {
    std::printf("nginx did not start: worker routes skipped\n");
    return;
  }
  std::printf("worker routes: tavmo serve GET /api/auth/whoami (no session, %zu bytes) vs nginx serving it as a "
              "file; GET /api/auth/me with a session vs GET /healthz of the same server; wrk -t4 %ds\n",
              whoami.size(), seconds);
  for (int conns : {8, 64, 256}) {
    std::vector<double> ratios, p99s, mes, meCPU, whoCPU;
    for (int i = 0; i < rounds; i++) {
      Load who, ref, me, health;
      if (i % 2 == 0) {
        who = Wrk(t.pid, t.port, conns, seconds, "/api/auth/whoami", script);
        ref = Wrk(ng.pid, ng.port, conns, seconds, "/api/auth/whoami", script);
        me = Wrk(t.pid, t.port, conns, seconds, "/api/auth/me", script, cookie);
        health = Wrk(t.pid, t.port, conns, seconds, "/healthz", script);
      } else {
        health = Wrk(t.pid, t.port, conns, seconds, "/healthz", script);
        me = Wrk(t.pid, t.port, conns, seconds, "/api/auth/me", script, cookie);
        ref = Wrk(ng.pid, ng.port, conns, seconds, "/api/auth/whoami", script);
        who = Wrk(t.pid, t.port, conns, seconds, "/api/auth/whoami", script);
      }
      double r = ref.rps > 0 ? who.rps / ref.rps : 0, p = ref.p99_ms > 0 ? who.p99_ms / ref.p99_ms : 0;
      double q = health.rps > 0 ? me.rps / health.rps : 0;
      // Server CPU per request: what the rates show when the machine is
      // idle, and still holds when other work shares its CPUs.
      double qc = me.cpu_us_per_req > 0 ? health.cpu_us_per_req / me.cpu_us_per_req : 0;
      double rc = who.cpu_us_per_req > 0 ? ref.cpu_us_per_req / who.cpu_us_per_req : 0;
      std::printf("c=%-3d round %d: whoami ", conns, i + 1);
      PrintLoad("tavmo", who);
      std::printf(" | ");
      PrintLoad("nginx", ref);
      std::printf(" | ratio %.2f, p99 ratio %.2f\n", r, p);
      std::printf("c=%-3d round %d: me %8.0f req/s p99 %6.2f ms %5.1f us CPU/req | healthz %8.0f req/s p99 %6.2f ms "
                  "%5.1f us CPU/req | ratio %.2f, CPU ratio (healthz/me) %.2f\n",
                  conns, i + 1, me.rps, me.p99_ms, me.cpu_us_per_req, health.rps, health.p99_ms,
                  health.cpu_us_per_req, q, qc);
      std::fflush(stdout);
      ratios.push_back(r);
      p99s.push_back(p);
      mes.push_back(q);
      meCPU.push_back(qc);
      whoCPU.push_back(rc);
    }
    double mr = Median(ratios), mp = Median(p99s), mq = Median(mes);
    std::printf("c=%-3d median: whoami/nginx %.2f (goal >= 1.00: %s), p99 ratio %.2f (goal <= 2: %s), me/healthz "
                "%.2f (goal >= 0.70: %s)\n",
                conns, mr, mr >= 1.0 ? "met" : "NOT met", mp, mp <= 2 ? "met" : "NOT met", mq,
                mq >= 0.7 ? "met" : "NOT met");
    std::printf("c=%-3d median CPU per request: nginx/whoami %.2f, healthz/me %.2f (above 1: ours cheaper)\n", conns,
                Median(whoCPU), Median(meCPU));
    if (conns == 64) {
      tavmo::bench::ResultLine("GET /api/auth/whoami, 64 connections (rate / nginx's fixed body)", mr, ">= 1.0", 1.0,
                               false);
    }
    std::fflush(stdout);
  }
}

// --- Part 2: a 1 GiB download. ------------------------------------------------

// MiB/s of two parallel downloads of path.
double Download(int port, const std::string& path) {
  auto one = [&] {
    std::string out = Run("curl -s -o /dev/null -w '%{size_download}' http://127.0.0.1:" + std::to_string(port) + path);
    return std::atoll(out.c_str());
  };
  auto t0 = std::chrono::steady_clock::now();
  auto a = std::async(std::launch::async, one);
  auto b = std::async(std::launch::async, one);
  int64_t got = a.get() + b.get();
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (got != 2 * kBig) std::fprintf(stderr, "download got %lld bytes\n", static_cast<long long>(got));
  return static_cast<double>(got) / 1048576.0 / s;
}

void BigDownload(int rounds) {
  fs::path dir = TempDir("tavmo-bench-big");
  if (dir.empty()) return;
  fs::path big = dir / "big.bin";
  {
    std::ofstream f(big, std::ios::binary);
    std::string chunk(1 << 20, 'x');
    for (size_t i = 0; i < chunk.size(); i++) chunk[i] = static_cast<char>('a' + i % 26);
    for (int64_t i = 0; i < kBig; i += static_cast<int64_t>(chunk.size()))
      f.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
  {
    http::Router rt;
    rt.Get("/big.bin", [&](http::ResponseWriter& w, http::Request& r) {
      auto f = base::File::Open(big);
      if (!f) return http::Error(w, f.error().message(), 500);
      http::ServeContent(w, r, "big.bin", base::Time{}, **f, kBig);
    });
    http::ServerOptions o;
    o.handler = rt;
    auto srv = http::Server::Listen(o);
    Nginx ng;
    if (!srv || !ng.Start(big)) {
      std::printf("download: a server did not start\n");
    } else {
      (*srv)->Start();
      std::vector<double> ratios;
      for (int i = 0; i < rounds; i++) {
        double a = Download((*srv)->Port(), "/big.bin");
        double b = Download(ng.port, "/big.bin");
        std::printf("1 GiB download x2 round %d: ours %.0f MiB/s, nginx sendfile %.0f MiB/s, ratio %.2f\n", i + 1, a, b,
                    b > 0 ? a / b : 0);
        std::fflush(stdout);
        if (b > 0) ratios.push_back(a / b);
      }
      double m = Median(ratios);
      std::printf("1 GiB download: median ratio %.2f (goal >= 0.90: %s)\n", m, m >= 0.90 ? "met" : "NOT met");
      (*srv)->Close();
    }
  }
  fs::remove_all(dir);
}

// --- Part 5: the file manager's download. ---------------------------------------

// Server CPU seconds of one download of url (with header), and the bytes got.
std::pair<double, int64_t> DownloadCPU(pid_t server, const std::string& url, const std::string& header) {
  Figures before = TreeFigures(server);
  std::string out = Run("curl -s -o /dev/null -w '%{size_download}' " + (header.empty() ? "" : "-H '" + header + "' ") +
                        "'" + url + "'");
  Figures after = TreeFigures(server);
  return {after.cpu_s - before.cpu_s, std::atoll(out.c_str())};
}

void ManagerDownload(const std::string& bin, int rounds) {
  const std::string email = "bench@example.test", password = "a bench password of some length";
  fs::path files = TempDir("tavmo-bench-fmfiles");
  if (files.empty()) return;
  tavmo::base::Defer remove_files{[files] { fs::remove_all(files); }};
  {
    std::ofstream f(files / "big.bin", std::ios::binary);
    std::string chunk(1 << 20, 'x');
    for (size_t i = 0; i < chunk.size(); i++) chunk[i] = static_cast<char>('a' + i % 26);
    for (int64_t i = 0; i < kBig; i += static_cast<int64_t>(chunk.size()))
      f.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
  Tavmo t;
  if (!t.Start(bin, "warn", 20000,
               {"TAVMO_ADMIN_EMAIL=" + email, "TAVMO_ADMIN_PASSWORD=" + password, "TAVMO_DEFAULT_STORAGE_DRIVER=local",
                "TAVMO_DEFAULT_STORAGE_CONFIG={\"path\":\"" + files.string() + "\"}"}))
    return;
  std::string login = Run("curl -s --max-time 5 -H 'Content-Type: application/json' -d '{\"email\":\"" + email +
                          "\",\"password\":\"" + password + "\"}' http://127.0.0.1:" + std::to_string(t.port) +
                          "/api/auth/login");
  std::smatch m;
  if (!std::regex_search(login, m, std::regex(R"re("token":"([^"]+)")re"))) {
    std::printf("file manager download: no session (%s): skipped\n", login.c_str());
    return;
  }
  const std::string cookie = "Cookie: tavmo_session=" + m[1].str();
  const std::string ours = "http://127.0.0.1:" + std::to_string(t.port) +
                           "/api/files/manager?q=download&adapter=Files&path=Files://big.bin";
  Nginx ng;
  if (!ng.Start(files / "big.bin")) {
    std::printf("nginx did not start: file manager download skipped\n");
    return;
  }
  const std::string theirs = "http://127.0.0.1:" + std::to_string(ng.port) + "/big.bin";
  // Both read the file from the page cache.
  (void)DownloadCPU(ng.pid, theirs, "");
  std::vector<double> ratios;
  for (int i = 0; i < rounds; i++) {
    std::pair<double, int64_t> a, b;
    if (i % 2 == 0) {
      a = DownloadCPU(t.pid, ours, cookie);
      b = DownloadCPU(ng.pid, theirs, "");
    } else {
      b = DownloadCPU(ng.pid, theirs, "");
      a = DownloadCPU(t.pid, ours, cookie);
    }
    if (a.second != kBig || b.second != kBig) {
      std::printf("file manager download: got %lld and %lld bytes of %lld: skipped\n", static_cast<long long>(a.second),
                  static_cast<long long>(b.second), static_cast<long long>(kBig));
      return;
    }
    double r = b.first > 0 ? a.first / b.first : 0;
    std::printf("file manager download of 1 GiB round %d: ours %.3f CPU-s, nginx sendfile %.3f CPU-s, ratio %.2f\n",
                i + 1, a.first, b.first, r);
    std::fflush(stdout);
    if (r > 0) ratios.push_back(r);
  }
  double mr = Median(ratios);
  std::printf("file manager download: median CPU ratio %.2f (goal <= 1.5: %s)\n", mr, mr > 0 && mr <= 1.5 ? "met" : "NOT met");
  tavmo::bench::ResultLine("File manager download of 1 GiB (CPU per GiB / nginx sendfile)", mr, "<= 1.5", 1.5, true);
}

// --- Part 3: idle keep-alive connections. -----------------------------------------

void IdleConnections(const std::string& bin, int n) {
  Tavmo t;
  if (!t.Start(bin, "warn", 20000)) return;
  Figures idle0 = TreeFigures(t.pid);
  std::vector<int> fds;
  std::string req = "GET /healthz HTTP/1.1\r\nHost: b\r\n\r\n";
  for (int i = 0; i < n; i++) {
    int fd = Connect(t.port, 2 + i % 16);
    if (fd < 0) break;
    if (send(fd, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size())) {
      close(fd);
      break;
    }
    fds.push_back(fd);
    char buf[1024];
    size_t got = 0;
    while (std::string_view(buf, got).find(kSmall) == std::string_view::npos && got < sizeof buf) {
      ssize_t k = recv(fd, buf + got, sizeof buf - got, 0);
      if (k <= 0) break;
      got += static_cast<size_t>(k);
    }
  }
  std::this_thread::sleep_for(2s);
  Figures a = TreeFigures(t.pid);
  std::this_thread::sleep_for(10s);
  Figures b = TreeFigures(t.pid);
  // Still connected?
  int alive = 0;
  for (int fd : fds) {
    char c;
    ssize_t k = recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) alive++;
  }
  double cpu = (b.cpu_s - a.cpu_s) / 10.0 * 100;
  std::printf("idle keep-alive: %zu connections made, %d still open after 12 s; tavmo CPU %.2f%% of a core over 10 s "
              "(goal < 1%%: %s), RSS %.1f MiB (%.1f MiB before the connections; goal < 64: %s), threads %d\n",
              fds.size(), alive, cpu, cpu < 1 ? "met" : "NOT met", b.rss / 1048576.0, idle0.rss / 1048576.0,
              b.rss < (int64_t{64} << 20) ? "met" : "NOT met", b.threads);
  for (int fd : fds) close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  signal(SIGPIPE, SIG_IGN);

  std::string bin;
  if (const char* b = std::getenv("TAVMO_BIN")) bin = b;
  if (bin.empty() && argc > 1) bin = argv[1];
  if (bin.empty()) bin = (fs::read_symlink("/proc/self/exe").parent_path() / "../src/cmd/tavmo/tavmo").lexically_normal();
  std::string parts = "12345";
  if (const char* p = std::getenv("TAVMO_BENCH_PARTS")) parts = p;
  int rounds = 3, seconds = 5;
  if (const char* r = std::getenv("TAVMO_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  if (const char* s = std::getenv("TAVMO_BENCH_SECONDS")) seconds = std::max(1, std::atoi(s));
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("load average at start: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  bool have_tools = Have("wrk") && Have("nginx") && Have("curl");
  if (!have_tools) {
    std::printf("wrk, nginx or curl missing (scripts/deps.sh installs them): nothing measured\n");
    return 0;
  }
  if (!fs::exists(bin)) {
    std::printf("no executable at %s (set TAVMO_BIN)\n", bin.c_str());
    return 1;
  }
  if (parts.find('1') != std::string::npos) RequestRate(bin, rounds, seconds);
  if (parts.find('2') != std::string::npos) BigDownload(rounds);
  if (parts.find('3') != std::string::npos) IdleConnections(bin, 19000);
  if (parts.find('4') != std::string::npos) WorkerRoutes(bin, rounds, seconds);
  if (parts.find('5') != std::string::npos) ManagerDownload(bin, rounds);
  getloadavg(load, 3);
  std::printf("load average at end: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  return 0;
}
