// Key derivation: HKDF-SHA256 (RFC 5869) and PBKDF2 with HMAC-SHA256 or
// HMAC-SHA1 (RFC 8018). Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace tavmo::crypto {

// Extract-then-expand; length at most 255 * 32 bytes.
base::Result<std::string> HkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info,
                                     size_t length);

// iterations >= 1, length >= 1. The form with a context stops with the
// context's error once it is done (looked at every few thousand
// iterations), so a planted key file asking for a hundred million
// iterations can be given up on.
base::Result<std::string> Pbkdf2Sha256(std::string_view password, std::string_view salt, int iterations,
                                       size_t length);
base::Result<std::string> Pbkdf2Sha256(const base::Context& ctx, std::string_view password, std::string_view salt,
                                       int iterations, size_t length);
// The same through OpenSSL's PKCS5_PBKDF2_HMAC (the tests' and the
// benchmark's reference).
base::Result<std::string> Pbkdf2Sha256OpenSSL(std::string_view password, std::string_view salt, int iterations,
                                              size_t length);
base::Result<std::string> Pbkdf2Sha1(std::string_view password, std::string_view salt, int iterations,
                                     size_t length);

}  // namespace tavmo::crypto
