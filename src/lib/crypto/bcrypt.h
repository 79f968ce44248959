// bcrypt password hashes through libcrypt ("$2b$", cost 4..31).
//
// Passwords longer than 72 bytes are refused rather than silently cut
// (bcrypt reads only the first 72), and so are passwords holding a NUL
// byte. Only 60-character "$2a$", "$2b$" and "$2y$" hashes are accepted.
// BcryptVerifyDummy spends the same time as a real check so a sign-in for
// an unknown account cannot be told apart by its answer time. Safe from
// any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavmo::crypto {

inline constexpr int kBcryptMinCost = 4;
inline constexpr int kBcryptMaxCost = 31;
inline constexpr int kBcryptDefaultCost = 10;
inline constexpr size_t kBcryptMaxPassword = 72;
inline constexpr size_t kBcryptHashSize = 60;

inline const base::Sentinel kErrPasswordTooLong{"crypto: password longer than 72 bytes"};
inline const base::Sentinel kErrPasswordNUL{"crypto: password contains a NUL byte"};
inline const base::Sentinel kErrNotBcryptHash{"crypto: not a bcrypt hash"};
inline const base::Sentinel kErrPasswordMismatch{"crypto: password does not match the hash"};

base::Result<std::string> BcryptHash(std::string_view password, int cost = kBcryptDefaultCost);

// Ok when password matches hash; kErrPasswordMismatch when it does not;
// kErrNotBcryptHash, kErrPasswordTooLong or kErrPasswordNUL for input that
// cannot be checked.
base::Status BcryptVerify(std::string_view hash, std::string_view password);

// Runs a full check of password against a fixed hash of the default cost
// and discards the answer.
void BcryptVerifyDummy(std::string_view password);

// Whether s has the shape of an accepted bcrypt hash.
bool IsBcryptHash(std::string_view s);
// The cost of an accepted hash.
base::Result<int> BcryptCost(std::string_view hash);

}  // namespace tavmo::crypto
