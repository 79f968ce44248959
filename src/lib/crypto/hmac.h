// HMAC-SHA256 and constant-time comparison.
//
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tavmo::crypto {

// The raw 32-byte HMAC-SHA256 of data under key.
std::string HmacSha256(std::string_view key, std::string_view data);
// HMAC-SHA-1 (one-time password codes); raw 20 bytes.
std::string HmacSha1(std::string_view key, std::string_view data);

// Whether a and b are equal, in time that depends only on their lengths
// (never on where they differ). Different lengths are unequal.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace tavmo::crypto
