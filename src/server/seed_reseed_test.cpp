// The settings reseed: which stages run for which names, what is written
// and what is refused before anything is written.
#include <algorithm>
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "base/log.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "server/seed.h"

namespace tavmo::server {
namespace {

class ReseedTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ::unsetenv("TAVMO_DRAFTS_LIMIT");
    ::unsetenv("TAVMO_SEARCH_CONTENT");
  }
  void TearDown() override {
    ::unsetenv("TAVMO_DRAFTS_LIMIT");
    ::unsetenv("TAVMO_SEARCH_CONTENT");
    StoreTest::TearDown();
  }
  std::string Setting(std::string_view key) { return store->GetSetting(ctx, key).value_or("<none>"); }
  void Put(std::string_view key, std::string_view value) { ASSERT_TRUE(store->UpsertSetting(ctx, key, value)); }
  ReseedResult Run(std::vector<std::string> names, bool all = false, bool external = false,
                   const TrustedProxyReseed& proxies = nullptr) {
    return ReseedFromConfig(ctx, *store, names, all, external, cfg, box, proxies);
  }

  config::Config cfg;
  secretbox::Box box = secretbox::Box::New("reseed-test-key-of-enough-length").value();
};

TEST_F(ReseedTest, TheTypedSettingsAreTwentyTwoDistinctKeys) {
  std::set<std::string> keys;
  for (const auto* s : TypedSettingSeeds()) {
    keys.insert(s->SettingKey());
    EXPECT_FALSE(s->SeedEnv().empty()) << s->SettingKey();
  }
  EXPECT_EQ(keys.size(), 22u);
  EXPECT_EQ(TypedSettingSeeds().front()->SettingKey(), "antivirus.enabled");
  EXPECT_EQ(TypedSettingSeeds().back()->SettingKey(), "apps.e2e_plaintext");
}

TEST_F(ReseedTest, BadArgumentsWriteNothing) {
  cfg.Seed.SiteName = "Configured";
  Put("branding.name", "Stored");
  struct Case {
    std::vector<std::string> names;
    std::string err;
  } cases[] = {
      {{}, "name a setting, or give --all or --external"},
      {{"branding.name", "no.such", "drafts.limit", "other"}, "no such setting: no.such, other"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.names);
    ASSERT_FALSE(r.Err);
    EXPECT_EQ(r.Err.error().message(), c.err);
    EXPECT_TRUE(r.Keys.empty());
    EXPECT_EQ(Setting("branding.name"), "Stored");
  }
}

TEST_F(ReseedTest, NamedSettingsOfEverySourceAreOverwritten) {
  cfg.Seed.SiteName = "Configured";
  cfg.DefaultLocale = "de";
  cfg.TrustedProxies = "10.0.0.0/8";
  ::setenv("TAVMO_DRAFTS_LIMIT", "200", 1);
  ::setenv("TAVMO_SEARCH_CONTENT", "off", 1);  // set, but not named: stays
  Put("branding.name", "Stored");
  Put("drafts.limit", "10");
  Put("search.content", "true");
  Put("instance.default_locale", "fr");
  std::string proxies_seen;
  auto proxies = [&](const base::Context&, dbsetting::Store* s, std::string_view list) -> base::Result<bool> {
    proxies_seen = std::string(list);
    TRY(s->UpsertSetting(ctx, "login.trusted_proxies", list));
    return true;
  };
  auto r = Run({"login.trusted_proxies", "drafts.limit", "branding.name", "instance.default_locale"}, false, false,
               proxies);
  ASSERT_TRUE(r.Err) << r.Err.error().message();
  EXPECT_EQ(r.Keys, (std::vector<std::string>{"branding.name", "drafts.limit", "instance.default_locale",
                                              "login.trusted_proxies"}));
  EXPECT_EQ(Setting("branding.name"), "Configured");
  EXPECT_EQ(Setting("drafts.limit"), "200");
  EXPECT_EQ(Setting("instance.default_locale"), "de");
  EXPECT_EQ(proxies_seen, "10.0.0.0/8");
  EXPECT_EQ(Setting("search.content"), "true");
  // No external rows without --all or --external.
  auto oo = store->GetExternalService(ctx, "onlyoffice");
  EXPECT_TRUE(!oo || !oo->Enabled);
}

