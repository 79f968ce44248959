#include "lib/crypto/random.h"

#include <climits>

#include <openssl/err.h>
#include <openssl/rand.h>

#include "base/strings.h"

namespace tavmo::crypto {

base::Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    int chunk = static_cast<int>(std::min<size_t>(n - done, INT_MAX));
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), chunk) != 1) {
      return base::Fail(base::Errorf("crypto: random source failed (openssl error {})", ERR_get_error()));
    }
    done += static_cast<size_t>(chunk);
  }
  return out;
}

base::Result<std::string> RandomToken(size_t n) {
  std::string raw = TRY(RandomBytes(n));
  return base::Base64RawURLEncode(raw);
}

base::Result<std::string> NewUUID() {
  std::string b = TRY(RandomBytes(16));
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  std::string out;
  out.reserve(36);
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[(static_cast<unsigned char>(b[i]) >> 4) & 0xF];
    out += kHex[static_cast<unsigned char>(b[i]) & 0xF];
  }
  return out;
}

}  // namespace tavmo::crypto
