// Start-time seeding: legacy settings, the site-name upgrade, the default
// storage and the one-time move of the storage certificate switch.
#include "server/seed.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "base/log.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/model/apps.h"
#include "backends/storage/drivers/local/local.h"
#include "backends/storage/registry.h"
#include "catalogue/db/store.h"

namespace tavmo::server {
namespace {

class SeedTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    storage::local::Register();
    static bool once = [] {
      // A TLS driver whose switch applies only when "tls" is on, and one
      // whose switch always applies.
      storage::Descriptor tlsOnly;
      tlsOnly.Driver = "seedtest-tls-if";
      storage::Field sw = storage::InsecureSkipTLSVerifyField();
      sw.Requires = "tls";
      storage::Field tls;
      tls.Key = "tls";
      tls.Type = "bool";
      tlsOnly.Fields = {tls, sw};
      storage::RegisterDescriptor(tlsOnly);
      storage::Descriptor always;
      always.Driver = "seedtest-tls";
      always.Fields = {storage::InsecureSkipTLSVerifyField()};
      storage::RegisterDescriptor(always);
      return true;
    }();
    (void)once;
  }
  std::string Setting(std::string_view key) { return store->GetSetting(ctx, key).value_or("<none>"); }
};

TEST(SeedValues, ShareMaxTTLDays) {
  EXPECT_EQ(shareMaxTTLDaysSeed("36h"), "2");
  EXPECT_EQ(shareMaxTTLDaysSeed("7"), "7");
  EXPECT_EQ(shareMaxTTLDaysSeed("7d"), "7");
  EXPECT_EQ(shareMaxTTLDaysSeed(""), "");
  base::CapturedLog log;
  base::Logger saved = base::DefaultLogger();
  base::SetDefaultLogger(log.TextLogger());
  EXPECT_EQ(shareMaxTTLDaysSeed("-1d"), "");
  EXPECT_EQ(shareMaxTTLDaysSeed("soon"), "");
  base::SetDefaultLogger(saved);
  EXPECT_NE(log.Text().find("unparsable TAVMO_SHARE_MAX_TTL, ignored"), std::string::npos);
}

TEST_F(SeedTest, LegacySettingsFillOnlyWhatIsMissing) {
  config::Config cfg;
  cfg.Seed.SiteName = "Acme Files";
  cfg.Seed.TrashDays = "30";
  cfg.Seed.SMTP.Host = "mail.example";
  cfg.Seed.SMTP.From = "files@example";  // no port: no SMTP key is seeded
  ASSERT_TRUE(store->UpsertSetting(ctx, "trash.retention_days", "14"));
  auto written = seedLegacySettings(ctx, *store, {}, false, cfg);
  EXPECT_EQ(written, std::vector<std::string>{"branding.name"});
  EXPECT_EQ(Setting("trash.retention_days"), "14");
  EXPECT_EQ(Setting("smtp.host"), "<none>");
  cfg.Seed.SMTP.Port = "587";
  written = seedLegacySettings(ctx, *store, {"trash.retention_days", "smtp.host"}, true, cfg);
  EXPECT_EQ(written, (std::vector<std::string>{"trash.retention_days", "smtp.host"}));
  EXPECT_EQ(Setting("trash.retention_days"), "30");
}

TEST_F(SeedTest, SiteNameUpgrade) {
  ASSERT_TRUE(store->UpsertSetting(ctx, "site_name", " Old "));
  upgradeSiteName(ctx, *store);
  EXPECT_EQ(Setting("branding.name"), "Old");
  EXPECT_EQ(Setting("site_name"), "<none>");

  ASSERT_TRUE(store->UpsertSetting(ctx, "site_name", "Other"));
  ASSERT_TRUE(store->UpsertSetting(ctx, "site_name_extra", "x"));
  upgradeSiteName(ctx, *store);
  EXPECT_EQ(Setting("branding.name"), "Old");  // the display name stays
  EXPECT_EQ(Setting("site_name"), "");         // blanked: longer keys exist
  EXPECT_EQ(Setting("site_name_extra"), "x");
}