TEST_F(ReseedTest, ExternalAloneRewritesOnlyTheServiceRows) {
  cfg.Seed.SiteName = "Configured";
  cfg.ExternalServices.OnlyOffice.URL = "https://docs.example";
  ::setenv("TAVMO_DRAFTS_LIMIT", "200", 1);
  auto r = Run({}, false, true);
  ASSERT_TRUE(r.Err) << r.Err.error().message();
  ASSERT_FALSE(r.Keys.empty());
  for (const auto& k : r.Keys) EXPECT_TRUE(k.starts_with("external:")) << k;
  EXPECT_NE(std::find(r.Keys.begin(), r.Keys.end(), "external:onlyoffice"), r.Keys.end());
  EXPECT_EQ(store->GetExternalService(ctx, "onlyoffice").value().URL, "https://docs.example");
  EXPECT_EQ(Setting("branding.name"), "<none>");
  EXPECT_EQ(Setting("drafts.limit"), "<none>");
}

TEST_F(ReseedTest, LegacySMTPKeysNeedAFullSMTPConfiguration) {
  cfg.Seed.SMTP.Host = "mail.example";
  cfg.Seed.SMTP.From = "files@example.com";
  cfg.Seed.SMTP.Password = "secret";
  Put("smtp.password", "kept");
  auto r = Run({"smtp.password"});
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(r.Keys.empty());
  EXPECT_EQ(Setting("smtp.password"), "kept");

  cfg.Seed.SMTP.Port = "587";
  r = Run({"smtp.password"});
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Keys, std::vector<std::string>{"smtp.password"});
  EXPECT_EQ(Setting("smtp.password"), "secret");
  EXPECT_EQ(Setting("smtp.host"), "<none>");
}

TEST_F(ReseedTest, TrustedProxiesWithoutALoginGuard) {
  cfg.Seed.SiteName = "Configured";
  auto named = Run({"login.trusted_proxies"});
  ASSERT_FALSE(named.Err);
  EXPECT_NE(named.Err.error().message().find("login guard"), std::string::npos);

  base::CapturedLog log;
  base::Logger saved = base::DefaultLogger();
  base::SetDefaultLogger(log.TextLogger());
  auto all = Run({}, true);
  base::SetDefaultLogger(saved);
  ASSERT_TRUE(all.Err) << all.Err.error().message();
  EXPECT_NE(std::find(all.Keys.begin(), all.Keys.end(), "branding.name"), all.Keys.end());
  EXPECT_EQ(std::find(all.Keys.begin(), all.Keys.end(), "login.trusted_proxies"), all.Keys.end());
  EXPECT_TRUE(std::is_sorted(all.Keys.begin(), all.Keys.end()));
  EXPECT_NE(log.Text().find("login guard is not in this build"), std::string::npos) << log.Text();
}

TEST_F(ReseedTest, AFailingProxyStageEndsWithTheKeysWrittenSoFar) {
  cfg.Seed.SiteName = "Configured";
  auto failing = [](const base::Context&, dbsetting::Store*, std::string_view) -> base::Result<bool> {
    return base::Fail(base::Errorf("loginguard: bad list"));
  };
  cfg.ExternalServices.OnlyOffice.URL = "https://docs.example";
  auto r = Run({"branding.name", "login.trusted_proxies"}, false, true, failing);
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Err.error().message(), "loginguard: bad list");
  EXPECT_EQ(r.Keys, std::vector<std::string>{"branding.name"});
  auto oo = store->GetExternalService(ctx, "onlyoffice");
  EXPECT_TRUE(!oo || oo->URL.empty());
}

}  // namespace
}  // namespace tavmo::server
