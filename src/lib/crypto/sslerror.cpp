#include "lib/crypto/sslerror.h"

#include <openssl/err.h>

namespace tavmo::crypto {

base::Error OpenSSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  char buf[256] = {0};
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return base::Errorf("{}: {}", what, code != 0 ? buf : "failed");
}

}  // namespace tavmo::crypto
