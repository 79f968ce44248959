// nfs-cp (libnfs) of one large file each way through the NFSv3 server of the
// real executable and through nfs-ganesha with its VFS back end exporting
// the same folder (scripts/ganesha-private.sh: ganesha cannot run
// unprivileged, so the script runs it as root in namespaces of its own and
// its client runs there too), in one run. Size in MiB from
// TAVMO_BENCH_NFS_MIB (default 256), rounds from TAVMO_BENCH_ROUNDS
// (default 3; the best of each side is kept, the order alternating).
//
// Then 2,000 new files of 4 KiB written through each server by a bare
// NFSv3 client (tests/support/nfs_raw.h, AUTH_SYS), each file as a client
// writes one: CREATE, an unstable WRITE, COMMIT; over
// TAVMO_BENCH_NFS_CONNS connections at once (default 1). Prints each
// round's times, the CPU seconds each server process spent, the median
// speed ratio ours/ganesha (goal: at least 0.9) and its RESULT line.
//
// The executable is TAVMO_BIN, else the one of this build folder. Needs
// nfs-cp, curl and what the script needs.
//
// bench-deps: tavmo_base

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_net.h"
#include "bench_tavmo.h"
#include "best_time.h"
#include "big_file.h"
#include "result_line.h"
#include "../tests/support/nfs_raw.h"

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

// The ganesha.nfsd process whose command line names conf, or 0.
pid_t ganeshaPid(const std::string& conf) {
  pid_t found = 0;
  DIR* d = opendir("/proc");
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/cmdline");
    std::string cmd((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (cmd.find("ganesha.nfsd") != std::string::npos && cmd.find(conf) != std::string::npos) found = pid;
  }
  closedir(d);
  return found;
}

// Writes files new files of data named prefix-N into the export's root
// (mounted through mountPort) over conns connections at once, each in the network namespace of the
// process netns (none when empty); false when any step was refused.
bool smallWrites(int port, int mountPort, const std::string& mount, const std::string& netns, const std::string& prefix,
                 int files, int conns, const std::string& data) {
  std::atomic<int> next{0};
  std::atomic<bool> ok{true};
  std::vector<std::thread> ts;
  for (int c = 0; c < conns; ++c) {
    ts.emplace_back([&] {
      if (!netns.empty()) {
        int fd = ::open(("/proc/" + netns + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
          std::fprintf(stderr, "cannot enter the reference's network namespace\n");
          ok = false;
          if (fd >= 0) ::close(fd);
          return;
        }
        ::close(fd);
      }
      std::string root;
      {
        testnfs::Client m(mountPort, true);
        if (m.Connected()) root = m.Mount(mount);
      }
      testnfs::Client cl(port, true);
      if (root.empty() || !cl.Connected()) {
        std::fprintf(stderr, "mount of %s on port %d refused\n", mount.c_str(), port);
        ok = false;
        return;
      }
      for (int i; ok && (i = next.fetch_add(1)) < files;) {
        std::string fh, name = prefix + "-" + std::to_string(i) + ".bin";
        int st = cl.Create(root, name, false, fh);
        if (st == 0) st = cl.Write(fh, 0, data, testnfs::kUnstable);
        if (st == 0) st = cl.Commit(fh);
        if (st != 0) {
          std::fprintf(stderr, "%s on port %d: NFS status %d\n", name.c_str(), port, st);
          ok = false;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  return ok;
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

  // Many small files: what a build tree or a mail folder costs.
  const int files = 2000, conns = std::max(1, bench::EnvInt("TAVMO_BENCH_NFS_CONNS", 1));
  const std::string data(4096, 's');
  const std::string ourMount = made["path"].get<std::string>();
  const pid_t refPid = ganeshaPid((tmp.path / "ganesha" / "ganesha.conf").string());
  std::vector<double> ratios;
  std::printf("%d files of 4 KiB through %d connection(s): CREATE, unstable WRITE, COMMIT each\n", files, conns);
  for (int r = 0; r < rounds; ++r) {
    double secs[2] = {0, 0}, cpu[2] = {-1, -1};
    for (int turn = 0; turn < 2; ++turn) {
      int side = (r + turn) % 2;
      std::string prefix = (side == 0 ? "small-ours-" : "small-ref-") + std::to_string(r);
      ::sync();
      pid_t pid = side == 0 ? ours.pid : refPid;
      double cpu0 = pid > 0 ? benchnet::CPUSeconds(pid) : -1;
      auto t0 = std::chrono::steady_clock::now();
      bool ok = side == 0 ? smallWrites(nfsPort, nfsPort, ourMount, "", prefix, files, conns, data)
                          : smallWrites(std::atoi(ganesha.Read("nfsport").c_str()),
                                        std::atoi(ganesha.Read("mountport").c_str()), root.string(),
                                        ganesha.Read("netns"), prefix, files, conns, data);
      secs[side] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (pid > 0 && cpu0 >= 0) cpu[side] = benchnet::CPUSeconds(pid) - cpu0;
      if (!ok) return 1;
    }
    // Every file stands whole in the folder on both sides.
    for (const char* side : {"small-ours-", "small-ref-"}) {
      for (int i = 0; i < files; ++i) {
        fs::path f = root / (side + std::to_string(r) + "-" + std::to_string(i) + ".bin");
        std::error_code ec;
        if (fs::file_size(f, ec) != data.size() || ec) {
          std::fprintf(stderr, "%s is not whole\n", f.c_str());
          return 1;
        }
        fs::remove(f, ec);
      }
    }
    ratios.push_back(secs[1] / secs[0]);
    std::printf("  round %d: ours %.2f s (%.2f CPU-s), ganesha %.2f s (%.2f CPU-s), speed ratio %.2f\n", r + 1,
                secs[0], cpu[0], secs[1], cpu[1], ratios.back());
    std::fflush(stdout);
  }
  std::printf("NFSv3 write of %d files of 4 KiB: median speed ratio ours/ganesha %.2f (goal >= 0.9)\n", files,
              bench::Median(ratios));
  bench::ResultLine("NFSv3 write of 2,000 files of 4 KiB (speed / nfs-ganesha)", bench::Median(ratios), ">= 0.9", 0.9,
                    false);

  char what[96];
  std::snprintf(what, sizeof what, "nfs-cp read of %lld MiB (goal 80%%)", static_cast<long long>(mib));
  bench::Report(what, best[0][0], best[0][1]);
  std::snprintf(what, sizeof what, "nfs-cp write of %lld MiB (goal 50%%)", static_cast<long long>(mib));
  bench::Report(what, best[1][0], best[1][1]);
  return 0;
}
