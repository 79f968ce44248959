// bench-deps: tavmo_storage_drivers_smb tavmo_storage
// The SMB storage driver reading one large file from a private Samba smbd
// (scripts/smbd-private.sh), beside `smbclient -c get` of the same file
// from the same server, in one run: best of TAVMO_BENCH_ROUNDS rounds
// (default 3), the order alternating. Size in MiB from TAVMO_BENCH_SMB_MIB
// (default 1024). Needs smbd and smbclient.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "backends/storage/drivers/smb/smb.h"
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
  if (const char* s = std::getenv("TAVMO_BENCH_SMB_MIB")) mib = std::max<int64_t>(1, std::atoll(s));
  if (!benchnet::Have("smbclient")) {
    std::printf("smbclient not available: SMB download comparison skipped\n");
    return 0;
  }
  bench::TempDir tmp("smb-storage");
  fs::permissions(tmp.path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::path root = tmp.path / "root";
  fs::create_directories(root);
  if (!bench::WriteBig(root / "big.bin", mib << 20)) {
    std::fprintf(stderr, "source file not written\n");
    return 1;
  }
  bench::PrivatePeer peer("smbd", tmp.path / "peer", root);
  if (!peer.Skip.empty()) {
    std::printf("smbd did not start (%s): SMB download comparison skipped\n", peer.Skip.c_str());
    return 0;
  }
  int port = std::atoi(peer.Read("port").c_str());
  std::string user = peer.Read("user"), password = peer.Read("password");

  storage::smb::Register();
  auto d = storage::Get("smb");
  if (!d) return 1;
  storage::Config cfg{{"host", "127.0.0.1"}, {"port", port}, {"share", "files"}, {"user", user}, {"password", password}};
  if (auto st = (*d)->Init(base::Context(), cfg); !st) {
    std::fprintf(stderr, "init: %s\n", st.error().message().c_str());
    return 1;
  }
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
      if (!n) {
        std::fprintf(stderr, "driver read: %s\n", n.error().message().c_str());
        std::exit(1);
      }
      if (*n == 0) break;
      total += static_cast<int64_t>(*n);
    }
    (void)(*r)->Close();
    if (total != (mib << 20)) {
      std::fprintf(stderr, "driver read %lld bytes\n", static_cast<long long>(total));
      std::exit(1);
    }
  };
  fs::path auth = tmp.path / "auth";
  benchnet::Run("umask 077; printf 'username = %s\\npassword = %s\\n' '" + user + "' '" + password + "' > '" +
                auth.string() + "'");
  std::string cmd = "smbclient -s /dev/null -p " + std::to_string(port) + " //127.0.0.1/files -A '" + auth.string() +
                    "' -c 'get big.bin /dev/null' >/dev/null 2>&1; echo $?";
  auto ref = [&] {
    if (benchnet::Run(cmd) != "0\n") {
      std::fprintf(stderr, "smbclient get failed\n");
      std::exit(1);
    }
  };
  auto [best_ours, best_ref] = bench::BestAlternating(rounds, ours, ref);
  std::printf("SMB download of %lld MiB, the SMB storage driver against smbclient -c get, best of %d rounds:\n",
              static_cast<long long>(mib), rounds);
  std::printf("driver %.3f s  smbclient %.3f s  driver at %.1f%% of smbclient's speed (goal 90%%)\n", best_ours,
              best_ref, 100.0 * best_ref / best_ours);
  (void)storage::CloseDriver(**d);
  return 0;
}
