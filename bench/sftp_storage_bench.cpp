// bench-deps: tavmo_storage_drivers_sftp tavmo_storage
// The SFTP storage driver against a private OpenSSH sshd serving a folder
// over internal-sftp (scripts/sshd-private.sh), beside OpenSSH's own sftp
// client on the same server, in one run: a download of one large file
// (driver Read against `sftp -b` get) and a listing of a folder of many
// entries (driver List against `sftp -b` `ls -l`). Best of
// TAVMO_BENCH_ROUNDS rounds (default 3), the order alternating. Size in MiB
// from TAVMO_BENCH_SFTP_MIB (default 1024), entries from
// TAVMO_BENCH_SFTP_ENTRIES (default 10000). Needs sftp and sshd.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backends/storage/drivers/sftp/sftp.h"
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
  if (const char* s = std::getenv("TAVMO_BENCH_SFTP_MIB")) mib = std::max<int64_t>(1, std::atoll(s));
  int entries = 10000;
  if (const char* s = std::getenv("TAVMO_BENCH_SFTP_ENTRIES")) entries = std::max(1, std::atoi(s));
  if (!benchnet::Have("sftp")) {
    std::printf("sftp not available: SFTP storage comparison skipped\n");
    return 0;
  }
  bench::TempDir tmp("sftp-storage");
  fs::permissions(tmp.path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::path root = tmp.path / "root";
  fs::create_directories(root / "many");
  if (!bench::WriteBig(root / "big.bin", mib << 20)) {
    std::fprintf(stderr, "source file not written\n");
    return 1;
  }
  for (int i = 0; i < entries; ++i) std::ofstream(root / "many" / ("entry-" + std::to_string(i) + ".txt")) << i;
  bench::PrivatePeer peer("sshd", tmp.path / "peer", root);
  if (!peer.Skip.empty()) {
    std::printf("sshd did not start (%s): SFTP storage comparison skipped\n", peer.Skip.c_str());
    return 0;
  }
  int port = std::atoi(peer.Read("port").c_str());
  std::string user = peer.Read("user");
  fs::path key = tmp.path / "peer" / "client_key";

  storage::sftp::Register();
  auto d = storage::Get("sftp");
  if (!d) return 1;
  std::string pem = benchnet::Run("cat '" + key.string() + "'");
  storage::Config cfg{{"host", "127.0.0.1"}, {"port", port}, {"user", user}, {"private_key", pem},
                      {"root", root.string()}, {"known_hosts", (tmp.path / "kh" / "known_hosts").string()}};
  if (auto st = (*d)->Init(base::Context(), cfg); !st) {
    std::fprintf(stderr, "init: %s\n", st.error().message().c_str());
    return 1;
  }
  std::vector<char> buf(1 << 20);
  auto download = [&] {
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
  auto list = [&] {
    auto l = (*d)->List(base::Context(), "many");
    if (!l || static_cast<int>(l->size()) != entries) {
      std::fprintf(stderr, "driver list: %s\n", l ? "short" : l.error().message().c_str());
      std::exit(1);
    }
  };
  std::string sftp = "sftp -q -i '" + key.string() + "' -P " + std::to_string(port) +
                     " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes -b ";
  fs::path getBatch = tmp.path / "get.batch", lsBatch = tmp.path / "ls.batch";
  std::ofstream(getBatch) << "get big.bin /dev/null\n";
  std::ofstream(lsBatch) << "ls -l many\n";
  auto run = [&](const fs::path& batch) {
    return [&, batch] {
      if (benchnet::Run(sftp + "'" + batch.string() + "' " + user + "@127.0.0.1 >/dev/null 2>&1; echo $?") != "0\n") {
        std::fprintf(stderr, "sftp -b %s failed\n", batch.filename().c_str());
        std::exit(1);
      }
    };
  };
  list();  // the session, dialled once
  auto [dlOurs, dlRef] = bench::BestAlternating(rounds, download, run(getBatch));
  std::printf("SFTP download of %lld MiB, the SFTP storage driver against sftp -b get, best of %d rounds:\n",
              static_cast<long long>(mib), rounds);
  std::printf("driver %.3f s  sftp %.3f s  driver at %.1f%% of sftp's speed (goal 90%%)\n", dlOurs, dlRef,
              100.0 * dlRef / dlOurs);
  auto [lsOurs, lsRef] = bench::BestAlternating(rounds, list, run(lsBatch));
  std::printf("SFTP listing of %d entries, driver List against sftp -b ls -l, best of %d rounds:\n", entries, rounds);
  std::printf("driver %.3f s  sftp %.3f s  driver takes %.2fx sftp's time (goal at most 1.5x)\n", lsOurs, lsRef,
              lsOurs / lsRef);
  // The same with a new session each time, as sftp makes one per run.
  auto coldList = [&] {
    (void)storage::CloseDriver(**d);
    list();
  };
  auto [coldOurs, coldRef] = bench::BestAlternating(rounds, coldList, run(lsBatch));
  std::printf("the same, the driver dialling a new session each time: driver %.3f s  sftp %.3f s  %.2fx\n", coldOurs,
              coldRef, coldOurs / coldRef);
  (void)storage::CloseDriver(**d);
  return 0;
}
