// The WebDAV server of the real executable beside Apache 2.4 with mod_dav_fs
// (scripts/apache-dav-private.sh) serving a folder of the same files, in
// one run: GET and PUT of one large file with curl, many small files PUT
// by a client that does not pace its calls (curl's parallel transfers:
// eight keep-alive connections, each sending its next PUT as soon as the
// last is answered) and by "rclone copy" (whose WebDAV side paces its
// calls, so both servers look alike there), each of them PUT again over
// its copy one after the other on one connection (a replacement keeps a
// version on our side; ours start once the jobs the copy queued are done),
// and PROPFIND Depth 1 of a folder of 10,000 entries. After the rounds,
// each of as many new files is uploaded and searched for right after its
// answer (our search API), and the share found is a figure of its own. Each figure is the best of TAVMO_BENCH_ROUNDS
// rounds (default 3; GET three times a round), ours and Apache's
// alternating. Apache runs with sendfile and mmap on. Size of the large
// file in MiB from TAVMO_BENCH_DAV_MIB (default 1024); small files from
// TAVMO_BENCH_DAV_FILES (default 2000, 4 KiB each); TAVMO_BENCH_DAV_SCAN=off
// serves without virus scanning. The executable is TAVMO_BIN, else the
// build tree's src/cmd/tavmo/tavmo. Needs curl, rclone, sqlite3 and
// apache2.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "bench_net.h"
#include "bench_tavmo.h"
#include "result_line.h"
#include "best_time.h"
#include "big_file.h"
#include "dav_puts.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;
namespace davputs = tavmo::bench::davputs;

constexpr const char* kDavBenchPassword = "dav bench password 1";
constexpr int kListEntries = 10000;

double timed(const std::function<bool()>& f) {
  auto t0 = std::chrono::steady_clock::now();
  if (!f()) return 1e9;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

bool curlOK(const std::string& args, const std::string& want = "") {
  std::string code = benchnet::Run("curl -s -o /dev/null -w '%{http_code}' " + args);
  bool ok = want.empty() ? (code == "200" || code == "201" || code == "204" || code == "207") : code == want;
  if (!ok) std::fprintf(stderr, "curl %s answered %s\n", args.c_str(), code.c_str());
  return ok;
}

// Uploads n new files of 4 KiB one after the other over WebDAV and
// searches for each (by the unique word of its name) right after its
// answer through the search API with a session; the number found.
int searchedRightAfter(int port, const std::string& email, const std::string& password, int n) {
  static const char* script = R"PY(
import base64, http.client, json, sys
port, email, password, n = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
c = http.client.HTTPConnection("127.0.0.1", port)
c.request("POST", "/api/auth/login", json.dumps({"email": email, "password": password}),
          {"Content-Type": "application/json"})
token = json.loads(c.getresponse().read())["token"]
auth = {"Authorization": "Basic " + base64.b64encode((email + ":" + password).encode()).decode()}
c.request("MKCOL", "/dav/bench/found/", headers=auth); c.getresponse().read()
body, found = b"f" * 4096, 0
for i in range(n):
    word = "zq%dx" % i
    c.request("PUT", "/dav/bench/found/" + word + ".bin", body, auth)
    r = c.getresponse(); r.read()
    c.request("GET", "/api/files/search?q=" + word, headers={"Cookie": "tavmo_session=" + token})
    hits = json.loads(c.getresponse().read()).get("results") or []
    found += any(h.get("name") == word + ".bin" for h in hits)
print(found)
)PY";
  std::string out = benchnet::Run("python3 -c " + davputs::Quote(script) + " " + std::to_string(port) + " " + davputs::Quote(email) +
                                  " " + davputs::Quote(password) + " " + std::to_string(n) + " 2>&1");
  return std::atoi(out.c_str());
}

}  // namespace

