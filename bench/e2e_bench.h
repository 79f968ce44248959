// What the encryption benches share: a source of pattern bytes that
// touches no memory but the caller's buffer, and OpenSSL's own AES-256-GCM
// figure for 1 MiB blocks (`openssl speed`), the reference they compare to.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/io.h"

namespace tavmo::bench {

struct PatternSource final : base::Reader {
  int64_t left;
  char fill;
  explicit PatternSource(int64_t n, char c = 'p') : left(n), fill(c) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(n)));
    std::memset(buf, fill, k);
    left -= static_cast<int64_t>(k);
    return k;
  }
};

// Bytes per second of `openssl speed -evp aes-256-gcm -bytes 1048576`.
inline double OpensslGcmSpeed() {
  FILE* p = ::popen("openssl speed -evp aes-256-gcm -bytes 1048576 -seconds 3 2>/dev/null", "r");
  if (p == nullptr) return 0;
  char line[512];
  double k = 0;
  while (std::fgets(line, sizeof line, p) != nullptr) {
    if (std::strncmp(line, "AES-256-GCM", 11) == 0 || std::strncmp(line, "aes-256-gcm", 11) == 0) {
      k = std::atof(line + 11);
    }
  }
  ::pclose(p);
  return k * 1000;
}

}  // namespace tavmo::bench
