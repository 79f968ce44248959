#include "content/webpush/webpush.h"

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/url.h"
#include "lib/crypto/aead.h"
#include "lib/crypto/ec.h"
#include "lib/crypto/hash.h"
#include "lib/crypto/kdf.h"
#include "lib/crypto/random.h"
#include "lib/jose/jose.h"

namespace tavmo::webpush {

namespace {

constexpr size_t kAuthSize = 16;
constexpr size_t kSaltSize = 16;
constexpr size_t kHeaderSize = kSaltSize + 4 + 1 + crypto::kP256PointSize;  // 86

base::Error wrapped(const base::Sentinel& s, std::string_view reason) {
  return base::Error(std::string(s.message()) + ": " + std::string(reason)).WithSentinel(s);
}

// Subscription keys come in either Base64 alphabet, padded or not, with
// stray white space around them.
base::Result<std::string> decodeB64(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  while (!t.empty() && t.back() == '=') t.remove_suffix(1);
  if (auto b = base::Base64RawURLDecode(t)) return *b;
  if (auto b = base::Base64RawStdDecode(t)) return *b;
  return base::Fail(wrapped(kErrKeysUnusable, "not base64"));
}

base::Result<std::string> decodeKey(std::string_view p256dh) {
  std::string point = TRY(decodeB64(p256dh));
  if (point.size() != crypto::kP256PointSize || point[0] != 0x04) {
    return base::Fail(wrapped(kErrKeysUnusable, "p256dh is not an uncompressed P-256 point"));
  }
  if (!crypto::ValidECPoint("P-256", point)) return base::Fail(wrapped(kErrKeysUnusable, "p256dh is not on the curve"));
  return point;
}

base::Result<crypto::Secret> decodeAuth(std::string_view auth) {
  std::string a = TRY(decodeB64(auth));
  if (a.size() != kAuthSize) return base::Fail(wrapped(kErrKeysUnusable, "auth is not 16 bytes"));
  return crypto::Secret::Take(std::move(a));
}

// Content key and nonce of RFC 8291 section 3.4 and RFC 8188 section 2.2.
struct ContentKeys {
  crypto::Secret cek;
  std::string nonce;
};
base::Result<ContentKeys> contentKeys(const crypto::Secret& shared, const crypto::Secret& auth,
                                      std::string_view ua_point, std::string_view as_point, std::string_view salt) {
  std::string info = "WebPush: info";
  info.push_back('\0');
  info.append(ua_point);
  info.append(as_point);
  auto ikm = crypto::HkdfSha256(shared.view(), auth.view(), info, 32);
  if (!ikm) return base::Fail(base::Wrap(ikm.error(), "webpush: key agreement"));
  crypto::Secret ikmS = crypto::Secret::Take(std::move(*ikm));
  auto cek = crypto::HkdfSha256(ikmS.view(), salt, std::string_view("Content-Encoding: aes128gcm\0", 28), 16);
  auto nonce = crypto::HkdfSha256(ikmS.view(), salt, std::string_view("Content-Encoding: nonce\0", 24), 12);
  if (!cek) return base::Fail(base::Wrap(cek.error(), "webpush: key agreement"));
  if (!nonce) return base::Fail(base::Wrap(nonce.error(), "webpush: key agreement"));
  return ContentKeys{crypto::Secret::Take(std::move(*cek)), std::move(*nonce)};
}

base::Result<std::string> encrypt(std::string_view payload, std::string_view ua_point, const crypto::Secret& auth,
                                  const crypto::P256Key& ephemeral, std::string_view salt) {
  if (payload.size() > kMaxPayload) return base::Fail(kErrPayloadTooLarge);
  auto shared = ephemeral.SharedSecret(ua_point);
  if (!shared) return base::Fail(base::Wrap(shared.error(), "webpush: key agreement"));
  ContentKeys keys = TRY(contentKeys(*shared, auth, ua_point, ephemeral.PublicPoint(), salt));
  auto gcm = crypto::AesGcm::New(keys.cek.view());
  if (!gcm) return base::Fail(base::Wrap(gcm.error(), "webpush: cipher"));
  std::string plain;
  plain.reserve(payload.size() + 1);
  plain.append(payload);
  plain.push_back('\x02');  // the last record's delimiter, no padding
  auto sealed = gcm->SealWithNonce(keys.nonce, plain);
  crypto::Cleanse(plain);
  if (!sealed) return base::Fail(base::Wrap(sealed.error(), "webpush: cipher"));
  std::string body;
  body.reserve(kHeaderSize + sealed->size());
  body.append(salt);
  body.push_back(static_cast<char>((kRecordSize >> 24) & 0xff));
  body.push_back(static_cast<char>((kRecordSize >> 16) & 0xff));
  body.push_back(static_cast<char>((kRecordSize >> 8) & 0xff));
  body.push_back(static_cast<char>(kRecordSize & 0xff));
  body.push_back(static_cast<char>(crypto::kP256PointSize));
  body.append(ephemeral.PublicPoint());
  body.append(*sealed);
  return body;
}

// JSON text of a string with <, > and & written as \u escapes as well.
std::string jsonText(std::string_view s) {
  std::string raw = nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else out.push_back(c);
  }
  return out;
}

}  // namespace

