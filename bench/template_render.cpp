// bench-deps: tavmo_templates tavmo_srvtext
//
// A public share folder of 200 entries drawn as the server draws it:
// page.folder inside page.layout through the renderer (the caller's JSON
// made template data, the global variables added, the sentences looked up,
// the page sanitised), 500 times, against the template dialect's reference
// renderer under node (tests/tmplref) given the same two sources, the same
// data with the same globals, the same trusted values and the same English
// sentences. Both sides parse the sources on every render, as a request
// does; the node side times its own loop, so its start is not counted.
// Before timing, the two outputs are compared: a bench that drew different
// pages would measure nothing. Prints both times and the ratio.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "best_time.h"
#include "content/templates/defaults.h"
#include "content/templates/renderer.h"
#include "edge/srvtext/srvtext.h"
#include "result_line.h"

namespace {

namespace fs = std::filesystem;
using tavmo::templates::Renderer;

constexpr int kRenders = 500;
constexpr int kEntries = 200;
constexpr int kRounds = 5;

// The caller's data of a folder page, as the share handler builds it: a
// list (not a gallery) of folders, pictures and files whose names need
// escaping here and there.
nlohmann::json folderData() {
  nlohmann::json list = nlohmann::json::array();
  int folders = 0, files = 0;
  for (int i = 0; i < kEntries; ++i) {
    std::string n = std::to_string(i);
    if (i % 10 == 0) {
      ++folders;
      list.push_back({{"name", "Project " + n + " & drafts"}, {"kind", "dir"},
                      {"url", "/s/m7v4b1?dir=docs%2FProject%20" + n + "%20%26%20drafts"},
                      {"size", ""}, {"date", ""}, {"thumb", ""}});
      continue;
    }
    ++files;
    bool picture = i % 5 == 1;
    std::string name = picture ? "IMG_" + n + ".jpg" : "Report <" + n + "> \"final\".pdf";
    list.push_back({{"name", name}, {"kind", picture ? "image" : "file"},
                    {"url", "/s/m7v4b1/f/docs/" + name}, {"size", tavmo::srvtext::Bytes("en", 1024LL * 37 * i + 17)},
                    {"date", "1" + std::to_string(i % 9) + ".11.2026 09:" + std::to_string(10 + i % 50)},
                    {"thumb", ""}});
  }
  return {{"folder",
           {{"name", "docs"}, {"path", "docs"}, {"up_url", "/s/m7v4b1"}, {"zip_url", "/s/m7v4b1?zip=1&dir=docs"},
            {"gallery", false},
            {"counts", std::to_string(folders) + " folders \xC2\xB7 " + std::to_string(files) + " files"}}},
          {"entries", list},
          {"page", {{"title", "docs - Shared folder"}}}};
}

// The renderer's global variables of an English page without brand, for
// the reference side (the renderer adds them itself).
nlohmann::json withGlobals(nlohmann::json d, const std::string& mark, const std::string& link) {
  d["lang"] = "en";
  d["dir"] = "ltr";
  d["blank"] = "";
  d["empty"] = "";
  d["brand"] = {{"name", ""}, {"logo_url", ""}, {"footer_text", ""}, {"hide_powered_by", false}};
  d["theme"] = {{"accent", "#2f6ceb"}, {"accent_hover", "#2559c9"}, {"on_accent", "#ffffff"}, {"css", ""}};
  d["product"] = {{"name", "tavmo"}, {"url", "https://tavmo.org"}, {"link", link}, {"mark", mark}};
  d["site"] = {{"name", ""}, {"url", ""}};
  return d;
}

// The text between the first occurrence of from and the next to after it.
std::string between(const std::string& s, const std::string& from, const std::string& to) {
  size_t a = s.find(from);
  if (a == std::string::npos) return "";
  size_t b = s.find(to, a);
  return b == std::string::npos ? "" : s.substr(a, b + to.size() - a);
}

fs::path referenceDir() {
  // The source tree: found upwards from here (bench/run-all runs from it or from the build folder).
  for (auto at = fs::current_path(); !at.empty(); at = at.parent_path()) {
    if (fs::exists(at / "tests" / "tmplref" / "render.mjs")) return at / "tests" / "tmplref";
    if (at == at.parent_path()) break;
  }
  return {};
}

}  // namespace

