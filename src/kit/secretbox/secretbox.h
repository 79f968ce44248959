// Box seals secrets that must be stored and read back in clear later (API
// keys of outside services, plug-in tokens, private keys).
//
// Sealed text is "enc:v1:" followed by unpadded standard Base64 of
// nonce (12 bytes) || AES-256-GCM ciphertext || tag (16 bytes), under the
// SHA-256 of the configured secret key with surrounding white space
// trimmed. Associated data ("settings:captcha.secret", "push_vapid_keys:1")
// binds a sealed value to where it is stored, so a copy in another row does
// not open. A Box made from a blank key is disabled: sealing and opening
// prefixed text refuse with kErrNoKey. A Box is immutable and safe to share
// between threads; copies share one cipher.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "lib/crypto/secret.h"

namespace tavmo::crypto {
class AesGcm;
}

namespace tavmo::secretbox {

inline constexpr std::string_view kPrefix = "enc:v1:";
// Keys shorter than this are accepted but warned about.
inline constexpr size_t kRecommendedKeySize = 32;

inline const base::Sentinel kErrNoKey{"secretbox: no encryption key configured"};
inline const base::Sentinel kErrCannotOpen{"secretbox: ciphertext cannot be opened"};

class Box {
 public:
  // A disabled box.
  Box() = default;
  // A disabled box for a blank key, else one keyed by SHA-256 of the
  // trimmed key.
  static base::Result<Box> New(std::string_view secret_key);

  bool Enabled() const { return cipher_ != nullptr; }

  base::Result<std::string> Seal(std::string_view plain) const { return SealFor(plain, {}); }
  base::Result<std::string> SealFor(std::string_view plain, std::string_view associated) const;
  // The plaintext, in a buffer wiped when it goes away. Text without the
  // "enc:v1:" prefix is returned unchanged, even by a disabled box (values
  // stored before sealing was configured).
  base::Result<crypto::Secret> Open(std::string_view stored) const { return OpenFor(stored, {}); }
  base::Result<crypto::Secret> OpenFor(std::string_view stored, std::string_view associated) const;

 private:
  std::shared_ptr<const crypto::AesGcm> cipher_;
};

// Whether stored text is in the sealed form.
bool IsSealed(std::string_view stored);

// Logs a warning when the secret key is set but shorter than 32 bytes after
// trimming; returns whether it warned. The key itself is never logged.
bool WarnIfShortKey(const base::Logger& log, std::string_view secret_key);

}  // namespace tavmo::secretbox
