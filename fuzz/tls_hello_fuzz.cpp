// Fuzz target for the parsing of a TLS client hello's server_name and ALPN
// extensions (the bytes come from the client). Built and run by
// scripts/fuzz-tls-hello.sh, which CI runs
// through scripts/fuzz-all.sh.
//
// Besides crashes and sanitizer reports it checks that a name or protocol
// list is only ever made of bytes the input holds: a name is never longer
// than the input, and the protocols' lengths and length bytes add up to it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_check.h"
#include "lib/http/tls_hello.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzcheck::input = std::string_view(reinterpret_cast<const char*>(data), size);
  // Exact-size copies, so reads past the end are caught.
  auto* buf = static_cast<unsigned char*>(std::malloc(size ? size : 1));
  for (size_t i = 0; i < size; i++) buf[i] = data[i];
  std::string name = tavmo::http::ParseServerName(buf, size);
  Check(name.size() + 5 <= size || name.empty());
  auto protos = tavmo::http::ParseProtocols(buf, size);
  size_t total = 0;
  for (const auto& p : protos) {
    Check(!p.empty() && p.size() < 256);
    total += 1 + p.size();
  }
  Check(protos.empty() || total + 2 == size);
  std::free(buf);
  return 0;
}

#ifndef TAVMO_LIBFUZZER
// A plain random-mutation driver over seed extensions, for a bounded time.
#include <chrono>
#include <random>
#include <vector>

int main(int argc, char** argv) {
  if (fuzzcheck::Replaying(argc, argv)) {
    return fuzzcheck::Replay(argc, argv, fuzzcheck::TestOne);
  }
  double secs = argc > 1 ? std::atof(argv[1]) : 60;
  uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : std::random_device{}();
  std::mt19937_64 rng(seed);
  const std::vector<std::string> seeds = {
      std::string("\x00\x0d\x00\x00\x0a" "files.test", 15),
      std::string("\x00\x0c\x02h2\x08http/1.1", 14),
      std::string("\x00\x0b\x0a" "acme-tls/1", 13),
  };
  auto start = std::chrono::steady_clock::now();
  uint64_t runs = 0;
  std::string in;
  while (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < secs) {
    if (runs % 64 == 0 || in.size() > 4096) in = seeds[rng() % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; e++) {
      size_t pos = in.empty() ? 0 : rng() % (in.size() + 1);
      switch (rng() % 4) {
        case 0: if (pos < in.size()) in[pos] = static_cast<char>(rng()); break;
        case 1: if (pos < in.size()) in.erase(pos, 1 + rng() % 4); break;
        case 2: in.insert(pos, std::string(1 + rng() % 64, static_cast<char>(rng()))); break;
        default: if (pos < in.size()) in[pos] ^= static_cast<char>(1 << (rng() % 8)); break;
      }
    }
    fuzzcheck::TestOne(in);
    runs++;
  }
  std::printf("tls hello fuzz: %llu runs in %.0f s, seed %llu, clean\n", static_cast<unsigned long long>(runs), secs,
              static_cast<unsigned long long>(seed));
  return 0;
}
#endif
