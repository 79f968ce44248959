// The fixed vectors of tests/vectors/e2e-fixed.json, which the browser twin
// also makes: the key file created from the seeded stream, the recovery
// key, and every name sealed with the key it holds.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "base/strings.h"
#include "content/e2ecrypt/marker.h"
#include "content/e2ecrypt/names.h"
#include "lib/crypto/hash.h"
#include "lib/json/raw.h"

namespace tavmo::e2ecrypt {
namespace {

TEST(FixedVectors, TheLibraryWritesThemByteForByte) {
  std::ifstream in(std::string(TAVMO_VECTORS_DIR) + "/e2e-fixed.json", std::ios::binary);
  ASSERT_TRUE(in.good());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto v = json::ParseRaw(text).value();
  SeededStream rnd(v.Find("seed")->text);
  const std::string& password = v.Find("password")->text;
  Created c = CreateFolder(base::Background(), password, 600000, "", true, false, &rnd).value();
  EXPECT_EQ(c.Marker, v.Find("marker")->text);
  EXPECT_EQ(c.RecoveryKey, v.Find("recovery_key")->text);
  EXPECT_EQ(crypto::Sha256Hex(c.Keys.FMK.view()), v.Find("fmk_sha256")->text);
  // The kept key file opens by both secrets to the same folder key.
  Marker m = ParseMarker(v.Find("marker")->text).value();
  EXPECT_TRUE(m.UnlockRecoveryKey(v.Find("recovery_key")->text)->FMK == c.Keys.FMK);
  Keys k = m.UnlockPassword(base::Background(), password).value();
  ASSERT_TRUE(k.Names);
  const auto& names = v.Find("names")->items;
  ASSERT_EQ(names.size(), 6u);
  for (const auto& n : names) {
    const std::string& name = n.Find("name")->text;
    std::optional<std::string> own;
    if (n.Find("folder")->text == "true") {
      own = k.Names->DeriveDirID(k.Names->RootID, name).value();
      EXPECT_EQ(base::Base64RawURLEncode(*own), n.Find("own_id")->text);
    }
    auto e = k.Names->EncryptName(name, k.Names->RootID, own ? std::optional<std::string_view>(*own) : std::nullopt).value();
    EXPECT_EQ(e.Stored, n.Find("stored")->text) << name;
    EXPECT_EQ(e.SidecarName, n.Find("sidecar_name")->text);
    EXPECT_EQ(e.SidecarContent, n.Find("sidecar_content")->text);
    SidecarReader sidecars = [&](std::string_view s) -> std::optional<std::string> {
      if (s == e.SidecarName) return e.SidecarContent;
      return std::nullopt;
    };
    EXPECT_EQ(k.Names->DecryptStoredName(e.Stored, k.Names->RootID, sidecars).first, NFC(name));
  }
}

}  // namespace
}  // namespace tavmo::e2ecrypt
