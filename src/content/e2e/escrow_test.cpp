#include "content/e2e/escrow.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "base/testdir.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "lib/crypto/rsa.h"

namespace tavmo::e2e {
namespace {

std::string NewKeyText(int bits) { return base::Base64Encode(crypto::GenerateRsaKeyPair(bits).value().SPKI); }

class EscrowPinTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    dir = base::MakeTestDir("escrow-pin").string();
    ASSERT_FALSE(dir.empty());
    static const std::string a = NewKeyText(2048), b = NewKeyText(2048);
    keyA = ParseEscrowPublicKey(a).value();
    keyB = ParseEscrowPublicKey(b).value();
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    StoreTest::TearDown();
  }
  base::Result<Installation> Pin(const EscrowKey* key, const char* now, bool adopt = false) {
    return PinInstallation(ctx, store.get(), dir, key, now, adopt, adopt ? "env:TAVMO_INSTALLATION_E2E_ESCROW_ADOPT" : "");
  }
  std::string Setting() { return store->GetSetting(ctx, kPinnedSetting).value_or("<none>"); }
  std::string Mirror() {
    std::ifstream in(std::filesystem::path(dir) / "installation.json");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string dir;
  EscrowKey keyA, keyB;
};

TEST_F(EscrowPinTest, TheFirstStartPinsWhatItFindsAndLaterStartsMustAgree) {
  // First start with a key: setting and 0600 mirror.
  auto first = Pin(&keyA, "2026-01-31T08:00:00Z");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(Setting(), R"({"e2e_escrow_kid":")" + keyA.KID + R"(","e2e_escrow_spki":")" + keyA.SPKI +
                           R"(","e2e_escrow_alg":"RSA-OAEP-256","pinned_at":"2026-01-31T08:00:00Z","pinned_by":"first-boot"})");
  struct stat sb {};
  ASSERT_EQ(::stat((dir + "/installation.json").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_TRUE(Mirror().starts_with("{\n  \"e2e_escrow_kid\": \"" + keyA.KID + "\",\n"));
  EXPECT_TRUE(Mirror().ends_with("}\n"));

  // The same key later: the first start's time stays; a lost mirror comes back.
  std::filesystem::remove(std::filesystem::path(dir) / "installation.json");
  auto again = Pin(&keyA, "2026-02-01T00:00:00Z");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->PinnedAt, "2026-01-31T08:00:00Z");
  EXPECT_FALSE(Mirror().empty());

  struct {
    const char* name;
    const EscrowKey* key;
    bool adopt;
    bool adoptable;
    std::string envLine;
  } refused[] = {
      {"another key", &keyB, false, false, "escrow ENABLED, key id " + keyB.KID},
      {"no key", nullptr, false, false, "escrow DISABLED (no key)"},
      {"no key, the switch on", nullptr, true, false, "escrow DISABLED (no key)"},
      {"another key, the switch on", &keyB, true, false, "escrow ENABLED, key id " + keyB.KID},
  };
  std::string before = Setting();
  for (const auto& c : refused) {
    auto got = Pin(c.key, "2026-03-01T00:00:00Z", c.adopt);
    ASSERT_FALSE(got) << c.name;
    const auto* mismatch = base::As<InstallationMismatchError>(got.error());
    ASSERT_NE(mismatch, nullptr) << c.name;
    EXPECT_EQ(mismatch->Adoptable, c.adoptable) << c.name;
    const std::string& m = got.error().message();
    EXPECT_TRUE(m.starts_with("TAVMO_INSTALLATION_E2E_ESCROW_KEY changed after installation - refusing to start.\n\n"
                              "  this installation was initialised with: escrow ENABLED, key id " +
                              keyA.KID + "\n  the environment now says:               " + c.envLine + "\n"))
        << c.name << "\n" << m;
    EXPECT_NE(m.find("This change is refused outright."), std::string::npos) << c.name;
    EXPECT_TRUE(m.ends_with("(key \"installation.pinned\") and mirrored at\n" + dir + "/installation.json.\n")) << m;
    EXPECT_EQ(Setting(), before) << c.name << ": a refusal writes nothing";
  }

  // The setting lost, the mirror kept: the mirror holds the pin.
  ASSERT_TRUE(store->UpsertSetting(ctx, kPinnedSetting, " "));
  auto fromMirror = Pin(&keyA, "2026-04-01T00:00:00Z");
  ASSERT_TRUE(fromMirror) << fromMirror.error().message();
  EXPECT_EQ(fromMirror->PinnedAt, "2026-01-31T08:00:00Z");
  ASSERT_TRUE(store->UpsertSetting(ctx, kPinnedSetting, ""));
  EXPECT_FALSE(Pin(&keyB, "2026-04-01T00:00:00Z"));

  // A damaged record is an error, not a fresh start.
  ASSERT_TRUE(store->UpsertSetting(ctx, kPinnedSetting, "{not json"));
  auto corrupt = Pin(&keyA, "2026-05-01T00:00:00Z");
  ASSERT_FALSE(corrupt);
  EXPECT_TRUE(corrupt.error().message().starts_with("e2e: pinned installation record is corrupt: "));
}

