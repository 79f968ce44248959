// bench-deps: tavmo_storage_drivers_ftp tavmo_storage
// The FTP storage driver reading one large file over FTPS from a private
// vsftpd (scripts/vsftpd-private.sh, TLS on sign-in and data; lftp does not
// resume the session on data connections, so vsftpd does not ask it to), beside `lftp get` of the same file from the same server, in one
// run: best of TAVMO_BENCH_ROUNDS rounds (default 3), the order alternating.
// Size in MiB from TAVMO_BENCH_FTP_MIB (default 1024). Needs lftp, vsftpd,
// openssl.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "backends/storage/drivers/ftp/ftp.h"
#include "backends/storage/storage.h"
#include "bench_net.h"
#include "bench_tavmo.h"
#include "best_time.h"
#include "big_file.h"
#include <nlohmann/json.hpp>
#include "catalogue/db/store.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;

}  // namespace

int main() {
  int rounds = 3;
  if (const char* r = std::getenv("TAVMO_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  int64_t mib = 1024;
  if (const char* s = std::getenv("TAVMO_BENCH_FTP_MIB")) mib = std::max<int64_t>(1, std::atoll(s));
  for (const char* p : {"lftp", "openssl"}) {
    if (!benchnet::Have(p)) {
      std::printf("%s not available: FTPS download comparison skipped\n", p);
      return 0;
    }
  }
  bench::TempDir tmp("ftp-storage");
  fs::permissions(tmp.path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::path root = tmp.path / "root", home = tmp.path / "home";
  fs::create_directories(root);
  fs::create_directories(home);
  bench::PrivatePeer peer("vsftpd", tmp.path / "peer", root);
  if (!peer.Skip.empty()) {
    std::printf("vsftpd did not start (%s): FTPS download comparison skipped\n", peer.Skip.c_str());
    return 0;
  }
  int port = std::atoi(peer.Read("port").c_str());
  if (!bench::WriteBig(root / "pub" / "big.bin", mib << 20)) {
    std::fprintf(stderr, "source file not written\n");
    return 1;
  }
  benchnet::Run("chmod a+r '" + (root / "pub" / "big.bin").string() + "'");

  storage::ftp::Register();
  auto d = storage::Get("ftp");
  if (!d) return 1;
  storage::Config cfg{{"host", "127.0.0.1"}, {"port", port}, {"user", "anonymous"}, {"password", "x"},
                      {"root", "pub"}, {"tls", true}, {"insecure_skip_tls_verify", true}};
  if (!(*d)->Init(base::Context(), cfg)) return 1;
  std::vector<char> buf(1 << 20);
  auto ours = [&] {
    auto r = (*d)->Read(base::Context(), "big.bin");
    if (!r) {
      std::fprintf(stderr, "driver read: %s\n", r.error().message().c_str());
      std::exit(1);
    }
    int64_t total = 0;
    for (;;) {
      auto n = (*r)->Read(buf.data(), buf.size());
      if (!n || *n == 0) break;
      total += static_cast<int64_t>(*n);
    }
    (void)(*r)->Close();
    if (total != (mib << 20)) {
      std::fprintf(stderr, "driver read %lld bytes\n", static_cast<long long>(total));
      std::exit(1);
    }
  };
  std::string cmds = "set ftp:ssl-force true; set ftp:ssl-protect-data true; set ssl:verify-certificate no; "
                     "set net:max-retries 1; set cmd:fail-exit true; set xfer:clobber true; open -u anonymous,x -p " +
                     std::to_string(port) + " 127.0.0.1; get pub/big.bin -o /dev/null";
  auto ref = [&] {
    if (benchnet::Run("HOME=" + home.string() + " lftp -c \"" + cmds + "\" >/dev/null 2>&1; echo $?") != "0\n") {
      std::fprintf(stderr, "lftp get failed\n");
      std::exit(1);
    }
  };
  auto [best_ours, best_ref] = bench::BestAlternating(rounds, ours, ref);
  std::printf("FTPS download of %lld MiB, the FTP storage driver against lftp get, best of %d rounds:\n",
              static_cast<long long>(mib), rounds);
  std::printf("driver %.3f s  lftp %.3f s  driver at %.1f%% of lftp's speed (goal 90%%)\n", best_ours, best_ref,
              100.0 * best_ref / best_ours);
  (void)storage::CloseDriver(**d);
  return 0;
}
