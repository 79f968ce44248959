// AES-GCM authenticated encryption: AES-256-GCM for a 32-byte key,
// AES-128-GCM for a 16-byte one.
//
// Layout: Seal returns nonce (12 bytes) || ciphertext (as long as the
// plain text) || tag (16 bytes); Open takes the same layout. The nonce is
// drawn fresh from the random source for every Seal. The WithNonce forms
// take the nonce separately and produce or read ciphertext || tag only.
// Associated data, when given, is authenticated but not encrypted; the
// same bytes must be given to Open. An AesGcm is immutable after New and
// safe to share between threads (every call uses its own cipher context).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "lib/crypto/secret.h"

namespace tavmo::crypto {

inline constexpr size_t kAes256KeySize = 32;
inline constexpr size_t kAes128KeySize = 16;
inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;

// Authentication failed: wrong key, wrong associated data or altered bytes.
inline const base::Sentinel kErrAuthFailed{"crypto: message authentication failed"};

class AesGcm {
 public:
  // key must be exactly 32 bytes (AES-256) or 16 bytes (AES-128).
  static base::Result<AesGcm> New(std::string_view key);

  base::Result<std::string> Seal(std::string_view plaintext, std::string_view aad = {}) const;
  base::Result<std::string> Open(std::string_view sealed, std::string_view aad = {}) const;

  base::Result<std::string> SealWithNonce(std::string_view nonce, std::string_view plaintext,
                                          std::string_view aad = {}) const;
  base::Result<std::string> OpenWithNonce(std::string_view nonce, std::string_view ciphertext_and_tag,
                                          std::string_view aad = {}) const;

  // In place over one buffer: SealInPlace turns the len bytes at data into
  // their ciphertext and writes the tag to tag (kGcmTagSize bytes);
  // OpenInPlace turns them back, or fails with kErrAuthFailed and leaves
  // the buffer zeroed. Nothing is allocated per call beyond the cipher
  // context, so a stream of chunks runs in one buffer.
  base::Status SealInPlace(std::string_view nonce, char* data, size_t len, char* tag) const;
  base::Status OpenInPlace(std::string_view nonce, char* data, size_t len, const char* tag) const;

 private:
  explicit AesGcm(std::shared_ptr<const Secret> key) : key_(std::move(key)) {}
  std::shared_ptr<const Secret> key_;
};

}  // namespace tavmo::crypto
