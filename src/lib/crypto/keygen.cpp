#include "lib/crypto/keygen.h"

#include <openssl/bio.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <string>

#include "lib/crypto/sslerror.h"

namespace tavmo::crypto {

namespace {

// The key in PEM with the given structure ("PrivateKeyInfo" for PKCS#8,
// "type-specific" for PKCS#1).
base::Result<Secret> toPEM(EVP_PKEY* key, const char* structure) {
  OSSL_ENCODER_CTX* enc =
      OSSL_ENCODER_CTX_new_for_pkey(key, OSSL_KEYMGMT_SELECT_KEYPAIR, "PEM", structure, nullptr);
  if (enc == nullptr || OSSL_ENCODER_CTX_get_num_encoders(enc) == 0) {
    OSSL_ENCODER_CTX_free(enc);
    return base::Fail(OpenSSLError("encode key"));
  }
  unsigned char* data = nullptr;
  size_t len = 0;
  int ok = OSSL_ENCODER_to_data(enc, &data, &len);
  OSSL_ENCODER_CTX_free(enc);
  if (ok != 1 || data == nullptr) return base::Fail(OpenSSLError("encode key"));
  Secret out(std::string_view(reinterpret_cast<const char*>(data), len));
  OPENSSL_clear_free(data, len);
  return out;
}

base::Result<Secret> generate(const char* type, int bits, const char* structure) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) != 1 ||
      (bits > 0 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) != 1)) {
    EVP_PKEY_CTX_free(ctx);
    return base::Fail(OpenSSLError("key generation"));
  }
  EVP_PKEY* key = nullptr;
  int ok = EVP_PKEY_keygen(ctx, &key);
  EVP_PKEY_CTX_free(ctx);
  if (ok != 1 || key == nullptr) return base::Fail(OpenSSLError("key generation"));
  auto pem = toPEM(key, structure);
  EVP_PKEY_free(key);
  return pem;
}

}  // namespace

base::Result<Secret> GenerateEd25519PEM() { return generate("ED25519", 0, "PrivateKeyInfo"); }

base::Result<Secret> GenerateRSAPEM(int bits) { return generate("RSA", bits, "type-specific"); }

}  // namespace tavmo::crypto
