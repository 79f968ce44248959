#include "httpapi/webapp/branding_source.h"

#include <gtest/gtest.h>

#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "catalogue/model/accounts.h"
#include "httpapi/webapp/public_shell.h"

namespace tavmo::webapp {
namespace {

class BrandingSourceTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    model::Provider p;
    p.Slug = "acme";
    p.Realm = "acme";
    p.Name = "Acme";
    p.Host = "files.acme.example";
    p.Enabled = true;
    acme = store->CreateProvider(ctx, p).value();
    set("branding.name", " Platform ");
    set("branding.accent", "#112233");
    set("branding.hide_powered_by", "true");
    set(tenantKey("name"), "Acme Files");
    set(tenantKey("accent"), "#12345");  // not a colour: the platform's stays
    set(tenantKey("hide_powered_by"), "no");
  }
  void set(const std::string& k, const std::string& v) { ASSERT_TRUE(store->UpsertSetting(ctx, k, v)); }
  std::string tenantKey(const std::string& field) { return "tenant." + std::to_string(acme.ID) + ".branding." + field; }

  model::Provider acme;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  SettingsBrandingSource::Clock clock() {
    return [this] { return now; };
  }
};

TEST_F(BrandingSourceTest, TenantLayerOverPlatform) {
  SettingsBrandingSource src(store, true, clock());
  auto platform = src.For(ctx, "files.example");
  EXPECT_EQ(platform.Name, "Platform");
  EXPECT_EQ(platform.Accent, "#112233");
  EXPECT_TRUE(platform.HidePoweredBy);
  auto tenant = src.For(ctx, "FILES.ACME.EXAMPLE:8443");
  EXPECT_EQ(tenant.Name, "Acme Files");
  EXPECT_EQ(tenant.Accent, "#112233");
  EXPECT_FALSE(tenant.HidePoweredBy);
  EXPECT_EQ(src.ForProvider(ctx, acme.ID).Name, "Acme Files");
  EXPECT_EQ(src.ForProvider(ctx, std::nullopt).Name, "Platform");

  // A link page of the tenant served on another host gets the tenant's brand.
  auto req = http::NewRequest("GET", "/s/x");
  req.host = "files.example";
  ShellPage page;
  page.Target.TenantID = acme.ID;
  req.SetContext(WithShellPage(req.Context(), page));
  EXPECT_EQ(src.ForShell(req).Name, "Acme Files");

  SettingsBrandingSource single(store, false, clock());
  EXPECT_EQ(single.For(ctx, "files.acme.example").Name, "Platform");
  EXPECT_EQ(single.ForProvider(ctx, acme.ID).Name, "Platform");
}

TEST_F(BrandingSourceTest, CachedFor15SecondsUntilInvalidated) {
  SettingsBrandingSource src(store, true, clock());
  EXPECT_EQ(src.For(ctx, "files.example").Name, "Platform");
  set("branding.name", "Renamed");
  EXPECT_EQ(src.For(ctx, "Files.Example:80").Name, "Platform");
  now += std::chrono::seconds(15);
  EXPECT_EQ(src.For(ctx, "files.example").Name, "Renamed");
  set("branding.name", "Again");
  src.Invalidate();
  EXPECT_EQ(src.For(ctx, "files.example").Name, "Again");
  EXPECT_EQ(NormalizeBrandingHost("[::1]"), "::1");
  EXPECT_EQ(NormalizeBrandingHost("[::1]:80"), "::1]:80");  // holds "]": no port cut
}

}  // namespace
}  // namespace tavmo::webapp
