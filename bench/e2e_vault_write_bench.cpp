// Writing 1 GiB of file contents into a vault (1 MiB chunks sealed into
// packs of 16 MiB, each handed to a sink that discards it, then the
// commit) beside `openssl speed -evp aes-256-gcm -bytes 1048576` run in
// the same bench. Prints both and the ratio.
//
// bench-deps: tavmo_e2ecrypt tavmo_lib_crypto

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/io.h"
#include "best_time.h"
#include "content/e2ecrypt/vaultwriter.h"

using namespace tavmo;
using namespace tavmo::e2ecrypt;

namespace {

constexpr int64_t kSize = int64_t{1} << 30;

struct Pattern final : base::Reader {
  int64_t left;
  explicit Pattern(int64_t n) : left(n) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(n)));
    std::memset(buf, 'v', k);
    left -= static_cast<int64_t>(k);
    return k;
  }
};

double OpensslSpeed() {
  FILE* p = ::popen("openssl speed -evp aes-256-gcm -bytes 1048576 -seconds 3 2>/dev/null", "r");
  if (p == nullptr) return 0;
  char line[512];
  double k = 0;
  while (std::fgets(line, sizeof line, p) != nullptr) {
    if (std::strncmp(line, "AES-256-GCM", 11) == 0 || std::strncmp(line, "aes-256-gcm", 11) == 0) k = std::atof(line + 11);
  }
  ::pclose(p);
  return k * 1000;
}

}  // namespace

int main() {
  auto keys = NewVaultKeys(std::string(32, 'k'), std::string(16, 'v')).value();
  int64_t packs = 0;
  double secs = bench::BestSeconds(3, [&] {
    packs = 0;
    auto w = VaultWriter::New(&keys, 24, nullptr, nullptr,
                              [&](const base::Context&, std::string_view, std::string_view) -> base::Status {
                                packs++;
                                return base::Ok();
                              })
                 .value();
    Pattern src(kSize);
    if (!w->Write(base::Background(), "big.bin", 0, src, kSize)) std::abort();
    if (!w->Commit(base::Background())) std::abort();
  });
  double ours = static_cast<double>(kSize) / secs, ref = OpensslSpeed();
  std::printf("vault write 1 GiB (%lld packs of 16 MiB)   ours %7.0f MB/s   openssl speed aes-256-gcm (1 MiB) %7.0f MB/s   "
              "ratio %.2f (goal >= 0.60)\n",
              static_cast<long long>(packs), ours / 1e6, ref / 1e6, ours / ref);
  return 0;
}
