#include "lib/jose/jose.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "lib/crypto/ec.h"
#include "lib/crypto/hmac.h"

namespace tavmo::jose {

struct Key::Impl {
  EVP_PKEY* pkey = nullptr;
  ~Impl() { EVP_PKEY_free(pkey); }
};

namespace {

// Decodes one unpadded base64url part; padding is tolerated in JWK
// members, not in tokens.
base::Result<std::string> b64(std::string_view s, bool allow_padding) {
  if (allow_padding)
    while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  return base::Base64RawURLDecode(s);
}

base::Result<std::string> member(const nlohmann::json& jwk, const char* name) {
  auto it = jwk.find(name);
  if (it == jwk.end() || !it->is_string()) return base::Fail(base::Errorf("jose: key without {:?}", name));
  auto v = b64(it->get_ref<const std::string&>(), true);
  if (!v || v->empty()) return base::Fail(base::Errorf("jose: key member {:?} is not base64url", name));
  return v;
}

std::string text(const nlohmann::json& j, const char* name) {
  auto it = j.find(name);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

base::Result<EVP_PKEY*> rsaKey(const nlohmann::json& jwk) {
  auto n = TRY(member(jwk, "n"));
  auto e = TRY(member(jwk, "e"));
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()), static_cast<int>(n.size()), nullptr);
  BIGNUM* be = BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()), static_cast<int>(e.size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  bool ok = bn != nullptr && be != nullptr && bld != nullptr && pctx != nullptr &&
            BN_num_bits(bn) >= 2048 && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn) == 1 &&
            OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be) == 1 &&
            (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr && EVP_PKEY_fromdata_init(pctx) == 1 &&
            EVP_PKEY_fromdata(pctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) == 1;
  bool small = bn != nullptr && BN_num_bits(bn) < 2048;
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  EVP_PKEY_CTX_free(pctx);
  BN_free(bn);
  BN_free(be);
  if (!ok) {
    EVP_PKEY_free(pkey);
    return base::Fail(small ? base::Error("jose: RSA key shorter than 2048 bits").WithSentinel(kErrBadKey)
                            : base::Error(kErrBadKey));
  }
  return pkey;
}

base::Result<EVP_PKEY*> ecKey(const nlohmann::json& jwk) {
  if (text(jwk, "crv") != "P-256") return base::Fail(base::Error("jose: only the P-256 curve").WithSentinel(kErrBadKey));
  auto x = TRY(member(jwk, "x"));
  auto y = TRY(member(jwk, "y"));
  if (x.size() != 32 || y.size() != 32) return base::Fail(kErrBadKey);
  std::string point = "\x04" + x + y;
  if (!crypto::ValidECPoint("P-256", point)) return base::Fail(base::Error("jose: the point is not on the curve").WithSentinel(kErrBadKey));
  char group[] = "P-256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  bool ok = pctx != nullptr && EVP_PKEY_fromdata_init(pctx) == 1 &&
            EVP_PKEY_fromdata(pctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX_free(pctx);
  if (!ok) {
    EVP_PKEY_free(pkey);
    return base::Fail(kErrBadKey);
  }
  return pkey;
}

base::Result<EVP_PKEY*> okpKey(const nlohmann::json& jwk) {
  if (text(jwk, "crv") != "Ed25519") return base::Fail(base::Error("jose: only the Ed25519 curve").WithSentinel(kErrBadKey));
  auto x = TRY(member(jwk, "x"));
  if (x.size() != 32) return base::Fail(kErrBadKey);
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(x.data()), x.size());
  if (pkey == nullptr) return base::Fail(kErrBadKey);
  return pkey;
}

// The key type an algorithm needs.
std::string_view ktyOf(std::string_view alg) {
  if (alg == "RS256" || alg == "PS256") return "RSA";
  if (alg == "ES256") return "EC";
  if (alg == "EdDSA") return "OKP";
  return "";
}

