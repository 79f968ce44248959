// rclone moving a tree of many small files through the S3 API, beside
// s3rver (the npm test peer, tests/s3peer) on the same disk in the same run:
// `rclone copy --transfers 16` of 2,000 files of 16 KiB up, then the same
// tree down again, each side alternately first. Our side is the S3 handler
// of bench_s3.h. Files from TAVMO_BENCH_S3_FILES (default 2000), rounds from
// TAVMO_BENCH_ROUNDS (default 3); every round writes a fresh prefix. Needs
// rclone and `npm ci` in tests/s3peer (scripts/deps.sh does both).
//
// bench-deps: tavmo_s3 tavmo_protocolauth tavmo_acl tavmo_perm tavmo_db_drivers_sqlite tavmo_db tavmo_storage_drivers_local tavmo_filebody tavmo_staging tavmo_lib_http tavmo_lib_crypto tavmo_lib_sigv4 tavmo_secretbox

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_s3.h"

namespace fs = std::filesystem;
using namespace tavmo;

int main() {
  int rounds = 3, count = 2000;
  if (const char* r = std::getenv("TAVMO_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  if (const char* n = std::getenv("TAVMO_BENCH_S3_FILES")) count = std::max(1, std::atoi(n));
  if (!benchnet::Have("rclone") || ::access(bench::S3rver::Program().c_str(), X_OK) != 0) {
    std::printf("rclone or s3rver (npm ci in tests/s3peer) not available: rclone comparison skipped\n");
    return 0;
  }
  base::Context ctx = base::Background();
  bench::TempDir tmp("s3-rclone");
  fs::path files = tmp.path / "files", tree = tmp.path / "tree", down = tmp.path / "down";
  fs::create_directories(files);
  std::string block(16 << 10, '\0');
  for (int i = 0; i < count; ++i) {
    fs::path p = tree / ("d" + std::to_string(i / 100)) / ("f" + std::to_string(i) + ".bin");
    fs::create_directories(p.parent_path());
    for (size_t j = 0; j < block.size(); ++j) block[j] = static_cast<char>(i * 7 + j * 13);
    std::ofstream(p, std::ios::binary) << block;
  }
  bench::S3Side side;
  if (!side.Start(ctx, tmp.path, files)) return 1;
  bench::S3rver peer;
  if (!peer.Start(tmp.path / "s3rver", "bench")) {
    std::printf("s3rver did not start: rclone comparison skipped\n");
    return 0;
  }
  fs::path config = tmp.path / "rclone.conf";
  std::ofstream(config) << "";
  auto remote = [](const std::string& endpoint, const std::string& key, const std::string& secret) {
    return "':s3,provider=Other,endpoint=\"" + endpoint + "\",force_path_style=true,access_key_id=" + key +
           ",secret_access_key=\"" + secret + "\":bench/";
  };
  const std::string ours = remote(side.endpoint, side.keyID, side.secret), ref = remote(peer.endpoint, "S3RVER", "S3RVER");
  auto rclone = [&](const std::string& from, const std::string& to) {
    return "env -i PATH=/usr/bin:/bin HOME=" + tmp.path.string() + " rclone --config " + config.string() + " copy --transfers 16 --quiet " + from + " " + to;
  };

  std::vector<double> up, downRatios;
  for (int r = 0; r < rounds; ++r) {
    const std::string prefix = "t" + std::to_string(r);
    double ourUp = 0, refUp = 0, ourDown = 0, refDown = 0;
    auto runOurs = [&](bool upward) {
      if (upward) return ourUp = bench::Timed(rclone(tree.string(), ours + prefix + "'"));
      fs::remove_all(down);
      return ourDown = bench::Timed(rclone(ours + prefix + "'", down.string()));
    };
    auto runRef = [&](bool upward) {
      if (upward) return refUp = bench::Timed(rclone(tree.string(), ref + prefix + "'"));
      fs::remove_all(down);
      return refDown = bench::Timed(rclone(ref + prefix + "'", down.string()));
    };
    for (bool upward : {true, false}) {
      if (r % 2 == 0) {
        runOurs(upward);
        runRef(upward);
      } else {
        runRef(upward);
        runOurs(upward);
      }
    }
    if (ourUp <= 0 || refUp <= 0 || ourDown <= 0 || refDown <= 0) return 1;
    std::printf("%d files of 16 KiB, round %d: up ours %.2f s, s3rver %.2f s (%.2fx); down ours %.2f s, s3rver %.2f s "
                "(%.2fx)\n",
                count, r + 1, ourUp, refUp, refUp / ourUp, ourDown, refDown, refDown / ourDown);
    std::fflush(stdout);
    up.push_back(refUp / ourUp);
    downRatios.push_back(refDown / ourDown);
  }
  std::printf("rclone copy --transfers 16, %d files of 16 KiB: median rate ours/s3rver up %.2fx, down %.2fx (goal >= "
              "1.5x)\n",
              count, bench::Median(up), bench::Median(downRatios));
  return 0;
}
