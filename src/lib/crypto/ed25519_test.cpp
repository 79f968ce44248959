#include <gtest/gtest.h>

#include <string>

#include "base/strings.h"
#include "lib/crypto/ed25519.h"

namespace tavmo::crypto {
namespace {

std::string unhex(std::string_view h) { return base::HexDecode(h).value(); }

// RFC 8032, section 7.1, test 2, and what must not verify beside it.
TEST(Ed25519, VerifiesTheRfcVectorAndNothingNearIt) {
  const std::string key = unhex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  const std::string sig = unhex(
      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
      "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
  const std::string msg = "\x72";
  EXPECT_EQ(Ed25519Verify(key, msg, sig), true);

  std::string flippedSig = sig;
  flippedSig[10] ^= 1;
  std::string otherKey = key;
  otherKey[0] ^= 1;
  struct Case {
    const char* name;
    std::string key, msg, sig;
  };
  for (const Case& c : {Case{"message", key, "\x73", sig}, Case{"signature", key, msg, flippedSig},
                        Case{"key", otherKey, msg, sig}, Case{"short signature", key, msg, sig.substr(0, 63)},
                        Case{"empty signature", key, msg, ""}, Case{"long signature", key, msg, sig + "x"}}) {
    auto r = Ed25519Verify(c.key, c.msg, c.sig);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    EXPECT_FALSE(*r) << c.name;
  }
  EXPECT_FALSE(Ed25519Verify(key.substr(0, 31), msg, sig).has_value());
}

// RFC 8032, section 7.1, test 2: the seed gives its public key and the
// very signature; a fresh key signs what its public half verifies.
TEST(Ed25519, SignsWithASeed) {
  const std::string seed = unhex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
  const std::string pub = unhex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  const std::string want = unhex(
      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
      "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
  auto priv = Ed25519FromSeed(seed);
  ASSERT_TRUE(priv) << priv.error().message();
  ASSERT_EQ(priv->size(), kEd25519PrivateKeySize);
  EXPECT_EQ(priv->view().substr(0, 32), seed);
  EXPECT_EQ(priv->view().substr(32), pub);
  EXPECT_EQ(Ed25519Sign(seed, "\x72").value(), want);
  EXPECT_EQ(Ed25519Sign(priv->view(), "\x72").value(), want);
  // The public half of a 64-byte key is not what signs.
  std::string forged = std::string(priv->view().substr(0, 32)) + std::string(32, 'x');
  EXPECT_EQ(Ed25519Sign(forged, "\x72").value(), want);
  for (size_t n : {0, 31, 33, 63, 65}) {
    EXPECT_FALSE(Ed25519Sign(std::string(n, 'k'), "m").has_value()) << n;
  }
  EXPECT_FALSE(Ed25519FromSeed(std::string(64, 'k')).has_value());

  auto a = Ed25519Generate();
  auto b = Ed25519Generate();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->view(), b->view());
  auto sig = Ed25519Sign(a->view(), "hello");
  ASSERT_TRUE(sig);
  EXPECT_EQ(Ed25519Verify(a->view().substr(32), "hello", *sig), true);
  EXPECT_EQ(Ed25519Verify(b->view().substr(32), "hello", *sig), false);
}

}  // namespace
}  // namespace tavmo::crypto
