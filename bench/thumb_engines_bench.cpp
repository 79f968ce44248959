// Thumbnails of 300 photographs of 4000×3000 pixels, in one run, three
// rounds alternating the order:
//   - ours: the pipeline's image engine (DCT-scaled decoding, the fit, the
//     JPEG writer) over a local storage, four workers taking files as a
//     backfill run does;
//   - ImageMagick: "convert FILE -thumbnail 320x320 OUT", four at a time
//     (xargs -P4), the host engine program run directly;
//   - libvips: "vipsthumbnail FILE -s 320", four at a time.
// The photographs are one plasma picture drawn by ImageMagick, copied.
// Goal: ours at most 0.7× convert's time and at most 2× vipsthumbnail's.
// Prints each side's best time and the ratios. The temporary folder is
// removed on every way out.
//
// bench-deps: tavmo_thumb tavmo_storage_drivers_local

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "backends/storage/drivers/local/local.h"
#include "best_time.h"
#include "big_file.h"
#include "content/thumb/thumbnailer.h"

namespace {

namespace fs = std::filesystem;
namespace base = tavmo::base;

constexpr int kFiles = 300;
constexpr int kWorkers = 4;
constexpr int kRounds = 3;

bool run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

}  // namespace

int main() {
  tavmo::bench::TempDir tmp("thumbs");
  if (tmp.path.empty()) return 1;
  fs::path photos = tmp.path / "photos";
  fs::create_directories(photos);
  if (!run("/usr/bin/convert -size 4000x3000 plasma: -quality 90 " + (photos / "p0.jpg").string())) {
    std::fprintf(stderr, "bench: ImageMagick could not draw the photograph\n");
    return 1;
  }
  for (int i = 1; i < kFiles; i++) fs::copy_file(photos / "p0.jpg", photos / ("p" + std::to_string(i) + ".jpg"));
  base::Context ctx;
  auto drv = std::make_shared<tavmo::storage::local::Driver>();
  if (!drv->Init(ctx, tavmo::storage::Config{{"path", photos.string()}})) return 1;
  tavmo::thumb::Capabilities caps;
  auto pipe = std::make_shared<tavmo::thumb::Thumbnailer>(nullptr, (tmp.path / "cache").string(), caps);
  pipe->AttachStorage(1, drv);
  std::vector<tavmo::model::Node> nodes(kFiles);
  auto size = static_cast<int64_t>(fs::file_size(photos / "p0.jpg"));
  for (int i = 0; i < kFiles; i++) {
    nodes[i].ID = i + 1;
    nodes[i].StorageID = 1;
    nodes[i].Name = "p" + std::to_string(i) + ".jpg";
    nodes[i].Path = "/" + nodes[i].Name;
    nodes[i].Type = "file";
    nodes[i].Mime = "image/jpeg";
    nodes[i].Size = size;
  }
  std::atomic<int> failed{0};
  auto ours = [&] {
    std::atomic<int> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; w++) {
      workers.emplace_back([&] {
        for (int i; (i = next.fetch_add(1)) < kFiles;) {
          if (!pipe->GenerateThumb(ctx, nodes[i])) failed++;
        }
      });
    }
    for (auto& t : workers) t.join();
  };
  fs::create_directories(tmp.path / "im");
  fs::create_directories(tmp.path / "vips");
  std::string list = "cd " + photos.string() + " && ls p*.jpg | xargs -P" + std::to_string(kWorkers);
  auto magick = [&] {
    if (!run(list + " -I{} /usr/bin/convert {} -thumbnail 320x320 " + (tmp.path / "im").string() + "/{}")) failed++;
  };
  auto vips = [&] {
    if (!run(list + " -I{} vipsthumbnail {} -s 320 -o " + (tmp.path / "vips").string() + "/%s.jpg")) failed++;
  };
  double best[3] = {1e100, 1e100, 1e100};
  for (int r = 0; r < kRounds; r++) {
    std::vector<int> order = r % 2 == 0 ? std::vector<int>{0, 1, 2} : std::vector<int>{2, 1, 0};
    for (int side : order) {
      double t = tavmo::bench::BestSeconds(1, side == 0 ? std::function<void()>(ours)
                                                     : side == 1 ? std::function<void()>(magick)
                                                                 : std::function<void()>(vips));
      best[side] = std::min(best[side], t);
    }
  }
  if (failed > 0) {
    std::fprintf(stderr, "bench: %d thumbnails failed\n", failed.load());
    return 1;
  }
  std::printf("300 photographs 4000x3000, 4 workers: ours %.2f s, convert %.2f s, vipsthumbnail %.2f s\n", best[0],
              best[1], best[2]);
  std::printf("ours / convert %.2f (goal at most 0.70), ours / vipsthumbnail %.2f (goal at most 2.00)\n",
              best[0] / best[1], best[0] / best[2]);
  return 0;
}
