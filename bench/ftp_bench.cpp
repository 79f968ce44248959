// FTPS transfers with lftp against the real executable and against vsftpd
// serving the same folder over explicit TLS (scripts/vsftpd-private.sh),
// side by side in one run: get and put of one large file, and mirrors of
// many small files both ways, with the CPU each server spent on the small
// uploads (ours: the process; vsftpd: its listener and the session
// processes it forked and reaped, from /proc/<pid>/stat, read once the
// server has gone quiet after the mirror). Both sides force TLS on the
// control and the data connections. Sizes from TAVMO_BENCH_FTP_MIB
// (default 1024), TAVMO_BENCH_FTP_FILES (default 2000 files of 16 KiB),
// rounds from TAVMO_BENCH_ROUNDS (default 3; the median of each is
// reported, with each round's small-upload figures, the order
// alternating); the load average is printed. TAVMO_BENCH_FTP_DOWN=0 leaves
// out the small-file download mirror (one file at a time, the longest part
// and no goal's). The executable is TAVMO_BIN, else the one of this build
// folder; the script is found beside the build folder or in
// TAVMO_SOURCE_DIR. Needs lftp, vsftpd, openssl, curl.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_net.h"
#include "bench_tavmo.h"
#include "result_line.h"
#include "best_time.h"
#include "big_file.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;

constexpr const char* kBenchPassword = "ftp bench password 1";

// lftp over TLS with protected data; true when every command succeeds.
bool lftp(int port, const std::string& user, const std::string& password, const std::string& script,
          const fs::path& home) {
  std::string cmds = "set ftp:ssl-force true; set ftp:ssl-protect-data true; set ssl:verify-certificate no; "
                     "set net:max-retries 1; set cmd:fail-exit true; set xfer:clobber true; set mirror:parallel-transfer-count 1; "
                     "open -u '" + user + "," + password + "' -p " + std::to_string(port) + " 127.0.0.1; " + script;
  return benchnet::Run("HOME=" + home.string() + " lftp -c \"" + cmds + "\" >/dev/null 2>&1; echo $?") == "0\n";
}

// Whether pid has children that are still running (vsftpd's sessions).
bool hasChildren(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::string kids;
  f >> kids;
  return !kids.empty();
}

// The CPU figure of pid once it is quiet: its sessions gone and its count
// unchanged over a quarter second (work a server does after the last
// answer, as indexing, is counted), within 30 s.
double quietCPU(pid_t pid) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  double last = benchnet::CPUSecondsWithReaped(pid);
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    double now = benchnet::CPUSecondsWithReaped(pid);
    if (now == last && !hasChildren(pid)) return now;
    last = now;
  }
  return last;
}

}  // namespace

