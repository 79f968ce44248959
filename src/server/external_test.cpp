// External-service rows seeded from the configuration.
#include "server/external.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "content/onlyoffice/editor_lang.h"

namespace tavmo::server {
namespace {

class ExternalSeedTest : public db::sqlstore::StoreTest {
 protected:
  db::ExternalService Row(std::string_view name) { return store->GetExternalService(ctx, name).value(); }
  secretbox::Box box = secretbox::Box::New("external-seed-test-key-of-enough-length").value();
};

TEST_F(ExternalSeedTest, StoredRowsWinUntilForced) {
  config::Config cfg;
  EXPECT_TRUE(applyExternalFromConfig(ctx, *store, false, cfg, box).empty());
  for (const char* name : {"onlyoffice", "drawio"}) {
    auto r = Row(name);
    EXPECT_FALSE(r.Enabled);
    EXPECT_EQ(r.LastState, "unconfigured");
    EXPECT_EQ(r.OptionsJSON, "{}");
  }
  cfg.ExternalServices.OnlyOffice.URL = "https://docs.one";
  cfg.ExternalServices.OnlyOffice.JWTSecret = "jwt-secret";
  EXPECT_EQ(applyExternalFromConfig(ctx, *store, false, cfg, box), std::vector<std::string>{"onlyoffice"});
  auto oo = Row("onlyoffice");
  EXPECT_TRUE(oo.Enabled);
  EXPECT_EQ(oo.LastState, "unknown");
  EXPECT_NE(oo.SecretEnc, "jwt-secret");  // sealed
  EXPECT_EQ(box.Open(oo.SecretEnc).value().view(), "jwt-secret");

  cfg.ExternalServices.OnlyOffice.URL = "https://docs.two";
  EXPECT_TRUE(applyExternalFromConfig(ctx, *store, false, cfg, box).empty());
  EXPECT_EQ(Row("onlyoffice").URL, "https://docs.one");
  EXPECT_EQ(applyExternalFromConfig(ctx, *store, true, cfg, box), std::vector<std::string>{"onlyoffice"});
  EXPECT_EQ(Row("onlyoffice").URL, "https://docs.two");

  // Only a callback address configured: written when the row has none.
  config::Config cb;
  cb.ExternalServices.OnlyOffice.CallbackURL = "http://tavmo.internal:5212/";
  EXPECT_EQ(applyExternalFromConfig(ctx, *store, false, cb, box), std::vector<std::string>{"onlyoffice"});
  EXPECT_NE(Row("onlyoffice").OptionsJSON.find("\"callback_url\":\"http://tavmo.internal:5212\""), std::string::npos);
  cb.ExternalServices.OnlyOffice.CallbackURL = "http://other";
  EXPECT_TRUE(applyExternalFromConfig(ctx, *store, false, cb, box).empty());
}

TEST_F(ExternalSeedTest, InternalAddressesAndEditorLanguage) {
  config::Config cfg;
  (void)applyExternalFromConfig(ctx, *store, false, cfg, box);
  base::CapturedLog log;
  base::Logger saved = base::DefaultLogger();
  base::SetDefaultLogger(log.TextLogger());
  cfg.ExternalServices.Drawio.InternalURL = "drawio.local";
  EXPECT_TRUE(seedInternalURLs(ctx, *store, false, cfg).empty());
  cfg.ExternalServices.Drawio.InternalURL = "HTTP://drawio.local:8080/";
  EXPECT_EQ(seedInternalURLs(ctx, *store, false, cfg), std::vector<std::string>{"drawio"});
  EXPECT_FALSE(seedOnlyOfficeEditorLang(ctx, *store, "Deutsch", false));
  base::SetDefaultLogger(saved);
  EXPECT_NE(log.Text().find("external_services.drawio.internal_url is not an absolute http(s) address"),
            std::string::npos);
  EXPECT_NE(log.Text().find("TAVMO_ONLYOFFICE_LANG is not a language"), std::string::npos);

  EXPECT_TRUE(seedOnlyOfficeEditorLang(ctx, *store, "de_DE", false));
  EXPECT_NE(Row("onlyoffice").OptionsJSON.find("\"editor_lang\":\"de\""), std::string::npos);
  EXPECT_FALSE(seedOnlyOfficeEditorLang(ctx, *store, "auto", false));  // a stored language stands
  EXPECT_TRUE(seedOnlyOfficeEditorLang(ctx, *store, "auto", true));     // forced: auto removes it
  EXPECT_EQ(Row("onlyoffice").OptionsJSON.find("editor_lang"), std::string::npos);
}

// An address that could not stand in the editor frame's policy stops the
// start with a sentence naming the setting.
TEST(DocumentServerAddress, OnlyAPlainAddressStarts) {
  for (const char* ok : {"", "  ", "https://docs.example", "http://127.0.0.1:9980/ds/"}) {
    config::Config cfg;
    cfg.ExternalServices.OnlyOffice.URL = ok;
    EXPECT_TRUE(checkDocumentServerAddress(cfg)) << ok;
  }
  for (const char* bad : {"https://docs.example/ 'unsafe-eval'", "https://docs.example;script-src *",
                          "https://a.example,https://b.example", "https://docs.example/?q=1", "docs.example",
                          "https://user@docs.example", "ftp://docs.example"}) {
    config::Config cfg;
    cfg.ExternalServices.OnlyOffice.URL = bad;
    auto st = checkDocumentServerAddress(cfg);
    ASSERT_FALSE(st) << bad;
    EXPECT_TRUE(st.error().message().starts_with("config: onlyoffice.url (TAVMO_ONLYOFFICE_URL) ")) << st.error().message();
  }
}

TEST(EditorLanguages, Normalize) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {{"", "auto"},       {" AUTO ", "auto"}, {"de", "de"},         {"de-CH", "de"},
               {"pt", "pt"},       {"pt-PT", "pt-PT"}, {"pt_br", "pt"},      {"sr-Cyrl-RS", "sr-Cyrl"},
               {"zh-HK", "zh-TW"}, {"zh-Hans-HK", "zh"}, {"iw", "he"},       {"nb", "no"},
               {"Deutsch", std::nullopt}, {"1de", std::nullopt}, {"xx", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(onlyoffice::NormalizeEditorLang(c.in), c.out) << c.in;
  EXPECT_EQ(onlyoffice::EditorLanguages().size(), 46u);
}

}  // namespace
}  // namespace tavmo::server
