// The thumbnail backfill of 5,000 mixed files (a third each JPEG 1024x768,
// PNG 640x480 and short Markdown notes) already in the catalogue: `tavmo
// thumb backfill --rebuild --concurrency 4` (its whole process: the server
// built, the catalogue walked, every file drawn and written) beside
// ImageMagick's convert run directly by xargs -P4 -thumbnail 320x320 on
// the same files. convert draws the pictures and gives up on the notes at
// once (it has no reader for them), so it is timed on less work than ours.
// Rounds alternate which side goes first (TAVMO_BENCH_ROUNDS, default 2);
// the best of each is compared. Goal: at most 1x convert's time. Needs
// convert and sqlite3.
//
// bench-deps: tavmo_lib_picture

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_net.h"
#include "bench_tavmo.h"
#include "best_time.h"
#include "lib/picture/picture.h"
#include "result_line.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;

constexpr int kBackfillFiles = 5000;

std::string backfillQuote(const std::string& s) { return "'" + s + "'"; }

// A smooth picture with a little texture, as photographs and screenshots
// compress; variant shifts it so the files differ.
picture::Image backfillPicture(int w, int h, int variant) {
  picture::Image img{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &img.rgba[(static_cast<size_t>(y) * w + x) * 4];
      p[0] = static_cast<uint8_t>((x * 255 / w + variant * 37) & 0xff);
      p[1] = static_cast<uint8_t>((y * 255 / h + ((x ^ y) & 7)) & 0xff);
      p[2] = static_cast<uint8_t>(128 + 100 * std::sin((x + y + variant * 11) / 40.0));
      p[3] = 255;
    }
  }
  return img;
}

// The files, and the reference's argument list: "in out" per file.
bool backfillFixture(const fs::path& files, const fs::path& out, const fs::path& list) {
  std::vector<std::string> jpegs, pngs;
  for (int v = 0; v < 4; ++v) {
    auto j = picture::EncodeJPEG(backfillPicture(1024, 768, v), 85);
    auto p = picture::EncodePNG(backfillPicture(640, 480, v + 4));
    if (!j || !p) return false;
    jpegs.push_back(*j);
    pngs.push_back(*p);
  }
  std::ofstream pl(list);
  for (int i = 0; i < kBackfillFiles; ++i) {
    fs::path dir = files / ("d" + std::to_string(i % 50));
    fs::create_directories(dir);
    std::string name;
    switch (i % 3) {
      case 0:
        name = "p" + std::to_string(i) + ".jpg";
        std::ofstream(dir / name, std::ios::binary) << jpegs[i % 4];
        pl << (dir / name).string() << ' ' << (out / (name + ".jpg")).string() << '\n';
        break;
      case 1:
        name = "p" + std::to_string(i) + ".png";
        std::ofstream(dir / name, std::ios::binary) << pngs[i % 4];
        pl << (dir / name).string() << ' ' << (out / (name + ".jpg")).string() << '\n';
        break;
      default: {
        name = "n" + std::to_string(i) + ".md";
        std::ofstream note(dir / name);
        note << "# Note " << i << "\n\n";
        for (int l = 0; l < 12; ++l) note << "Line " << l << " of the meeting notes, item " << i * 13 + l << ".\n";
        pl << (dir / name).string() << ' ' << (out / (name + ".jpg")).string() << '\n';
      }
    }
  }
  return static_cast<bool>(pl);
}

std::string backfillSQL(const fs::path& db, const std::string& q) {
  std::string out = benchnet::Run("sqlite3 " + backfillQuote(db.string()) + " \"" + q + "\"");
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace

int main() {
  // ImageMagick itself, not a stand-in earlier on the search path.
  if (std::system("test -x /usr/bin/convert && command -v sqlite3 >/dev/null") != 0) {
    std::printf("thumb backfill: convert or sqlite3 is missing; nothing measured\n");
    return 0;
  }
  int rounds = bench::EnvInt("TAVMO_BENCH_ROUNDS", 2);
  fs::path root = fs::temp_directory_path() / ("tavmo-bench-backfill-" + std::to_string(::getpid()));
  fs::path data = root / "data", files = root / "files", out = root / "convert";
  fs::create_directories(data);
  fs::create_directories(out);
  fs::path list = root / "files.list";
  if (!backfillFixture(files, out, list)) {
    std::fprintf(stderr, "thumb backfill: fixture not written\n");
    return 1;
  }
  std::vector<std::string> env = bench::LocalStorageEnv(files);
  env.push_back("TAVMO_CLAMAV_BIN=/nonexistent/clamscan");

  // The catalogue learns the files from the first sync of a server that
  // draws nothing, so every drawing below is the backfill's.
  {
    bench::Tavmo srv;
    std::vector<std::string> quiet = env;
    quiet.push_back("TAVMO_THUMBS_ENABLED=false");
    if (!srv.Start(data, root / "serve.log", quiet)) {
      std::fprintf(stderr, "thumb backfill: the server did not start (see %s)\n", (root / "serve.log").c_str());
      return 1;
    }
    std::string n;
    for (int i = 0; i < 1200; ++i) {
      n = backfillSQL(data / "instance.sqlite", "SELECT count(*) FROM nodes WHERE type = 'file'");
      if (n == std::to_string(kBackfillFiles)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (n != std::to_string(kBackfillFiles)) {
      std::fprintf(stderr, "thumb backfill: the catalogue holds %s files, not %d\n", n.c_str(), kBackfillFiles);
      return 1;
    }
  }

  std::string envLine = "env -i HOME=" + backfillQuote(data.string()) +
                        " TAVMO_DATA_DIR=" + backfillQuote(data.string()) + " PATH=/usr/bin:/bin TAVMO_LOG_LEVEL=warn";
  for (const auto& e : env) envLine += " " + backfillQuote(e);
  std::string ours = bench::ServerCpusPrefix() + envLine + " " + backfillQuote(bench::Executable().string()) +
                     " thumb backfill --rebuild --concurrency 4 --progress-every 0 2>" +
                     backfillQuote((root / "backfill.err").string());
  // convert's refusals of the notes end xargs with a failure; what it
  // drew is counted instead.
  std::string ref = "xargs -P4 -L1 /usr/bin/convert -thumbnail 320x320 < " + backfillQuote(list.string()) + " 2>/dev/null";
  std::string last;
  auto [a, b] = bench::BestAlternating(
      rounds, [&] { last = benchnet::Run(ours); }, [&] { (void)std::system(ref.c_str()); });
  std::string want = "{processed: " + std::to_string(kBackfillFiles) + ", ok: " + std::to_string(kBackfillFiles) +
                     ", failed: 0, skipped: 0}";
  bool oursOK = last.find(want) != std::string::npos;
  size_t drawn = 0;
  for (const auto& e : fs::directory_iterator(out)) drawn += e.path().extension() == ".jpg";
  bool refOK = drawn == static_cast<size_t>(kBackfillFiles - kBackfillFiles / 3);
  std::printf("thumb backfill of %d files: tavmo %.2f s (%s), convert -P4 %.2f s (%zu drawn), ratio %.2f\n",
              kBackfillFiles, a, oursOK ? "all drawn" : last.c_str(), b, drawn, a / b);
  bench::ResultLine("thumbnail backfill of 5,000 mixed files vs xargs -P4 convert", oursOK && refOK ? a / b : -1,
                    "<= 1x", 1.0, true);
  fs::remove_all(root);
  return oursOK && refOK ? 0 : 1;
}
