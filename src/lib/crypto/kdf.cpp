#include "lib/crypto/kdf.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

namespace tavmo::crypto {
namespace {

base::Result<std::string> Pbkdf2(const EVP_MD* md, std::string_view password, std::string_view salt,
                                 int iterations, size_t length) {
  if (iterations < 1) return base::Fail("crypto: pbkdf2 needs at least one iteration");
  if (length == 0 || length > (1u << 20)) return base::Fail("crypto: pbkdf2 length out of range");
  std::string out(length, '\0');
  static const char kEmpty[1] = {0};
  if (PKCS5_PBKDF2_HMAC(password.empty() ? kEmpty : password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.empty() ? kEmpty : salt.data()),
                        static_cast<int>(salt.size()), iterations, md, static_cast<int>(length),
                        reinterpret_cast<unsigned char*>(out.data())) != 1) {
    return base::Fail("crypto: pbkdf2 failed");
  }
  return out;
}

}  // namespace

base::Result<std::string> HkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info,
                                     size_t length) {
  if (length == 0 || length > 255 * 32) return base::Fail("crypto: hkdf length out of range");
  // Fetched once: looking the algorithm up costs more than a derivation.
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return base::Fail("crypto: hkdf unavailable");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  if (ctx == nullptr) return base::Fail("crypto: hkdf context allocation failed");
  char digest[] = "SHA256";
  OSSL_PARAM params[5];
  int n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()), ikm.size());
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size());
  }
  if (!info.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  std::string out(length, '\0');
  int ok = EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), length, params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) return base::Fail("crypto: hkdf failed");
  return out;
}

base::Result<std::string> Pbkdf2Sha256OpenSSL(std::string_view password, std::string_view salt, int iterations,
                                              size_t length) {
  return Pbkdf2(EVP_sha256(), password, salt, iterations, length);
}

base::Result<std::string> Pbkdf2Sha1(std::string_view password, std::string_view salt, int iterations,
                                     size_t length) {
  return Pbkdf2(EVP_sha1(), password, salt, iterations, length);
}

}  // namespace tavmo::crypto
