// Keys and signatures here are made by the openssl command line, as an
// operator or a plug-in's author makes them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/strings.h"
#include "kit/plugsig/plugsig.h"
#include "kit/plugsig/test_keys.h"

namespace tavmo::plugsig {
namespace {

class PlugSigTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { keys_ = new TestKeys("plugsig", {"a", "b"}); }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }
  void SetUp() override {
    if (!keys_->ok()) GTEST_SKIP() << "the openssl command cannot make ed25519 keys here";
  }
  // The raw public key of a key, in Base64 (the form operators paste).
  static std::string publicKey(const std::string& name) { return keys_->PublicBase64(name); }
  // The signature of the bytes by the key, in Base64.
  static std::string sign(const std::string& name, const std::string& bytes) { return keys_->Sign(name, bytes); }
  static std::vector<PublicKey> keys(const std::vector<std::string>& texts) { return ParsePublicKeys(texts).value(); }

  static inline TestKeys* keys_ = nullptr;
};

TEST_F(PlugSigTest, ParsesTrustedKeys) {
  std::string b64 = publicKey("a");
  std::string raw = base::Base64Decode(b64).value();
  std::string hex = base::HexEncode(raw);
  auto ok = ParsePublicKeys({"  " + base::ToUpper(hex) + "\n", b64});
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(*ok, (std::vector<PublicKey>{raw, raw}));
  EXPECT_TRUE(ParsePublicKeys({}).value().empty());

  struct Bad {
    std::string text, quoted;
  };
  std::string unpadded = b64.substr(0, b64.size() - 1);
  std::string url = base::Base64URLEncode(std::string(32, '\xfb'));
  for (const Bad& b : {Bad{unpadded, "\"" + unpadded.substr(0, 12) + "…\""}, Bad{url, "\"" + url.substr(0, 12) + "…\""},
                       Bad{"abc", "\"abc\""}, Bad{"", "\"\""}, Bad{hex.substr(0, 62), "\"" + hex.substr(0, 12) + "…\""},
                       Bad{"123456789012", "\"123456789012\""}}) {
    auto r = ParsePublicKeys({b64, b.text});
    ASSERT_FALSE(r.has_value()) << b.text;
    EXPECT_EQ(r.error().message(), "trusted key " + b.quoted + ": not a 32-byte ed25519 public key in hex or base64");
    // One key alone: the same refusal, without the text.
    EXPECT_EQ(ParsePublicKey(b.text).error().message(), "not a 32-byte ed25519 public key in hex or base64");
  }
  EXPECT_EQ(ParsePublicKey("\t" + hex + " ").value(), raw);
}

TEST_F(PlugSigTest, DetachedSignatures) {
  const std::string digest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  const std::string sig = sign("a", digest);
  std::string flipped = digest;
  flipped[0] = '8';
  const std::string hexSig = base::HexEncode(base::Base64Decode(sig).value());
  const std::vector<PublicKey> both = keys({publicKey("b"), publicKey("a")});
  const std::vector<PublicKey> onlyB = keys({publicKey("b")});

  struct Case {
    const char* name;
    std::vector<PublicKey> keys;
    std::string text, sig;
    std::string err;  // empty: verifies
  };
  const std::vector<Case> cases = {
      {"good", both, digest, sig, ""},
      {"good in hex, with spaces", both, digest, " " + hexSig + "\n", ""},
      {"digest pinned in upper case", both, base::ToUpper(digest), sig, ""},
      {"flipped byte", both, flipped, sig, "signature invalid: does not verify against any trusted key"},
      {"wrong key", onlyB, digest, sig, "signature invalid: does not verify against any trusted key"},
      {"empty", both, digest, "  ", "signature required"},
      {"bad base64", both, digest, "not*base64", "signature invalid: neither hex nor base64"},
      {"unpadded base64", both, digest, sig.substr(0, sig.size() - 2), "signature invalid: neither hex nor base64"},
  };
  for (const Case& c : cases) {
    auto r = VerifyDetached(c.keys, c.text, c.sig);
    if (c.err.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, Verdict::kVerified) << c.name;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.err) << c.name;
    EXPECT_TRUE(base::Is(r.error(), c.err == "signature required" ? kErrSignatureRequired : kErrSignatureInvalid))
        << c.name;
  }
}

// A text that is not a digest is verified byte for byte: two documents that
// differ only in letter case never share a signature.
TEST_F(PlugSigTest, OtherTextsKeepTheirCase) {
  const std::vector<PublicKey> k = keys({publicKey("a")});
  for (std::string text : {std::string("Hello"), std::string(R"({"url":"https://example.org/A","sha256":"AB"})")}) {
    std::string sig = sign("a", text);
    EXPECT_EQ(VerifyDetached(k, text, sig).value(), Verdict::kVerified) << text;
    auto lower = VerifyDetached(k, base::ToLower(text), sig);
    ASSERT_FALSE(lower.has_value()) << text;
    EXPECT_TRUE(base::Is(lower.error(), kErrSignatureInvalid));
  }
}

// Without trusted keys nothing is checked, and the answer says so.
TEST_F(PlugSigTest, NoKeysIsUnverifiedNeverVerified) {
  EXPECT_EQ(VerifyDetached({}, "anything", "").value(), Verdict::kUnverified);
  auto b = VerifyBuild({}, BuildClaim{"s3", "1.0", "linux-amd64", "ab"}, "");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->Verdict, Verdict::kUnverified);
  EXPECT_FALSE(b->Key.has_value());
}

TEST_F(PlugSigTest, BuildClaims) {
  const std::string digest = "ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12";
  BuildClaim claim{" s3-store ", "v1.2.0", " Linux-AMD64 ", base::ToUpper(digest)};
  EXPECT_EQ(claim.Payload(), std::string(kBuildClaimLabel) + "\ns3-store\n1.2.0\nlinux-amd64\n" + digest);
  EXPECT_EQ(kBuildClaimLabel.size(), 22u);
  EXPECT_EQ(BuildClaim({"s3-store", "1.2.0", "linux-amd64", digest}).Payload(), claim.Payload());
  EXPECT_NE(BuildClaim({"n", "V1.2.0", "x", digest}).Normal().Version, "1.2.0");
  EXPECT_EQ(BuildClaim({"n", "", "linux", digest}).Describe(), "n (no version named) on linux");

  const std::vector<PublicKey> k = keys({publicKey("b"), publicKey("a")});
  const PublicKey a = keys({publicKey("a")})[0];
  auto full = VerifyBuild(k, claim, sign("a", claim.Payload()));
  ASSERT_TRUE(full.has_value()) << full.error().message();
  EXPECT_EQ(full->Verdict, Verdict::kVerified);
  EXPECT_EQ(full->Key, a);
  EXPECT_FALSE(full->Legacy);

  BuildClaim noVersion{"s3-store", "", "linux-amd64", digest};
  auto legacy = VerifyBuild(k, noVersion, sign("a", digest));
  ASSERT_TRUE(legacy.has_value()) << legacy.error().message();
  EXPECT_TRUE(legacy->Legacy);
  EXPECT_EQ(legacy->Key, a);

  auto other = VerifyBuild(k, BuildClaim{"s3-store", "1.3.0", "linux-amd64", digest}, sign("a", claim.Payload()));
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message(),
            "signature invalid: does not verify against any trusted key for s3-store 1.3.0 on linux-amd64");
  auto none = VerifyBuild(k, noVersion, sign("a", "something else"));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(),
            "signature invalid: does not verify against any trusted key for s3-store (no version named) on linux-amd64");
}

}  // namespace
}  // namespace tavmo::plugsig
