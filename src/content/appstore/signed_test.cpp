// Keys and signatures here are made by the openssl command line, the way
// a store's operator makes them, independently of the code under test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/strings.h"
#include "content/appstore/canonical.h"
#include "content/appstore/signed.h"
#include "kit/plugsig/test_keys.h"

namespace tavmo::appstore {
namespace {

class AppStoreSigned : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { keys_ = new plugsig::TestKeys("appstore-signed", {"a", "b"}); }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }
  void SetUp() override {
    if (!keys_->ok()) GTEST_SKIP() << "the openssl command cannot make ed25519 keys here";
  }
  static std::string publicB64(const std::string& name) { return keys_->PublicBase64(name); }
  static std::string publicHex(const std::string& name) { return keys_->PublicHex(name); }
  // The store's signature of a payload: Ed25519 over the ASCII hex digest of
  // its canonical form, in Base64.
  static std::string sign(const std::string& name, const std::string& payload) {
    return keys_->Sign(name, PayloadSHA256(payload).value());
  }
  static inline plugsig::TestKeys* keys_ = nullptr;
};

TEST_F(AppStoreSigned, KeyForms) {
  Key hex{"k1", "index", " " + base::ToUpper(publicHex("a")) + "\n", ""};
  Key b64{"k1", "index", publicB64("a"), "active"};
  ASSERT_TRUE(hex.PublicKey()) << hex.PublicKey().error().message();
  EXPECT_EQ(hex.PublicKey().value(), b64.PublicKey().value());
  EXPECT_EQ(hex.Fingerprint(), b64.Fingerprint());
  EXPECT_EQ(hex.Fingerprint(), sha256Hex(b64.PublicKey().value()));
  Key bad{"k9", "index", "abcd", ""};
  EXPECT_EQ(bad.PublicKey().error().message(), "key \"k9\": not a 32-byte ed25519 public key in hex or base64");
  EXPECT_EQ(bad.Fingerprint(), "");

  // Fingerprint lines, sorted; a key that does not parse has an empty
  // fingerprint part.
  std::vector<Key> keys{{"k2", "index", publicB64("b"), "next"}, {"a1", "artifact", publicHex("a"), ""}, bad};
  const std::string bFpr = Key{"", "", publicB64("b"), ""}.Fingerprint();
  EXPECT_EQ(Fingerprints(keys),
            (std::vector<std::string>{"artifact:a1:" + hex.Fingerprint(), "index:k2:" + bFpr, "index:k9:"}));
  auto views = viewsOf(keys);
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views[0].ID, "k2");
  EXPECT_EQ(views[0].Status, "next");
  EXPECT_EQ(views[1].Fingerprint, hex.Fingerprint());
}

TEST_F(AppStoreSigned, ValidateKeySets) {
  const std::string a = publicHex("a"), b = publicB64("b");
  struct Case {
    const char* name;
    std::vector<Key> keys;
    std::string message;  // "" when valid
  } cases[] = {
      {"two good keys", {{"k1", "index", a, ""}, {"k2", "artifact", b, "retired"}}, ""},
      {"every status", {{"a", "index", a, "active"}, {"b", "index", a, "next"}, {"c", "index", a, "retired"}}, ""},
      {"no keys", {}, "the store publishes no keys"},
      {"blank id", {{"  ", "index", a, ""}}, "a key has no id"},
      {"id with a slash", {{"k/1", "index", a, ""}}, "key id \"k/1\" is not 1-64 characters of A-Z a-z 0-9 . _ -"},
      {"id of 65", {{std::string(65, 'k'), "index", a, ""}},
       "key id \"" + std::string(65, 'k') + "\" is not 1-64 characters of A-Z a-z 0-9 . _ -"},
      {"retired and active under one id", {{"k1", "index", a, "retired"}, {"k1", "index", b, "active"}},
       "key id \"k1\" appears twice"},
      {"unknown use", {{"k1", "signing", a, ""}}, "key \"k1\": unknown use \"signing\""},
      {"unknown status", {{"k1", "index", a, "revoked"}}, "key \"k1\": unknown status \"revoked\""},
      {"short key", {{"k1", "index", a.substr(2), ""}}, "key \"k1\": not a 32-byte ed25519 public key in hex or base64"},
  };
  for (const Case& c : cases) {
    auto st = KeySet{c.keys}.Validate();
    EXPECT_EQ(st ? std::string() : st.error().message(), c.message) << c.name;
  }
}

TEST_F(AppStoreSigned, TrustedKeysAreIndexKeysNotRetired) {
  KeySet set{{{"z", "index", " " + base::ToUpper(publicHex("a")) + " ", "next"},
              {"m", "index", publicB64("b"), ""},
              {"r", "index", publicHex("b"), "retired"},
              {"art", "artifact", publicHex("a"), "active"}}};
  auto trusted = set.TrustedKeys();
  ASSERT_EQ(trusted.size(), 2u);
  EXPECT_EQ(trusted[0].ID, "m");
  EXPECT_EQ(trusted[1].ID, "z");
  // One normal text per key, whatever form the store published: the bytes
  // in lower-case hex (a Base64 key keeps its bytes).
  EXPECT_EQ(trusted[0].Ed25519, publicHex("b"));
  EXPECT_EQ(trusted[1].Ed25519, publicHex("a"));
  EXPECT_EQ(Fingerprints(trusted), Fingerprints({set.Keys[1], set.Keys[0]}));
  KeySet artifacts{{{"x", "artifact", publicHex("a"), ""}}};
  EXPECT_TRUE(artifacts.TrustedKeys().empty());
}

