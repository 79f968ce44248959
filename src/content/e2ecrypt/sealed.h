// Sealed values of the key formats: the standard Base64 (padded) of a
// 12-byte random nonce followed by the AES-256-GCM ciphertext and its tag,
// without associated data.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "content/e2ecrypt/random.h"
#include "lib/crypto/secret.h"

namespace tavmo::e2ecrypt {

base::Result<std::string> SealValue(std::string_view key, std::string_view secret, RandomSource* rnd);
// Fails (without saying why) when the text does not decode, is 12 bytes or
// shorter, or does not open under key.
base::Result<crypto::Secret> OpenValue(std::string_view key, std::string_view sealed);

}  // namespace tavmo::e2ecrypt
