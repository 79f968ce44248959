// SFTP transfers with OpenSSH's sftp -b against the real executable and
// against OpenSSH's own sshd with internal-sftp serving the same folder
// (scripts/sshd-private.sh), side by side in one run: get and put of one
// large file with the aes128-gcm@openssh.com cipher, put and get of many
// small files, and the same small files put by "rclone copy --transfers 8"
// (eight transfers at once, each sending its next file as soon as the last
// is stored). Both servers are signed in to with the same key. Sizes from
// TAVMO_BENCH_SFTP_MIB (default 1024), TAVMO_BENCH_SFTP_FILES (default 2000
// files of 4 KiB), rounds from TAVMO_BENCH_ROUNDS (default 3; the median of
// each is reported, with each round's small-file times, the order
// alternating); the load average is printed. The
// executable is TAVMO_BIN, else the one of this build folder; the scripts
// are found beside the build folder or in TAVMO_SOURCE_DIR. Needs sftp,
// sshd, curl; rclone for its figure.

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

constexpr const char* kBenchPassword = "sftp bench password 1";

// sftp -b with the key; the batch on standard input; true when it succeeds.
bool sftpBatch(const fs::path& key, int port, const std::string& user, const std::string& batch,
               const fs::path& home) {
  std::string cmd = "HOME=" + home.string() + " sftp -q -F /dev/null -o StrictHostKeyChecking=no -o " +
                    "UserKnownHostsFile=/dev/null -o LogLevel=ERROR -o IdentitiesOnly=yes -o " +
                    "PasswordAuthentication=no -c aes128-gcm@openssh.com -i " + key.string() + " -P " +
                    std::to_string(port) + " -b - " + user + "@127.0.0.1 >/dev/null 2>&1 <<'EOF'\n" + batch +
                    "EOF\necho $?";
  return benchnet::Run(cmd) == "0\n";
}

// rclone copy of the folder src to path on the SFTP server at port, eight
// transfers at once, signed in with the key; true when it succeeds.
bool rcloneCopy(const fs::path& key, int port, const std::string& user, const fs::path& src,
                const std::string& path, const fs::path& home) {
  std::string remote = ":sftp,host=127.0.0.1,port=" + std::to_string(port) + ",user=" + user + ",key_file='" +
                       key.string() + "',shell_type=none,disable_hashcheck=true:" + path;
  std::string cmd = "HOME=" + home.string() + " rclone copy --config /dev/null --transfers 8 --checkers 8 " +
                    src.string() + " \"" + remote + "\" >/dev/null 2>&1; echo $?";
  return benchnet::Run(cmd) == "0\n";
}

}  // namespace

