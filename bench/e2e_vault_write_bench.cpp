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
#include "e2e_bench.h"
#include "content/e2ecrypt/vaultwriter.h"

using namespace tavmo;
using namespace tavmo::e2ecrypt;

namespace {

constexpr int64_t kSize = int64_t{1} << 30;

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
    bench::PatternSource src(kSize);
    if (!w->Write(base::Background(), "big.bin", 0, src, kSize)) std::abort();
    if (!w->Commit(base::Background())) std::abort();
  });
  double ours = static_cast<double>(kSize) / secs, ref = bench::OpensslGcmSpeed();
  std::printf("vault write 1 GiB (%lld packs of 16 MiB)   ours %7.0f MB/s   openssl speed aes-256-gcm (1 MiB) %7.0f MB/s   "
              "ratio %.2f (goal >= 0.60)\n",
              static_cast<long long>(packs), ours / 1e6, ref / 1e6, ours / ref);
  return 0;
}