base::Result<std::string> EncryptWith(std::string_view payload, std::string_view p256dh, std::string_view auth,
                                      const crypto::P256Key& ephemeral, std::string_view salt) {
  std::string point = TRY(decodeKey(p256dh));
  crypto::Secret secret = TRY(decodeAuth(auth));
  if (salt.size() != kSaltSize) return base::Fail("webpush: salt: not 16 bytes");
  return encrypt(payload, point, secret, ephemeral, salt);
}

base::Result<std::string> Encrypt(std::string_view payload, std::string_view p256dh, std::string_view auth) {
  std::string point = TRY(decodeKey(p256dh));
  crypto::Secret secret = TRY(decodeAuth(auth));
  auto eph = crypto::P256Key::Generate();
  if (!eph) return base::Fail(base::Wrap(eph.error(), "webpush: key agreement"));
  auto salt = crypto::RandomBytes(kSaltSize);
  if (!salt) return base::Fail(base::Wrap(salt.error(), "webpush: salt"));
  return encrypt(payload, point, secret, *eph, *salt);
}

base::Status CheckKeys(std::string_view p256dh, std::string_view auth) {
  TRY(decodeKey(p256dh));
  TRY(decodeAuth(auth));
  return base::Ok();
}

// ---- keys ----

Key::Key(crypto::P256Key k) : priv_(std::move(k)), public_(base::Base64RawURLEncode(priv_.PublicPoint())) {}

base::Result<Key> Key::from(crypto::P256Key k) {
  if (k.PublicPoint().size() != crypto::kP256PointSize) return base::Fail("webpush: not a P-256 key");
  return Key(std::move(k));
}

base::Result<Key> Key::Generate() {
  auto k = crypto::P256Key::Generate();
  if (!k) return base::Fail(base::Wrap(k.error(), "webpush: generate key"));
  return from(std::move(*k));
}

base::Result<Key> Key::Parse(std::string_view text) {
  auto der = base::Base64Decode(base::TrimSpace(text));
  if (!der) return base::Fail("webpush: the stored key is not base64");
  crypto::Secret derS = crypto::Secret::Take(std::move(*der));
  auto k = crypto::P256Key::FromPKCS8(derS.view());
  if (!k) {
    if (base::Is(k.error(), crypto::kErrNotEC)) return base::Fail("webpush: the stored key is not an ECDSA key");
    if (base::Is(k.error(), crypto::kErrNotP256)) return base::Fail("webpush: not a P-256 key");
    return base::Fail(base::Wrap(k.error(), "webpush: parse key"));
  }
  return from(std::move(*k));
}

base::Result<crypto::Secret> Key::MarshalPrivate() const {
  auto der = priv_.PKCS8();
  if (!der) return base::Fail(base::Wrap(der.error(), "webpush: marshal key"));
  std::string text = base::Base64Encode(der->view());
  return crypto::Secret::Take(std::move(text));
}

base::Result<std::string> Key::Authorization(std::string_view endpoint, std::string_view subject,
                                             base::Time expiry) const {
  auto u = base::ParseURL(endpoint);
  if (!u || u->scheme.empty() || u->host.empty()) return base::Fail(wrapped(kErrEndpointRefused, "not an absolute address"));
  static const std::string header = R"({"typ":"JWT","alg":"ES256"})";
  std::string claims = R"({"aud":)" + jsonText(u->scheme + "://" + u->host) +
                       R"(,"exp":)" + std::to_string(base::UnixSeconds(expiry)) + R"(,"sub":)" + jsonText(subject) + "}";
  auto token = jose::SignES256(priv_, header, claims);
  if (!token) return base::Fail(base::Wrap(token.error(), "webpush: sign"));
  return "vapid t=" + *token + ", k=" + public_;
}

std::string EndpointHash(std::string_view endpoint) { return crypto::Sha256Hex(endpoint); }

std::string ServiceOf(std::string_view endpoint) {
  auto u = base::ParseURL(endpoint);
  if (!u) return "";
  return base::ToLower(u->Hostname());
}

}  // namespace tavmo::webpush
