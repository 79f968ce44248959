#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/strings.h"
#include "content/e2ecrypt/names.h"
#include "content/e2ecrypt/random.h"
#include "content/e2ecrypt/vaultkeys.h"
#include "kit/e2eformat/e2eformat.h"

namespace tavmo::e2ecrypt {
namespace {

NameKey TestNameKey() {
  std::string key(64, '\0');
  for (size_t i = 0; i < key.size(); i++) key[i] = static_cast<char>(i);
  return NewNameKey(key, 220, std::string(16, '\x11')).value();
}

TEST(EncryptedNameForms, LengthsStubsAndSuffixes) {
  NameKey k = TestNameKey();
  std::string root = k.RootID, own(16, '\x22');
  struct Case {
    size_t bytes;
    bool folder;
    size_t stored;
    bool stub;
  } cases[] = {{149, false, 220, false}, {150, false, 47, true}, {131, true, 219, false}, {132, true, 70, true}};
  for (const auto& c : cases) {
    std::string name(c.bytes, 'n');
    auto e = k.EncryptName(name, root, c.folder ? std::optional<std::string_view>(own) : std::nullopt).value();
    EXPECT_EQ(e.Stored.size(), c.stored) << c.bytes;
    EXPECT_EQ(!e.SidecarName.empty(), c.stub) << c.bytes;
    EXPECT_TRUE(e2eformat::LooksEncryptedName(e.Stored)) << e.Stored;
    std::map<std::string, std::string> dir;
    if (c.stub) {
      EXPECT_EQ(e.SidecarName, Sha256B64url(e.Encoded) + ".tvl.name");
      EXPECT_EQ(e.SidecarContent, e.Encoded);
      dir[e.SidecarName] = e.SidecarContent + "\n";
      EXPECT_EQ(SidecarNameFor(e.Stored), e.SidecarName);
      EXPECT_EQ(k.DecryptStoredName(e.SidecarName, root).second, NameState::Sidecar);
    }
    SidecarReader reader = [&](std::string_view n) -> std::optional<std::string> {
      auto it = dir.find(std::string(n));
      if (it == dir.end()) return std::nullopt;
      return it->second;
    };
    auto [got, state] = k.DecryptStoredName(e.Stored, root, reader);
    EXPECT_EQ(state, NameState::Decrypted) << c.bytes;
    EXPECT_EQ(got, name);
    if (c.folder) {
      EXPECT_EQ(k.EffectiveDirID(root, e.Stored).value(), own);
    }
    if (c.stub) {
      dir[e.SidecarName] = k.EncryptName("other", root)->Encoded;  // hash no longer matches
      EXPECT_EQ(k.DecryptStoredName(e.Stored, root, reader).second, NameState::Unreadable);
      EXPECT_EQ(k.DecryptStoredName(e.Stored, root, nullptr).second, NameState::Unreadable);
    }
  }
}

TEST(EncryptedNameForms, DeterministicPerFolderAndTamperEvident) {
  NameKey k = TestNameKey();
  std::string a(16, 'a'), b(16, 'b');
  auto one = k.EncryptName("Report.pdf", a).value();
  EXPECT_GE(one.Stored.size(), 23u);
  EXPECT_EQ(one.Stored, k.EncryptName("Report.pdf", a)->Stored);
  EXPECT_NE(one.Stored, k.EncryptName("Report.pdf", b)->Stored);
  // NFC: a decomposed é gives the same name as the composed one.
  EXPECT_EQ(k.EncryptName("Cafe\xCC\x81", a)->Stored, k.EncryptName("Caf\xC3\xA9", a)->Stored);
  // Any one byte changed: unreadable, or (class 1) read as a plain name.
  for (size_t i = 0; i < one.Stored.size(); i++) {
    std::string s = one.Stored;
    s[i] = s[i] == 'A' ? 'B' : 'A';
    auto [name, state] = k.DecryptStoredName(s, a);
    EXPECT_NE(state, NameState::Decrypted) << i;
    if (state == NameState::Plain) {
      EXPECT_EQ(name, s);
    }
  }
  // Moved in from folder b.
  auto moved = k.EncryptName("moved.txt", b).value();
  EXPECT_EQ(k.DecryptStoredName(moved.Stored, a).second, NameState::Plain);
  EXPECT_EQ(k.RecoverMoved(moved.Stored, a, {a, std::string(16, 'z'), b}), "moved.txt");
  EXPECT_FALSE(k.RecoverMoved(moved.Stored, a, {a}));
  // Folder ids.
  std::string d1 = k.DeriveDirID(a, "docs").value();
  EXPECT_EQ(d1.size(), 16u);
  EXPECT_EQ(d1, k.DeriveDirID(a, "docs").value());
  EXPECT_NE(d1, k.DeriveDirID(b, "docs").value());
  EXPECT_EQ(k.EffectiveDirID(a, "docs").value(), d1);
  EXPECT_EQ(k.EncryptName("..", a).error().message(), "e2e: invalid name (dot)");
  EXPECT_EQ(k.EncryptName("x", a, std::string_view("short")).error().message(), "e2e: a folder id is 16 bytes");
  EXPECT_EQ(NewNameKey("short", 220, a).error().message(), "e2e: name key must be 64 bytes");
}

TEST(EncryptedNameForms, ClassifyTable) {
  std::string h(43, 'h'), id = "AAECAwQFBgcICQoLDA0ODw", badID = "AAECAwQFBgcICQoLDA0OD_";
  struct Case {
    std::string stored;
    StoredClass cls;
  } cases[] = {
      {h + ".tvl.name", StoredClass::Sidecar},
      {h + ".tvl." + id, StoredClass::LongWithID},
      {h + ".tvl." + badID, StoredClass::Plain},
      {h + ".tvl", StoredClass::Long},
      {std::string(23, 'e') + "." + id, StoredClass::EncodedWithID},
      {std::string(23, 'e') + "." + badID, StoredClass::Plain},
      {std::string(23, 'e'), StoredClass::Encoded},
      {"abcdefghijklmnopqrstuvwxyz0123", StoredClass::Encoded},
      {std::string(22, 'e'), StoredClass::Plain},
      {"Report.pdf", StoredClass::Plain},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyStoredName(c.stored).Class, c.cls) << c.stored;
  EXPECT_EQ(ClassifyStoredName(h + ".tvl." + id).DirID, base::HexDecode("000102030405060708090a0b0c0d0e0f").value());
  // A plain name of 30 letters and digits reads back as itself.
  EXPECT_EQ(TestNameKey().DecryptStoredName("abcdefghijklmnopqrstuvwxyz0123", std::string(16, 'a')),
            std::make_pair(std::string("abcdefghijklmnopqrstuvwxyz0123"), NameState::Plain));
}

TEST(EncryptedNameForms, NameProblems) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"", "empty"},          {".", "dot"},           {"..", "dot"},           {"...", ""},
      {"a/b", "slash"},       {"a\\b", "slash"},      {"a\tb", "control"},     {"a\x7f", "control"},
      {std::string(255, 'a'), ""}, {std::string(256, 'a'), "too_long"}, {"\xff\xfe", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NameProblem(c.name), c.want) << c.name;
}