TEST_F(AppStoreSigned, ReadEnvelopes) {
  auto env = ParseEnvelope(R"({"payload": {"b": [1.0, "x"] , "a":2} ,"key_id":"k1","signature":" c2ln ","extra":1})");
  ASSERT_TRUE(env) << env.error().message();
  EXPECT_EQ(env->Payload, R"({"b": [1.0, "x"] , "a":2})");
  EXPECT_EQ(env->KeyID, "k1");
  EXPECT_EQ(env->Signature, " c2ln ");
  EXPECT_EQ(ParseEnvelope(R"({"payload":"s","key_id":"k","signature":"x"})")->Payload, "\"s\"");

  const std::string required = "not a signed answer: payload, key_id and signature are required";
  struct Case {
    std::string in, message;
  } cases[] = {
      {R"({"payload":null,"key_id":"k1","signature":"x"})", required},
      {R"({"key_id":"k1","signature":"x"})", required},
      {R"({"payload":1,"key_id":"  ","signature":"x"})", required},
      {R"({"payload":1,"key_id":"k1","signature":""})", required},
      {"null", required},
      {R"({"payload":1,"key_id":" k1","signature":"x"})",
       "not a signed answer: key_id is not 1-64 characters of A-Z a-z 0-9 . _ -"},
      {R"({"payload":1,"key_id":7,"signature":"x"})", "not a signed answer: json: key_id is not a string"},
      {"[1]", "not a signed answer: json: the answer is not an object"},
      {"{\"payload\":", "not a signed answer: json: unexpected end at offset 11"},
  };
  for (const Case& c : cases) {
    auto got = ParseEnvelope(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().message(), c.message) << c.in;
    EXPECT_TRUE(base::Is(got.error(), kErrNotSigned)) << c.in;
  }
}

TEST_F(AppStoreSigned, VerifyAndItsRefusals) {
  const std::string payload = R"({"app":"notes","version":"1.2.0","n":1.0})";
  const std::vector<Key> trusted{{"k1", "index", publicHex("a"), ""},
                                 {"k2", "index", publicB64("b"), "next"},
                                 {"k3", "artifact", publicHex("b"), "active"},
                                 {"k4", "index", "short", "active"},
                                 {"k5", "index", publicB64("b"), "retired"}};
  // The store signs its canonical form; the answer's spelling may differ.
  Envelope good{" " + payload, "k1", sign("a", payload)};
  EXPECT_TRUE(Verify(&good, trusted, "index")) << Verify(&good, trusted, "index").error().message();
  Envelope hexSig{payload, "k1", base::HexEncode(base::Base64Decode(sign("a", payload)).value())};
  EXPECT_TRUE(Verify(&hexSig, trusted, "index"));

  std::string flipped = base::Base64Decode(good.Signature).value();
  flipped[5] ^= 1;
  struct Case {
    const char* name;
    Envelope env;
    std::vector<Key> keys;
    const base::Sentinel* sentinel;
    std::string message;
  } cases[] = {
      {"unknown key id", {payload, "k9", good.Signature}, trusted, &kErrUntrustedKey,
       "signed by a key this store was not trusted with (key_id \"k9\")"},
      {"no trusted keys", good, {}, &kErrUntrustedKey, "signed by a key this store was not trusted with (key_id \"k1\")"},
      {"key of another use", {payload, "k3", sign("b", payload)}, trusted, &kErrKeyOtherUse,
       "signed by a key of another use: key \"k3\" is for \"artifact\", this answer needs \"index\""},
      {"next key", {payload, "k2", sign("b", payload)}, trusted, &kErrKeyInactive,
       "signed by a key that is not active: key \"k2\" is \"next\""},
      {"retired key", {payload, "k5", sign("b", payload)}, trusted, &kErrKeyInactive,
       "signed by a key that is not active: key \"k5\" is \"retired\""},
      {"flipped signature byte", {payload, "k1", base::Base64Encode(flipped)}, trusted, &kErrBadSignature,
       "signature does not verify: signature invalid: does not verify against any trusted key"},
      {"other payload", {R"({"app":"notes","version":"1.2.1","n":1.0})", "k1", good.Signature}, trusted,
       &kErrBadSignature, "signature does not verify: signature invalid: does not verify against any trusted key"},
      {"1 for 1.0", {R"({"app":"notes","version":"1.2.0","n":1})", "k1", good.Signature}, trusted, &kErrBadSignature,
       "signature does not verify: signature invalid: does not verify against any trusted key"},
      {"signature neither hex nor Base64", {payload, "k1", "%%%"}, trusted, &kErrBadSignature,
       "signature does not verify: signature invalid: neither hex nor base64"},
      {"payload not canonical", {R"({"a":1,"a":1})", "k1", good.Signature}, trusted, &kErrBadSignature,
       "signature does not verify: not canonical JSON material: duplicated key \"a\""},
      {"key text that does not parse", {payload, "k4", good.Signature}, trusted, nullptr,
       "key \"k4\": not a 32-byte ed25519 public key in hex or base64"},
  };
  for (const Case& c : cases) {
    auto st = Verify(&c.env, c.keys, "index");
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.message) << c.name;
    if (c.sentinel != nullptr) {
      EXPECT_TRUE(base::Is(st.error(), *c.sentinel)) << c.name;
    }
  }
  auto none = Verify(nullptr, trusted, "index");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "not a signed answer");
  EXPECT_TRUE(base::Is(none.error(), kErrNotSigned));
}

}  // namespace
}  // namespace tavmo::appstore
