// bench-deps: tavmo_lib_tmpl
//
// A 200-iteration loop template rendered 1,000 times (parsed each time, as a
// render does), ours against the dialect's reference renderer under node
// (tests/tmplref) on the same template and data. The node side times its own
// loop, so process start is not counted. Prints both times and the ratio.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "best_time.h"
#include "lib/tmpl/tmpl.h"

namespace {

constexpr int kRenders = 1000;
const char* kSource =
    "<ul>{% for f in files %}<li class=\"{% if forloop.first %}first{% endif %}\">"
    "<a href=\"/d/{{ f.name | url_encode }}\">{{ f.name | escape }}</a> {{ f.size | divided_by: 1024 }} KiB"
    "{% if f.shared %} (shared){% endif %}</li>{% endfor %}</ul>";

nlohmann::json benchData() {
  nlohmann::json files = nlohmann::json::array();
  for (int i = 0; i < 200; ++i)
    files.push_back({{"name", "report <" + std::to_string(i) + "> & notes.txt"}, {"size", 1024 * i + 17},
                     {"shared", i % 3 == 0}});
  return {{"files", files}};
}

double nodeMillis(const nlohmann::json& data) {
  // The source tree: found upwards from here (bench/run-all runs from it or from the build folder).
  std::filesystem::path dir;
  for (auto at = std::filesystem::current_path(); !at.empty(); at = at.parent_path()) {
    if (std::filesystem::exists(at / "tests" / "tmplref" / "render.mjs")) {
      dir = at / "tests" / "tmplref";
      break;
    }
    if (at == at.parent_path()) break;
  }
  auto tmp = std::filesystem::temp_directory_path() / ("tmplbench-" + std::to_string(::getpid()) + ".json");
  std::ofstream(tmp) << nlohmann::json::array({{{"src", kSource}, {"data", data}, {"html", true}}}).dump();
  std::string cmd = "node " + (dir / "render.mjs").string() + " --bench " + std::to_string(kRenders) + " < " +
                    tmp.string();
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[64] = {0};
  size_t n = p ? std::fread(buf, 1, sizeof buf - 1, p) : 0;
  if (p) ::pclose(p);
  std::filesystem::remove(tmp);
  return n ? std::atof(buf) : -1;
}

}  // namespace

int main() {
  nlohmann::json data = benchData();
  tavmo::tmpl::Value value = tavmo::tmpl::Value::FromJSON(data);
  size_t bytes = 0;
  double ours = tavmo::bench::BestSeconds(5, [&] {
    for (int i = 0; i < kRenders; ++i) {
      std::string out;
      tavmo::tmpl::Options o;
      if (auto err = tavmo::tmpl::RenderTo(&out, o, "bench", kSource, value)) {
        std::fprintf(stderr, "tmpl bench: %s\n", err->message.c_str());
        std::exit(1);
      }
      bytes = out.size();
    }
  }) * 1000;
  double ref = 1e100;
  for (int r = 0; r < 5; ++r) {
    double m = nodeMillis(data);
    if (m < 0) {
      std::fprintf(stderr, "tmpl bench: the reference renderer did not run (scripts/deps.sh installs it)\n");
      return 1;
    }
    ref = std::min(ref, m);
  }
  std::printf("tmpl: %d renders of a 200-item loop (%zu bytes each): ours %.1f ms, reference %.1f ms, ratio %.2fx\n",
              kRenders, bytes, ours, ref, ours / ref);
  return 0;
}
