#include "lib/crypto/ed25519.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include "lib/crypto/sslerror.h"

namespace tavmo::crypto {

base::Result<bool> Ed25519Verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  if (public_key.size() != kEd25519PublicKeySize) {
    return base::Fail(base::Errorf("crypto: an ed25519 public key is {} bytes, not {}", kEd25519PublicKeySize,
                                   public_key.size()));
  }
  if (signature.size() != kEd25519SignatureSize) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()),
                                  public_key.size()),
      EVP_PKEY_free);
  if (!key) return base::Fail(OpenSSLError("crypto: ed25519 public key"));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return base::Fail(OpenSSLError("crypto: ed25519 verify"));
  }
  int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size());
  // 0 is a signature that does not verify; below 0 a malformed one, which
  // is no more valid. Neither leaves its reason queued for a later caller.
  if (ok != 1) ERR_clear_error();
  return ok == 1;
}

}  // namespace tavmo::crypto
