#include <gtest/gtest.h>

#include <string>

#include "base/strings.h"
#include "content/e2ecrypt/errors.h"
#include "content/e2ecrypt/marker.h"
#include "content/e2ecrypt/sealed.h"
#include "kit/e2eformat/escrow.h"
#include "lib/crypto/rsa.h"
#include "lib/json/raw.h"

namespace tavmo::e2ecrypt {
namespace {

constexpr std::string_view kPassword = "correct horse";

// One folder made once (PBKDF2 at 600,000 iterations is the slow part).
const Created& Folder() {
  static const Created* made = [] {
    SeededStream rnd("marker test");
    auto c = CreateFolder(base::Background(), kPassword, 10000, "", true, false, &rnd);
    EXPECT_TRUE(c) << c.error().message();
    return new Created(std::move(*c));
  }();
  return *made;
}

// The folder's key file with one member set to a raw JSON value (empty:
// left out).
std::string With(std::string_view member, std::string_view value) {
  auto root = json::ParseRaw(Folder().Marker).value();
  std::string out = "{";
  bool seen = false;
  for (const auto& [name, v] : root.members) {
    std::string text = json::Canonical(v);
    if (name == member) {
      seen = true;
      if (value.empty()) continue;
      text = value;
    }
    if (out.size() > 1) out += ",";
    out += json::QuoteString(name) + ":" + text;
  }
  if (!seen && !value.empty()) out += std::string(out.size() > 1 ? "," : "") + json::QuoteString(member) + ":" + std::string(value);
  return out + "}";
}

TEST(KeyFile, CreatedFileHasTheMembersInOrderAndOpens) {
  const Created& c = Folder();
  EXPECT_TRUE(c.Marker.starts_with("{\"v\":3,\"salt\":\"")) << c.Marker;
  EXPECT_NE(c.Marker.find("\"iter\":600000,\"verify\":"), std::string::npos);
  EXPECT_NE(c.Marker.find(",\"fmk\":\"wrapped\",\"fmk_pw\":\""), std::string::npos);
  EXPECT_NE(c.Marker.find(",\"req\":[\"names\"],\"names\":{\"alg\":\"AES-SIV-512\",\"enc\":\"b64url\",\"long\":220,\"key\":"),
            std::string::npos);
  EXPECT_EQ(c.Marker.find("pending"), std::string::npos);
  EXPECT_EQ(c.RecoveryKey.size(), 39u);

  Marker m = ParseMarker(c.Marker).value();
  EXPECT_EQ(m.V, 3);
  EXPECT_EQ(m.Iter, 600000);
  EXPECT_EQ(m.Salt.size(), 16u);
  ASSERT_TRUE(m.Names);
  EXPECT_EQ(m.Names->Long, 220);
  auto keys = m.UnlockPassword(base::Background(), kPassword);
  ASSERT_TRUE(keys) << keys.error().message();
  EXPECT_TRUE(keys->FMK == c.Keys.FMK);
  ASSERT_TRUE(keys->Names);
  EXPECT_EQ(keys->Names->RootID, c.Keys.Names->RootID);
  // The opened name key seals as the created one does.
  EXPECT_EQ(keys->Names->EncryptName("Report.pdf", keys->Names->RootID)->Stored,
            c.Keys.Names->EncryptName("Report.pdf", c.Keys.Names->RootID)->Stored);
  EXPECT_TRUE(base::Is(m.UnlockPassword(base::Background(), "wrong password").error(), kErrWrongPassword));

  // The recovery key, however it is typed.
  std::string typed = base::ToLower(c.RecoveryKey);
  for (char& ch : typed) {
    if (ch == '-') ch = ' ';
    if (ch == '0') ch = 'o';
    if (ch == '1') ch = 'l';
  }
  for (const std::string& rk : {c.RecoveryKey, typed}) {
    auto r = m.UnlockRecoveryKey(rk);
    ASSERT_TRUE(r) << rk << ": " << r.error().message();
    EXPECT_TRUE(r->FMK == c.Keys.FMK);
  }
  std::string noDash = c.RecoveryKey;
  std::erase(noDash, '-');
  for (const std::string& bad : {noDash.substr(1), noDash + "0", "U" + noDash.substr(1)}) {
    EXPECT_TRUE(base::Is(m.UnlockRecoveryKey(bad).error(), kErrWrongRecoveryKey)) << bad;
  }
}

TEST(KeyFile, ReadingRulesTable) {
  struct Case {
    std::string name, member, value;
    bool ok;
  } cases[] = {
      {"iter 0", "iter", "0", false},
      {"iter 1.5", "iter", "1.5", false},
      {"iter over the cap", "iter", "100000001", false},
      {"iter at the cap", "iter", "100000000", true},
      {"iter as a string", "iter", "\"600000\"", false},
      {"no salt", "salt", "", false},
      {"salt not base64", "salt", "\"!!\"", false},
      {"v 4", "v", "4", false},
      {"v 3.0 reads as 3", "v", "3.0", true},
      {"no req at v3", "req", "", false},
      {"req not strings", "req", "[\"names\",1]", false},
      {"fmk unknown", "fmk", "\"other\"", false},
      {"conv listed, not pending", "req", "[\"names\",\"conv\"]", false},
      {"rekey not listed but present", "rekey", "{\"from\":\"x\"}", false},
      {"rekey null", "rekey", "null", true},
      {"names listed, slot broken", "names", "{\"alg\":\"AES-SIV-512\",\"enc\":\"b64url\",\"long\":63,\"key\":\"k\","
                                             "\"root_id\":\"AAAAAAAAAAAAAAAAAAAAAA\"}", false},
      {"names listed, root id not canonical",
       "names", "{\"alg\":\"AES-SIV-512\",\"enc\":\"b64url\",\"long\":220,\"key\":\"k\",\"root_id\":\"AAAAAAAAAAAAAAAAAAAAAB\"}",
       false},
      {"unknown members kept out of the way", "zzz", "{\"any\":[1,2]}", true},
      {"the file as created", "", "", true},
  };
  for (const auto& c : cases) {
    std::string file = c.member.empty() ? Folder().Marker : With(c.member, c.value);
    auto m = ParseMarker(file);
    EXPECT_EQ(bool(m), c.ok) << c.name << ": " << file;
    if (!m && !c.ok) {
      EXPECT_TRUE(base::Is(m.error(), kErrNotMarker)) << c.name;
    }
  }
  EXPECT_TRUE(base::Is(ParseMarker("[]").error(), kErrNotMarker));
  EXPECT_TRUE(base::Is(ParseMarker("{\"v\":2").error(), kErrNotMarker));

  // Version 2 with a req member, even an empty one, is refused; version 3
  // with an empty req is accepted.
  std::string v2 = With("v", "2");
  v2 = json::Canonical(json::ParseRaw(v2).value());
  EXPECT_FALSE(ParseMarker(v2));
  std::string v3empty = With("req", "[]");
  EXPECT_TRUE(ParseMarker(v3empty));
  auto root = json::ParseRaw(With("names", "")).value();
  std::string plain2;
  for (const auto& [name, v] : root.members) {
    if (name == "req") continue;
    plain2 += (plain2.empty() ? "{" : ",") + json::QuoteString(name) + ":" + (name == "v" ? "2" : json::Canonical(v));
  }
  plain2 += "}";
  EXPECT_TRUE(ParseMarker(plain2)) << plain2;
  EXPECT_FALSE(ParseMarker(With("v", "2")));  // req ["names"] at v2
}

TEST(KeyFile, FeaturesAndVaults) {
  Marker partial;
  auto r = ParseMarker(With("req", "[\"names\",\"zebra\"]"), &partial);
  ASSERT_FALSE(r);
  ASSERT_NE(base::As<UnsupportedError>(r.error()), nullptr);
  EXPECT_EQ(r.error().message(), "this folder needs a newer tavmo: unsupported feature(s) zebra");
  EXPECT_EQ(partial.V, 3);
  EXPECT_TRUE(partial.Names);

  // conv listed with a pending record; not listed and null.
  EXPECT_TRUE(ParseMarker(With("req", "[\"names\",\"conv\"]").insert(1, "\"conv\":{\"pending\":true},"))->ConvPending);
  EXPECT_FALSE(ParseMarker(With("req", "[\"names\",\"conv\"]").insert(1, "\"conv\":{\"pending\":false},")));
  EXPECT_TRUE(ParseMarker(With("conv", "null")));

  // A names slot that req does not list opens without a name key.
  auto m = ParseMarker(With("req", "[]")).value();
  EXPECT_TRUE(m.Names);
  EXPECT_FALSE(m.UnlockPassword(base::Background(), kPassword)->Names);

  // A vault key file.
  std::string vault = With("names", "");
  auto root = json::ParseRaw(vault).value();
  std::string v;
  for (const auto& [name, val] : root.members) {
    if (name == "names") continue;
    v += (v.empty() ? "{" : ",") + json::QuoteString(name) + ":" +
         (name == "req" ? std::string("[\"vault\"]") : json::Canonical(val));
  }
  std::string ok = v + ",\"vault\":{\"v\":1,\"id\":\"AAECAwQFBgcICQoLDA0ODw\",\"pack\":16}}";
  auto vm = ParseMarker(ok);
  ASSERT_TRUE(vm) << vm.error().message();
  ASSERT_TRUE(vm->Vault);
  EXPECT_EQ(vm->Vault->PackLog2, 16);
  auto newer = ParseMarker(v + ",\"vault\":{\"v\":2,\"id\":\"AAECAwQFBgcICQoLDA0ODw\",\"pack\":16}}");
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error().message(), "this folder needs a newer tavmo: unsupported feature(s) vault format 2");
  EXPECT_TRUE(base::Is(ParseMarker(v + ",\"vault\":{\"v\":1,\"id\":\"AAECAwQFBgcICQoLDA0ODw\",\"pack\":9}}").error(),
                       kErrNotMarker));
}

TEST(KeyFile, DamagedSlotsAreNotWrongPasswords) {
  SeededStream rnd("other");
  std::string junk = SealValue(std::string(32, 'j'), std::string(32, 'x'), &rnd).value();
  auto r = ParseMarker(With("fmk_pw", "\"" + junk + "\""))->UnlockPassword(base::Background(), kPassword);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), ".tavmo-e2e.json: the password opens it, but its folder-key slot is damaged");
  const auto* ce = base::As<CorruptError>(r.error());
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->Path, ".tavmo-e2e.json");

  auto root = json::ParseRaw(Folder().Marker).value();
  std::string names = json::Canonical(*root.Find("names"));
  size_t at = names.find("\"key\":\"") + 7;
  names.replace(at, names.find('"', at) - at, junk);
  auto n = ParseMarker(With("names", names))->UnlockPassword(base::Background(), kPassword);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), ".tavmo-e2e.json: its name-key slot does not open under this folder's key (damaged)");
  // A damaged verify is a wrong password.
  EXPECT_TRUE(base::Is(
      ParseMarker(With("verify", "\"" + junk + "\""))->UnlockPassword(base::Background(), kPassword).error(),
      kErrWrongPassword));
  // Version 1: the password key is the folder key, and there is no
  // recovery key.
  auto v1root = json::ParseRaw(With("names", "")).value();
  std::string v1;
  for (const auto& [name, val] : v1root.members) {
    if (name == "req" || name == "fmk" || name == "fmk_pw") continue;
    v1 += (v1.empty() ? "{" : ",") + json::QuoteString(name) + ":" + (name == "v" ? "1" : json::Canonical(val));
  }
  v1 += "}";
  auto m1 = ParseMarker(v1).value();
  EXPECT_TRUE(base::Is(m1.UnlockRecoveryKey(Folder().RecoveryKey).error(), kErrWrongRecoveryKey));
  auto k1 = m1.UnlockPassword(base::Background(), kPassword).value();
  EXPECT_EQ(k1.FMK.size(), 32u);
  EXPECT_FALSE(k1.FMK == Folder().Keys.FMK);
}

