// Language packs through the registry: coverage rows against the host's
// catalogue, and the languages and texts running apps offer.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apps/runtime/registry.h"
#include "base/testdir.h"
#include "catalogue/db/sqlstore/store_fixture.h"

namespace tavmo::runtime {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(LanguagePacks, ParseCatalogue) {
  auto keys = ParseCatalogue(R"({"b.x":"B","a.y":"A"})");
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, (std::vector<std::string>{"a.y", "b.x"}));
  auto empty = ParseCatalogue("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(ParseCatalogue(R"({"a":1})"));
  EXPECT_FALSE(ParseCatalogue("[]"));
  EXPECT_FALSE(ParseCatalogue("{"));
}

class PacksTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    db::sqlstore::StoreTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    root = base::MakeTestDir("packs");
    RegistryOptions o;
    o.Store = store;
    o.Dir = (root / "app-plugins").string();
    o.Backend = wasmkernel::RuntimeSettings::Engine::kInterpret;
    auto r = Registry::New(std::move(o));
    ASSERT_TRUE(r) << r.error().message();
    reg = std::move(*r);
    ASSERT_TRUE(reg->Load(ctx));
  }
  void TearDown() override {
    if (reg) reg->Close(ctx);
    reg.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
    db::sqlstore::StoreTest::TearDown();
  }
  static std::string pack(const std::string& name, const json& locales) {
    return json{{"manifest_version", 1}, {"name", name}, {"version", "1.0.0"}, {"label", {{"en", name}}},
                {"ui_locales", locales}}
        .dump();
  }
  int64_t install(const std::string& manifest) {
    InstallInput in;
    in.Manifest = manifest;
    auto st = reg->Install(ctx, in);
    EXPECT_TRUE(st) << st.error().message();
    return st ? st->ID : 0;
  }
  appmanifest::Manifest parsed(const std::string& text) {
    auto m = appmanifest::ParseManifest(text);
    EXPECT_TRUE(m) << m.error().message();
    return m.value_or(appmanifest::Manifest{});
  }

  fs::path root;
  std::unique_ptr<Registry> reg;
};

TEST_F(PacksTest, CoverageRowsCountAgainstTheCatalogue) {
  json ten = json::object();
  for (int i = 0; i < 10; i++) ten["k." + std::to_string(i)] = "t" + std::to_string(i);
  ten["k.blank"] = "  ";
  appmanifest::Manifest m = parsed(pack("p", {{"de", ten}}));
  // No catalogue: only the texts are counted.
  auto rows = reg->LanguageRows(&m);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(ToJSON(rows[0]).dump(),
            R"({"code":"de","keys":10,"translated":0,"unknown":0,"total":0,"percent":0,"rtl":false})");
  EXPECT_TRUE(reg->LanguageRows(nullptr).empty());

  // German counts one and other: files.count_many leaves the total and
  // counts neither as translated nor as unknown; Arabic counts every form.
  reg->SetCatalogue({"files.count", "files.count_one", "files.count_many", "menu.open"});
  appmanifest::Manifest both = parsed(pack(
      "p", {{"de", {{"files.count", "{count} Dateien"}, {"files.count_many", "viele"}, {"x.y", "?"}, {"menu.open", " "}}},
            {"ar", {{"files.count", "ملفات"}, {"files.count_many", "ملفات كثيرة"}, {"files.count_two", "ملفان"}}}}));
  rows = reg->LanguageRows(&both);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(ToJSON(rows[0]).dump(),
            R"({"code":"ar","keys":3,"translated":2,"unknown":0,"total":4,"percent":50,"rtl":true})");
  EXPECT_EQ(ToJSON(rows[1]).dump(),
            R"({"code":"de","keys":3,"translated":1,"unknown":1,"total":3,"percent":33,"rtl":false})");
}