int main() {
  int rounds = 3;
  if (const char* r = std::getenv("TAVMO_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  int64_t mib = 1024;
  if (const char* s = std::getenv("TAVMO_BENCH_DAV_MIB")) mib = std::max<int64_t>(1, std::atoll(s));
  int nfiles = 2000;
  if (const char* s = std::getenv("TAVMO_BENCH_DAV_FILES")) nfiles = std::max(1, std::atoi(s));
  fs::path bin = bench::Executable();
  fs::path script = benchnet::SourceDir() / "scripts/apache-dav-private.sh";
  for (const char* prog : {"curl", "rclone", "sqlite3"}) {
    if (!benchnet::Have(prog)) {
      std::printf("%s not available: WebDAV comparison skipped\n", prog);
      return 0;
    }
  }
  if (!fs::exists(bin) || !fs::exists(script)) {
    std::printf("executable (%s) or Apache script (%s) missing: WebDAV comparison skipped\n", bin.c_str(),
                script.c_str());
    return 0;
  }

  bench::TempDir tmp("dav");
  fs::permissions(tmp.path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::path data = tmp.path / "data", ours = tmp.path / "ours", apache = tmp.path / "apache", ap = tmp.path / "apache-srv";
  fs::path src = tmp.path / "small", big = tmp.path / "big.bin";
  for (const fs::path& d : {data, ours, apache, src}) fs::create_directories(d);
  if (!bench::WriteBig(big, mib << 20)) {
    std::fprintf(stderr, "large file not written\n");
    return 1;
  }
  davputs::SmallFiles(src, nfiles);
  // The same large file and listing folder on both sides.
  for (const fs::path& root : {ours, apache}) {
    fs::copy_file(big, root / "big.bin");
    fs::create_directories(root / "list");
    for (int i = 0; i < kListEntries; ++i) std::ofstream(root / "list" / ("entry-" + std::to_string(i) + ".txt")) << i;
  }

  // Our server: the admin made at first start, then the storage.
  bench::Tavmo t;
  const std::vector<std::string> env = {"TAVMO_ADMIN_EMAIL=bench@dav.test",
                                        std::string("TAVMO_ADMIN_PASSWORD=") + kDavBenchPassword};
  // Without virus scanning when TAVMO_BENCH_DAV_SCAN is "off": the write
  // path's own cost, apart from the scanner's.
  std::string more;
  if (const char* scan = std::getenv("TAVMO_BENCH_DAV_SCAN"); scan && std::string(scan) == "off") {
    more = "INSERT INTO settings (setting_key, value) VALUES ('antivirus.enabled', 'false');";
  }
  if (!davputs::StartWithBenchStorage(t, data, ours, tmp.path / "tavmo.log", env, more)) return 1;
  std::string oursURL = "http://127.0.0.1:" + std::to_string(t.http) + "/dav/bench/";
  std::string oursAuth = std::string("-u 'bench@dav.test:") + kDavBenchPassword + "' ";

  bench::PrivatePeer apachePeer("apache-dav", ap, apache);
  if (!apachePeer.Skip.empty()) {
    std::printf("Apache not started (%s): WebDAV comparison skipped\n", apachePeer.Skip.c_str());
    return 0;
  }
  std::string apURL = apachePeer.Read("url");

  std::string obscured = benchnet::Run(std::string("rclone obscure '") + kDavBenchPassword + "'");
  obscured.erase(obscured.find_last_not_of("\n") + 1);
  auto remote = [&](const std::string& url, bool mine) {
    std::string r = ":webdav,url='" + url + "',vendor=other";
    if (mine) r += ",user='bench@dav.test',pass=" + obscured;
    return r + ":";
  };

  double best[6][2];
  for (auto& b : best) b[0] = b[1] = 1e9;
  std::string propfind = "-X PROPFIND -H 'Depth: 1' ";
  for (int r = 0; r < rounds; ++r) {
    for (int side = 0; side < 2; ++side) {
      bool mine = ((r + side) % 2) == 0;
      const std::string& url = mine ? oursURL : apURL;
      std::string auth = mine ? oursAuth : "";
      int k = mine ? 0 : 1;
      benchnet::Run("sync");
      // Reads are cheap to repeat and noisy on a shared machine: three a round.
      for (int g = 0; g < 3; ++g) best[0][k] = std::min(best[0][k], timed([&] { return curlOK(auth + url + "big.bin"); }));
      best[1][k] = std::min(best[1][k], timed([&] { return curlOK(auth + "-T " + big.string() + " " + url + "up.bin"); }));
      curlOK(auth + "-X DELETE " + url + "up.bin");
      benchnet::Run("sync");
      best[2][k] = std::min(best[2][k], timed([&] {
        std::string out = benchnet::Run("rclone copy --config /dev/null --transfers 8 --checkers 8 " + src.string() +
                                        " \"" + remote(url, mine) + "small\" 2>&1; echo rc=$?");
        if (out.find("rc=0") == std::string::npos) std::fprintf(stderr, "rclone: %s\n", out.c_str());
        return out.find("rc=0") != std::string::npos;
      }));
      curlOK(auth + "-X DELETE " + url + "small/");
      benchnet::Run("sync");
      if (mine) davputs::Settle(data / "instance.sqlite");
      best[5][k] = std::min(best[5][k], timed([&] {
        davputs::MakeFolders(auth, url, "small", src, tmp.path / "puts.curl");
        return davputs::UnpacedPuts(auth, url, "small", src, tmp.path / "puts.curl");
      }));
      benchnet::Run("sync");
      // Our replacements start once the jobs the copy queued (indexing,
      // previews) are done, so they are timed apart from that backlog.
      if (mine) davputs::Settle(data / "instance.sqlite");
      best[4][k] = std::min(best[4][k], timed([&] { return davputs::ReplaceAll(auth, url, src, tmp.path / "replace.curl"); }));
      curlOK(auth + "-X DELETE " + url + "small/");
      best[3][k] = std::min(best[3][k], timed([&] {
        for (int i = 0; i < 20; ++i) {
          if (!curlOK(auth + propfind + url + "list/", "207")) return false;
        }
        return true;
      }));
    }
  }
  int found = searchedRightAfter(t.http, "bench@dav.test", kDavBenchPassword, nfiles);
  std::printf("WebDAV, ours (tavmo) against Apache mod_dav_fs, best of %d rounds (load average %s):\n", rounds,
              benchnet::Run("cut -d' ' -f1-3 /proc/loadavg | tr -d '\\n'").c_str());
  char what[96];
  std::snprintf(what, sizeof what, "GET %lld MiB (curl)", static_cast<long long>(mib));
  bench::Report(what, best[0][0], best[0][1]);
  std::snprintf(what, sizeof what, "PUT %lld MiB (curl -T)", static_cast<long long>(mib));
  bench::Report(what, best[1][0], best[1][1]);
  std::snprintf(what, sizeof what, "%d PUTs of 4 KiB, 8 unpaced keep-alive connections", nfiles);
  bench::Report(what, best[5][0], best[5][1]);
  std::snprintf(what, sizeof what, "rclone copy %d files of 4 KiB (paced client)", nfiles);
  bench::Report(what, best[2][0], best[2][1]);
  std::printf("  a search right after each of %d uploads found %d of them\n", nfiles, found);
  std::snprintf(what, sizeof what, "%d PUTs replacing files of 4 KiB (one curl)", nfiles);
  bench::Report(what, best[4][0], best[4][1]);
  bench::Report("20 x PROPFIND Depth 1, 10,000 entries", best[3][0], best[3][1]);
  bench::ResultLine("WebDAV PUT of 2,000 files of 4 KiB (speed / Apache)", best[5][1] / best[5][0], ">= 1.0", 1.0,
                    false);
  bench::ResultLine("WebDAV PUT of 2,000 files of 4 KiB, rclone (speed / Apache)", best[2][1] / best[2][0], ">= 0.9",
                    0.9, false);
  bench::ResultLine("A search right after each upload finds the file (share found)",
                    static_cast<double>(found) / nfiles, ">= 1.0", 1.0, false);
  bench::ResultLine("WebDAV PROPFIND Depth 1, 10,000 entries (time / Apache)", best[3][0] / best[3][1], "<= 1.2", 1.2,
                    true);
  return 0;
}
