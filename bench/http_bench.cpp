// The HTTP server against nginx, side by side in one run:
//   1. wrk, 8 connections, a trivial route vs nginx serving a small file;
//   2. a 1 GiB download (streamed from memory) vs nginx serving a 1 GiB file;
//   3. 5,000 idle keep-alive connections: threads and resident memory.
// The first two alternate ours and nginx for a few rounds (the machine is
// noisy) and print each round's ratio ours/nginx and the median ratio.
// TAVMO_BENCH_ROUNDS sets the number of rounds (default 3). Needs wrk,
// nginx and curl (scripts/deps.sh installs them); a missing one skips its
// part.
//
// bench-deps: tavmo_lib_http

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench_net.h"
#include "bench_nginx.h"
#include "lib/http/router.h"
#include "lib/http/server.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;

constexpr int64_t kBig = int64_t{1} << 30;
const std::string kHello = "hello, world\n";

using benchnet::FreePort;
using benchnet::Have;
using benchnet::Run;

double WrkRPS(int port, const std::string& path) {
  std::string out = Run("wrk -t4 -c8 -d3s http://127.0.0.1:" + std::to_string(port) + path + " 2>&1");
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) return std::stod(m[1]);
  std::fprintf(stderr, "wrk said: %s\n", out.c_str());
  return 0;
}

// Bytes per second of one download to /dev/null.
double CurlSpeed(int port, const std::string& path) {
  std::string out =
      Run("curl -s -o /dev/null -w '%{speed_download} %{size_download}' http://127.0.0.1:" + std::to_string(port) + path);
  double speed = 0, size = 0;
  std::sscanf(out.c_str(), "%lf %lf", &speed, &size);
  if (static_cast<int64_t>(size) != kBig) std::fprintf(stderr, "download got %.0f bytes\n", size);
  return speed;
}

// nginx serving the two files the comparisons fetch, tuned for many
// keep-alive requests.
struct Nginx : benchnet::Nginx {
  fs::path www;

  bool Start() {
    char tmpl[] = "/tmp/tavmo-nginx-www-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    www = tmpl;
    fs::permissions(www, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    std::ofstream(www / "hello.txt") << kHello;
    {
      std::ofstream big(www / "big.bin", std::ios::binary);
      std::string chunk(1 << 20, 'x');
      for (int64_t i = 0; i < kBig; i += chunk.size()) big.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    workers = 4;
    events = " worker_connections 16384; ";
    return benchnet::Nginx::Start(www, "", "  sendfile on;\n  tcp_nopush on;\n  keepalive_requests 1000000;\n", {},
                                  [](int p) {
                                    return Run("curl -s http://127.0.0.1:" + std::to_string(p) + "/hello.txt") ==
                                           kHello;
                                  });
  }
  ~Nginx() {
    std::error_code ec;
    if (!www.empty()) fs::remove_all(www, ec);
  }
};

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Alternates ours and the reference; prints each round and the median ratio.
void Compare(const char* what, const char* unit, double scale, int rounds, double goal, bool have_ref,
             const std::function<double()>& ours, const std::function<double()>& ref) {
  std::vector<double> ratios;
  for (int i = 0; i < rounds; i++) {
    double a = ours() / scale;
    double b = have_ref ? ref() / scale : 0;
    std::printf("%s, round %d: ours %.0f %s, nginx %.0f %s, ratio %.2f\n", what, i + 1, a, unit, b, unit,
                b > 0 ? a / b : 0);
    if (b > 0) ratios.push_back(a / b);
  }
  std::printf("%s: median ratio %.2f over %zu rounds (goal >= %.2f)\n", what, Median(ratios), ratios.size(), goal);
  std::fflush(stdout);
}

int ProcThreads() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return 0;
}

int64_t RSSBytes() {
  std::ifstream f("/proc/self/statm");
  int64_t size = 0, rss = 0;
  f >> size >> rss;
  return rss * sysconf(_SC_PAGESIZE);
}

// Opens n connections, makes one request on each and leaves them open.
std::vector<int> IdleConnections(int port, int n) {
  std::vector<int> fds;
  std::string req = "GET /hello HTTP/1.1\r\nHost: b\r\n\r\n";
  for (int i = 0; i < n; i++) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      break;
    }
    if (send(fd, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size())) break;
    fds.push_back(fd);
  }
  // Read every answer so each connection sits idle in keep-alive.
  for (int fd : fds) {
    char buf[1024];
    size_t got = 0;
    while (got == 0 || std::string_view(buf, got).find(kHello) == std::string_view::npos) {
      ssize_t k = recv(fd, buf + got, sizeof buf - got, 0);
      if (k <= 0) break;
      got += static_cast<size_t>(k);
    }
  }
  return fds;
}

}  // namespace

int main() {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  signal(SIGPIPE, SIG_IGN);

  std::string chunk(256 * 1024, 'x');
  http::Router rt;
  rt.Get("/hello", [](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Type", "text/plain");
    (void)w.Write(kHello);
  });
  rt.Get("/big.bin", [&](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Type", "application/octet-stream");
    w.Header().Set("Content-Length", std::to_string(kBig));
    for (int64_t sent = 0; sent < kBig; sent += static_cast<int64_t>(chunk.size()))
      if (!w.Write(chunk)) return;
  });
  http::ServerOptions o;
  o.handler = rt;
  o.idle_timeout = base::minutes(10);
  if (const char* io = std::getenv("TAVMO_BENCH_IO_THREADS")) o.io_threads = std::atoi(io);
  auto srv = http::Server::Listen(o);
  if (!srv) {
    std::fprintf(stderr, "listen: %s\n", srv.error().message().c_str());
    return 1;
  }
  (*srv)->Start();
  int ours = (*srv)->Port();

  Nginx ng;
  bool have_nginx = Have("nginx") && ng.Start();
  if (!have_nginx) std::printf("nginx not available: reference figures skipped\n");

  int rounds = 3;
  if (const char* r = std::getenv("TAVMO_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  if (Have("wrk")) {
    Compare("small answer, wrk 8 connections", "req/s", 1, rounds, 0.80, have_nginx,
            [&] { return WrkRPS(ours, "/hello"); }, [&] { return WrkRPS(ng.port, "/hello.txt"); });
  } else {
    std::printf("wrk not available: request rate skipped\n");
  }

  if (Have("curl")) {
    Compare("1 GiB download", "MiB/s", 1 << 20, rounds, 0.90, have_nginx, [&] { return CurlSpeed(ours, "/big.bin"); },
            [&] { return CurlSpeed(ng.port, "/big.bin"); });
  }

  int threads_before = ProcThreads();
  int64_t rss_before = RSSBytes();
  auto fds = IdleConnections(ours, 5000);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::printf("idle keep-alive: %zu connections open, server holds %zu; process threads %d (before %d, goal < 64), "
              "RSS %.1f MiB (growth %.1f MiB, goal < 256)\n",
              fds.size(), (*srv)->ActiveConnections(), ProcThreads(), threads_before, RSSBytes() / 1048576.0,
              (RSSBytes() - rss_before) / 1048576.0);
  for (int fd : fds) close(fd);
  (*srv)->Close();
  return 0;
}
