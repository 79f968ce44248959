#include "lib/jose/jose.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "lib/crypto/hmac.h"

namespace tavmo::jose {
namespace {

// A private key of one algorithm, its JWK and a signer of compact tokens.
struct TestKey {
  std::string alg;
  EVP_PKEY* pkey = nullptr;
  nlohmann::json jwk;

  TestKey(std::string a, std::string kid, int rsa_bits = 2048) : alg(std::move(a)) {
    if (alg == "RS256" || alg == "PS256") {
      pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(rsa_bits));
      BIGNUM *n = nullptr, *e = nullptr;
      EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n);
      EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &e);
      jwk = {{"kty", "RSA"}, {"n", bn(n)}, {"e", bn(e)}};
      BN_free(n);
      BN_free(e);
    } else if (alg == "ES256") {
      pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
      unsigned char pt[65];
      size_t len = 0;
      EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, pt, sizeof pt, &len);
      std::string p(reinterpret_cast<char*>(pt), len);
      jwk = {{"kty", "EC"}, {"crv", "P-256"}, {"x", base::Base64RawURLEncode(p.substr(1, 32))},
             {"y", base::Base64RawURLEncode(p.substr(33, 32))}};
    } else {
      pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
      unsigned char raw[32];
      size_t len = sizeof raw;
      EVP_PKEY_get_raw_public_key(pkey, raw, &len);
      jwk = {{"kty", "OKP"}, {"crv", "Ed25519"}, {"x", base::Base64RawURLEncode(std::string(reinterpret_cast<char*>(raw), len))}};
    }
    if (!kid.empty()) jwk["kid"] = kid;
  }
  ~TestKey() { EVP_PKEY_free(pkey); }

  static std::string bn(const BIGNUM* b) {
    std::string out(static_cast<size_t>(BN_num_bytes(b)), '\0');
    BN_bn2bin(b, reinterpret_cast<unsigned char*>(out.data()));
    return base::Base64RawURLEncode(out);
  }

  std::string sign(const nlohmann::json& claims, nlohmann::json header = nlohmann::json::object()) const {
    header["alg"] = alg;
    if (jwk.contains("kid") && !header.contains("kid")) header["kid"] = jwk["kid"];
    std::string input = base::Base64RawURLEncode(header.dump()) + "." + base::Base64RawURLEncode(claims.dump());
    EVP_MD_CTX* m = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    EVP_DigestSignInit(m, &pctx, alg == "EdDSA" ? nullptr : EVP_sha256(), nullptr, pkey);
    if (alg == "PS256") {
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
      EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
    }
    size_t len = 0;
    EVP_DigestSign(m, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
    std::string sig(len, '\0');
    EVP_DigestSign(m, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(input.data()), input.size());
    sig.resize(len);
    EVP_MD_CTX_free(m);
    if (alg == "ES256") {  // DER to R || S
      const unsigned char* p = reinterpret_cast<const unsigned char*>(sig.data());
      ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
      std::string raw(64, '\0');
      BN_bn2binpad(ECDSA_SIG_get0_r(es), reinterpret_cast<unsigned char*>(raw.data()), 32);
      BN_bn2binpad(ECDSA_SIG_get0_s(es), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
      ECDSA_SIG_free(es);
      sig = raw;
    }
    return input + "." + base::Base64RawURLEncode(sig);
  }
};

std::string jwks(std::initializer_list<const TestKey*> keys) {
  nlohmann::json j{{"keys", nlohmann::json::array()}};
  for (const auto* k : keys) j["keys"].push_back(k->jwk);
  return j.dump();
}

base::Status verify(std::string_view token, const std::string& set) {
  auto c = Parse(token);
  if (!c) return base::Fail(c.error());
  auto ks = KeySet::Parse(set);
  if (!ks) return base::Fail(ks.error());
  return ks->Verify(*c, AsymmetricAlgorithms());
}

// The token with the first character of its signature changed.
std::string flipLast(std::string t) {
  size_t at = t.rfind('.') + 1;
  t[at] = t[at] == 'A' ? 'B' : 'A';
  return t;
}

TEST(Jose, EachAlgorithmVerifiesItsOwnSignaturesOnly) {
  for (std::string alg : {"RS256", "PS256", "ES256", "EdDSA"}) {
    SCOPED_TRACE(alg);
    TestKey k(alg, "k1"), other(alg, "k1");
    std::string tok = k.sign({{"sub", "alice"}});
    ASSERT_TRUE(verify(tok, jwks({&k}))) << verify(tok, jwks({&k})).error().message();
    auto c = Parse(tok);
    EXPECT_EQ(c->Claims()->at("sub"), "alice");
    // Another key under the same kid, and altered bytes, fail the signature.
    EXPECT_TRUE(base::Is(verify(tok, jwks({&other})).error(), kErrSignature));
    EXPECT_TRUE(base::Is(verify(flipLast(tok), jwks({&k})).error(), kErrSignature));
    std::string changed = tok;
    changed[changed.find('.') + 2] ^= 1;
    EXPECT_FALSE(verify(changed, jwks({&k})));
  }
}

TEST(Jose, ES256TokensWeSignVerify) {
  auto key = crypto::P256Key::Generate().value();
  const std::string& pt = key.PublicPoint();
  nlohmann::json jwk = {{"kty", "EC"}, {"crv", "P-256"}, {"x", base::Base64RawURLEncode(pt.substr(1, 32))},
                        {"y", base::Base64RawURLEncode(pt.substr(33, 32))}};
  auto set = KeySet::Parse(nlohmann::json{{"keys", {jwk}}}.dump()).value();
  // The header and claims go out byte for byte as given.
  std::string header = R"({"typ":"JWT","alg":"ES256"})", claims = R"({"aud":"x","exp":1,"sub":"y"})";
  auto tok = SignES256(key, header, claims);
  ASSERT_TRUE(tok);
  auto c = Parse(*tok);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->SigningInput, base::Base64RawURLEncode(header) + "." + base::Base64RawURLEncode(claims));
  EXPECT_EQ(c->Payload, claims);
  EXPECT_EQ(c->Signature.size(), crypto::kP256SignatureSize);
  EXPECT_TRUE(set.Verify(*c, {"ES256"}));
  // Signatures are randomised, and each verifies; another key's does not.
  auto again = SignES256(key, header, claims).value();
  EXPECT_NE(again, *tok);
  EXPECT_TRUE(set.Verify(Parse(again).value(), {"ES256"}));
  auto other = SignES256(crypto::P256Key::Generate().value(), header, claims).value();
  EXPECT_TRUE(base::Is(set.Verify(Parse(other).value(), {"ES256"}).error(), kErrSignature));
}

