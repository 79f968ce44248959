// bench-deps: tavmo_svgwasm tavmo_lib_picture tavmo_lib_wasm
//
// 100 SVG icons and diagrams drawn at 320x320: the built-in renderer (the
// guest translated to C) against `rsvg-convert -w 320 -h 320
// --keep-aspect-ratio` run on the same files, one process per file as the
// thumbnail fallback runs it. The interpreter's time on a few files is
// printed for scale (it never draws thumbnails). Goal: ours at most 3x.
//
//   bench_svg_render_bench [--files DIR] [--dump DIR]
//     --files: the first 100 .svg files found below DIR instead of the
//              generated set
//     --dump:  also writes both sides' pictures
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/context.h"
#include "best_time.h"
#include "content/svgwasm/svgwasm.h"
#include "lib/picture/picture.h"
#include "lib/wasm/wasm.h"
#include "result_line.h"

namespace {

// A small generator of varied drawings: the same seed gives the same set.
struct Rng {
  unsigned s;
  unsigned next() {
    s = s * 1103515245u + 12345u;
    return (s >> 8) & 0xFFFF;
  }
  int range(int lo, int hi) { return lo + static_cast<int>(next() % static_cast<unsigned>(hi - lo + 1)); }
};

std::string color(Rng& r) {
  static const char* const kColors[] = {"#1e88e5", "#e53935", "#43a047", "#fdd835", "#8e24aa", "#fb8c00",
                                        "#00897b", "#3949ab", "#6d4c41", "#546e7a", "black", "white"};
  return kColors[r.next() % 12];
}

std::string icon(int i) {
  Rng r{static_cast<unsigned>(i * 7919 + 1)};
  std::string s = "<svg xmlns='http://www.w3.org/2000/svg' width='24' height='24' viewBox='0 0 24 24'>";
  s += "<defs><linearGradient id='g' x1='0' y1='0' x2='0' y2='1'><stop offset='0' stop-color='" + color(r) +
       "'/><stop offset='1' stop-color='" + color(r) + "'/></linearGradient></defs>";
  s += "<rect x='2' y='2' width='20' height='20' rx='4' fill='url(#g)'/>";
  int shapes = r.range(2, 6);
  for (int k = 0; k < shapes; ++k) {
    switch (r.next() % 4) {
      case 0:
        s += "<circle cx='" + std::to_string(r.range(6, 18)) + "' cy='" + std::to_string(r.range(6, 18)) + "' r='" +
             std::to_string(r.range(2, 6)) + "' fill='" + color(r) + "' opacity='0.8'/>";
        break;
      case 1:
        s += "<path d='M" + std::to_string(r.range(3, 10)) + " " + std::to_string(r.range(3, 10)) + " C " +
             std::to_string(r.range(0, 24)) + " 0 24 " + std::to_string(r.range(0, 24)) + " " +
             std::to_string(r.range(12, 21)) + " " + std::to_string(r.range(12, 21)) +
             "' fill='none' stroke='" + color(r) + "' stroke-width='2' stroke-linecap='round'/>";
        break;
      case 2:
        s += "<polygon points='12,3 21,20 3,20' fill='" + color(r) + "' stroke='black' stroke-linejoin='round'/>";
        break;
      default:
        s += "<g transform='rotate(" + std::to_string(r.range(0, 90)) +
             " 12 12)'><rect x='8' y='8' width='8' height='8' fill='" + color(r) + "'/></g>";
    }
  }
  return s + "</svg>";
}

std::string diagram(int i) {
  Rng r{static_cast<unsigned>(i * 104729 + 3)};
  int w = r.range(300, 900), h = r.range(200, 700);
  std::string s = "<svg xmlns='http://www.w3.org/2000/svg' width='" + std::to_string(w) + "' height='" +
                  std::to_string(h) + "'>";
  s += "<defs><radialGradient id='bg' cx='50%' cy='50%' r='70%'><stop offset='0' stop-color='#fff'/>"
       "<stop offset='1' stop-color='#dde'/></radialGradient></defs>";
  s += "<rect width='100%' height='100%' fill='url(#bg)'/>";
  int boxes = r.range(4, 12);
  int px = 20, py = 20;
  for (int k = 0; k < boxes; ++k) {
    int x = r.range(10, w - 120), y = r.range(10, h - 60);
    s += "<g><rect x='" + std::to_string(x) + "' y='" + std::to_string(y) +
         "' width='110' height='44' rx='6' fill='" + color(r) + "' stroke='#333' stroke-width='2'/>";
    s += "<text x='" + std::to_string(x + 55) + "' y='" + std::to_string(y + 28) +
         "' font-family='sans-serif' font-size='16' text-anchor='middle' fill='white'>Node " + std::to_string(k) +
         "</text></g>";
    s += "<path d='M" + std::to_string(px) + " " + std::to_string(py) + " Q " + std::to_string((px + x) / 2) + " " +
         std::to_string(py) + " " + std::to_string(x) + " " + std::to_string(y) +
         "' fill='none' stroke='#555' stroke-width='1.5' stroke-dasharray='6 3'/>";
    px = x + 55;
    py = y + 44;
  }
  s += "<text x='10' y='" + std::to_string(h - 10) + "' font-size='12' font-family='monospace'>diagram " +
       std::to_string(i) + " – ağ şema</text>";
  return s + "</svg>";
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::string dump, files;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    if (opt == "--dump") dump = argv[i + 1];
    if (opt == "--files") files = argv[i + 1];
  }
  fs::path dir = fs::temp_directory_path() / ("svg-render-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::vector<std::string> docs;
  if (!files.empty()) {
    std::vector<fs::path> found;
    for (const auto& e : fs::recursive_directory_iterator(files, fs::directory_options::skip_permission_denied))
      if (e.is_regular_file() && e.path().extension() == ".svg") found.push_back(e.path());
    std::sort(found.begin(), found.end());
    std::ofstream names;
    if (!dump.empty()) {
      fs::create_directories(dump);
      names.open(fs::path(dump) / "names.txt");
    }
    for (size_t i = 0; i < found.size() && docs.size() < 100; ++i) {
      if (names) names << docs.size() << " " << found[i].string() << "\n";
      std::ifstream in(found[i], std::ios::binary);
      docs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  } else {
    for (int i = 0; i < 50; ++i) docs.push_back(icon(i));
    for (int i = 0; i < 50; ++i) docs.push_back(diagram(i));
  }
  for (size_t i = 0; i < docs.size(); ++i) std::ofstream(dir / (std::to_string(i) + ".svg")) << docs[i];

  auto engine = tavmo::svgwasm::Default();
  if (auto st = engine->Prepare(); !st) {
    std::fprintf(stderr, "prepare: %s\n", st.error().message().c_str());
    return 1;
  }
  int failed = 0;
  auto ours = [&] {
    for (const std::string& d : docs) {
      auto img = engine->Render(tavmo::base::Background(), d, 320, 320);
      if (!img) {
        failed++;
        if (!dump.empty()) std::fprintf(stderr, "ours: %s\n", img.error().message().c_str());
      }
    }
  };
  bool haveRsvg = std::system("command -v rsvg-convert >/dev/null 2>&1") == 0;
  auto theirs = [&] {
    for (size_t i = 0; i < docs.size(); ++i) {
      std::string cmd = "rsvg-convert -w 320 -h 320 --keep-aspect-ratio -f png -o '" +
                        (dir / (std::to_string(i) + ".png")).string() + "' '" +
                        (dir / (std::to_string(i) + ".svg")).string() + "'";
      if (std::system(cmd.c_str()) != 0) failed++;
    }
  };
  double tOurs = tavmo::bench::BestSeconds(3, ours);
  std::printf("ours (wasm2c): %d files in %.3f s (%.2f ms a file)\n", static_cast<int>(docs.size()), tOurs,
              tOurs * 1000 / docs.size());
  if (failed) std::printf("  %d renders failed\n", failed);

  // The interpreter, for scale, on three files.
  auto bytes = tavmo::svgwasm::ModuleBytes();
  if (bytes) {
    tavmo::svgwasm::Engine interp([&]() { return tavmo::wasm::Interpret(*bytes); }, tavmo::svgwasm::Fonts(),
                                  tavmo::svgwasm::Families());
    const std::vector<size_t> few = {0, 1, 50};
    double tInterp = tavmo::bench::BestSeconds(1, [&] {
      for (size_t i : few) (void)interp.Render(tavmo::base::Background(), docs[i], 320, 320);
    });
    std::printf("interpreter: %zu files in %.3f s (%.1f ms a file)\n", few.size(), tInterp,
                tInterp * 1000 / few.size());
  }

  if (!haveRsvg) {
    std::printf("rsvg-convert is not installed: no reference side\n");
  } else {
    failed = 0;
    double tRsvg = tavmo::bench::BestSeconds(3, theirs);
    std::printf("rsvg-convert: %d files in %.3f s (%.2f ms a file)\n", static_cast<int>(docs.size()), tRsvg,
                tRsvg * 1000 / docs.size());
    if (failed) std::printf("  %d conversions failed\n", failed);
    std::printf("ratio ours/rsvg-convert: %.2f (goal: at most 3)\n", tOurs / tRsvg);
    tavmo::bench::ResultLine("svg render, 100 files at 320x320 vs rsvg-convert", tOurs / tRsvg, "<= 3x", 3, true);
  }

  if (!dump.empty()) {
    fs::create_directories(dump);
    for (size_t i = 0; i < docs.size(); ++i) {
      auto img = engine->Render(tavmo::base::Background(), docs[i], 320, 320);
      if (!img) continue;
      auto png = tavmo::picture::EncodePNG(*img);
      if (png) std::ofstream(fs::path(dump) / (std::to_string(i) + "-ours.png"), std::ios::binary) << *png;
      if (haveRsvg) fs::copy_file(dir / (std::to_string(i) + ".png"), fs::path(dump) / (std::to_string(i) + "-rsvg.png"),
                                  fs::copy_options::overwrite_existing);
    }
  }
  fs::remove_all(dir);
  return 0;
}
