// FTPS transfers with lftp against the real executable and against vsftpd
// serving the same folder over explicit TLS (scripts/vsftpd-private.sh),
// side by side in one run: get and put of one large file, and mirrors of
// many small files both ways. Both sides force TLS on the control and the
// data connections. Sizes from TAVMO_BENCH_FTP_MIB (default 1024),
// TAVMO_BENCH_FTP_FILES (default 1000 files of 16 KiB), rounds from
// TAVMO_BENCH_ROUNDS (default 3; the best of each is kept, the order
// alternating). The executable is TAVMO_BIN, else the one of this build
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
  };
  // vsftpd runs unprivileged without a chroot: its paths are relative to
  // the folder it starts in.
  side us{ftpPort, "admin", kBenchPassword, "/Files/"}, ref{refPort, "anonymous", "x", ""};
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

  double getUs = 1e100, getRef = 1e100, putUs = 1e100, putRef = 1e100;
  double mirrorUpUs = 1e100, mirrorUpRef = 1e100, mirrorDownUs = 1e100, mirrorDownRef = 1e100;
  for (int r = 0; r < rounds; r++) {
    for (int turn = 0; turn < 2; turn++) {
      bool oursFirst = (r + turn) % 2 == 0;
      const side& s = oursFirst ? us : ref;
      double& get = oursFirst ? getUs : getRef;
      double& put = oursFirst ? putUs : putRef;
      double& mup = oursFirst ? mirrorUpUs : mirrorUpRef;
      double& mdown = oursFirst ? mirrorDownUs : mirrorDownRef;
      clean();
      get = std::min(get, bench::BestSeconds(1, [&] {
        run(s, "get " + s.prefix + "big.bin -o " + (local / "got.bin").string());
      }));
      clean();
      put = std::min(put, bench::BestSeconds(1, [&] {
        run(s, "put " + (local / "big.bin").string() + " -o " + s.prefix + "pub/up.bin");
      }));
      clean();
      mup = std::min(mup, bench::BestSeconds(1, [&] {
        run(s, "mirror -R -P 8 " + (local / "small").string() + " " + s.prefix + "pub/up_small");
      }));
      mdown = std::min(mdown, bench::BestSeconds(1, [&] {
        run(s, "mirror " + s.prefix + "pub/up_small " + (local / "got_small").string());
      }));
    }
  }
  clean();
  char what[96];
  std::snprintf(what, sizeof what, "lftp get of %lld MiB over TLS", static_cast<long long>(mib));
  bench::Report(what, getUs, getRef);
  std::snprintf(what, sizeof what, "lftp put of %lld MiB over TLS", static_cast<long long>(mib));
  bench::Report(what, putUs, putRef);
  std::snprintf(what, sizeof what, "lftp mirror -R of %d files of 16 KiB", files);
  bench::Report(what, mirrorUpUs, mirrorUpRef);
  std::snprintf(what, sizeof what, "lftp mirror of %d files of 16 KiB", files);
  bench::Report(what, mirrorDownUs, mirrorDownRef);
  bench::ResultLine("FTPS upload of 2,000 small files, 8 in parallel (speed / vsftpd)", mirrorUpRef / mirrorUpUs,
                    ">= 0.9", 0.9, false);
  return 0;
}
