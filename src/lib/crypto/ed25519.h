// Ed25519 signatures (RFC 8032, pure: no pre-hashing, no context), checked
// over raw bytes.
//
// Thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace tavmo::crypto {

inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519SignatureSize = 64;

// Whether signature is public_key's signature of message. A key that is not
// 32 bytes is an error; a signature of the wrong length, or one that does
// not verify, is false.
base::Result<bool> Ed25519Verify(std::string_view public_key, std::string_view message, std::string_view signature);

}  // namespace tavmo::crypto
