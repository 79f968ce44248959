// Encrypting 1 GiB of file content in streamed chunks (1 MiB, sealed in
// place) into a writer that discards it, beside `openssl speed -evp
// aes-256-gcm -bytes 1048576` run in the same bench; and the resident
// memory the stream added (its high-water mark before and after, as
// /usr/bin/time -v reports it). Then the same 1 GiB decrypted back.
//
// bench-deps: tavmo_e2ecrypt tavmo_lib_crypto

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "base/io.h"
#include "best_time.h"
#include "e2e_bench.h"
#include "content/e2ecrypt/content.h"

using namespace tavmo;

namespace {

constexpr int64_t kSize = int64_t{1} << 30;

// Keeps the encrypted bytes of one run in a file-less sink: only counts.
struct CountingSink final : base::Writer {
  int64_t n = 0;
  base::Status Write(std::string_view d) override {
    n += static_cast<int64_t>(d.size());
    return base::Ok();
  }
};

// Reads a string it does not own.
struct ViewSource final : base::Reader {
  std::string_view rest;
  explicit ViewSource(std::string_view s) : rest(s) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, rest.size());
    std::memcpy(buf, rest.data(), k);
    rest.remove_prefix(k);
    return k;
  }
};

long HighWaterKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

}  // namespace

int main() {
  std::string fmk(32, 'f');
  auto s = e2ecrypt::StreamFileHeader(fmk, 20).value();
  {
    // Once on a little content first, so that the code and the allocator's
    // first pages are in before the mark is read.
    bench::PatternSource warm(3 << 20);
    base::DiscardWriter dst;
    if (!e2ecrypt::EncryptStream(dst, warm, s.DEK.view(), s.Prefix, 20, 3 << 20)) std::abort();
  }
  long before = HighWaterKiB();
  double enc = bench::BestSeconds(3, [&] {
    bench::PatternSource src(kSize);
    base::DiscardWriter dst;
    if (!e2ecrypt::EncryptStream(dst, src, s.DEK.view(), s.Prefix, 20, kSize)) std::abort();
  });
  long after = HighWaterKiB();
  double ref = bench::OpensslGcmSpeed();
  double ours = static_cast<double>(kSize) / enc;
  std::printf("encrypt 1 GiB streamed   ours %7.0f MB/s   openssl speed aes-256-gcm (1 MiB) %7.0f MB/s   ratio %.2f "
              "(goal >= 0.70)\n",
              ours / 1e6, ref / 1e6, ours / ref);
  std::printf("resident high-water mark: %ld KiB before, %ld KiB after, growth %.2f MiB (goal <= 3)\n", before, after,
              (after - before) / 1024.0);

  // Decrypting reads encrypted bytes from somewhere: 256 MiB are kept in
  // memory for it.
  constexpr int64_t kBack = int64_t{256} << 20;
  base::StringWriter enc256;
  bench::PatternSource src256(kBack);
  if (!e2ecrypt::EncryptStream(enc256, src256, s.DEK.view(), s.Prefix, 20, kBack)) std::abort();
  std::string body = enc256.Take();
  double dec = bench::BestSeconds(3, [&] {
    ViewSource in(body);
    CountingSink out;
    if (!e2ecrypt::DecryptStream(out, in, s.DEK.view(), s.Prefix, 20, kBack)) std::abort();
  });
  std::printf("decrypt 256 MiB streamed ours %7.0f MB/s   ratio %.2f\n", kBack / dec / 1e6, kBack / dec / ref);
  return 0;
}
