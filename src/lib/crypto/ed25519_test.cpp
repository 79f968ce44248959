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

}  // namespace
}  // namespace tavmo::crypto
