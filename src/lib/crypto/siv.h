// AES-SIV deterministic authenticated encryption (RFC 5297) and AES-CMAC
// (RFC 4493).
//
// An AesSiv is keyed with 32 bytes (two AES-128 keys) or 64 bytes (two
// AES-256 keys): the first half keys S2V's CMAC, the second half the CTR.
// Seal gives the 16-byte synthetic IV followed by the ciphertext (as long
// as the plain text); the associated data is a list of components, each
// authenticated on its own, in order. Open recomputes the IV and compares
// it in constant time; a mismatch wipes the decrypted text and fails with
// kErrSivAuthFailed. An AesSiv is immutable after New and safe to share
// between threads (each call works on its own cipher context).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavmo::crypto {

inline constexpr size_t kSivIvSize = 16;

inline const base::Sentinel kErrSivAuthFailed{"aes-siv: authentication failed"};

class AesSiv {
 public:
  static base::Result<AesSiv> New(std::string_view key);
  ~AesSiv();
  AesSiv(AesSiv&&) noexcept;
  AesSiv& operator=(AesSiv&&) noexcept;

  base::Result<std::string> Seal(const std::vector<std::string_view>& ad, std::string_view plaintext) const;
  base::Result<std::string> Open(const std::vector<std::string_view>& ad, std::string_view sealed) const;

 private:
  struct Impl;
  explicit AesSiv(std::shared_ptr<const Impl> impl);
  std::shared_ptr<const Impl> impl_;
};

// The 16-byte AES-CMAC of data under a 16-, 24- or 32-byte AES key.
base::Result<std::string> AesCmac(std::string_view key, std::string_view data);

}  // namespace tavmo::crypto
