// The WebDAV storage driver beside curl against one private Apache 2.4 with
// mod_dav_fs and Basic authentication (scripts/apache-dav-private.sh), in
// one run: PROPFIND Depth 1 of a collection of TAVMO_BENCH_WEBDAV_FILES
// files (default 10,000) through List versus curl's PROPFIND with the same
// body, and a GET of one file of TAVMO_BENCH_WEBDAV_MIB MiB (default 1024)
// through Read versus curl -o /dev/null. Each figure is the best of
// TAVMO_BENCH_ROUNDS rounds (default 3), ours and curl's alternating.
// bench-deps: tavmo_storage_drivers_webdav
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "backends/storage/drivers/webdav/webdav.h"
#include "base/defer.h"
#include "bench_net.h"
#include "big_file.h"
#include <nlohmann/json.hpp>
#include "catalogue/db/store.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;

constexpr const char* kUser = "bench";
constexpr const char* kPassword = "webdav-bench-pw";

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
  if (const char* s = std::getenv("TAVMO_BENCH_WEBDAV_MIB")) mib = std::max<int64_t>(1, std::atoll(s));
  int files = 10000;
  if (const char* s = std::getenv("TAVMO_BENCH_WEBDAV_FILES")) files = std::max(1, std::atoi(s));
  fs::path script = benchnet::SourceDir() / "scripts/apache-dav-private.sh";
  if (!benchnet::Have("curl") || !fs::exists(script)) {
    std::printf("curl or %s missing: WebDAV driver comparison skipped\n", script.c_str());
    return 0;
  }

  bench::TempDir tmp("webdav-storage");
  fs::permissions(tmp.path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::path served = tmp.path / "served", peer = tmp.path / "peer";
  fs::create_directories(served / "files/list");
  for (int i = 0; i < files; ++i) std::ofstream(served / "files/list" / ("entry-" + std::to_string(i) + ".txt")) << i;
  if (!bench::WriteBig(served / "files/big.bin", mib << 20)) {
    std::fprintf(stderr, "large file not written\n");
    return 1;
  }
  benchnet::Run("bash '" + script.string() + "' start '" + peer.string() + "' '" + served.string() + "' " + kUser +
                " " + kPassword + " 2>&1");
  tavmo::base::Defer stop{[cmd = "bash '" + script.string() + "' stop '" + peer.string() + "' 2>&1"] { benchnet::Run(cmd); }};
  if (fs::exists(peer / "skip")) {
    std::printf("Apache not started (%s): WebDAV driver comparison skipped\n",
                benchnet::Run("cat '" + (peer / "skip").string() + "'").c_str());
    return 0;
  }
  std::string url = benchnet::Run("cat '" + (peer / "url").string() + "'");
  while (!url.empty() && url.back() == '\n') url.pop_back();

  storage::webdav::Driver d;
  if (auto st = d.Init(base::Background(), {{"url", url}, {"user", kUser}, {"password", kPassword}, {"root", "files"}});
      !st) {
    std::fprintf(stderr, "init: %s\n", st.error().message().c_str());
    return 1;
  }
  const std::string auth = std::string("-u '") + kUser + ":" + kPassword + "' ";
  const std::string body =
      "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<D:propfind xmlns:D=\"DAV:\">\n  <D:prop>\n    "
      "<D:displayname/>\n    <D:getcontentlength/>\n    <D:getlastmodified/>\n    <D:getetag/>\n    "
      "<D:getcontenttype/>\n    <D:resourcetype/>\n  </D:prop>\n</D:propfind>";
  std::ofstream(tmp.path / "propfind.xml") << body;

  double list[2] = {1e9, 1e9}, get[2] = {1e9, 1e9};
  for (int r = 0; r < rounds; ++r) {
    list[0] = std::min(list[0], seconds([&] {
      auto l = d.List(base::Background(), "list");
      if (!l || static_cast<int>(l->size()) != files) {
        std::fprintf(stderr, "list: %s\n", l ? "wrong count" : l.error().message().c_str());
        return false;
      }
      return true;
    }));
    list[1] = std::min(list[1], seconds([&] {
      std::string code = benchnet::Run("curl -s -o /dev/null -w '%{http_code}' -X PROPFIND -H 'Depth: 1' "
                                       "-H 'Content-Type: application/xml; charset=\"utf-8\"' " +
                                       auth + "--data-binary @'" + (tmp.path / "propfind.xml").string() + "' '" +
                                       url + "files/list'");
      return code == "207";
    }));
    get[0] = std::min(get[0], seconds([&] {
      auto rd = d.Read(base::Background(), "big.bin");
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
    get[1] = std::min(get[1], seconds([&] {
      std::string code = benchnet::Run("curl -s -o /dev/null -w '%{http_code}' " + auth + "'" + url + "files/big.bin'");
      return code == "200";
    }));
  }
  std::printf("PROPFIND Depth 1 of %d files: driver %.3f s, curl %.3f s, driver/curl time %.2fx (goal at most 1.3x)\n",
              files, list[0], list[1], list[0] / list[1]);
  std::printf("GET of %lld MiB: driver %.3f s (%.0f MiB/s), curl %.3f s (%.0f MiB/s), driver/curl speed %.2f (goal "
              "at least 0.9)\n",
              static_cast<long long>(mib), get[0], static_cast<double>(mib) / get[0], get[1],
              static_cast<double>(mib) / get[1], get[1] / get[0]);
  return 0;
}
