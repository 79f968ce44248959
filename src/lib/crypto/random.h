// Random bytes and tokens from the system's cryptographic random source
// (OpenSSL's DRBG). Safe from any thread.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace tavmo::crypto {

// n random bytes.
base::Result<std::string> RandomBytes(size_t n);

// A URL-safe token: n random bytes as unpadded URL-alphabet Base64
// (32 bytes give 43 characters).
base::Result<std::string> RandomToken(size_t n = 32);

// A random (version 4) UUID in its canonical 36-character lower-case form.
base::Result<std::string> NewUUID();

}  // namespace tavmo::crypto
