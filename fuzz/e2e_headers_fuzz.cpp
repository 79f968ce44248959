// Fuzz target for what the server runs on every upload of a key file or a
// standalone encrypted file: the comparison of two key-file versions and
// its probes, and the .tve header readers (the server's and the
// library's); and the chunk reader over a body of the input's bytes. Built
// and run by scripts/fuzz-e2e-headers.sh, which CI runs through
// scripts/fuzz-all.sh.
//
// The input is split at its first NUL into a previous and a current
// version. Besides crashes and sanitizer reports it checks that the classes
// come sorted and once each, "created" only alone, the secret flag as the
// classes say; that a file the library reads has a header the server reads
// too; and that a body of random bytes never decrypts.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "content/e2ecrypt/content.h"
#include "content/e2ecrypt/errors.h"
#include "content/e2ecrypt/tve.h"
#include "fuzz_check.h"
#include "fuzz_mutate.h"
#include "kit/e2eformat/keyfile.h"
#include "kit/e2eformat/tve.h"

using namespace tavmo;

namespace {

void CheckClasses(const std::vector<std::string>& c, bool secret) {
  Check(std::is_sorted(c.begin(), c.end()));
  Check(std::adjacent_find(c.begin(), c.end()) == c.end());
  bool has = std::find(c.begin(), c.end(), "password") != c.end() ||
             std::find(c.begin(), c.end(), "recovery_key") != c.end();
  Check(has == secret);
}

void run(std::string_view in) {
  fuzzcheck::input = in;
  size_t nul = in.find('\0');
  std::string_view prev = nul == std::string_view::npos ? std::string_view() : in.substr(0, nul);
  std::string_view cur = nul == std::string_view::npos ? in : in.substr(nul + 1);

  auto d = e2eformat::DiffKeyFiles(prev, cur);
  if (!d.KeyFile) Check(d.Classes.empty() && !d.SecretChanged);
  CheckClasses(d.Classes, d.SecretChanged);
  if (std::find(d.Classes.begin(), d.Classes.end(), "created") != d.Classes.end()) Check(d.Classes.size() == 1);
  auto same = e2eformat::DiffKeyFiles(cur, cur);
  if (same.KeyFile) Check(same.Classes.empty());
  (void)e2eformat::ConversionPending(cur);
  (void)e2eformat::NamesEncrypted(cur);
  Check(e2eformat::KeepsVaultBlock(cur, cur));
  (void)e2eformat::KeepsVaultBlock(prev, cur);

  auto fd = e2eformat::DiffFileHeaders(prev, cur);
  CheckClasses(fd.Classes, fd.SecretChanged);
  if (!fd.Current || !fd.Previous) Check(fd.Classes.empty());
  Check(e2eformat::DiffFileHeaders(cur, cur).Classes.empty());
  (void)e2eformat::RetiredSecret(prev, cur);
  auto header = e2eformat::ReadFileHeader(cur);
  Check(header.has_value() == fd.Current);

  base::StringReader file{std::string(cur)};
  e2ecrypt::TveHeader partial;
  auto h = e2ecrypt::ReadTvePrefix(file, &partial);
  if (h) {
    Check(header.has_value());
    Check(h->Chunk >= 10 && h->Chunk <= 24 && h->Prefix.size() == 7 && h->Size >= 0);
    // The rest of the input as the body, under a key that is not its own.
    base::DiscardWriter out;
    auto r = e2ecrypt::DecryptStream(out, file, std::string(32, 'k'), h->Prefix, std::min(h->Chunk, 12), h->Size);
    Check(!r && base::Is(r.error(), e2ecrypt::kErrDamaged));
  } else if (base::As<e2ecrypt::UnsupportedError>(h.error()) == nullptr) {
    Check(base::As<e2ecrypt::CorruptError>(h.error()) != nullptr ||
          h.error().message() == "not a tavmo encrypted file (.tve)");
  }
  base::StringReader blob{std::string(cur)};
  base::DiscardWriter out;
  auto st = e2ecrypt::DecryptFileStream(out, blob, std::string(32, 'f'), std::string(32, 'p'));
  Check(!st);
}

std::string Tve(std::string header) {
  std::string out = "tavmotve\x01";
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(header.size() >> s));
  return out + header + std::string(40, 'b');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  run(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

int main(int argc, char** argv) {
  if (fuzzcheck::Replaying(argc, argv)) return fuzzcheck::Replay(argc, argv, [](const std::string& in) { run(in); });
  double secs = argc > 1 ? std::atof(argv[1]) : 60;
  unsigned long long seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : std::random_device{}();
  std::mt19937_64 rng(seed);
  const std::string key =
      "{\"v\":2,\"salt\":\"s\",\"iter\":600000,\"verify\":\"x\",\"fmk\":\"wrapped\",\"fmk_pw\":\"p\",\"rk\":{\"salt\":"
      "\"r\",\"blob\":\"b\"},\"esc\":{\"kid\":\"k\"}}";
  const std::string tveHeader =
      "{\"salt\":\"c2FsdA==\",\"iter\":600000,\"verify\":\"v\",\"fmk\":\"wrapped\",\"fmk_pw\":\"p\",\"rk\":{\"salt\":"
      "\"r\",\"blob\":\"b\"},\"dek\":\"d\",\"name\":\"n\",\"chunk\":10,\"nonce\":\"AAAAAAAAAA==\",\"size\":5}";
  std::vector<std::string> seeds = {
      key + std::string(1, '\0') + key,
      key + std::string(1, '\0') + "{\"v\":3,\"salt\":\"t\",\"req\":[\"conv\",\"names\"],\"conv\":{\"pending\":true},"
                                   "\"names\":{},\"zz\":[1]}",
      std::string(1, '\0') + key,
      Tve(tveHeader) + std::string(1, '\0') + Tve(tveHeader),
      Tve(tveHeader),
      std::string("tavmoe2e\x02") + std::string(60, 'w') + std::string(7, 'n') + "\x0a" + std::string(20, '\0') +
          std::string(80, 'c'),
      std::string("tavmoe2e\x01") + std::string(120, 'x'),
  };
  std::vector<std::string> tokens = {"{", "}", "[", "]", ",", ":", "\"", "null", "true", "\"req\"", "\"vault\"",
                                     "\"dek\"", "\"size\"", "\"chunk\"", "1e400", "-0", std::string(1, '\0'),
                                     std::string("\0\0\0\x10", 4), std::string("\0\1\0\0", 4), "tavmotve\x01"};
  unsigned long long runs = fuzzcheck::MutateFor(secs, rng, seeds, tokens, {24, "0123456789abcdef\" "},
                                                 {8192, 128}, [&](const std::string& in) { run(in); });
  std::printf("e2e headers fuzz: %llu runs in %.0f s, seed %llu, clean\n", runs, secs, seed);
  return 0;
}
