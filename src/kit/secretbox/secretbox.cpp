#include "kit/secretbox/secretbox.h"

#include "base/strings.h"
#include "lib/crypto/aead.h"
#include "lib/crypto/hash.h"
#include "lib/crypto/secret.h"

namespace tavmo::secretbox {

base::Result<Box> Box::New(std::string_view secret_key) {
  std::string_view trimmed = base::TrimSpace(secret_key);
  Box box;
  if (trimmed.empty()) return box;
  std::string key = crypto::Sha256(trimmed);
  auto cipher = crypto::AesGcm::New(key);
  crypto::Cleanse(key);
  if (!cipher) return base::Fail(base::Wrap(cipher.error(), "secretbox: cipher"));
  box.cipher_ = std::make_shared<const crypto::AesGcm>(std::move(*cipher));
  return box;
}

base::Result<std::string> Box::SealFor(std::string_view plain, std::string_view associated) const {
  if (!Enabled()) return base::Fail(kErrNoKey);
  auto sealed = cipher_->Seal(plain, associated);
  if (!sealed) return base::Fail(base::Wrap(sealed.error(), "secretbox: nonce"));
  return std::string(kPrefix) + base::Base64RawStdEncode(*sealed);
}

base::Result<crypto::Secret> Box::OpenFor(std::string_view stored, std::string_view associated) const {
  if (!IsSealed(stored)) return crypto::Secret(stored);
  if (!Enabled()) return base::Fail(kErrNoKey);
  auto raw = base::Base64RawStdDecode(stored.substr(kPrefix.size()));
  if (!raw || raw->size() < crypto::kGcmNonceSize) return base::Fail(kErrCannotOpen);
  auto plain = cipher_->Open(*raw, associated);
  if (!plain) return base::Fail(kErrCannotOpen);
  return crypto::Secret::Take(std::move(*plain));
}

bool IsSealed(std::string_view stored) { return stored.starts_with(kPrefix); }

bool WarnIfShortKey(const base::Logger& log, std::string_view secret_key) {
  size_t n = base::TrimSpace(secret_key).size();
  if (n == 0 || n >= kRecommendedKeySize) return false;
  log.Warn("secretbox: secret key is shorter than 32 bytes; use a longer random value",
           {{"length", n}, {"recommended", kRecommendedKeySize}});
  return true;
}

}  // namespace tavmo::secretbox