int main() {
  Renderer renderer;
  tavmo::base::Context ctx;
  tavmo::templates::Target target;
  target.Lang = "en";
  nlohmann::json data = folderData();

  auto render = [&]() -> std::string {
    auto page = renderer.Page(ctx, target, "page.folder", tavmo::templates::DataFromJSON(data));
    if (!page) {
      std::fprintf(stderr, "template_render: %s\n", page.error().message().c_str());
      std::exit(1);
    }
    return std::move(*page);
  };
  std::string ours = render();

  // The trusted mark-up the renderer adds, as it is written into the page.
  std::string mark = between(ours, "<svg", "</svg>");
  std::string link = between(ours, "<a href=\"https://tavmo.org\"", "</a>");
  if (mark.empty() || link.empty()) {
    std::fprintf(stderr, "template_render: the page has no product mark or link\n");
    return 1;
  }
  const auto* en = tavmo::srvtext::BuiltinPack("en");
  nlohmann::json sentences = nlohmann::json::object();
  for (const auto& [k, v] : *en) {
    if (k.starts_with("server.public.")) sentences[k.substr(7)] = v;
  }
  nlohmann::json input = nlohmann::json::array({{{"src", tavmo::templates::Default("page.folder")},
                                                 {"layout", tavmo::templates::Default("page.layout")},
                                                 {"data", withGlobals(data, mark, link)},
                                                 {"safe", {"product.mark", "product.link", "theme.css"}},
                                                 {"sentences", sentences},
                                                 {"html", true}}});

  fs::path dir = referenceDir();
  if (dir.empty() || !fs::exists(dir / "node_modules" / "liquidjs")) {
    std::fprintf(stderr, "template_render: the reference renderer is not installed (scripts/deps.sh installs it)\n");
    return 1;
  }
  std::string stem = (fs::temp_directory_path() / ("template-render-" + std::to_string(::getpid()))).string();
  std::ofstream(stem + ".json") << input.dump();
  auto reference = [&](int n) {
    return tavmo::bench::ReportedSeconds("node " + (dir / "render.mjs").string() + " --bench " + std::to_string(n) +
                                         " --out " + stem + ".html < " + stem + ".json");
  };

  // The same page on both sides, to the byte.
  if (reference(1) < 0) {
    std::fprintf(stderr, "template_render: the reference renderer failed\n");
    return 1;
  }
  std::stringstream theirs;
  theirs << std::ifstream(stem + ".html").rdbuf();
  if (theirs.str() != ours) {
    std::ofstream(stem + ".ours.html") << ours;
    std::fprintf(stderr, "template_render: the two pages differ (%s.html, %s.ours.html)\n", stem.c_str(),
                 stem.c_str());
    return 1;
  }

  double ref = 1e100, mine = 1e100;
  for (int r = 0; r < kRounds; ++r) {
    double m = reference(kRenders);
    if (m < 0) {
      std::fprintf(stderr, "template_render: the reference renderer failed\n");
      return 1;
    }
    ref = std::min(ref, m);
    mine = std::min(mine, tavmo::bench::BestSeconds(1, [&] {
                      for (int i = 0; i < kRenders; ++i) ours = render();
                    }) * 1000);
  }
  fs::remove(stem + ".json");
  fs::remove(stem + ".html");
  std::printf("template_render: %d renders of page.folder with %d entries (%zu bytes each): ours %.1f ms, "
              "reference %.1f ms, ratio %.2fx\n",
              kRenders, kEntries, ours.size(), mine, ref, mine / ref);
  tavmo::bench::ResultLine("public folder page of 200 entries (time / reference renderer)", mine / ref, "<= 1x", 1.0,
                           true);
  return 0;
}
