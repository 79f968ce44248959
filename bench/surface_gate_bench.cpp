// bench-deps: tavmo_handlers_kit tavmo_surfacerules tavmo_pluginwire tavmo_lib_http
//
// The check of a submitted app screen (the form read from the drawn
// screen, visibility to its fixpoint, hidden answers dropped, required
// fields, every answer judged): a form of 200 fields in one chain, field i
// shown while field i-1 is "on". With the first answer "off" every pass
// hides one more field (the longest fixpoint, 200 passes); with all "on"
// one pass settles. Best of 20 gates each. Goal: at most 5 ms a gate.
//
//   bench_surface_gate_bench
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "best_time.h"
#include "httpapi/handlers/kit/surface_rules.h"
#include "kit/pluginwire/codec.h"
#include "lib/http/recorder.h"
#include "result_line.h"

namespace {

using namespace tavmo;
using nlohmann::json;

// The screen with the chained form, and answers with the first set to head.
std::pair<handlers::kit::Surface, json> chain(int n, const char* head) {
  json fields = json::array({{{"key", "f0"}, {"type", "string"}, {"required", true}}});
  json values = {{"f0", head}};
  for (int i = 1; i < n; ++i) {
    fields.push_back({{"key", "f" + std::to_string(i)},
                      {"type", "string"},
                      {"required", true},
                      {"show_when", {{"key", "f" + std::to_string(i - 1)}, {"equals", {"on"}}}}});
    values["f" + std::to_string(i)] = "on";
  }
  json screen = {{"nodes", {{{"id", "f"}, {"type", "form"}, {"props", {{"fields", fields}}}}}}};
  auto s = pluginwire::FromJSON<handlers::kit::Surface>(screen, pluginwire::Mode::kLenient);
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().message().c_str());
    std::exit(1);
  }
  return {*s, json{{"values", values}}};
}

double gateSeconds(const char* head) {
  auto [surface, data] = chain(200, head);
  auto rules = handlers::kit::NewSurfaceRules();
  return bench::BestSeconds(20, [&] {
    json d = data;
    http::ResponseRecorder w;
    auto go = rules->Gate(w, "en", "submit", json::object(), d,
                          [&]() -> base::Result<handlers::kit::Surface> { return surface; });
    if (!go || !*go || d["values"].size() != (std::string(head) == "on" ? 200u : 1u)) {
      std::fprintf(stderr, "the gate did not pass the answers as expected\n");
      std::exit(1);
    }
  });
}

}  // namespace

int main() {
  const double longest = gateSeconds("off");
  const double settled = gateSeconds("on");
  std::printf("200-field chain: %.3f ms a gate at 200 passes, %.3f ms at one pass\n", longest * 1e3, settled * 1e3);
  bench::ResultLine("app screen check of a 200-field chain (time / 5 ms)", longest / 0.005, "<= 5 ms", 1.0, true);
  return 0;
}