TEST_F(PacksTest, RunningAppsOfferLanguagesTheFirstByNameWinning) {
  EXPECT_TRUE(reg->UILocaleCodes().empty());
  EXPECT_FALSE(reg->UILocale("fr"));
  install(pack("b-fr", {{"fr", {{"menu.open", "Ouvrir (b)"}, {"menu.close", "Fermer"}}}, {"fa", {{"menu.open", "باز"}}}}));
  int64_t a = install(pack("a-fr", {{"fr", {{"menu.open", "Ouvrir"}, {"menu.close", " "}}}}));
  int64_t c = install(pack("c-fr", {{"fr", {{"menu.save", "Enregistrer"}}}, {"it", {{"menu.open", "Apri"}}}}));

  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const UILocaleInfo& i : reg->UILocaleList()) list.push_back(ToJSON(i));
  EXPECT_EQ(list.dump(), R"([{"code":"fa","source":"plugin","plugin":"b-fr","rtl":true},)"
                         R"({"code":"fr","source":"plugin","plugin":"a-fr"},)"
                         R"({"code":"it","source":"plugin","plugin":"c-fr"}])");
  EXPECT_EQ(reg->UILocaleCodes(), (std::vector<std::string>{"fa", "fr", "it"}));
  auto fr = reg->UILocale(" FR ");
  ASSERT_TRUE(fr);
  EXPECT_EQ(*fr, (std::map<std::string, std::string>{
                     {"menu.open", "Ouvrir"}, {"menu.close", "Fermer"}, {"menu.save", "Enregistrer"}}));
  EXPECT_EQ(reg->UIString("fr", "menu.open"), "Ouvrir");
  EXPECT_EQ(reg->UIString("fr", "menu.close"), "Fermer");
  EXPECT_FALSE(reg->UIString("fr", "menu.none"));
  EXPECT_FALSE(reg->UILocale("de"));

  // An app that is not running is not consulted.
  ASSERT_TRUE(reg->SetEnabled(ctx, a, false));
  ASSERT_TRUE(reg->SetEnabled(ctx, c, false));
  EXPECT_EQ(reg->UIString("fr", "menu.open"), "Ouvrir (b)");
  EXPECT_FALSE(reg->UILocale("it"));
  EXPECT_EQ(reg->UILocaleCodes(), (std::vector<std::string>{"fa", "fr"}));
  // The message catalogue asks the registry.
  srvtext::SetPacks(std::shared_ptr<const srvtext::Packs>(reg.get(), [](const srvtext::Packs*) {}));
  auto langs = srvtext::Languages();
  srvtext::SetPacks(nullptr);
  EXPECT_NE(std::find(langs.begin(), langs.end(), "fa"), langs.end());
  EXPECT_EQ(std::find(langs.begin(), langs.end(), "it"), langs.end());
}

TEST_F(PacksTest, APackTakesNoModuleAndShowsItsCoverage) {
  InstallInput in;
  in.Manifest = pack("mod", {{"de", {{"a.b", "x"}}}});
  in.Wasm = std::make_shared<base::StringReader>(std::string("\0asm\1\0\0\0", 8));
  auto st = reg->Install(ctx, in);
  ASSERT_FALSE(st);
  InstallRefusal refusal = RefusalOf(st.error());
  EXPECT_EQ(refusal.Error, "manifest_invalid");
  EXPECT_TRUE(refusal.Message.starts_with("this manifest is a language pack - it declares no action, screen, public "
                                           "page, setting or permission, so there is nothing a module could run"))
      << refusal.Detail << " / " << refusal.Message;
  install(pack("de", {{"de", {{"a.b", "x"}}}}));
  auto app = reg->ByName("de");
  ASSERT_TRUE(app);
  nlohmann::ordered_json status = ToJSON(reg->StatusOf(**app));
  EXPECT_EQ(status["kind"], "language_pack");
  EXPECT_EQ(status["languages"][0]["code"], "de");
  EXPECT_EQ(status["languages"][0]["keys"], 1);
  InstallInput review;
  review.Manifest = pack("de2", {{"de", {{"a.b", "x"}, {"a.c", "y"}}}});
  auto dry = reg->Review(ctx, review);
  ASSERT_TRUE(dry) << dry.error().message();
  EXPECT_EQ(ToJSON(*dry)["languages"][0]["keys"], 2);
}

}  // namespace
}  // namespace tavmo::runtime