TEST(Jose, KeyChoiceByKidAndType) {
  TestKey rsa("RS256", "r"), ec("ES256", "e"), ed("EdDSA", "");
  std::string set = jwks({&rsa, &ec, &ed});
  EXPECT_TRUE(verify(rsa.sign({}), set));
  EXPECT_TRUE(verify(ec.sign({}), set));
  EXPECT_TRUE(verify(ed.sign({}), set));  // no kid: every key that fits is tried
  // A kid the set lacks, and a kid whose key is of another type.
  EXPECT_TRUE(base::Is(verify(rsa.sign({}, {{"kid", "gone"}}), set).error(), kErrNoKey));
  EXPECT_TRUE(base::Is(verify(rsa.sign({}, {{"kid", "e"}}), set).error(), kErrNoKey));
  // A key whose own "alg" differs is not used for the token's algorithm.
  TestKey ps("PS256", "p");
  ps.jwk["alg"] = "RS256";
  EXPECT_TRUE(base::Is(verify(ps.sign({}), jwks({&ps})).error(), kErrNoKey));
}

TEST(Jose, RefusedAlgorithmsAndMalformedTokens) {
  TestKey rsa("RS256", "r");
  std::string set = jwks({&rsa});
  auto b = [](const nlohmann::json& j) { return base::Base64RawURLEncode(j.dump()); };
  std::string body = b({{"sub", "x"}});
  // "none", and HS256 keyed with the public key's bytes, never pass a key set.
  EXPECT_TRUE(base::Is(verify(b({{"alg", "none"}}) + "." + body + ".", set).error(), kErrAlgorithm));
  std::string hsInput = b({{"alg", "HS256"}, {"kid", "r"}}) + "." + body;
  std::string hs = hsInput + "." + base::Base64RawURLEncode(crypto::HmacSha256(rsa.jwk["n"].get<std::string>(), hsInput));
  EXPECT_TRUE(base::Is(verify(hs, set).error(), kErrAlgorithm));
  // An accepted algorithm list narrower than the key set.
  auto c = Parse(rsa.sign({}));
  EXPECT_TRUE(base::Is(KeySet::Parse(set)->Verify(*c, {"ES256"}).error(), kErrAlgorithm));

  std::string good = rsa.sign({});
  for (std::string bad : {std::string("a.b"), good + ".x", b({{"alg", "RS256"}}) + "=." + body + ".AA",
                          base::Base64RawURLEncode("[1]") + "." + body + ".AA", b({{"typ", "JWT"}}) + "." + body + ".AA",
                          b({{"alg", "RS256"}, {"crit", {"exp"}}}) + "." + body + ".AA"}) {
    SCOPED_TRACE(bad);
    auto p = Parse(bad);
    ASSERT_FALSE(p);
    EXPECT_TRUE(base::Is(p.error(), kErrMalformed));
  }
  // A payload that is not a JSON object parses as a token but has no claims.
  auto arr = Parse(b({{"alg", "RS256"}}) + "." + base::Base64RawURLEncode("[]") + ".AA");
  ASSERT_TRUE(arr);
  EXPECT_FALSE(arr->Claims());
}

