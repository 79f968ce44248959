#include "content/e2ecrypt/sealed.h"

#include "base/strings.h"
#include "lib/crypto/aead.h"

namespace tavmo::e2ecrypt {

base::Result<std::string> SealValue(std::string_view key, std::string_view secret, RandomSource* rnd) {
  auto gcm = TRY(crypto::AesGcm::New(key));
  std::string nonce = TRY(RandomBytes(rnd, crypto::kGcmNonceSize));
  std::string body = TRY(gcm.SealWithNonce(nonce, secret));
  return base::Base64Encode(nonce + body);
}

base::Result<crypto::Secret> OpenValue(std::string_view key, std::string_view sealed) {
  auto raw = base::Base64Decode(sealed);
  if (!raw || raw->size() <= crypto::kGcmNonceSize) return base::Fail(crypto::kErrAuthFailed);
  auto gcm = TRY(crypto::AesGcm::New(key));
  auto plain = gcm.OpenWithNonce(std::string_view(*raw).substr(0, crypto::kGcmNonceSize),
                                 std::string_view(*raw).substr(crypto::kGcmNonceSize));
  if (!plain) return base::Fail(plain.error());
  return crypto::Secret::Take(std::move(*plain));
}

}  // namespace tavmo::e2ecrypt
