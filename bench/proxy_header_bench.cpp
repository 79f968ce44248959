// GET /api/auth/me through nginx, signed in by the proxy-header driver
// (nginx connects from the trusted 127.0.0.3 and sets X-Auth-User) against
// the same through a second nginx with the first administrator's session
// cookie, side by side in one run of the real executable: wrk, 8
// connections (4 threads), 3 s each, rounds alternating the order
// (TAVMO_BENCH_ROUNDS, default 3). Prints requests per second and the
// median ratio header/cookie (goal at least 0.8). Needs nginx and wrk.
//
// bench-deps: tavmo_base

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "bench_nginx.h"
#include "bench_tavmo.h"
#include "best_time.h"

namespace {

namespace fs = std::filesystem;

double proxyWrk(int port, const std::string& header) {
  std::string h = header.empty() ? "" : " -H '" + header + "'";
  std::string out =
      benchnet::Run("wrk -t4 -c8 -d3s" + h + " http://127.0.0.1:" + std::to_string(port) + "/api/auth/me 2>&1");
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) return std::stod(m[1]);
  std::fprintf(stderr, "wrk said: %s\n", out.c_str());
  return 0;
}

std::string passTo(int port, const std::string& extra) {
  return "    location / {\n      proxy_pass http://tavmo;\n      proxy_http_version 1.1;\n"
         "      proxy_set_header Connection \"\";\n" +
         extra + "    }\n";
}

}  // namespace

int main() {
  if (!benchnet::Have("wrk") || !benchnet::Have("nginx")) {
    std::printf("skip: needs wrk and nginx\n");
    return 0;
  }
  int rounds = tavmo::bench::EnvInt("TAVMO_BENCH_ROUNDS", 3);
  char tmpl[] = "/tmp/tavmo-proxy-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  fs::path dir = tmpl;
  tavmo::bench::Tavmo t;
  bool up = t.Start(dir, dir / "tavmo.log",
                    {"TAVMO_ADMIN_EMAIL=bench@example.test", "TAVMO_ADMIN_PASSWORD=a long bench password",
                     "TAVMO_SECRET_KEY=proxy bench key of thirty-two byte", "TAVMO_AUTH_DRIVERS=local,proxy-header",
                     "TAVMO_HEADER_TRUSTED_IPS=127.0.0.3", "TAVMO_HEADER_AUTO_CREATE=true"});
  if (!up) {
    std::printf("tavmo did not start; see %s\n", (dir / "tavmo.log").c_str());
    return 1;
  }
  std::string login = benchnet::Run(
      "curl -s -H 'Content-Type: application/json' -d "
      "'{\"email\":\"bench@example.test\",\"password\":\"a long bench password\"}' http://127.0.0.1:" +
      std::to_string(t.http) + "/api/auth/login");
  std::smatch m;
  if (!std::regex_search(login, m, std::regex(R"re("token":"([0-9a-f]+)")re"))) {
    std::printf("sign-in failed: %s\n", login.c_str());
    return 1;
  }
  std::string cookie = "Cookie: tavmo_session=" + m[1].str();
  std::string upstream = "  upstream tavmo { server 127.0.0.1:" + std::to_string(t.http) + "; keepalive 32; }\n";
  auto answers = [](int port) {
    return benchnet::Run("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" + std::to_string(port) +
                         "/api/auth/me") != "000";
  };
  benchnet::Nginx viaHeader, viaCookie;
  if (!viaHeader.Start(dir, passTo(t.http, "      proxy_bind 127.0.0.3;\n      proxy_set_header X-Auth-User bench-user;\n"),
                       upstream, {}, answers) ||
      !viaCookie.Start(dir, passTo(t.http, ""), upstream, {}, answers)) {
    std::printf("nginx did not start\n");
    return 1;
  }
  std::string check = benchnet::Run("curl -s http://127.0.0.1:" + std::to_string(viaHeader.port) + "/api/auth/me");
  if (check.find("bench-user@proxy.local") == std::string::npos) {
    std::printf("the header sign-in did not answer: %s\n", check.c_str());
    return 1;
  }
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    double h = 0, c = 0;
    if (r % 2 == 0) {
      h = proxyWrk(viaHeader.port, "");
      c = proxyWrk(viaCookie.port, cookie);
    } else {
      c = proxyWrk(viaCookie.port, cookie);
      h = proxyWrk(viaHeader.port, "");
    }
    std::printf("round %d: proxy header %.0f req/s, session cookie %.0f req/s, ratio %.2f\n", r + 1, h, c,
                c > 0 ? h / c : 0);
    if (c > 0) ratios.push_back(h / c);
  }
  std::printf("/api/auth/me through nginx: proxy header / session cookie median %.2f (goal >= 0.8)\n",
              tavmo::bench::Median(ratios));
  t.Stop();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