int main() {
  int rounds = 3;
  if (const char* r = std::getenv("TAVMO_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  int64_t mib = 1024;
  if (const char* s = std::getenv("TAVMO_BENCH_SFTP_MIB")) mib = std::max<int64_t>(1, std::atoll(s));
  int files = 2000;
  if (const char* s = std::getenv("TAVMO_BENCH_SFTP_FILES")) files = std::max(1, std::atoi(s));
  for (const char* p : {"sftp", "curl", "nc", "ssh-keygen"}) {
    if (!benchnet::Have(p)) {
      std::printf("%s not available: SFTP comparison skipped\n", p);
      return 0;
    }
  }
  if (!fs::exists(bench::Executable())) {
    std::printf("no executable at %s (set TAVMO_BIN): SFTP comparison skipped\n", bench::Executable().c_str());
    return 0;
  }
  bench::TempDir tmp("sftp");
  fs::permissions(tmp.path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::path root = tmp.path / "files", local = tmp.path / "local", home = tmp.path / "home";
  for (const auto& d : {root, local / "small", home}) fs::create_directories(d);
  fs::permissions(root, fs::perms::all);
  if (!bench::WriteBig(root / "big.bin", mib << 20) || !bench::WriteBig(local / "big.bin", mib << 20)) {
    std::fprintf(stderr, "source files not written\n");
    return 1;
  }
  std::string small(4 * 1024, 's');
  for (int i = 0; i < files; i++) std::ofstream(local / "small" / ("f" + std::to_string(i))) << small;

  // The reference: OpenSSH's sshd, unprivileged, forced into internal-sftp
  // in the same folder.
  bench::PrivatePeer sshd("sshd", tmp.path / "sshd", root);
  if (!sshd.Skip.empty() || sshd.Read("port").empty()) {
    std::printf("sshd did not start (%s): SFTP comparison skipped\n", sshd.Skip.empty() ? "no port" : sshd.Skip.c_str());
    return 0;
  }
  int refPort = std::stoi(sshd.Read("port"));
  std::string refUser = sshd.Read("user");
  fs::path key = sshd.dir / "client_key";

  bench::Tavmo ours;
  int sftpPort = benchnet::FreePort();
  std::vector<std::string> env = bench::LocalStorageEnv(root);
  env.insert(env.end(), {std::string("TAVMO_ADMIN_PASSWORD=") + kBenchPassword, "TAVMO_SFTP=1",
                         "TAVMO_SFTP_ADDR=127.0.0.1:" + std::to_string(sftpPort)});
  if (!ours.Start(tmp.path / "data", tmp.path / "tavmo.log", env, [&] {
        return benchnet::Run("nc -w1 127.0.0.1 " + std::to_string(sftpPort) + " </dev/null").starts_with("SSH-2.0-tavmo");
      })) {
    std::fprintf(stderr, "tavmo did not start; see %s\n", (tmp.path / "tavmo.log").c_str());
    return 1;
  }
  // The same key signs in to ours, registered through the credential routes.
  std::string base = "http://127.0.0.1:" + std::to_string(ours.http);
  std::string token = benchnet::Run("curl -s -H 'Content-Type: application/json' -d '{\"email\":\"admin\",\"password\":\"" +
                                    std::string(kBenchPassword) + "\"}' " + base +
                                    "/api/auth/login | sed -n 's/.*\"token\":\"\\([^\"]*\\)\".*/\\1/p'");
  token.erase(token.find_last_not_of("\n") + 1);
  std::string pub = sshd.Read("client_key.pub");
  benchnet::Run("curl -s -o /dev/null -H 'Cookie: tavmo_session=" + token +
                "' -H 'Content-Type: application/json' -d '{\"key\":\"" + pub + "\"}' " + base + "/api/auth/ssh-keys");

  struct side {
    int port;
    std::string user, prefix;
  };
  side us{sftpPort, "admin", "/Files/"}, ref{refPort, refUser, ""};
  auto run = [&](const side& s, const std::string& batch) {
    if (!sftpBatch(key, s.port, s.user, batch, home)) std::fprintf(stderr, "a batch failed on port %d\n", s.port);
  };
  auto clean = [&] {
    std::error_code ec;
    fs::remove(root / "up.bin", ec);
    fs::remove_all(root / "up_small", ec);
    fs::remove_all(root / "rc_small", ec);
    fs::remove_all(local / "got_small", ec);
    fs::remove(local / "got.bin", ec);
    ::sync();
  };

  // Each round's times; the medians are reported.
  std::vector<double> getUs, getRef, putUs, putRef, smallPutUs, smallPutRef, smallGetUs, smallGetRef, rcUs, rcRef;
  const bool rclone = benchnet::Have("rclone");
  for (int r = 0; r < rounds; r++) {
    for (int turn = 0; turn < 2; turn++) {
      bool oursFirst = (r + turn) % 2 == 0;
      const side& s = oursFirst ? us : ref;
      auto& get = oursFirst ? getUs : getRef;
      auto& put = oursFirst ? putUs : putRef;
      auto& sput = oursFirst ? smallPutUs : smallPutRef;
      auto& sget = oursFirst ? smallGetUs : smallGetRef;
      auto& rc = oursFirst ? rcUs : rcRef;
      clean();
      get.push_back(bench::BestSeconds(1, [&] { run(s, "get " + s.prefix + "big.bin " + (local / "got.bin").string() + "\n"); }));
      clean();
      put.push_back(bench::BestSeconds(1, [&] { run(s, "put " + (local / "big.bin").string() + " " + s.prefix + "up.bin\n"); }));
      clean();
      sput.push_back(bench::BestSeconds(1, [&] {
        run(s, "put -r " + (local / "small").string() + " " + s.prefix + "up_small\n");
      }));
      sget.push_back(bench::BestSeconds(1, [&] {
        run(s, "get -r " + s.prefix + "up_small " + (local / "got_small").string() + "\n");
      }));
      if (rclone) {
        ::sync();
        rc.push_back(bench::BestSeconds(1, [&] {
          if (!rcloneCopy(key, s.port, s.user, local / "small", s.prefix + "rc_small", home))
            std::fprintf(stderr, "rclone copy failed on port %d\n", s.port);
        }));
      }
    }
  }
  clean();
  std::printf("SFTP, ours (tavmo) against OpenSSH's internal-sftp, median of %d rounds (load average %s):\n", rounds,
              benchnet::Run("cut -d' ' -f1-3 /proc/loadavg | tr -d '\\n'").c_str());
  for (size_t r = 0; r < smallPutUs.size(); r++) {
    std::printf("round %zu: sftp put -r ours %.3f s, reference %.3f s (%.2f)", r + 1, smallPutUs[r], smallPutRef[r],
                smallPutRef[r] / smallPutUs[r]);
    if (rclone) std::printf("; rclone ours %.3f s, reference %.3f s (%.2f)", rcUs[r], rcRef[r], rcRef[r] / rcUs[r]);
    std::printf("\n");
  }
  const double getU = bench::Median(getUs), getR = bench::Median(getRef), putU = bench::Median(putUs),
               putR = bench::Median(putRef), sputU = bench::Median(smallPutUs), sputR = bench::Median(smallPutRef),
               sgetU = bench::Median(smallGetUs), sgetR = bench::Median(smallGetRef);
  const double rcU = rclone ? bench::Median(rcUs) : 0, rcR = rclone ? bench::Median(rcRef) : 0;
  char what[96];
  std::snprintf(what, sizeof what, "sftp get of %lld MiB (aes128-gcm)", static_cast<long long>(mib));
  bench::Report(what, getU, getR);
  std::snprintf(what, sizeof what, "sftp put of %lld MiB (aes128-gcm)", static_cast<long long>(mib));
  bench::Report(what, putU, putR);
  std::snprintf(what, sizeof what, "sftp put -r of %d files of 4 KiB", files);
  bench::Report(what, sputU, sputR);
  std::snprintf(what, sizeof what, "sftp get -r of %d files of 4 KiB", files);
  bench::Report(what, sgetU, sgetR);
  if (rclone) {
    std::snprintf(what, sizeof what, "rclone copy --transfers 8 of %d files of 4 KiB", files);
    bench::Report(what, rcU, rcR);
  }
  bench::ResultLine("SFTP put of 1 GiB, aes128-gcm (speed / OpenSSH)", putR / putU, ">= 0.95", 0.95, false);
  bench::ResultLine("SFTP put of 2,000 small files (speed / OpenSSH)", sputR / sputU, ">= 0.9", 0.9, false);
  if (rclone) {
    bench::ResultLine("SFTP put of 2,000 small files, rclone 8 transfers (speed / OpenSSH)", rcR / rcU, ">= 0.9",
                      0.9, false);
  }
  return 0;
}