int main() {
  int rounds = 3;
  if (const char* r = std::getenv("TAVMO_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  int64_t mib = 1024;
  if (const char* s = std::getenv("TAVMO_BENCH_FTP_MIB")) mib = std::max<int64_t>(1, std::atoll(s));
  int files = 2000;
  if (const char* s = std::getenv("TAVMO_BENCH_FTP_FILES")) files = std::max(1, std::atoi(s));
  for (const char* p : {"lftp", "curl", "openssl"}) {
    if (!benchnet::Have(p)) {
      std::printf("%s not available: FTPS comparison skipped\n", p);
      return 0;
    }
  }
  if (!fs::exists(bench::Executable())) {
    std::printf("no executable at %s (set TAVMO_BIN): FTPS comparison skipped\n", bench::Executable().c_str());
    return 0;
  }
  bench::TempDir tmp("ftp");
  fs::permissions(tmp.path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::path root = tmp.path / "files", local = tmp.path / "local", home = tmp.path / "home";
  for (const auto& d : {root, local / "small", home}) fs::create_directories(d);
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  if (!bench::WriteBig(root / "big.bin", mib << 20) || !bench::WriteBig(local / "big.bin", mib << 20)) {
    std::fprintf(stderr, "source files not written\n");
    return 1;
  }
  fs::permissions(root / "big.bin", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                        fs::perms::others_read);
  std::string small(16 * 1024, 's');
  for (int i = 0; i < files; i++) std::ofstream(local / "small" / ("f" + std::to_string(i))) << small;

  // The reference: vsftpd, unprivileged, serving the same folder.
  bench::PrivatePeer vs("vsftpd", tmp.path / "vsftpd", root);
  if (!vs.Skip.empty() || vs.Read("port").empty()) {
    std::printf("vsftpd did not start (%s): FTPS comparison skipped\n", vs.Skip.empty() ? "no port" : vs.Skip.c_str());
    return 0;
  }
  int refPort = std::stoi(vs.Read("port"));
  pid_t refPid = static_cast<pid_t>(std::atoi(vs.Read("vsftpd.pid").c_str()));

  bench::Tavmo ours;
  int ftpPort = benchnet::FreePort();
  std::vector<std::string> env = bench::LocalStorageEnv(root);
  env.insert(env.end(), {std::string("TAVMO_ADMIN_PASSWORD=") + kBenchPassword, "TAVMO_FTPS=1",
                         "TAVMO_FTPS_ADDR=127.0.0.1:" + std::to_string(ftpPort)});
  if (!ours.Start(tmp.path / "data", tmp.path / "tavmo.log", env, [&] {
        return benchnet::Run("timeout 2 bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(ftpPort) +
                             "; head -c 3 <&3'") == "220";
      })) {
    std::fprintf(stderr, "tavmo did not start; see %s\n", (tmp.path / "tavmo.log").c_str());
    return 1;
  }

  struct side {
    int port;
    std::string user, password, prefix;
    pid_t pid;
  };
  // vsftpd runs unprivileged without a chroot: its paths are relative to
  // the folder it starts in.
  side us{ftpPort, "admin", kBenchPassword, "/Files/", ours.pid}, ref{refPort, "anonymous", "x", "", refPid};
  auto run = [&](const side& s, const std::string& cmds) {
    if (!lftp(s.port, s.user, s.password, cmds, home)) std::fprintf(stderr, "lftp failed on port %d\n", s.port);
  };
  auto clean = [&] {
    std::error_code ec;
    fs::remove(root / "pub/up.bin", ec);
    fs::remove_all(root / "pub/up_small", ec);
    fs::remove_all(local / "got_small", ec);
    fs::remove(local / "got.bin", ec);
    ::sync();
  };

  // Each round's figures; the medians are reported.
  const bool down = bench::EnvInt("TAVMO_BENCH_FTP_DOWN", 1) != 0;
  std::vector<double> getUs, getRef, putUs, putRef, mirrorUpUs, mirrorUpRef, mirrorDownUs, mirrorDownRef, cpuUs,
      cpuRef;
  for (int r = 0; r < rounds; r++) {
    for (int turn = 0; turn < 2; turn++) {
      bool oursFirst = (r + turn) % 2 == 0;
      const side& s = oursFirst ? us : ref;
      auto& get = oursFirst ? getUs : getRef;
      auto& put = oursFirst ? putUs : putRef;
      auto& mup = oursFirst ? mirrorUpUs : mirrorUpRef;
      auto& mdown = oursFirst ? mirrorDownUs : mirrorDownRef;
      auto& cpu = oursFirst ? cpuUs : cpuRef;
      clean();
      get.push_back(bench::BestSeconds(1, [&] {
        run(s, "get " + s.prefix + "big.bin -o " + (local / "got.bin").string());
      }));
      clean();
      put.push_back(bench::BestSeconds(1, [&] {
        run(s, "put " + (local / "big.bin").string() + " -o " + s.prefix + "pub/up.bin");
      }));
      clean();
      double cpu0 = quietCPU(s.pid);
      mup.push_back(bench::BestSeconds(1, [&] {
        run(s, "mirror -R -P 8 " + (local / "small").string() + " " + s.prefix + "pub/up_small");
      }));
      cpu.push_back(quietCPU(s.pid) - cpu0);
      if (down) {
        mdown.push_back(bench::BestSeconds(1, [&] {
          run(s, "mirror " + s.prefix + "pub/up_small " + (local / "got_small").string());
        }));
      }
    }
  }
  clean();
  std::printf("FTPS, ours (tavmo) against vsftpd, median of %d rounds (load average %s):\n", rounds,
              benchnet::Run("cut -d' ' -f1-3 /proc/loadavg | tr -d '\\n'").c_str());
  auto perFile = [&](double s) { return s * 1000.0 / files; };
  for (size_t r = 0; r < mirrorUpUs.size(); r++) {
    std::printf("round %zu: mirror -R ours %.3f s, reference %.3f s (%.2f); server CPU per upload ours %.3f ms, "
                "reference %.3f ms (%.2fx)\n",
                r + 1, mirrorUpUs[r], mirrorUpRef[r], mirrorUpRef[r] / mirrorUpUs[r], perFile(cpuUs[r]),
                perFile(cpuRef[r]), cpuRef[r] > 0 ? cpuUs[r] / cpuRef[r] : 0);
  }
  const double cpuU = bench::Median(cpuUs), cpuR = bench::Median(cpuRef);
  char what[96];
  std::snprintf(what, sizeof what, "lftp get of %lld MiB over TLS", static_cast<long long>(mib));
  bench::Report(what, bench::Median(getUs), bench::Median(getRef));
  std::snprintf(what, sizeof what, "lftp put of %lld MiB over TLS", static_cast<long long>(mib));
  bench::Report(what, bench::Median(putUs), bench::Median(putRef));
  std::snprintf(what, sizeof what, "lftp mirror -R of %d files of 16 KiB", files);
  bench::Report(what, bench::Median(mirrorUpUs), bench::Median(mirrorUpRef));
  if (down) {
    std::snprintf(what, sizeof what, "lftp mirror of %d files of 16 KiB", files);
    bench::Report(what, bench::Median(mirrorDownUs), bench::Median(mirrorDownRef));
  }
  std::printf("server CPU per small upload: ours %.3f ms, vsftpd %.3f ms\n", perFile(cpuU), perFile(cpuR));
  bench::ResultLine("FTPS upload of 2,000 small files, 8 in parallel (speed / vsftpd)",
                    bench::Median(mirrorUpRef) / bench::Median(mirrorUpUs), ">= 0.9", 0.9, false);
  bench::ResultLine("FTPS CPU per small upload (ours / vsftpd)", cpuR > 0 ? cpuU / cpuR : 0, "<= 1.5", 1.5, true);
  return 0;
}
