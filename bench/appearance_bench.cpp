// The operator stylesheet's sanitiser and the cached appearance payload,
// each beside a reference in one run.
//
// 1. Sanitising 64 KiB of mixed CSS (rules, comments, strings, imports,
//    url() and image-set() values, a font face and keyframes) against sed
//    deleting the @import lines of the same text from a file, best of 20
//    runs each. Goal: at most 10 times sed's time and under 5 ms.
// 2. The real executable: wrk -t2 -c8 -d10s on GET /api/appearance (one
//    custom theme, served from the 15-second cache) and on GET /healthz in
//    turn, for a few rounds. Goal: the median time ratio at most 2.
//
// The executable is TAVMO_BIN, else build/src/cmd/tavmo/tavmo;
// TAVMO_BENCH_ROUNDS sets the rounds (default 3). Needs sed and wrk.
//
// bench-deps: tavmo_handlers_appearance nlohmann_json::nlohmann_json

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "../tests/support/tavmo_proc.h"
#include "admin_session.h"
#include "bench_net.h"
#include "httpapi/handlers/appearance/css.h"

namespace {

using Clock = std::chrono::steady_clock;

// About 64 KiB of stylesheet a theme author might write.
std::string cssMixed() {
  const std::string block =
      "@import url(\"https://fonts.e.test/x.css\");\n"
      "/* header: keep the bar above the list */\n"
      ".bar { background: url(https://e.test/bg.png) no-repeat; color: #123456; }\n"
      ".list > li:hover { background-image: image-set(\"a.png\" 1x, \"b.png\" 2x); }\n"
      ".icon::before { content: \"{ not a brace }\"; mask: url(#m); }\n"
      "@media (max-width: 600px) { .side { display: none; } .x { cursor: url(data:image/png;base64,AAAA), auto; } }\n";
  const std::string rare =
      "@font-face { font-family: Brand; src: url(\"https://e.test/b.woff2\") format(\"woff2\"); }\n"
      "@keyframes pulse { from { opacity: .4 } to { opacity: 1 } }\n";
  std::string out = rare;
  while (out.size() + block.size() <= 65536 - rare.size()) out += block;
  return out + rare;
}

double cssBestMs(int runs, const std::function<void()>& f) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return best;
}

double cssWrk(int port, const std::string& path) {
  std::string out = benchnet::Run("wrk -t2 -c8 -d10s http://127.0.0.1:" + std::to_string(port) + path + " 2>&1");
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) return std::stod(m[1]);
  std::fprintf(stderr, "wrk said: %s\n", out.c_str());
  return 0;
}

int cssSanitiserPart() {
  if (benchnet::Run("command -v sed").empty()) {
    std::printf("sed not available: part 1 skipped\n");
    return 0;
  }
  std::string css = cssMixed();
  std::filesystem::path file = std::filesystem::temp_directory_path() / ("appearance-bench-" + std::to_string(getpid()));
  std::ofstream(file, std::ios::binary) << css;
  size_t kept = 0;
  double ours = cssBestMs(20, [&] {
    auto r = tavmo::handlers::appearance::SanitizeCSS(css, true);
    kept = r ? r->Render().size() : 0;
  });
  double sed = cssBestMs(20, [&] { (void)benchnet::Run("sed '/@import/d' " + file.string()); });
  std::filesystem::remove(file);
  if (kept == 0) {
    std::printf("the sanitiser refused the bench stylesheet\n");
    return 1;
  }
  std::printf("sanitise %zu bytes: %.3f ms (out %zu bytes); sed deleting @import lines: %.3f ms; ratio %.2f (goal <= 10, "
              "and under 5 ms)\n",
              css.size(), ours, kept, sed, ours / sed);
  return 0;
}

int cssPayloadPart() {
  if (benchnet::Run("command -v wrk").empty()) {
    std::printf("wrk not available: part 2 skipped\n");
    return 0;
  }
  int rounds = 3;
  if (const char* r = std::getenv("TAVMO_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  tavmo::testproc::Process proc(benchsession::SourceFolderExecutable(), benchsession::AdminServeOptions("appearance-bench"));
  std::string cookie = benchsession::ReadyAdminCookie(proc);
  if (cookie.empty()) return 1;
  int port = proc.port();
  nlohmann::json theme = {{"tavmo_theme", 1}, {"name", "Ocean"}};
  for (const char* v : {"light", "dark"}) {
    for (const char* t : {"--fe-bg", "--fe-bg-elev", "--fe-text", "--fe-text-muted", "--fe-border", "--fe-primary",
                          "--fe-primary-hover", "--fe-primary-soft", "--fe-primary-ink", "--fe-danger", "--fe-warning",
                          "--fe-ok"})
      theme[v][t] = "#336699";
  }
  auto put = tavmo::testproc::Send(port, "PUT", "/api/admin/themes/ocean",
                                   cookie + "Content-Type: application/json\r\n", theme.dump());
  if (put.status != 200) {
    std::printf("the theme was refused (%d): %s\n", put.status, put.body.c_str());
    return 1;
  }
  std::vector<double> ratios;
  for (int i = 0; i < rounds; ++i) {
    double appearance = cssWrk(port, "/api/appearance");
    double health = cssWrk(port, "/healthz");
    if (appearance <= 0 || health <= 0) return 1;
    ratios.push_back(health / appearance);
    std::printf("round %d: /api/appearance %.0f req/s, /healthz %.0f req/s, time ratio %.2f\n", i + 1, appearance,
                health, health / appearance);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("median time ratio appearance/healthz: %.2f (goal <= 2)\n", ratios[ratios.size() / 2]);
  return 0;
}

}  // namespace

int main() {
  int rc = cssSanitiserPart();
  return cssPayloadPart() | rc;
}
