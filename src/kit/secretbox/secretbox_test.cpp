#include "kit/secretbox/secretbox.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "lib/crypto/aead.h"
#include "lib/crypto/hash.h"

namespace tavmo::secretbox {
namespace {

constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

TEST(Box, SealsWithFreshNonceAndOpens) {
  Box box = Box::New(kKey).value();
  ASSERT_TRUE(box.Enabled());
  std::string a = box.Seal("api-key").value();
  std::string b = box.Seal("api-key").value();
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.starts_with("enc:v1:"));
  EXPECT_EQ(a.find('='), std::string::npos);
  EXPECT_EQ(base::Base64RawStdDecode(a.substr(7)).value().size(), 12u + 7u + 16u);
  EXPECT_EQ(box.Open(a).value().view(), "api-key");
  EXPECT_EQ(box.Open(b).value().view(), "api-key");
  EXPECT_EQ(box.Open(box.Seal("").value()).value().view(), "");
}

TEST(Box, KeyIsSha256OfTrimmedSecret) {
  // Sealed text made independently with the documented key and layout.
  auto gcm = crypto::AesGcm::New(crypto::Sha256(kKey)).value();
  std::string nonce(12, '\x01');
  std::string stored = "enc:v1:" + base::Base64RawStdEncode(nonce + gcm.SealWithNonce(nonce, "v", "t:1").value());
  EXPECT_EQ(Box::New(kKey).value().OpenFor(stored, "t:1").value().view(), "v");
  EXPECT_EQ(Box::New(std::string(" \t") + std::string(kKey) + "\n").value().OpenFor(stored, "t:1").value().view(), "v");
}

TEST(Box, AssociatedDataBindsTheRow) {
  Box box = Box::New(kKey).value();
  std::string s = box.SealFor("pin", "settings:captcha.secret").value();
  EXPECT_EQ(box.OpenFor(s, "settings:captcha.secret").value().view(), "pin");
  for (std::string_view ad : {"", "settings:assistant.secret"}) {
    auto r = box.OpenFor(s, ad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), kErrCannotOpen)) << ad;
  }
}

TEST(Box, RefusesWhatCannotBeOpened) {
  Box box = Box::New(kKey).value();
  Box other = Box::New("another secret key of enough length!").value();
  std::string sealed = box.Seal("x").value();
  std::string altered = sealed;
  altered[10] = altered[10] == 'A' ? 'B' : 'A';
  for (const std::string& s : {
           std::string("enc:v1:") + base::Base64RawStdEncode("short"),  // under 12 bytes
           std::string("enc:v1:") + base::Base64RawStdEncode(std::string(20, 'n')),
           std::string("enc:v1:not base64!"),
           std::string("enc:v1:"),
           altered,
       }) {
    auto r = box.Open(s);
    ASSERT_FALSE(r) << s;
    EXPECT_TRUE(base::Is(r.error(), kErrCannotOpen)) << s;
  }
  auto wrong_key = other.Open(sealed);
  ASSERT_FALSE(wrong_key);
  EXPECT_TRUE(base::Is(wrong_key.error(), kErrCannotOpen));
}

TEST(Box, DisabledWithoutKey) {
  for (std::string_view key : {"", "  \t\n"}) {
    auto box = Box::New(key);
    ASSERT_TRUE(box);
    EXPECT_FALSE(box->Enabled());
    auto s = box->Seal("x");
    ASSERT_FALSE(s);
    EXPECT_TRUE(base::Is(s.error(), kErrNoKey));
    EXPECT_EQ(s.error().message(), "secretbox: no encryption key configured");
    auto o = box->Open("enc:v1:AAAA");
    ASSERT_FALSE(o);
    EXPECT_TRUE(base::Is(o.error(), kErrNoKey));
    // Unsealed values pass through with or without a key.
    EXPECT_EQ(box->Open("plain value").value().view(), "plain value");
  }
  EXPECT_FALSE(Box().Enabled());
  EXPECT_EQ(Box::New(kKey).value().OpenFor("enc:v2:abc", "t").value().view(), "enc:v2:abc");
}

TEST(Box, WarnsAboutShortKeysWithoutLoggingThem) {
  base::CapturedLog captured;
  base::Logger log = captured.TextLogger();
  EXPECT_FALSE(WarnIfShortKey(log, ""));
  EXPECT_FALSE(WarnIfShortKey(log, kKey));
  EXPECT_TRUE(WarnIfShortKey(log, "  short-secret  "));
  ASSERT_EQ(captured.Lines().size(), 1u);
  EXPECT_NE(captured.Text().find("level=WARN"), std::string::npos);
  EXPECT_NE(captured.Text().find("length=12"), std::string::npos);
  EXPECT_EQ(captured.Text().find("short-secret"), std::string::npos);
}

}  // namespace
}  // namespace tavmo::secretbox
