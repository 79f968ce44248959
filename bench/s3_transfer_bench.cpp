// The S3 API moving one large file, beside nginx in the same run: awscli's
// `s3 cp` up as one PUT and in 8 MiB parts (each against nginx taking the
// whole file as one PUT from the same awscli, since nginx knows no parts),
// and a presigned GET through curl (against curl's GET of nginx). Our side
// is the S3 handler of bench_s3.h. Size in MiB from
// TAVMO_BENCH_S3_MIB (default 1024), rounds from TAVMO_BENCH_ROUNDS
// (default 3), alternating which side goes first; every landed copy is
// removed before the next. Needs nginx, curl and Debian's awscli.
//
// bench-deps: tavmo_s3 tavmo_protocolauth tavmo_acl tavmo_perm tavmo_db_drivers_sqlite tavmo_db tavmo_storage_drivers_local tavmo_filebody tavmo_staging tavmo_lib_http tavmo_lib_crypto tavmo_lib_sigv4 tavmo_secretbox

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_nginx.h"
#include "bench_s3.h"

namespace fs = std::filesystem;
using namespace tavmo;

int main() {
  int rounds = 3;
  if (const char* r = std::getenv("TAVMO_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  int64_t mib = 1024;
  if (const char* s = std::getenv("TAVMO_BENCH_S3_MIB")) mib = std::max<int64_t>(1, std::atoll(s));
  if (!benchnet::Have("nginx") || !benchnet::Have("curl") || ::access("/usr/bin/aws", X_OK) != 0) {
    std::printf("nginx, curl or awscli (/usr/bin/aws) not available: S3 transfer comparison skipped\n");
    return 0;
  }
  base::Context ctx = base::Background();
  bench::TempDir tmp("s3-transfer");
  fs::path files = tmp.path / "files", ngRoot = tmp.path / "nginx", ngTemp = tmp.path / "nginx-temp";
  fs::path home = tmp.path / "home";
  for (const auto& d : {files / "up", ngRoot / "bench" / "up", ngTemp, home}) fs::create_directories(d);
  fs::permissions(tmp.path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::path source = tmp.path / "source.bin";
  if (!bench::WriteBig(source, mib << 20)) return 1;

  bench::S3Side side;
  if (!side.Start(ctx, tmp.path, files)) return 1;
  const std::string ours = side.endpoint;

  benchnet::Nginx ng;
  auto ready = [](int port) {
    return benchnet::Run("curl -s -o /dev/null -w '%{http_code}' -T /dev/null http://127.0.0.1:" +
                         std::to_string(port) + "/probe") == "201";
  };
  if (!ng.Start(ngRoot, "    location / { dav_methods PUT; create_full_put_path on; }\n",
                "  client_max_body_size 0;\n", ngTemp, ready)) {
    std::printf("nginx did not start: S3 transfer comparison skipped\n");
    return 0;
  }
  const std::string ref = "http://127.0.0.1:" + std::to_string(ng.port);

  // awscli with the key, path-style, one PUT or 8 MiB parts.
  const std::string onePut = "  multipart_threshold = 4GB\n", parts =
      "  multipart_threshold = 8MB\n  multipart_chunksize = 8MB\n";
  auto aws = [&](const std::string& config, const std::string& endpoint, const std::string& args) {
    return bench::AwsCommand(home, config == onePut ? "one-put" : "parts", config, side.keyID, side.secret, endpoint,
                             args);
  };
  const std::string src = source.string();

  struct leg {
    const char* name;
    std::string oursCmd, refCmd;
    double goal;
  };
  std::vector<leg> legs = {
      {"aws s3 cp up, one PUT", aws(onePut, ours, "s3 cp " + src + " s3://bench/up/big.bin >/dev/null"),
       aws(onePut, ref, "s3 cp " + src + " s3://bench/up/big.bin >/dev/null"), 0.8},
      {"aws s3 cp up, 8 MiB parts", aws(parts, ours, "s3 cp " + src + " s3://bench/up/big.bin >/dev/null"),
       aws(onePut, ref, "s3 cp " + src + " s3://bench/up/big.bin >/dev/null"), 0.8},
  };
  fs::copy_file(source, files / "down.bin");
  fs::copy_file(source, ngRoot / "bench" / "down.bin");
  std::string url = benchnet::Run(aws(onePut, ours, "s3 presign s3://bench/down.bin --expires-in 86400"));
  while (!url.empty() && (url.back() == '\n' || url.back() == '\r')) url.pop_back();
  legs.push_back({"presigned GET down", "curl -s -f -o /dev/null '" + url + "'",
                  "curl -s -f -o /dev/null " + ref + "/bench/down.bin", 0.9});

  for (const auto& l : legs) {
    std::vector<double> ratios;
    for (int r = 0; r < rounds; ++r) {
      double a = 0, b = 0;
      auto runOurs = [&] {
        ::sync();
        a = bench::Timed(l.oursCmd);
      };
      auto runRef = [&] {
        ::sync();
        b = bench::Timed(l.refCmd);
      };
      if (r % 2 == 0) {
        runOurs();
        runRef();
      } else {
        runRef();
        runOurs();
      }
      std::error_code ec;
      fs::remove(files / "up" / "big.bin", ec);
      fs::remove(ngRoot / "bench" / "up" / "big.bin", ec);
      if (a <= 0 || b <= 0) return 1;
      double ratio = b / a;
      std::printf("%s, %lld MiB, round %d: ours %.0f MiB/s, nginx %.0f MiB/s, ratio %.2f\n", l.name,
                  static_cast<long long>(mib), r + 1, double(mib) / a, double(mib) / b, ratio);
      std::fflush(stdout);
      ratios.push_back(ratio);
    }
    std::printf("%s, %lld MiB: median speed ratio ours/nginx %.2f (goal >= %.1f)\n", l.name,
                static_cast<long long>(mib), bench::Median(ratios), l.goal);
  }
  return 0;
}
