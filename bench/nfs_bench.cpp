// nfs-cp (libnfs) of one large file each way through the NFSv3 server of the
// real executable and through nfs-ganesha with its VFS back end exporting
// the same folder (scripts/ganesha-private.sh: ganesha cannot run
// unprivileged, so the script runs it as root in namespaces of its own and
// its client runs there too), in one run. Size in MiB from
// TAVMO_BENCH_NFS_MIB (default 256), rounds from TAVMO_BENCH_ROUNDS
// (default 3; the best of each side is kept, the order alternating). The
// executable is TAVMO_BIN, else the one of this build folder. Needs
// nfs-cp, curl and what the script needs.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench_net.h"
#include "bench_tavmo.h"
#include "best_time.h"
#include "big_file.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;

constexpr const char* kNfsBenchPassword = "nfs bench password 1";

// A JSON request to our server; the parsed answer (discarded on failure).
nlohmann::json nfsBenchCall(int port, const std::string& path, const nlohmann::json& body,
                            const std::string& cookie = "") {
  std::string cmd = "curl -s -X POST -H 'Content-Type: application/json' ";
  if (!cookie.empty()) cmd += "-H 'Cookie: tavmo_session=" + cookie + "' ";
  cmd += "--data-binary '" + body.dump() + "' http://127.0.0.1:" + std::to_string(port) + path;
  return nlohmann::json::parse(benchnet::Run(cmd), nullptr, false);
}

bool nfsCopy(const std::string& prefix, const std::string& from, const std::string& to) {
  std::string out = benchnet::Run(prefix + "nfs-cp '" + from + "' '" + to + "' 2>&1; echo rc=$?");
  if (out.find("rc=0") == std::string::npos) {
    std::fprintf(stderr, "nfs-cp %s %s: %s", from.c_str(), to.c_str(), out.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main() {
  int rounds = 3;
  if (const char* r = std::getenv("TAVMO_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  int64_t mib = 256;
  if (const char* s = std::getenv("TAVMO_BENCH_NFS_MIB")) mib = std::max<int64_t>(1, std::atoll(s));
  for (const char* p : {"nfs-cp", "curl"}) {
    if (!benchnet::Have(p)) {
      std::printf("%s not available: NFS comparison skipped\n", p);
      return 0;
    }
  }
  if (!fs::exists(bench::Executable())) {
    std::printf("no executable at %s (set TAVMO_BIN): NFS comparison skipped\n", bench::Executable().c_str());
    return 0;
  }
  bench::TempDir tmp("nfs");
  fs::path root = tmp.path / "files", local = tmp.path / "local";
  for (const auto& d : {root, local, tmp.path / "data"}) fs::create_directories(d);
  if (!bench::WriteBig(root / "big.bin", mib << 20) || !bench::WriteBig(local / "big.bin", mib << 20)) {
    std::fprintf(stderr, "source files not written\n");
    return 1;
  }

  bench::PrivatePeer ganesha("ganesha", tmp.path / "ganesha", root);
  if (!ganesha.Skip.empty()) {
    std::printf("nfs-ganesha did not start (%s): NFS comparison skipped\n", ganesha.Skip.c_str());
    return 0;
  }
  std::string inRef = "nsenter --target " + ganesha.Read("netns") + " --net -- ";
  std::string refURL = "nfs://127.0.0.1" + root.string() + "/%s?version=3&nfsport=" + ganesha.Read("nfsport") +
                       "&mountport=" + ganesha.Read("mountport");

  int nfsPort = benchnet::FreePort();
  bench::Tavmo ours;
  std::vector<std::string> env = bench::LocalStorageEnv(root);
  env.insert(env.end(), {std::string("TAVMO_ADMIN_PASSWORD=") + kNfsBenchPassword, "TAVMO_NFS=1",
                         "TAVMO_NFS_ADDR=127.0.0.1:" + std::to_string(nfsPort)});
  if (!ours.Start(tmp.path / "data", tmp.path / "tavmo.log", env, [&] {
        return benchnet::Run("bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(nfsPort) + "' 2>&1").empty();
      })) {
    std::fprintf(stderr, "tavmo did not start; see %s\n", (tmp.path / "tavmo.log").c_str());
    return 1;
  }
  auto login = nfsBenchCall(ours.http, "/api/auth/login", {{"email", "admin"}, {"password", kNfsBenchPassword}});
  std::string token = login.is_object() && login.contains("token") ? login["token"].get<std::string>() : "";
  auto made = nfsBenchCall(ours.http, "/api/auth/nfs-exports", {{"label", "bench"}, {"storage", "Files"}}, token);
  if (!made.is_object() || !made.contains("path")) {
    std::fprintf(stderr, "no export minted: %s\n", made.dump().c_str());
    return 1;
  }
  std::string oursURL = "nfs://127.0.0.1" + made["path"].get<std::string>() + "/%s?version=3&nfsport=" +
                        std::to_string(nfsPort) + "&mountport=" + std::to_string(nfsPort);
  auto at = [](const std::string& pattern, const std::string& file) {
    std::string u = pattern;
    return u.replace(u.find("%s"), 2, file);
  };

  double best[2][2] = {{1e100, 1e100}, {1e100, 1e100}};  // [read, write][ours, ganesha]
  bool failed = false;
  for (int r = 0; r < rounds && !failed; ++r) {
    for (int turn = 0; turn < 2; ++turn) {
      int side = (r + turn) % 2;  // 0 ours, 1 ganesha
      const std::string& pattern = side == 0 ? oursURL : refURL;
      const std::string prefix = side == 0 ? "" : inRef;
      // A new name each round: a server's cache may still hold a file
      // removed behind its back.
      std::string up = (side == 0 ? "up-ours-" : "up-ref-") + std::to_string(r) + ".bin";
      std::error_code ec;
      fs::remove(local / "got.bin", ec);
      if (r > 0) fs::remove(root / ((side == 0 ? "up-ours-" : "up-ref-") + std::to_string(r - 1) + ".bin"), ec);
      ::sync();
      best[0][side] = std::min(best[0][side], bench::BestSeconds(1, [&] {
        failed |= !nfsCopy(prefix, at(pattern, "big.bin"), (local / "got.bin").string());
      }));
      ::sync();
      // A write is done once the file stands whole in the folder (ours
      // stores a file's spool on COMMIT or when it has been idle).
      best[1][side] = std::min(best[1][side], bench::BestSeconds(1, [&] {
        failed |= !nfsCopy(prefix, (local / "big.bin").string(), at(pattern, up));
        for (int i = 0; i < 600 && !failed; ++i) {
          std::error_code sec;
          if (fs::file_size(root / up, sec) == static_cast<uintmax_t>(mib << 20) && !sec) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }));
    }
  }
  if (failed) return 1;
  char what[96];
  std::snprintf(what, sizeof what, "nfs-cp read of %lld MiB (goal 80%%)", static_cast<long long>(mib));
  bench::Report(what, best[0][0], best[0][1]);
  std::snprintf(what, sizeof what, "nfs-cp write of %lld MiB (goal 50%%)", static_cast<long long>(mib));
  bench::Report(what, best[1][0], best[1][1]);
  return 0;
}