TEST_F(EscrowPinTest, EscrowTurnedOnLaterIsAdoptedOnlyDeliberately) {
  auto first = Pin(nullptr, "2026-01-31T08:00:00Z");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(Setting(), R"({"e2e_escrow_kid":"","pinned_at":"2026-01-31T08:00:00Z","pinned_by":"first-boot"})");
  EXPECT_TRUE(Pin(nullptr, "2026-02-01T00:00:00Z"));

  auto asked = Pin(&keyA, "2026-02-02T00:00:00Z");
  ASSERT_FALSE(asked);
  const std::string& m = asked.error().message();
  EXPECT_NE(m.find("  the environment now says:               escrow ENABLED, key id " + keyA.KID), std::string::npos);
  EXPECT_NE(m.find("An installation that already exists CAN adopt escrow"), std::string::npos);
  EXPECT_NE(m.find("\n  TAVMO_INSTALLATION_E2E_ESCROW_ADOPT=1\n"), std::string::npos);
  EXPECT_TRUE(base::As<InstallationMismatchError>(asked.error())->Adoptable);

  auto [on, source] = ResolveAdoption(" TRUE ");
  ASSERT_TRUE(on);
  auto adopted = PinInstallation(ctx, store.get(), dir, &keyA, "2026-02-03T00:00:00Z", on, source);
  ASSERT_TRUE(adopted) << adopted.error().message();
  EXPECT_TRUE(adopted->JustAdopted);
  EXPECT_TRUE(adopted->EscrowAdopted());
  auto stored = DecodeInstallation(Setting()).value();
  EXPECT_EQ(stored.E2EEscrowKID, keyA.KID);
  EXPECT_EQ(stored.PinnedAt, "2026-01-31T08:00:00Z");
  EXPECT_EQ(stored.PinnedBy, "first-boot");
  EXPECT_EQ(stored.E2EEscrowAdoptedAt, "2026-02-03T00:00:00Z");
  EXPECT_EQ(stored.E2EEscrowAdoptedBy, "env:TAVMO_INSTALLATION_E2E_ESCROW_ADOPT");
  EXPECT_EQ(stored.E2EEscrowAdoptionNote.size(), 286u);
  EXPECT_EQ(Setting().find("JustAdopted"), std::string::npos);

  // Afterwards the switch no longer matters.
  auto later = Pin(&keyA, "2026-02-04T00:00:00Z");
  ASSERT_TRUE(later) << later.error().message();
  EXPECT_FALSE(later->JustAdopted);
}

TEST(EscrowEnv, TheEnvironmentNamesAUsableKeyOrNone) {
  EXPECT_FALSE(ResolveEscrow("").value().has_value());
  EXPECT_FALSE(ResolveEscrow(" \n\t").value().has_value());
  auto weak = ResolveEscrow(NewKeyText(2047));
  ASSERT_FALSE(weak);
  EXPECT_EQ(weak.error().message(),
            "TAVMO_INSTALLATION_E2E_ESCROW_KEY: e2e: escrow public key is 2047 bits, minimum is 2048");
  std::string ec = base::CommandOutput(
      "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 2>/dev/null | openssl pkey -pubout -outform DER "
      "2>/dev/null | base64 -w0");
  ASSERT_FALSE(ec.empty());
  auto foreign = ResolveEscrow(ec);
  ASSERT_FALSE(foreign);
  EXPECT_NE(foreign.error().message().find("e2e: escrow public key must be RSA (EC is not supported)"), std::string::npos)
      << foreign.error().message();
  std::string urlsafe = NewKeyText(2048);
  for (char& c : urlsafe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  if (urlsafe.find_first_of("-_") != std::string::npos) {
    EXPECT_NE(ResolveEscrow(urlsafe).error().message().find("not valid base64"), std::string::npos);
  }
  for (auto [text, on] : {std::pair{"1", true}, {"true", true}, {" TRUE ", true}, {"yes", false}, {"", false}, {"0", false}}) {
    EXPECT_EQ(ResolveAdoption(text).first, on) << text;
  }
}

TEST(EscrowKeys, ASealedNonceOpensWithThePrivateHalfOnly) {
  auto pair = GenerateEscrowKeyPair(1024);
  ASSERT_TRUE(pair) << pair.error().message();
  auto key = ParseEscrowPublicKey(pair->PublicSPKI);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(key->Bits, 3072);  // a weak size asked for gives the default
  auto sealed = SealNonce(*key, "challenge-nonce");
  ASSERT_TRUE(sealed) << sealed.error().message();
  auto pkcs8 = base::Base64Decode(pair->PrivatePKCS8).value();
  auto opened = crypto::RsaOaepSha256Decrypt(pkcs8, *sealed);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->view(), "challenge-nonce");
  EXPECT_TRUE(base::Is(SealNonce(EscrowKey{}, "x").error(), ErrNoEscrowKey));
}

}  // namespace
}  // namespace tavmo::e2e
