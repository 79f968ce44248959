// The wording of store failures: which sentence each error gets, with
// which variables, and what stays in the detail.
#include "httpapi/handlers/appstoreadmin/store_words.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "edge/srvtext/srvtext.h"

namespace tavmo::handlers::appstoreadmin {
namespace {

std::string text(std::string_view lang, std::string_view key, const srvtext::Vars& vars = {}) {
  return srvtext::Text(lang, key, vars);
}

TEST(StoreWords, SentencesAndTheirVariables) {
  const std::string installed = R"({"store":"","repo":"","version":"1.2.0","source_url":"https://files.example/a.zip"})";
  const std::string link = R"({"store":"https://store.example","repo":"acme/grid","version":"1.3.0"})";
  struct Case {
    std::string name, lang;
    appstore::Error e;
    std::string message;
    std::map<std::string, std::string> detail;  // what the worded error's detail holds
  } cases[] = {
      {"a refusal with an empty message has a dash as its reason", "en",
       {"store_refused", "", {}},
       "The store refused: -",
       {}},
      {"a refusal names the store's words", "en",
       {"store_refused", "no such app", {}},
       "The store refused: no such app",
       {{"reason", R"("no such app")"}}},
      {"pins that name the commit use the commit sentence, in order", "en",
       {"intent_pin_mismatch",
        "pins differ",
        {{"mismatches", R"([{"field":"manifest_sha256","link":"a","source":"b"},{"field":"commit"}])"}}},
       text("en", "server.store.intent_pin_mismatch_commit", {{"fields", "manifest_sha256, commit"}}),
       {{"reason", R"("pins differ")"}}},
      {"pins whose entries are not records give a dash", "en",
       {"intent_pin_mismatch", "pins differ", {{"mismatches", R"([1,"x",{"field":7}])"}}},
       text("en", "server.store.intent_pin_mismatch", {{"fields", "-"}}),
       {}},
      {"the public address sentence wins over the addresses", "tr",
       {"intent_wrong_instance",
        "bad public url",
        {{"public_url_invalid", "true"}, {"tavmo_origin", R"("https://a.example")"}}},
       text("tr", "server.store.intent_wrong_instance_public_url"),
       {{"public_url_invalid", "true"}}},
      {"another instance's link names both addresses, a dash for a blank one", "en",
       {"intent_wrong_instance", "made for another", {{"tavmo_origin", R"("https://a.example")"}, {"this_tavmo", R"("  ")"}}},
       "This install link was made for another tavmo (https://a.example); this one is -. Press Install in the store "
       "again and give it this tavmo's address.",
       {}},
      {"a rollback names both versions", "en",
       {"intent_version_rollback", "older", {{"installed", R"("1.2.0")"}, {"link", "3"}}},
       "1.2.0 is installed; the link is for -, which is not newer. A store link installs or upgrades, never goes "
       "back.",
       {}},
      {"a moved source names where each came from", "en",
       {"store_source_changed", "moved", {{"installed", installed}, {"link", link}, {"kind", R"("app")"}}},
       text("en", "server.store.store_source_changed",
            {{"version", "1.2.0"},
             {"installed", "an upload or an address, without a store (https://files.example/a.zip)"},
             {"link", "the store https://store.example (acme/grid)"}}),
       {{"kind", R"("app")"}}},
      {"a moved source without records has dashes", "en",
       {"store_source_changed", "moved", {{"installed", "[]"}}},
       text("en", "server.store.store_source_changed",
            {{"version", "-"},
             {"installed", "an upload or an address, without a store (-)"},
             {"link", "an upload or an address, without a store (-)"}}),
       {}},
      {"a code the catalogue lacks keeps the client's words and no reason", "en",
       {"store_strange", "something odd", {}},
       "something odd",
       {}},
      {"a sentence equal to the message adds no reason", "en",
       {"store_unreachable", text("en", "server.store.store_unreachable"), {}},
       text("en", "server.store.store_unreachable"),
       {}},
      {"a storage plug-in's error is worded already", "en",
       {"intent_no_build", "Bu sunucu için derleme yok", {{"kind", R"("storage")"}}},
       "Bu sunucu için derleme yok",
       {{"kind", R"("storage")"}}},
      {"a storage error without a message is worded", "en",
       {"intent_no_build", "", {{"kind", R"("storage")"}}},
       text("en", "server.store.intent_no_build"),
       {{"kind", R"("storage")"}}},
      {"Turkish", "tr",
       {"store_connect_code_invalid", "code_unknown: no such code", {}},
       text("tr", "server.store.store_connect_code_invalid"),
       {{"reason", R"("code_unknown: no such code")"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const appstore::Error before = c.e;
    appstore::Error said = storeSaid(c.lang, c.e);
    EXPECT_EQ(said.Code, c.e.Code);
    EXPECT_EQ(said.Message, c.message);
    for (const auto& [name, value] : c.detail) {
      ASSERT_TRUE(said.Detail.contains(name)) << name;
      EXPECT_EQ(said.Detail.at(name), value) << name;
    }
    // The client's words stay as the reason only when they were replaced.
    const bool worded = said.Message != c.e.Message;
    EXPECT_EQ(said.Detail.contains("reason"), worded && !c.e.Message.empty());
    // Every entry of the old detail is kept, and the given record is not
    // changed.
    for (const auto& [name, value] : c.e.Detail) EXPECT_EQ(said.Detail.at(name), value) << name;
    EXPECT_EQ(c.e.Message, before.Message);
    EXPECT_EQ(c.e.Detail, before.Detail);
  }
}

TEST(StoreWords, WhereAPluginCameFrom) {
  EXPECT_EQ(storeSourceText("en", "https://store.example", "acme/grid", "https://x"),
            "the store https://store.example (acme/grid)");
  EXPECT_EQ(storeSourceText("en", "https://store.example", "", "https://x/a.zip"),
            "the store https://store.example (https://x/a.zip)");
  EXPECT_EQ(storeSourceText("en", "", "acme/grid", ""),
            "the repository acme/grid, taken directly from the code host without a store");
  EXPECT_EQ(storeSourceText("en", "", "", " "), "an upload or an address, without a store (-)");
  EXPECT_EQ(storeSourceText("tr", "https://store.example", "acme/grid", ""), "https://store.example mağazası (acme/grid)");
}

}  // namespace
}  // namespace tavmo::handlers::appstoreadmin
