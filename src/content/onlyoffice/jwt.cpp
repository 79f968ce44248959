#include "content/onlyoffice/jwt.h"

#include <nlohmann/json.hpp>

#include <vector>

#include "base/strings.h"
#include "lib/crypto/hmac.h"
#include "lib/jose/jose.h"

namespace tavmo::onlyoffice {
namespace {

// Always these bytes, in this key order.
constexpr std::string_view kJWTHeader = R"({"alg":"HS256","typ":"JWT"})";

std::vector<std::string_view> splitTokenParts(std::string_view token) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = token.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(token.substr(start));
      return parts;
    }
    parts.push_back(token.substr(start, dot - start));
    start = dot + 1;
  }
}

}  // namespace

base::Result<std::string> signHS256(const nlohmann::json& claims, std::string_view secret) {
  if (!claims.is_object()) return base::Fail("jwt: the claims are not a JSON object");
  std::string payload;
  try {
    payload = claims.dump();
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("jwt: claims: {}", e.what()));
  }
  return jose::SignHS256(secret, kJWTHeader, payload);
}

base::Result<nlohmann::json> verifyHS256(std::string_view token, std::string_view secret) {
  auto parts = splitTokenParts(token);
  if (parts.size() != 3) return base::Fail(kErrJWTMalformed);
  // Under an empty key anyone could sign.
  if (secret.empty()) return base::Fail(kErrJWTBadSignature);
  std::string input = std::string(parts[0]) + "." + std::string(parts[1]);
  std::string want = base::Base64RawURLEncode(crypto::HmacSha256(secret, input));
  if (!crypto::ConstantTimeEqual(want, parts[2])) return base::Fail(kErrJWTBadSignature);
  auto raw = base::Base64RawURLDecode(parts[1]);
  if (!raw) return base::Fail(base::Wrap(raw.error(), "jwt: payload"));
  nlohmann::json claims = nlohmann::json::parse(*raw, nullptr, false);
  if (claims.is_discarded()) return base::Fail("jwt: payload: not JSON");
  if (!claims.is_object()) return base::Fail("jwt: payload: not a JSON object");
  return claims;
}

}  // namespace tavmo::onlyoffice
