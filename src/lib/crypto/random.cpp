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

}  // namespace tavmo::crypto
