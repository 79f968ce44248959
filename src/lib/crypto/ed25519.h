// Ed25519 signatures (RFC 8032, pure: no pre-hashing, no context) over raw
// bytes: checked with a public key, made with a private key held as its
// 32-byte seed.
//
// Thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "lib/crypto/secret.h"

namespace tavmo::crypto {

inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519SignatureSize = 64;
inline constexpr size_t kEd25519SeedSize = 32;
// The private key in its 64-byte form: the seed, then the public key.
inline constexpr size_t kEd25519PrivateKeySize = 64;

// Whether signature is public_key's signature of message. A key that is not
// 32 bytes is an error; a signature of the wrong length, or one that does
// not verify, is false.
base::Result<bool> Ed25519Verify(std::string_view public_key, std::string_view message, std::string_view signature);

// A fresh private key (64 bytes: seed and public key) from the system's
// random source.
base::Result<Secret> Ed25519Generate();
// The 64-byte private key of a 32-byte seed.
base::Result<Secret> Ed25519FromSeed(std::string_view seed);
// The signature (64 bytes) of message by a private key given as its seed
// (32 bytes) or in its 64-byte form (whose public half is not trusted: it
// is derived again from the seed).
base::Result<std::string> Ed25519Sign(std::string_view private_key, std::string_view message);

}  // namespace tavmo::crypto