// JWS carries ECDSA signatures as R || S; OpenSSL wants DER.
std::string ecdsaDER(std::string_view raw) {
  if (raw.size() != 64) return {};
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr);
  BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr);
  std::string out;
  if (sig != nullptr && r != nullptr && s != nullptr && ECDSA_SIG_set0(sig, r, s) == 1) {
    r = s = nullptr;  // owned by sig now
    unsigned char* der = nullptr;
    int n = i2d_ECDSA_SIG(sig, &der);
    if (n > 0) out.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
  }
  BN_free(r);
  BN_free(s);
  ECDSA_SIG_free(sig);
  return out;
}

}  // namespace

std::string Compact::Alg() const { return Header ? text(*Header, "alg") : std::string(); }
std::string Compact::Kid() const { return Header ? text(*Header, "kid") : std::string(); }

base::Result<nlohmann::json> Compact::Claims() const {
  auto j = nlohmann::json::parse(Payload, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    return base::Fail(base::Error("jose: the payload is not a JSON object").WithSentinel(kErrMalformed));
  return j;
}

base::Result<Compact> Parse(std::string_view token) {
  auto bad = [](std::string_view why) { return base::Fail(base::Errorf("jose: malformed token: {}", why).WithSentinel(kErrMalformed)); };
  size_t a = token.find('.');
  if (a == std::string_view::npos) return bad("not three parts");
  size_t b = token.find('.', a + 1);
  if (b == std::string_view::npos || token.find('.', b + 1) != std::string_view::npos) return bad("not three parts");
  auto header = b64(token.substr(0, a), false);
  auto payload = b64(token.substr(a + 1, b - a - 1), false);
  auto sig = b64(token.substr(b + 1), false);
  if (!header || !payload || !sig) return bad("a part is not unpadded base64url");
  Compact c;
  auto parsed = nlohmann::json::parse(*header, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return bad("the header is not a JSON object");
  c.Header = std::make_shared<const nlohmann::json>(std::move(parsed));
  if (c.Alg().empty()) return bad("the header names no algorithm");
  if (c.Header->contains("crit")) return bad("critical header extensions");
  c.Payload = std::move(*payload);
  c.SigningInput = std::string(token.substr(0, b));
  c.Signature = std::move(*sig);
  return c;
}

base::Result<Key> Key::FromJWK(const nlohmann::json& jwk) {
  if (!jwk.is_object()) return base::Fail(kErrBadKey);
  std::string use = text(jwk, "use");
  if (!use.empty() && use != "sig") return base::Fail(base::Error("jose: not a signing key").WithSentinel(kErrBadKey));
  Key k;
  k.kty_ = text(jwk, "kty");
  k.kid_ = text(jwk, "kid");
  k.alg_ = text(jwk, "alg");
  base::Result<EVP_PKEY*> pkey = base::Fail(base::Errorf("jose: key type {:?} not supported", k.kty_).WithSentinel(kErrBadKey));
  if (k.kty_ == "RSA") pkey = rsaKey(jwk);
  else if (k.kty_ == "EC") pkey = ecKey(jwk);
  else if (k.kty_ == "OKP") pkey = okpKey(jwk);
  if (!pkey) return base::Fail(pkey.error());
  auto impl = std::make_shared<Impl>();
  impl->pkey = *pkey;
  k.impl_ = std::move(impl);
  return k;
}

bool Key::Fits(std::string_view alg) const {
  std::string_view kty = ktyOf(alg);
  return !kty.empty() && kty == kty_ && (alg_.empty() || alg_ == alg);
}

base::Status Key::VerifySignature(std::string_view alg, std::string_view input, std::string_view sig) const {
  if (!Fits(alg)) return base::Fail(kErrNoKey);
  std::string der;
  const EVP_MD* md = EVP_sha256();
  if (alg == "ES256") {
    der = ecdsaDER(sig);
    if (der.empty()) return base::Fail(kErrSignature);
    sig = der;
  } else if (alg == "EdDSA") {
    md = nullptr;
  }
  EVP_MD_CTX* mctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = mctx != nullptr && EVP_DigestVerifyInit(mctx, &pctx, md, nullptr, impl_->pkey) == 1;
  if (ok && alg == "PS256")
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
  else if (ok && alg == "RS256")
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1;
  ok = ok && EVP_DigestVerify(mctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                              reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(mctx);
  if (!ok) return base::Fail(kErrSignature);
  return base::Ok();
}

base::Result<KeySet> KeySet::Parse(std::string_view jwks) {
  auto j = nlohmann::json::parse(jwks, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("keys") || !j["keys"].is_array())
    return base::Fail(base::Error("jose: not a JWKS document"));
  KeySet set;
  for (const auto& k : j["keys"]) {
    if (auto key = Key::FromJWK(k)) set.keys_.push_back(std::move(*key));
  }
  return set;
}

bool KeySet::Has(std::string_view kid, std::string_view alg) const {
  return std::any_of(keys_.begin(), keys_.end(), [&](const Key& k) {
    return kid.empty() ? k.Fits(alg) : k.Kid() == kid;
  });
}

base::Status KeySet::Verify(const Compact& token, const std::vector<std::string>& algs) const {
  std::string alg = token.Alg();
  if (ktyOf(alg).empty() || std::find(algs.begin(), algs.end(), alg) == algs.end())
    return base::Fail(base::Errorf("jose: signing algorithm {:?} not accepted", alg).WithSentinel(kErrAlgorithm));
  std::string kid = token.Kid();
  bool tried = false;
  for (const auto& k : keys_) {
    if ((!kid.empty() && k.Kid() != kid) || !k.Fits(alg)) continue;
    tried = true;
    if (k.VerifySignature(alg, token.SigningInput, token.Signature)) return base::Ok();
  }
  if (!tried) return base::Fail(base::Errorf("jose: no {} key {:?} in the key set", alg, kid).WithSentinel(kErrNoKey));
  return base::Fail(kErrSignature);
}

base::Result<std::string> SignES256(const crypto::P256Key& key, std::string_view header_json,
                                    std::string_view payload_json) {
  std::string input = base::Base64RawURLEncode(header_json) + "." + base::Base64RawURLEncode(payload_json);
  std::string sig = TRY(key.Sign(input));
  return input + "." + base::Base64RawURLEncode(sig);
}

base::Result<std::string> SignHS256(std::string_view secret, std::string_view header_json,
                                    std::string_view payload_json) {
  if (secret.empty()) return base::Fail(kErrNoKey);
  std::string input = base::Base64RawURLEncode(header_json) + "." + base::Base64RawURLEncode(payload_json);
  return input + "." + base::Base64RawURLEncode(crypto::HmacSha256(secret, input));
}

base::Status VerifyHMAC(const Compact& token, std::string_view secret) {
  if (token.Alg() != "HS256") return base::Fail(base::Errorf("jose: signing algorithm {:?} not accepted", token.Alg()).WithSentinel(kErrAlgorithm));
  if (secret.empty()) return base::Fail(kErrNoKey);
  if (!crypto::ConstantTimeEqual(crypto::HmacSha256(secret, token.SigningInput), token.Signature))
    return base::Fail(kErrSignature);
  return base::Ok();
}

RemoteKeySet::RemoteKeySet(Fetch fetch, base::Duration min_refresh)
    : fetch_(std::move(fetch)), minRefresh_(min_refresh) {}

base::Result<std::shared_ptr<const KeySet>> RemoteKeySet::current(const base::Context& ctx, const Compact& token) {
  std::lock_guard lock(mu_);
  auto now = std::chrono::steady_clock::now();
  bool stale = !keys_ || (!keys_->Has(token.Kid(), token.Alg()) && now - fetchedAt_ >= minRefresh_);
  if (stale) {
    // A failed refresh waits its interval too, unless nothing is kept yet.
    if (keys_) fetchedAt_ = now;
    fetches_.fetch_add(1);
    auto body = fetch_(ctx);
    if (!body) {
      if (keys_) return keys_;  // keep verifying with the keys we have
      return base::Fail(base::Wrap(body.error(), "jose: fetch the key set"));
    }
    auto set = KeySet::Parse(*body);
    if (!set) {
      if (keys_) return keys_;
      return base::Fail(set.error());
    }
    keys_ = std::make_shared<const KeySet>(std::move(*set));
    fetchedAt_ = now;
  }
  return keys_;
}

base::Status RemoteKeySet::Verify(const base::Context& ctx, const Compact& token,
                                  const std::vector<std::string>& algs) {
  auto set = TRY(current(ctx, token));
  return set->Verify(token, algs);
}

}  // namespace tavmo::jose