TEST(Jose, HMACWithTheSharedSecret) {
  auto b = [](const nlohmann::json& j) { return base::Base64RawURLEncode(j.dump()); };
  std::string input = b({{"alg", "HS256"}}) + "." + b({{"sub", "x"}});
  auto tok = Parse(input + "." + base::Base64RawURLEncode(crypto::HmacSha256("s3cret", input)));
  ASSERT_TRUE(tok);
  EXPECT_TRUE(VerifyHMAC(*tok, "s3cret"));
  EXPECT_TRUE(base::Is(VerifyHMAC(*tok, "other").error(), kErrSignature));
  EXPECT_TRUE(base::Is(VerifyHMAC(*tok, "").error(), kErrNoKey));
  TestKey rsa("RS256", "r");
  EXPECT_TRUE(base::Is(VerifyHMAC(*Parse(rsa.sign({})), "s3cret").error(), kErrAlgorithm));
}

TEST(Jose, HS256TokensAreSignedAsTheStandardsExampleIs) {
  // The HMAC example of RFC 7515, appendix A.1: header and payload texts
  // kept byte for byte (their line breaks included).
  std::string key = *base::Base64RawURLDecode(
      "AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow");
  auto tok = SignHS256(key, "{\"typ\":\"JWT\",\r\n \"alg\":\"HS256\"}",
                       "{\"iss\":\"joe\",\r\n \"exp\":1300819380,\r\n \"http://example.com/is_root\":true}");
  ASSERT_TRUE(tok) << tok.error().message();
  EXPECT_EQ(*tok,
            "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9."
            "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ."
            "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  auto parsed = Parse(*tok);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(VerifyHMAC(*parsed, key));
  EXPECT_TRUE(base::Is(SignHS256("", "{}", "{}").error(), kErrNoKey));
}

TEST(Jose, UnusableKeysAreLeftOutOfTheSet) {
  TestKey small("RS256", "small", 1024), enc("ES256", "enc"), good("ES256", "good");
  enc.jwk["use"] = "enc";
  nlohmann::json offCurve = good.jwk;
  offCurve["kid"] = "off";
  std::string y = *base::Base64RawURLDecode(offCurve["y"].get<std::string>());
  y[31] ^= 1;
  offCurve["y"] = base::Base64RawURLEncode(y);
  EXPECT_FALSE(Key::FromJWK(small.jwk));
  EXPECT_FALSE(Key::FromJWK(enc.jwk));
  EXPECT_FALSE(Key::FromJWK(offCurve));
  EXPECT_FALSE(Key::FromJWK({{"kty", "oct"}, {"k", "AAAA"}}));
  nlohmann::json doc{{"keys", {small.jwk, enc.jwk, offCurve, good.jwk}}};
  auto ks = KeySet::Parse(doc.dump());
  ASSERT_TRUE(ks);
  ASSERT_EQ(ks->Keys().size(), 1u);
  EXPECT_EQ(ks->Keys()[0].Kid(), "good");
  EXPECT_FALSE(KeySet::Parse("{\"keys\":{}}"));
  EXPECT_FALSE(KeySet::Parse("not json"));
}

TEST(Jose, RemoteKeySetFetchesOnceAndAgainOnRotation) {
  TestKey k1("RS256", "k1"), k2("ES256", "k2");
  std::string published = jwks({&k1});
  bool failing = false;
  auto fetch = [&](const base::Context&) -> base::Result<std::string> {
    if (failing) return base::Fail("down");
    return published;
  };
  base::Context ctx = base::Background();
  RemoteKeySet remote(fetch, base::Duration(0));
  auto t1 = *Parse(k1.sign({}));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(remote.Verify(ctx, t1, AsymmetricAlgorithms()));
  EXPECT_EQ(remote.Fetches(), 1);
  // The provider rotates to k2: the unknown kid fetches once more.
  published = jwks({&k2});
  auto t2 = *Parse(k2.sign({}));
  ASSERT_TRUE(remote.Verify(ctx, t2, AsymmetricAlgorithms()));
  EXPECT_EQ(remote.Fetches(), 2);
  // A bad signature under a known kid is no reason to fetch.
  auto forged = *Parse(flipLast(k2.sign({})));
  EXPECT_TRUE(base::Is(remote.Verify(ctx, forged, AsymmetricAlgorithms()).error(), kErrSignature));
  EXPECT_EQ(remote.Fetches(), 2);
  // A failed refresh keeps the kept keys.
  failing = true;
  EXPECT_TRUE(base::Is(remote.Verify(ctx, t1, AsymmetricAlgorithms()).error(), kErrNoKey));
  EXPECT_TRUE(remote.Verify(ctx, t2, AsymmetricAlgorithms()));

  // Unknown kids refetch at most once per interval.
  RemoteKeySet slow(fetch, base::minutes(5));
  failing = false;
  published = jwks({&k1});
  ASSERT_TRUE(slow.Verify(ctx, t1, AsymmetricAlgorithms()));
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(slow.Verify(ctx, t2, AsymmetricAlgorithms()));
  EXPECT_EQ(slow.Fetches(), 1);
}

}  // namespace
}  // namespace tavmo::jose
