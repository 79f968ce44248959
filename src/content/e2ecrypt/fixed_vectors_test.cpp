// The fixed vectors of tests/vectors/e2e-fixed.json, which the browser twin
// also makes: the key file created from the seeded stream, the recovery
// key, and every name sealed with the key it holds.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "base/strings.h"
#include "base/io.h"
#include "content/e2ecrypt/content.h"
#include "content/e2ecrypt/marker.h"
#include "content/e2ecrypt/tve.h"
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

  // Contents, each from a stream of its own.
  const std::string seed = v.Find("seed")->text;
  SeededStream blobRnd(seed + " blob");
  std::string blob = base::HexDecode(v.Find("empty_blob")->text).value();
  EXPECT_EQ(blob.size(), 113u);
  EXPECT_EQ(EncryptContent(k.FMK.view(), "", &blobRnd).value(), blob);
  EXPECT_EQ(DecryptContent(k.FMK.view(), blob).value(), "");
  std::string plain;
  for (int i = 0; i < 250; i++) plain += "0123456789";
  SeededStream streamRnd(seed + " stream");
  StreamStart st = StreamFileHeader(k.FMK.view(), 10, &streamRnd).value();
  base::StringReader plainIn{plain};
  base::StringWriter body;
  ASSERT_TRUE(body.Write(st.Header));
  ASSERT_TRUE(EncryptStream(body, plainIn, st.DEK.view(), st.Prefix, 10, static_cast<int64_t>(plain.size())));
  std::string stream = base::HexDecode(v.Find("stream")->text).value();
  EXPECT_EQ(body.Take(), stream);
  EXPECT_EQ(DecryptContent(k.FMK.view(), stream).value(), plain);
  std::string tve = base::HexDecode(v.Find("tve")->text).value();
  base::StringReader tin{tve};
  TveHeader h = ReadTvePrefix(tin).value();
  TveKeys tk = h.Unlock(base::Background(), password, false).value();
  EXPECT_EQ(tk.Name, "B\xC3\xBCt\xC3\xA7" "e.xlsx");
  base::StringWriter tout;
  ASSERT_TRUE(DecryptTve(tout, tin, h, tk));
  EXPECT_EQ(tout.Take(), "hello tve");
}

}  // namespace
}  // namespace tavmo::e2ecrypt