TEST_F(SeedTest, DefaultStorage) {
  base::CapturedLog log;
  base::Logger saved = base::DefaultLogger();
  base::SetDefaultLogger(log.TextLogger());
  config::Config cfg;
  cfg.Seed.Storage.Driver = "s3";
  cfg.Seed.Storage.Bucket = "b";
  seedDefaultStorage(ctx, *store, cfg);
  cfg.Seed.Storage.Driver = "sftp";
  seedDefaultStorage(ctx, *store, cfg);
  cfg.Seed.Storage.Driver = "local";
  seedDefaultStorage(ctx, *store, cfg);
  EXPECT_TRUE(store->ListStorages(ctx).value().empty());
  std::string text = log.Text();
  EXPECT_NE(text.find("s3 driver needs TAVMO_DEFAULT_STORAGE_S3_BUCKET and _PREFIX"), std::string::npos);
  EXPECT_NE(text.find("set TAVMO_DEFAULT_STORAGE_CONFIG (raw JSON) for this driver\" driver=sftp"), std::string::npos)
      << text;
  EXPECT_NE(text.find("local driver needs TAVMO_DEFAULT_STORAGE_PATH"), std::string::npos);

  cfg.Seed.Storage.Path = dir_;
  seedDefaultStorage(ctx, *store, cfg);
  base::SetDefaultLogger(saved);
  auto rows = store->ListStorages(ctx).value();
  ASSERT_EQ(rows.size(), 1u) << log.Text();
  EXPECT_EQ(rows[0].Name, "Files");
  EXPECT_EQ(rows[0].MountPath, "/");
  EXPECT_EQ(rows[0].SyncMode, "lazy");
  EXPECT_EQ(rows[0].SyncIntervalS, 900);
  EXPECT_TRUE(rows[0].Enabled);
  EXPECT_EQ(nlohmann::json::parse(rows[0].ConfigJSON.text)["path"], dir_);
  cfg.Seed.Storage.Name = "Second";
  seedDefaultStorage(ctx, *store, cfg);  // a storage exists: nothing more
  EXPECT_EQ(store->ListStorages(ctx).value().size(), 1u);
}

TEST(SeedTLS, RewriteOfOneConfiguration) {
  storage::local::Register();
  auto same = withSkipTLSVerify("local", R"({"path":"/x"})").value();
  EXPECT_FALSE(same.Changed);
  EXPECT_EQ(same.JSON, R"({"path":"/x"})");
}

TEST_F(SeedTest, StorageTLSMovesOnce) {
  auto rw = withSkipTLSVerify("seedtest-tls", R"({"z":"<&>","a":1})").value();
  EXPECT_TRUE(rw.Changed);
  EXPECT_EQ(rw.JSON, R"({"a":1,"insecure_skip_tls_verify":true,"z":"<&>"})");
  EXPECT_FALSE(withSkipTLSVerify("seedtest-tls", R"({"insecure_skip_tls_verify":false})").value().Changed);
  EXPECT_FALSE(withSkipTLSVerify("seedtest-tls-if", R"({"tls":false})").value().Changed);
  EXPECT_TRUE(withSkipTLSVerify("seedtest-tls-if", R"({"tls":true})").value().Changed);
  EXPECT_TRUE(withSkipTLSVerify("seedtest-tls", "").value().Changed);
  EXPECT_FALSE(withSkipTLSVerify("seedtest-tls", "[1]"));

  auto mk = [&](std::string name, std::string driver, std::string json) {
    model::Storage s;
    s.Name = name;
    s.Driver = driver;
    s.MountPath = "/" + name;
    s.SyncMode = "poll";
    s.ConfigJSON = json;
    return store->CreateStorage(ctx, s).value();
  };
  auto plain = mk("plain", "local", R"({"path":"/srv"})");
  auto tls = mk("tls", "seedtest-tls", R"({"host":"h"})");
  model::ReplicationTarget t;
  t.Name = "target";
  t.Driver = "seedtest-tls-if";
  t.ConfigJSON = R"({"tls":false})";
  t.Mode = "mirror";
  auto target = store->CreateReplicationTarget(ctx, t);
  ASSERT_TRUE(target) << target.error().message();

  base::CapturedLog log;
  base::Logger saved = base::DefaultLogger();
  base::SetDefaultLogger(log.TextLogger());
  EXPECT_TRUE(seedStorageTLS(ctx, *store, true));
  EXPECT_NE(log.Text().find("storages=1 replication_targets=0"), std::string::npos) << log.Text();
  EXPECT_EQ(store->GetStorage(ctx, plain.ID).value().ConfigJSON.text, R"({"path":"/srv"})");
  EXPECT_EQ(store->GetStorage(ctx, tls.ID).value().ConfigJSON.text, R"({"host":"h","insecure_skip_tls_verify":true})");
  EXPECT_EQ(Setting(kTLSSeededSetting), "true");
  // Moved once: later starts ignore the switch and say so.
  EXPECT_FALSE(seedStorageTLS(ctx, *store, true));
  base::SetDefaultLogger(saved);
  EXPECT_NE(log.Text().find("does nothing any more"), std::string::npos);
}

TEST_F(SeedTest, StorageTLSFailureChangesNothing) {
  model::Storage bad;
  bad.Name = "bad";
  bad.Driver = "seedtest-tls";
  bad.MountPath = "/bad";
  bad.SyncMode = "poll";
  bad.ConfigJSON = "not json";
  auto created = store->CreateStorage(ctx, bad);
  if (!created) GTEST_SKIP() << "the catalogue refuses configurations that are not JSON: " << created.error().message();
  EXPECT_TRUE(seedStorageTLS(ctx, *store, true));  // in force for this start
  EXPECT_EQ(Setting(kTLSSeededSetting), "<none>");
  // Switch off at the first start: the marker is written all the same.
  ASSERT_TRUE(store->DeleteStorage(ctx, created->ID));
  EXPECT_FALSE(seedStorageTLS(ctx, *store, false));
  EXPECT_EQ(Setting(kTLSSeededSetting), "true");
}

}  // namespace
}  // namespace tavmo::server