TEST(VaultKeysAndWarnings, DeriveWipeAndWarn) {
  auto k = NewVaultKeys(std::string(32, 'f'), std::string(16, 'i')).value();
  auto i1 = k.IndexKey(std::string(16, 's')).value();
  EXPECT_EQ(i1.size(), 32u);
  EXPECT_FALSE(i1 == k.IndexKey(std::string(16, 't')).value());
  EXPECT_FALSE(i1 == k.ContentKey(std::string(16, 's')).value());
  auto other = NewVaultKeys(std::string(32, 'f'), std::string(16, 'j')).value();
  EXPECT_FALSE(i1 == other.IndexKey(std::string(16, 's')).value());
  EXPECT_TRUE(k.ContentAEAD(std::string(16, 'c')));
  k.Wipe();
  EXPECT_EQ(k.IndexKey(std::string(16, 's')).error().message(), "e2edecrypt: the vault is locked (its key was dropped)");
  EXPECT_EQ(NewVaultKeys("short", "").error().message(), "e2edecrypt: a vault key needs a 32-byte folder key, not 5 bytes");

  EXPECT_EQ(VaultWarning(199999, 25165823), "");
  EXPECT_EQ(VaultWarning(200000, 0), "This vault holds 200 000 of at most 250 000 files and folders.");
  EXPECT_EQ(VaultWarning(10, 33554432), "This vault's index is 32 MiB of at most 32 MiB.");
  EXPECT_EQ(GroupThousands(1234567), "1 234 567");
  EXPECT_EQ(GroupThousands(999), "999");

  auto st = CheckPackHeaderOrDamaged("short", 16, std::string(16, '\x01'));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), kErrVaultDamaged));
  EXPECT_EQ(st.error().message(),
            "v/p/01/01010101010101010101010101010101.tvp: bad vault header: shorter than a pack header: damaged");
}

}  // namespace
}  // namespace tavmo::e2ecrypt
