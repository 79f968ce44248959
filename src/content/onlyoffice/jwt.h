// The HS256 JSON Web Tokens of every exchange with the document server.
//
// A token is the header {"alg":"HS256","typ":"JWT"}, the claims with their
// keys in ascending byte order (nlohmann::json keeps its members in a
// std::map) and the HMAC-SHA256 of the two under the shared secret, each
// part unpadded URL-safe Base64. Verification never reads the header: the
// algorithm is always HMAC-SHA256. Pure and thread-safe.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavmo::onlyoffice {

inline const base::Sentinel kErrJWTMalformed{"jwt: malformed token"};
inline const base::Sentinel kErrJWTBadSignature{"jwt: bad signature"};

// The compact token of claims (a JSON object) under secret, or the error
// of writing the claims (text that is not UTF-8) or of an empty secret.
base::Result<std::string> signHS256(const nlohmann::json& claims, std::string_view secret);

// The claims object of a token signed with secret. Anything but three
// parts is kErrJWTMalformed, a signature that differs kErrJWTBadSignature
// (compared in constant time, lengths first), and a payload that is not
// Base64 of a JSON object the decoding error.
base::Result<nlohmann::json> verifyHS256(std::string_view token, std::string_view secret);

}  // namespace tavmo::onlyoffice