TEST(KeyFile, EscrowSlotOpensWithThePrivateKey) {
  auto pair = crypto::GenerateRsaKeyPair(2048).value();
  std::string pub = base::Base64Encode(pair.SPKI);
  auto c = CreateFolder(base::Background(), kPassword, 1, pub, false, false).value();
  EXPECT_TRUE(c.Marker.starts_with("{\"v\":2,"));
  auto root = json::ParseRaw(c.Marker).value();
  const json::RawValue* esc = root.Find("esc");
  ASSERT_NE(esc, nullptr);
  EXPECT_EQ(esc->Find("kid")->text, e2eformat::EscrowKeyID(pair.SPKI));
  EXPECT_EQ(esc->Find("alg")->text, "RSA-OAEP-256");
  auto fmk = crypto::RsaOaepSha256Decrypt(pair.PKCS8.view(), base::Base64Decode(esc->Find("blob")->text).value());
  ASSERT_TRUE(fmk);
  EXPECT_TRUE(*fmk == c.Keys.FMK);
  EXPECT_EQ(CreateFolder(base::Background(), "short", 1, "", false, false).error().message(),
            "the password must be at least 8 characters");
}

TEST(RecoveryKeyText, FormatsAndParses) {
  EXPECT_EQ(FormatRecoveryKey(std::string(20, '\xff')), "ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ");
  EXPECT_EQ(FormatRecoveryKey(std::string(20, '\0')), "0000-0000-0000-0000-0000-0000-0000-0000");
  SeededStream rnd("recovery");
  for (int i = 0; i < 50; i++) {
    std::string b = RandomBytes(&rnd, 20).value();
    std::string text = FormatRecoveryKey(b);
    ASSERT_EQ(text.size(), 39u);
    EXPECT_EQ(ParseRecoveryKey(text)->view(), b);
  }
  EXPECT_FALSE(ParseRecoveryKey("ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZ"));
  EXPECT_FALSE(ParseRecoveryKey("UZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ"));
  EXPECT_EQ(ParseRecoveryKey("oooo llll iiii 0000 1111 2222 3333 4444")->view(),
            ParseRecoveryKey("0000-1111-1111-0000-1111-2222-3333-4444")->view());
}

TEST(PasswordRule, CountsUTF16Units) {
  EXPECT_EQ(PasswordProblem("seven77"), "the password must be at least 8 characters");
  EXPECT_EQ(PasswordProblem("eight888"), "");
  EXPECT_EQ(PasswordProblem("\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80"), "");  // four emoji
  EXPECT_EQ(PasswordProblem("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"), "the password must be at least 8 characters");
  EXPECT_EQ(IterationNotice(10000000), "");
  EXPECT_EQ(IterationNotice(10000001), "this folder asks for 10000001 iterations");
}

}  // namespace
}  // namespace tavmo::e2ecrypt
