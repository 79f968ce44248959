#include <gtest/gtest.h>

#include <string>

#include "base/strings.h"
#include "kit/e2eformat/e2eformat.h"
#include "kit/e2eformat/escrow.h"
#include "kit/e2eformat/vault.h"
#include "lib/crypto/hash.h"
#include "lib/crypto/rsa.h"

namespace tavmo::e2eformat {
namespace {

// A vault key file with one member replaced (or, with an empty value,
// left out).
std::string VaultFile(std::string_view member = "", std::string_view value = "") {
  std::vector<std::pair<std::string, std::string>> m = {
      {"v", "3"},
      {"salt", "\"c2FsdHNhbHRzYWx0c2FsdA==\""},
      {"iter", "600000"},
      {"verify", "\"x\""},
      {"fmk", "\"wrapped\""},
      {"fmk_pw", "\"sealed\""},
      {"req", "[\"vault\"]"},
      {"vault", "{\"v\":1,\"id\":\"AAECAwQFBgcICQoLDA0ODw\",\"pack\":16}"},
  };
  std::string out = "{";
  bool found = false;
  for (auto& [k, v] : m) {
    if (k == member) {
      found = true;
      if (value.empty()) continue;
      v = value;
    }
    if (out.size() > 1) out += ",";
    out += "\"" + k + "\":" + v;
  }
  if (!found && !member.empty()) out += ",\"" + std::string(member) + "\":" + std::string(value);
  return out + "}";
}

TEST(VaultKeyFile, AcceptsAndRefusesAsTheRulesSay) {
  auto ok = ParseVaultKeyFile(VaultFile());
  ASSERT_TRUE(ok.Vault);
  ASSERT_FALSE(ok.Err) << ok.Err->message();
  EXPECT_EQ(ok.Info.V, 1);
  EXPECT_EQ(ok.Info.IDHex(), "000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(ok.Info.PackLog2, 16);

  struct Case {
    std::string file;
    bool vault;
    std::string err;  // empty: accepted or not a vault without an error
    const base::Sentinel* is;
  } cases[] = {
      {"[1]", false, "malformed vault key file: not a JSON object", &kErrMalformedVaultKeyFile},
      {"null", false, "malformed vault key file: not a JSON object", &kErrMalformedVaultKeyFile},
      {VaultFile("req", "[\"names\"]"), false, "", nullptr},
      {VaultFile("req", "\"vault\""), false, "", nullptr},
      {VaultFile("req", "[\"vault\",\"names\"]"), true, "malformed vault key file: req names more than the vault",
       &kErrMalformedVaultKeyFile},
      {VaultFile("req", "[7,\"vault\"]"), true, "malformed vault key file: req names more than the vault",
       &kErrMalformedVaultKeyFile},
      {VaultFile("vault", ""), true, "malformed vault key file: no vault block", &kErrMalformedVaultKeyFile},
      {VaultFile("vault", "null"), true, "malformed vault key file: the vault block is not an object",
       &kErrMalformedVaultKeyFile},
      {VaultFile("vault", "{\"v\":2,\"id\":\"AAECAwQFBgcICQoLDA0ODw\",\"pack\":16}"), true,
       "the vault was written by a newer tavmo: vault format 2, this tavmo reads 1", &kErrNewerVault},
      {VaultFile("vault", "{\"v\":0}"), true, "malformed vault key file: vault.v is 0", &kErrMalformedVaultKeyFile},
      {VaultFile("vault", "{\"v\":\"1\"}"), true, "malformed vault key file: vault.v is not an integer",
       &kErrMalformedVaultKeyFile},
      {VaultFile("vault", "{\"v\":1.0}"), true, "malformed vault key file: vault.v is not an integer",
       &kErrMalformedVaultKeyFile},
      {VaultFile("v", "3.0"), true, "malformed vault key file: the key file version is not 3",
       &kErrMalformedVaultKeyFile},
      {VaultFile("fmk", "\"kek\""), true, "malformed vault key file: fmk is not \"wrapped\"",
       &kErrMalformedVaultKeyFile},
      {VaultFile("fmk_pw", "\"\""), true, "malformed vault key file: no fmk_pw", &kErrMalformedVaultKeyFile},
      {VaultFile("vault", "{\"v\":1,\"id\":\"AAECAwQFBgcICQoLDA0OD\",\"pack\":16}"), true,
       "malformed vault key file: vault.id is not 22 base64url characters", &kErrMalformedVaultKeyFile},
      {VaultFile("vault", "{\"v\":1,\"id\":\"AAECAwQFBgcICQoLDA0OD!\",\"pack\":16}"), true,
       "malformed vault key file: vault.id is not 16 bytes", &kErrMalformedVaultKeyFile},
      {VaultFile("vault", "{\"v\":1,\"id\":\"AAECAwQFBgcICQoLDA0ODw\",\"pack\":25}"), true,
       "malformed vault key file: vault.pack is not 16 to 24", &kErrMalformedVaultKeyFile},
      {VaultFile("vault", "{\"v\":1,\"id\":\"AAECAwQFBgcICQoLDA0ODw\",\"pack\":24,\"more\":true}"), true, "",
       nullptr},
  };
  for (const auto& c : cases) {
    auto got = ParseVaultKeyFile(c.file);
    EXPECT_EQ(got.Vault, c.vault) << c.file;
    if (c.err.empty()) {
      EXPECT_FALSE(got.Err) << c.file << ": " << got.Err->message();
    } else {
      ASSERT_TRUE(got.Err) << c.file;
      EXPECT_EQ(got.Err->message(), c.err);
      EXPECT_TRUE(base::Is(*got.Err, *c.is));
    }
  }
}

TEST(VaultKeyFile, SameBlockIgnoresSpacingAndOtherMembers) {
  std::string a = VaultFile();
  std::string respaced =
      "{ \"vault\" : { \"pack\" : 16 , \"id\":\"AAECAwQFBgcICQoLDA0ODw\", \"v\": 1 },\n \"req\":[ \"vault\" ], "
      "\"v\":3, \"salt\":\"other\", \"verify\":\"y\" }";
  EXPECT_TRUE(SameVaultBlock(a, respaced));
  EXPECT_FALSE(SameVaultBlock(a, VaultFile("vault", "{\"v\":1,\"id\":\"AAECAwQFBgcICQoLDA0ODw\",\"pack\":17}")));
  EXPECT_FALSE(SameVaultBlock(a, VaultFile("v", "3.0")));  // the spelling of numbers counts
  EXPECT_FALSE(SameVaultBlock(a, VaultFile("vault", "")));
  EXPECT_FALSE(SameVaultBlock(a, "null"));
  EXPECT_FALSE(SameVaultBlock("{", a));
}

TEST(VaultPaths, ClassifyAndBuild) {
  std::string id = base::HexDecode("0a1b2c3d4e5f60718293a4b5c6d7e8f9").value();
  EXPECT_EQ(VaultPackPath(id), "v/p/0a/0a1b2c3d4e5f60718293a4b5c6d7e8f9.tvp");
  EXPECT_EQ(VaultIndexPath(3), "v/idx/0000000000000003.tvi");
  struct Case {
    std::string path;
    VaultPathKind kind;
    uint64_t gen;
  } cases[] = {
      {".tavmo-e2e.json", VaultPathKind::KeyFile, 0},
      {"/.tavmo-e2e.json/", VaultPathKind::KeyFile, 0},
      {"v/idx/0000000000000003.tvi", VaultPathKind::Index, 3},
      {"v/idx/ffffffffffffffff.tvi", VaultPathKind::Index, 0xffffffffffffffffull},
      {"v/idx/0000000000000000.tvi", VaultPathKind::Other, 0},
      {"v/idx/000000000000000A.tvi", VaultPathKind::Other, 0},
      {"v/idx/.tmp-1", VaultPathKind::Temp, 0},
      {"v/idx/.tmp-", VaultPathKind::Other, 0},
      {"/v/p/0a/0a1b2c3d4e5f60718293a4b5c6d7e8f9.tvp/", VaultPathKind::Pack, 0},
      {"v/p/0b/0a1b2c3d4e5f60718293a4b5c6d7e8f9.tvp", VaultPathKind::Other, 0},
      {"v/p/0A/0A1B2C3D4E5F60718293A4B5C6D7E8F9.tvp", VaultPathKind::Other, 0},
      {"v//p/0a/0a1b2c3d4e5f60718293a4b5c6d7e8f9.tvp", VaultPathKind::Other, 0},
      {"v/idx/0000000000000003.tvi/x", VaultPathKind::Other, 0},
  };
  for (const auto& c : cases) {
    auto got = ParseVaultPath(c.path);
    EXPECT_EQ(got.Kind, c.kind) << c.path;
    EXPECT_EQ(got.Generation, c.gen) << c.path;
    if (c.kind == VaultPathKind::Pack) {
      EXPECT_EQ(got.ID, id);
    }
  }
}

TEST(VaultHeaders, EachFieldIsChecked) {
  std::string id(16, '\x07');
  std::string pack = std::string(kVaultMagic) + "\x01\x50\x10" + std::string(5, '\0') + id;
  EXPECT_TRUE(CheckVaultPackHeader(pack, 16, id));
  auto packWith = [&](size_t at, char c) {
    std::string p = pack;
    p[at] = c;
    return p;
  };
  struct Case {
    std::string head;
    std::string want;
  } packs[] = {
      {pack.substr(0, 31), "bad vault header: shorter than a pack header"},
      {packWith(0, 'T'), "bad vault header: no vault magic"},
      {packWith(8, 2), "bad vault header: format version 2"},
      {packWith(9, 'I'), "bad vault header: not a pack"},
      {packWith(10, 17), "bad vault header: pack size 2^17, the vault's is 2^16"},
      {packWith(13, 1), "bad vault header: reserved bytes are not zero"},
      {packWith(31, 8), "bad vault header: the pack id is not its name"},
  };
  for (const auto& c : packs) {
    auto st = CheckVaultPackHeader(c.head, 16, id);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_TRUE(base::Is(st.error(), kErrBadVaultHeader));
  }
  std::string index = std::string(kVaultMagic) + "\x01\x49" + std::string(6, '\0') + std::string(7, '\0') + "\x03" +
                      std::string(16, 's');
  EXPECT_TRUE(CheckVaultIndexHeader(index, 3));
  EXPECT_EQ(CheckVaultIndexHeader(index, 4).error().message(), "bad vault header: the generation is not its name");
  EXPECT_EQ(CheckVaultIndexHeader(index, 0).error().message(), "bad vault header: the generation is not its name");
  EXPECT_EQ(CheckVaultIndexHeader(index.substr(0, 39), 3).error().message(),
            "bad vault header: shorter than an index header");
  EXPECT_EQ(CheckVaultIndexHeader(pack + std::string(8, '\0'), 3).error().message(),
            "bad vault header: not an index file");
}

TEST(VaultSizes, PadmeAndIndexSizes) {
  struct Case {
    uint64_t body, file;
  } cases[] = {{0, 65536},           {65480, 65536},         {65481, 67584},      {100000, 100352},
               {1000000, 1015808},   {10485760, 10747904},   {33554376, 33554432}};
  for (const auto& c : cases) EXPECT_EQ(VaultIndexFileSize(c.body), c.file) << c.body;
  EXPECT_EQ(VaultPadme(1), 1u);
  EXPECT_EQ(VaultPadme(9), 10u);
  for (uint64_t s : {65536ull, 67584ull, 100352ull, 67108864ull}) EXPECT_TRUE(ValidVaultIndexSize(s)) << s;
  for (uint64_t s : {65535ull, 65537ull, 66560ull, 67108864ull + 1048576}) EXPECT_FALSE(ValidVaultIndexSize(s)) << s;
}

TEST(EncryptedNames, Shapes) {
  std::string h43(43, 'A');
  std::string id22 = "AAECAwQFBgcICQoLDA0ODw";
  struct Case {
    std::string name;
    bool looks;
  } cases[] = {
      {h43 + ".tvl.name", true},
      {std::string(42, 'A') + ".tvl.name", false},
      {h43 + ".tvl", true},
      {h43 + ".tvl." + id22, true},
      {std::string(23, 'x'), true},
      {std::string(22, 'x'), false},
      {std::string(23, 'x') + "." + id22, true},
      {"." + id22, false},
      {"Report.pdf", false},
      {"0123456789abcdef0123456789abcdef", true},  // only the shape counts
      {std::string(23, 'x') + "=", false},
  };
  for (const auto& c : cases) EXPECT_EQ(LooksEncryptedName(c.name), c.looks) << c.name;
}

TEST(EscrowKey, ParsesPemAndBareAndRefusesWeakOrForeignKeys) {
  auto pair = crypto::GenerateRsaKeyPair(2048).value();
  std::string b64 = base::Base64Encode(pair.SPKI);
  std::string pem = "-----BEGIN PUBLIC KEY-----\r\n";
  for (size_t i = 0; i < b64.size(); i += 64) pem += "  " + b64.substr(i, 64) + " \r\n";
  pem += "-----END PUBLIC KEY-----\n";
  for (const std::string& text : {b64, pem}) {
    auto key = ParseEscrowPublicKey(text);
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_EQ(key->SPKI, b64);
    EXPECT_EQ(key->Bits, 2048);
    EXPECT_EQ(key->KID, base::HexEncode(crypto::Sha256(pair.SPKI).substr(0, 8)));
    EXPECT_EQ(key->KID.size(), 16u);
  }
  EXPECT_TRUE(base::Is(ParseEscrowPublicKey(" \n ").error(), kErrNoEscrowKey));
  EXPECT_TRUE(ParseEscrowPublicKey("!!!!").error().message().starts_with("e2e: escrow public key is not valid base64: "));
  EXPECT_TRUE(ParseEscrowPublicKey("AAAA").error().message().starts_with(
      "e2e: escrow public key is not a DER SPKI public key: "));
  auto weak = crypto::GenerateRsaKeyPair(2047).value();
  EXPECT_EQ(ParseEscrowPublicKey(base::Base64Encode(weak.SPKI)).error().message(),
            "e2e: escrow public key is 2047 bits, minimum is 2048");
}

}  // namespace
}  // namespace tavmo::e2eformat
