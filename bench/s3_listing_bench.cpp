// Listing one folder of many keys through the S3 API (ListObjectsV2 pages
// of 1,000 keys, signed, over loopback, continuation tokens followed to the
// end) beside the storage driver's plain listing of the same folder, in the
// same run. Our side is the S3 handler of bench_s3.h. Keys from
// TAVMO_BENCH_S3_KEYS (default 50000), rounds from TAVMO_BENCH_ROUNDS
// (default 9), each side alternately first; the median of the rounds'
// ratios is the figure, each side's best round is shown beside it.
//
// bench-deps: tavmo_s3 tavmo_protocolauth tavmo_acl tavmo_perm tavmo_db_drivers_sqlite tavmo_db tavmo_storage_drivers_local tavmo_filebody tavmo_staging tavmo_lib_http tavmo_lib_crypto tavmo_lib_sigv4 tavmo_secretbox

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_s3.h"

namespace fs = std::filesystem;
using namespace tavmo;

namespace {

// The text of the first <name>...</name> of an answer, empty when none.
std::string element(const std::string& body, const std::string& name) {
  size_t a = body.find("<" + name + ">");
  if (a == std::string::npos) return {};
  a += name.size() + 2;
  size_t b = body.find("</" + name + ">", a);
  return b == std::string::npos ? std::string() : body.substr(a, b - a);
}

size_t occurrences(const std::string& body, const std::string& what) {
  size_t n = 0;
  for (size_t at = body.find(what); at != std::string::npos; at = body.find(what, at + what.size())) ++n;
  return n;
}

}  // namespace

int main() {
  int rounds = 9, count = 50000;
  if (const char* r = std::getenv("TAVMO_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  if (const char* n = std::getenv("TAVMO_BENCH_S3_KEYS")) count = std::max(1, std::atoi(n));
  base::Context ctx = base::Background();
  bench::TempDir tmp("s3-listing");
  fs::path files = tmp.path / "files";
  fs::create_directories(files / "many");
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "k%06d.txt", i);
    int fd = ::open((files / "many" / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::write(fd, "x", 1) != 1 || ::close(fd) != 0) return 1;
  }
  bench::S3Side side;
  if (!side.Start(ctx, tmp.path, files)) return 1;
  const std::string base = side.endpoint.substr(0, side.endpoint.size() - 3);
  http::Client client;

  // Every key of the folder through the S3 API; the count seen, -1 on failure.
  double firstPage = 1e9;
  auto viaS3 = [&]() -> long {
    long seen = 0;
    std::string token;
    auto t0 = std::chrono::steady_clock::now();
    for (;;) {
      std::map<std::string, std::string> q{{"list-type", "2"}, {"prefix", "many/"}, {"max-keys", "1000"}};
      if (!token.empty()) q["continuation-token"] = token;
      auto resp = client.Do(ctx, bench::SignedGet(base, "/s3/bench", q, side.keyID, side.secret));
      if (!resp || resp->status() != 200) return -1;
      auto body = resp->ReadBody();
      if (!body) return -1;
      seen += static_cast<long>(occurrences(*body, "<Key>"));
      if (token.empty()) {
        firstPage = std::min(firstPage, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      }
      if (element(*body, "IsTruncated") != "true") return seen;
      token = element(*body, "NextContinuationToken");
      if (token.empty()) return -1;
    }
  };
  auto plain = [&]() -> long {
    auto list = side.driver->List(ctx, "many");
    return list ? static_cast<long>(list->size()) : -1;
  };

  double best[2] = {1e9, 1e9};
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    double took[2] = {0, 0};
    for (int which : {r % 2, 1 - r % 2}) {
      auto t0 = std::chrono::steady_clock::now();
      long n = which == 0 ? viaS3() : plain();
      double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (n != count) {
        std::fprintf(stderr, "%s listed %ld of %d keys\n", which == 0 ? "S3" : "driver", n, count);
        return 1;
      }
      took[which] = s;
      best[which] = std::min(best[which], s);
    }
    ratios.push_back(took[0] / took[1]);
  }
  std::printf("%d keys: ListObjectsV2 pages best %.3f s (the first page %.3f s), the driver's listing best %.3f s; "
              "median of %d rounds: S3 takes %.2fx (goal within 1.5x)\n",
              count, best[0], firstPage, best[1], rounds, bench::Median(ratios));
  return 0;
}
