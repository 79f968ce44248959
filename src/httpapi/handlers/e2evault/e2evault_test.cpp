#include "httpapi/handlers/e2evault/e2evault.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/io.h"
#include "base/strings.h"

namespace tavmo::handlers::e2evault {
namespace {

// A key file with a vault block as the formats describe one.
nlohmann::json vaultKeyFile(int pack_log2) {
  return nlohmann::json{{"v", 3},
                        {"req", {"vault"}},
                        {"salt", "c2FsdHNhbHRzYWx0c2FsdA"},
                        {"iter", 600000},
                        {"verify", "dmVyaWZ5"},
                        {"fmk", "wrapped"},
                        {"fmk_pw", "d3JhcHBlZA"},
                        {"vault", {{"v", 1}, {"id", "AAECAwQFBgcICQoLDA0ODw"}, {"pack", pack_log2}}}};
}

TEST(VaultMarker, NewVaultsAreHeldToTheCreationRules) {
  auto accepted = vaultMarker(vaultKeyFile(22).dump());
  ASSERT_EQ(accepted.first, "");
  EXPECT_EQ(accepted.second.PackLog2, 22);
  struct Case {
    std::string name;
    nlohmann::json doc;
    std::string reason;
  };
  auto with = [](nlohmann::json j, const char* k, nlohmann::json v) {
    if (v.is_null()) {
      j.erase(k);
    } else {
      j[k] = v;
    }
    return j;
  };
  std::vector<Case> cases = {
      {"packs of 2^20", vaultKeyFile(20), "a new vault's packs are 2^22 or 2^24 bytes"},
      {"packs of 2^24", vaultKeyFile(24), ""},
      {"empty salt first", with(with(vaultKeyFile(22), "salt", ""), "iter", 0), "the key file has no salt"},
      {"no verify", with(vaultKeyFile(22), "verify", nullptr), "the key file has no verify"},
      {"iter 0", with(vaultKeyFile(22), "iter", 0), "the key file has no iter"},
      {"iter as text", with(vaultKeyFile(22), "iter", "600000"), "the key file has no iter"},
      {"no iter", with(vaultKeyFile(22), "iter", nullptr), "the key file has no iter"},
      {"no vault feature", with(vaultKeyFile(22), "req", nlohmann::json::array()),
       "the key file does not name the vault feature"},
      {"packs of 2^25", vaultKeyFile(25), "malformed vault key file: vault.pack is not 16 to 24"},
  };
  for (const auto& c : cases) EXPECT_EQ(vaultMarker(c.doc.dump()).first, c.reason) << c.name;
}

TEST(CutLabel, CollapsesSpaceAndCutsAtCodePoints) {
  EXPECT_EQ(cutLabel("  my \t\n laptop  "), "my laptop");
  std::string turkish;
  for (int i = 0; i < 130; ++i) turkish += "ş";
  std::string cut = cutLabel(turkish);
  EXPECT_EQ(cut.size(), 240u);  // 120 two-byte letters, none split
}

// The exact reader fails a body that is shorter or longer than expected,
// and passes one of exactly the size.
TEST(ExactReader, OnlyTheExactSizeReadsThrough) {
  for (auto [body, want, good] : std::vector<std::tuple<std::string, int64_t, bool>>{
           {"abcd", 4, true}, {"abc", 4, false}, {"abcde", 4, false}, {"", 0, true}}) {
    base::StringReader in{body};
    exactReader r(in, want);
    auto all = base::ReadAll(r);
    EXPECT_EQ(all.has_value(), good) << body;
    EXPECT_EQ(r.bad(), !good) << body;
  }
}

TEST(VaultPaths, JoinParentLeaf) {
  EXPECT_EQ(vaultJoin("", "a"), "a");
  EXPECT_EQ(vaultJoin("v1", "v/idx"), "v1/v/idx");
  EXPECT_EQ(vaultParent("v1"), "");
  EXPECT_EQ(vaultParent("a/b/c"), "a/b");
  EXPECT_EQ(vaultLeaf("a/b/c"), "c");
}

}  // namespace
}  // namespace tavmo::handlers::e2evault
