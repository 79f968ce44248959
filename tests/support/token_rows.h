// The catalogue row of an API token with every scope, for tests that seed
// tokens the way another process would: the server keeps only the hash.
#pragma once

#include <string>

#include "lib/crypto/hash.h"

namespace tavmo::testproc {

inline std::string AdminTokenRow(const std::string& email, const std::string& token) {
  return "INSERT INTO api_tokens (user_id, label, token_hash, scopes) SELECT id, 't', '" +
         tavmo::crypto::Sha256Hex(token) + "', 'read,write,delete,admin' FROM users WHERE email = '" + email + "'";
}

}  // namespace tavmo::testproc
