#include "lib/crypto/ed25519.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include "lib/crypto/random.h"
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

namespace {

using pkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

base::Result<pkeyPtr> privateOf(std::string_view seed) {
  pkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                           reinterpret_cast<const unsigned char*>(seed.data()), seed.size()),
              EVP_PKEY_free);
  if (!key) return base::Fail(OpenSSLError("crypto: ed25519 private key"));
  return key;
}

base::Status checkPrivate(std::string_view key) {
  if (key.size() != kEd25519SeedSize && key.size() != kEd25519PrivateKeySize) {
    return base::Fail(base::Errorf("crypto: an ed25519 private key is {} or {} bytes, not {}", kEd25519SeedSize,
                                   kEd25519PrivateKeySize, key.size()));
  }
  return base::Ok();
}

}  // namespace

base::Result<Secret> Ed25519FromSeed(std::string_view seed) {
  if (seed.size() != kEd25519SeedSize) {
    return base::Fail(base::Errorf("crypto: an ed25519 seed is {} bytes, not {}", kEd25519SeedSize, seed.size()));
  }
  pkeyPtr key = TRY(privateOf(seed));
  std::string pub(kEd25519PublicKeySize, '\0');
  size_t n = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()), &n) != 1 ||
      n != kEd25519PublicKeySize) {
    return base::Fail(OpenSSLError("crypto: ed25519 public key of a seed"));
  }
  std::string out(seed);
  out += pub;
  return Secret::Take(std::move(out));
}

base::Result<Secret> Ed25519Generate() {
  std::string seed = TRY(RandomBytes(kEd25519SeedSize));
  Secret s = Secret::Take(std::move(seed));
  return Ed25519FromSeed(s.view());
}

base::Result<std::string> Ed25519Sign(std::string_view private_key, std::string_view message) {
  TRY(checkPrivate(private_key));
  pkeyPtr key = TRY(privateOf(private_key.substr(0, kEd25519SeedSize)));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return base::Fail(OpenSSLError("crypto: ed25519 sign"));
  }
  std::string sig(kEd25519SignatureSize, '\0');
  size_t n = sig.size();
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      n != kEd25519SignatureSize) {
    return base::Fail(OpenSSLError("crypto: ed25519 sign"));
  }
  return sig;
}

}  // namespace tavmo::crypto
