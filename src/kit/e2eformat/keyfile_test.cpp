#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/e2eformat/keyfile.h"

namespace tavmo::e2eformat {
namespace {

const std::string kBase =
    "{\"v\":2,\"salt\":\"s\",\"iter\":600000,\"verify\":\"x\",\"fmk\":\"wrapped\",\"fmk_pw\":\"p\","
    "\"rk\":{\"salt\":\"r\",\"blob\":\"b\"},\"esc\":{\"kid\":\"k\"}}";

std::string Set(std::string file, const std::string& from, const std::string& to) {
  size_t at = file.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return file.replace(at, from.size(), to);
}

TEST(KeyFileDiff, ClassesTable) {
  const std::string vault = "\"vault\":{\"v\":1,\"id\":\"AAECAwQFBgcICQoLDA0ODw\",\"pack\":16}";
  struct Case {
    std::string name, cur;
    std::vector<std::string> classes;
    bool secret;
  } cases[] = {
      {"only iter", Set(kBase, "600000", "700000"), {"password"}, true},
      {"only esc", Set(kBase, "\"kid\":\"k\"", "\"kid\":\"k2\""), {"escrow"}, false},
      {"level", Set(kBase, "\"v\":2", "\"v\":3,\"req\":[\"names\"],\"names\":{\"key\":\"n\"}"), {"level"}, false},
      {"vault block added", Set(kBase, "}}", "}," + vault + "}"), {"other"}, false},
      {"respaced and reordered",
       "{ \"esc\" : {\"kid\":\"k\"}, \"rk\":{ \"salt\":\"r\", \"blob\":\"b\" },\n\"fmk_pw\":\"p\",\"fmk\":\"wrapped\","
       "\"verify\":\"x\",\"iter\":600000,\"salt\":\"s\",\"v\":2 }",
       {},
       false},
      {"rk members reordered", Set(kBase, "{\"salt\":\"r\",\"blob\":\"b\"}", "{\"blob\":\"b\",\"salt\":\"r\"}"),
       {"recovery_key"},
       true},
      {"re-key", Set(Set(kBase, "\"v\":2", "\"v\":3,\"req\":[\"rekey\"],\"rekey\":{\"from\":\"f\"}"), "\"p\"", "\"q\""),
       {"password", "rekey"},
       true},
      {"only v", Set(kBase, "\"v\":2", "\"v\":3,\"req\":[]"), {"other"}, false},
      {"conversion", Set(kBase, "\"v\":2", "\"v\":3,\"req\":[\"conv\"],\"conv\":{\"pending\":true}"), {"conversion"},
       false},
  };
  for (const auto& c : cases) {
    auto d = DiffKeyFiles(kBase, c.cur);
    EXPECT_TRUE(d.KeyFile) << c.name;
    EXPECT_EQ(d.Classes, c.classes) << c.name;
    EXPECT_EQ(d.SecretChanged, c.secret) << c.name;
  }
  auto created = DiffKeyFiles("", kBase);
  EXPECT_EQ(created.Classes, std::vector<std::string>{"created"});
  EXPECT_EQ(DiffKeyFiles("garbage", kBase).Classes, std::vector<std::string>{"created"});
  for (const std::string& bad : std::vector<std::string>{"", "[]", "{\"v\":2}", "{\"salt\":1}", "{\"v\":", std::string(2000, '[')}) {
    auto d = DiffKeyFiles(kBase, bad);
    EXPECT_FALSE(d.KeyFile) << bad.substr(0, 20);
    EXPECT_TRUE(d.Classes.empty());
  }
}

TEST(KeyFileDiff, Probes) {
  std::string conv = Set(kBase, "\"v\":2", "\"v\":3,\"req\":[\"conv\"],\"conv\":{\"pending\":true}");
  EXPECT_TRUE(ConversionPending(conv));
  EXPECT_FALSE(ConversionPending(Set(conv, "\"v\":3", "\"v\":2")));
  EXPECT_FALSE(ConversionPending(Set(conv, "[\"conv\"]", "[]")));
  EXPECT_FALSE(ConversionPending(Set(conv, "true", "false")));
  std::string names = Set(kBase, "\"v\":2", "\"v\":3,\"req\":[\"names\"],\"names\":{}");
  EXPECT_TRUE(NamesEncrypted(names));
  EXPECT_FALSE(NamesEncrypted(Set(names, "\"names\":{}", "\"names\":null")));
  EXPECT_FALSE(NamesEncrypted("nonsense"));

  const std::string vault =
      "{\"v\":3,\"salt\":\"s\",\"iter\":1,\"verify\":\"x\",\"fmk\":\"wrapped\",\"fmk_pw\":\"p\",\"req\":[\"vault\"],"
      "\"vault\":{\"v\":1,\"id\":\"AAECAwQFBgcICQoLDA0ODw\",\"pack\":16}}";
  EXPECT_TRUE(KeepsVaultBlock(kBase, kBase));
  EXPECT_TRUE(KeepsVaultBlock(std::nullopt, kBase));
  EXPECT_FALSE(KeepsVaultBlock(std::nullopt, vault));
  EXPECT_TRUE(KeepsVaultBlock(vault, Set(vault, "\"iter\":1", "\"iter\":2")));
  EXPECT_FALSE(KeepsVaultBlock(vault, Set(vault, "\"pack\":16", "\"pack\":17")));
  EXPECT_FALSE(KeepsVaultBlock(vault, kBase));
  EXPECT_FALSE(KeepsVaultBlock(kBase, vault));
}

}  // namespace
}  // namespace tavmo::e2eformat
