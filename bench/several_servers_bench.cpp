// Several servers on one PostgreSQL catalogue behind a load balancer: two
// real executables A and B, each with its own data folder, share a scratch
// database of the private cluster and one secret key; two private nginx
// instances (scripts/nginx-private.sh) stand in front, one passing every
// request to A alone, the other round robin to A and B. wrk (4 threads, 64
// connections, 3 s) asks GET /api/auth/me with a session made on A through
// each, one right after the other, for a few rounds. Prints requests per
// second, each round's two-server/one-server ratio and the median (goal: at
// least 1.6 on 8 cores; the machine's load is printed beside it).
//
// Needs TAVMO_TEST_POSTGRES naming a folder made by
//   scripts/postgres-private.sh start DIR
// nginx and wrk. The executable is TAVMO_BIN, else build/src/cmd/tavmo/tavmo;
// TAVMO_BENCH_ROUNDS sets the rounds (default 3).
//
// bench-deps: tavmo_base tavmo_lib_sql

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "../tests/support/tavmo_proc.h"
#include "bench_net.h"
#include "lib/sql/postgres_testing.h"

namespace {

std::string ssRead(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Requests per second of GET path through port with one header line.
double ssWrk(int port, const std::string& path, const std::string& header) {
  std::string out = benchnet::Run("wrk -t4 -c64 -d3s -H '" + header + "' http://127.0.0.1:" + std::to_string(port) + path +
                          " 2>&1");
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) return std::stod(m[1]);
  std::fprintf(stderr, "wrk said: %s\n", out.c_str());
  return 0;
}

// A private nginx in front of the ports, stopped when the object goes.
class ssBalancer {
 public:
  // An error text, or empty.
  std::string Start(const std::filesystem::path& dir, const std::vector<int>& ports) {
    dir_ = dir;
    std::string cmd = "bash scripts/nginx-private.sh start '" + dir.string() + "'";
    for (int p : ports) cmd += " " + std::to_string(p);
    benchnet::Run(cmd + " 2>&1");
    if (std::string skip = ssRead(dir / "skip"); !skip.empty()) return skip;
    port_ = std::atoi(ssRead(dir / "port").c_str());
    return port_ > 0 ? "" : "nginx-private.sh wrote no port";
  }
  ~ssBalancer() {
    if (!dir_.empty()) benchnet::Run("bash scripts/nginx-private.sh stop '" + dir_.string() + "' 2>&1");
  }
  int port() const { return port_; }

 private:
  std::filesystem::path dir_;
  int port_ = 0;
};

double ssMedian(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  if (!benchnet::Have("wrk")) {
    std::printf("wrk not available: skipped\n");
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
  auto scratch = tavmo::sql::postgres::testing::ScratchDatabase::Create(server.dsn, "bench_several");
  if (!scratch) {
    std::printf("scratch database: %s\n", scratch.error().message().c_str());
    return 1;
  }
  const char* bin = std::getenv("TAVMO_BIN");
  const std::string exe = bin != nullptr ? bin : "build/src/cmd/tavmo/tavmo";
  int rounds = 3;
  if (const char* r = std::getenv("TAVMO_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  const std::vector<std::string> env = {"TAVMO_ADMIN_EMAIL=bench@example.test",
                                        "TAVMO_ADMIN_PASSWORD=bench password 123",
                                        "TAVMO_SECRET_KEY=several servers bench key 32 byte",
                                        "TAVMO_LOG_LEVEL=error",
                                        "TAVMO_DB_DRIVER=postgres",
                                        "TAVMO_DB_DSN=" + scratch->DSN()};

  // A first, so B finds the catalogue migrated.
  tavmo::testproc::Process a(exe, tavmo::testproc::Options{env, {"serve"}, "several-bench-a", std::nullopt});
  if (!a.WaitReady()) {
    std::printf("server A did not start: %s\n", a.Log().c_str());
    return 1;
  }
  tavmo::testproc::Process b(exe, tavmo::testproc::Options{env, {"serve"}, "several-bench-b", std::nullopt});
  if (!b.WaitReady()) {
    std::printf("server B did not start: %s\n", b.Log().c_str());
    return 1;
  }
  auto login = tavmo::testproc::Send(a.port(), "POST", "/api/auth/login", "Content-Type: application/json\r\n",
                                     R"({"email":"bench@example.test","password":"bench password 123"})");
  auto at = login.body.find("\"token\":\"");
  if (login.status != 200 || at == std::string::npos) {
    std::printf("sign-in on A failed (%d): %s\n", login.status, login.body.c_str());
    return 1;
  }
  const std::string cookie = "Cookie: tavmo_session=" + login.body.substr(at + 9, 64);

  ssBalancer one, two;
  if (std::string err = one.Start(a.dir() / "nginx-one", {a.port()}); !err.empty()) {
    std::printf("nginx: %s\n", err.c_str());
    return 1;
  }
  if (std::string err = two.Start(a.dir() / "nginx-two", {a.port(), b.port()}); !err.empty()) {
    std::printf("nginx: %s\n", err.c_str());
    return 1;
  }
  // The session made on A answers on both servers.
  for (int port : {a.port(), b.port(), one.port(), two.port()}) {
    auto me = tavmo::testproc::Send(port, "GET", "/api/auth/me", cookie + "\r\n");
    if (me.status != 200) {
      std::printf("GET /api/auth/me on port %d answered %d\n", port, me.status);
      return 1;
    }
  }

  std::printf("catalogue: PostgreSQL; load before: %s", benchnet::Run("cut -d' ' -f1-3 /proc/loadavg").c_str());
  std::vector<double> ratios;
  for (int round = 1; round <= rounds; ++round) {
    double single = ssWrk(one.port(), "/api/auth/me", cookie);
    double both = ssWrk(two.port(), "/api/auth/me", cookie);
    ratios.push_back(single > 0 ? both / single : 0);
    std::printf("round %d: one server %.0f, two servers %.0f req/s, ratio %.2f\n", round, single, both,
                ratios.back());
  }
  std::printf("median two/one servers through nginx %.2f (goal >= 1.6 on 8 cores); load after: %s", ssMedian(ratios),
              benchnet::Run("cut -d' ' -f1-3 /proc/loadavg").c_str());
  return 0;
}
