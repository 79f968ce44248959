// The S3 storage driver beside awscli against one private s3rver
// (scripts/s3rver-private.sh), in one run: a file of TAVMO_BENCH_S3_MIB MiB
// (default 1024) up through Write and down through Read versus
// `aws s3 cp`, and a folder of TAVMO_BENCH_S3_KEYS keys (default 10,000)
// listed through List versus `aws s3api list-objects-v2`. Each figure is
// the best of TAVMO_BENCH_ROUNDS rounds (default 3), ours and awscli's
// alternating.
// bench-deps: tavmo_storage_drivers_s3
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "backends/storage/drivers/s3/s3.h"
#include "base/defer.h"
#include "bench_net.h"
#include "best_time.h"
#include "big_file.h"
#include <nlohmann/json.hpp>
#include "catalogue/db/store.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;

constexpr const char* kAWS = "/usr/bin/aws";

double seconds(const std::function<bool()>& f) {
  auto t0 = std::chrono::steady_clock::now();
  if (!f()) return 1e9;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  int rounds = 3;
  if (const char* r = std::getenv("TAVMO_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  int64_t mib = 1024;
  if (const char* s = std::getenv("TAVMO_BENCH_S3_MIB")) mib = std::max<int64_t>(1, std::atoll(s));
  int keys = 10000;
  if (const char* s = std::getenv("TAVMO_BENCH_S3_KEYS")) keys = std::max(1, std::atoi(s));
  fs::path script = benchnet::SourceDir() / "scripts/s3rver-private.sh";
  if (::access(kAWS, X_OK) != 0 || !fs::exists(script)) {
    std::printf("awscli (%s) or %s missing: S3 driver comparison skipped\n", kAWS, script.c_str());
    return 0;
  }

  bench::TempDir tmp("s3-storage");
  // The peer runs as its own account when root starts it.
  fs::permissions(tmp.path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::path peer = tmp.path / "peer", big = tmp.path / "big.bin", home = tmp.path / "aws-home";
  if (!bench::WriteBig(big, mib << 20)) {
    std::fprintf(stderr, "large file not written\n");
    return 1;
  }
  benchnet::Run("bash '" + script.string() + "' start '" + peer.string() + "' bkt 2>&1");
  tavmo::base::Defer stop{[cmd = "bash '" + script.string() + "' stop '" + peer.string() + "' 2>&1"] { benchnet::Run(cmd); }};
  if (fs::exists(peer / "skip")) {
    std::printf("s3rver not started (%s): S3 driver comparison skipped\n",
                benchnet::Run("cat '" + (peer / "skip").string() + "'").c_str());
    return 0;
  }
  std::string endpoint = benchnet::Run("cat '" + (peer / "endpoint").string() + "'");
  while (!endpoint.empty() && endpoint.back() == '\n') endpoint.pop_back();
  fs::create_directories(home);
  benchnet::Run("printf '[default]\\ns3 =\\n  addressing_style = path\\n' > '" + (home / "config").string() + "'");
  const std::string aws = "HOME='" + home.string() + "' AWS_CONFIG_FILE='" + (home / "config").string() +
                          "' AWS_SHARED_CREDENTIALS_FILE=/nonexistent AWS_ACCESS_KEY_ID=S3RVER "
                          "AWS_SECRET_ACCESS_KEY=S3RVER AWS_DEFAULT_REGION=us-east-1 AWS_EC2_METADATA_DISABLED=true " +
                          std::string(kAWS) + " --endpoint-url " + endpoint + " ";

  storage::s3::Driver d;
  if (auto st = d.Init(base::Background(), {{"bucket", "bkt"},
                                            {"prefix", "pre"},
                                            {"endpoint", endpoint},
                                            {"access_key", "S3RVER"},
                                            {"secret_key", "S3RVER"},
                                            {"region", "us-east-1"}});
      !st) {
    std::fprintf(stderr, "init: %s\n", st.error().message().c_str());
    return 1;
  }

  // The listed folder, filled through the driver by a few writers at once.
  std::atomic<int> next{0}, failed{0};
  std::vector<std::thread> fill;
  for (int t = 0; t < 16; ++t) {
    fill.emplace_back([&] {
      for (int i; (i = next++) < keys;) {
        base::StringReader body(std::to_string(i));
        int64_t n = static_cast<int64_t>(std::to_string(i).size());
        if (!d.Write(base::Background(), "list/entry-" + std::to_string(i) + ".txt", body, n)) failed++;
      }
    });
  }
  for (auto& t : fill) t.join();
  if (failed > 0) {
    std::fprintf(stderr, "%d keys not written\n", failed.load());
    return 1;
  }

  double up[2] = {1e9, 1e9}, down[2] = {1e9, 1e9}, list[2] = {1e9, 1e9};
  for (int r = 0; r < rounds; ++r) {
    auto ourUp = [&] {
      up[0] = std::min(up[0], seconds([&] {
        auto f = base::File::Open(big);
        if (!f) return false;
        auto st = d.Write(base::Background(), "up/big.bin", **f, mib << 20);
        if (!st) std::fprintf(stderr, "write: %s\n", st.error().message().c_str());
        return static_cast<bool>(st);
      }));
    };
    auto refUp = [&] {
      up[1] = std::min(up[1], seconds([&] {
        return benchnet::Run(aws + "s3 cp --only-show-errors '" + big.string() + "' s3://bkt/ref/big.bin; echo rc=$?") ==
               "rc=0\n";
      }));
    };
    auto ourDown = [&] {
      down[0] = std::min(down[0], seconds([&] {
        auto rd = d.Read(base::Background(), "up/big.bin");
        if (!rd) {
          std::fprintf(stderr, "read: %s\n", rd.error().message().c_str());
          return false;
        }
        std::string buf(256 << 10, '\0');
        int64_t total = 0;
        for (;;) {
          auto n = (*rd)->Read(buf.data(), buf.size());
          if (!n) return false;
          if (*n == 0) break;
          total += static_cast<int64_t>(*n);
        }
        return total == (mib << 20);
      }));
    };
    auto refDown = [&] {
      down[1] = std::min(down[1], seconds([&] {
        return benchnet::Run(aws + "s3 cp --only-show-errors s3://bkt/ref/big.bin - | wc -c") ==
               std::to_string(mib << 20) + "\n";
      }));
    };
    auto ourList = [&] {
      list[0] = std::min(list[0], seconds([&] {
        auto l = d.List(base::Background(), "list");
        if (!l || static_cast<int>(l->size()) != keys) {
          std::fprintf(stderr, "list: %s\n", l ? "wrong count" : l.error().message().c_str());
          return false;
        }
        return true;
      }));
    };
    auto refList = [&] {
      list[1] = std::min(list[1], seconds([&] {
        std::string n = benchnet::Run(aws +
                                      "s3api list-objects-v2 --bucket bkt --prefix pre/list/ --delimiter / "
                                      "--output json | grep -c '\"Key\"'");
        return n == std::to_string(keys) + "\n";
      }));
    };
    if (r % 2 == 0) {
      ourUp(), refUp(), ourDown(), refDown(), ourList(), refList();
    } else {
      refUp(), ourUp(), refDown(), ourDown(), refList(), ourList();
    }
  }
  std::printf("PUT of %lld MiB: driver %.3f s (%.0f MiB/s), aws s3 cp %.3f s (%.0f MiB/s), driver/aws speed %.2f "
              "(goal at least 0.9)\n",
              static_cast<long long>(mib), up[0], static_cast<double>(mib) / up[0], up[1],
              static_cast<double>(mib) / up[1], up[1] / up[0]);
  std::printf("GET of %lld MiB: driver %.3f s (%.0f MiB/s), aws s3 cp %.3f s (%.0f MiB/s), driver/aws speed %.2f "
              "(goal at least 0.9)\n",
              static_cast<long long>(mib), down[0], static_cast<double>(mib) / down[0], down[1],
              static_cast<double>(mib) / down[1], down[1] / down[0]);
  std::printf("listing %d keys: driver %.3f s, aws s3api list-objects-v2 %.3f s, driver/aws time %.2fx (goal at most "
              "1.3x)\n",
              keys, list[0], list[1], list[0] / list[1]);
  return 0;
}
