#include "catalogue/tenancy/tenancy.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavmo::tenancy {
namespace {

// Settings held in a map; a failing write leaves the map as it was.
class mapSettings final : public dbsetting::Store {
 public:
  std::map<std::string, std::string> rows;
  bool failWrites = false;
  int writes = 0;

  base::Result<std::string> GetSetting(const base::Context&, std::string_view key) override {
    auto it = rows.find(std::string(key));
    if (it == rows.end()) return base::Fail(base::Error("no row"));
    return it->second;
  }
  base::Status UpsertSetting(const base::Context&, std::string_view key, std::string_view value) override {
    ++writes;
    if (failWrites) return base::Fail(base::Error("disk full"));
    rows[std::string(key)] = std::string(value);
    return base::Ok();
  }
};

class listOf final : public ProviderLister {
 public:
  std::vector<model::Provider> list;
  bool fail = false;
  base::Result<std::vector<model::Provider>> ListProviders(const base::Context&) override {
    if (fail) return base::Fail(base::Error("catalogue gone"));
    return list;
  }
};

TEST(Tenancy, ResolveAndNextStart) {
  struct Case {
    const char* name;
    std::string from;
    bool configured;
    std::optional<std::string> stored;
    bool wantInForce;
    std::optional<std::string> wantStored;  // after Resolve
    bool wantNextStart;
  };
  const Case cases[] = {
      {"environment on, stored with blanks: nothing written", "TAVMO_MULTI_TENANT", true, " true ", true, " true ",
       true},
      {"file off, stored False: rewritten exactly", "file:/etc/tavmo.yaml", false, "False", false, "false", false},
      {"bare file: prefix is a lock", "file:", true, std::nullopt, true, "true", true},
      {"provenance file is no lock", "file", true, "no", false, "no", false},
      {"provenance env is no lock", "env", true, std::nullopt, false, std::nullopt, false},
      {"unlocked yes", "", false, "yes", true, "yes", true},
      {"unlocked maybe", "", true, "maybe", false, "maybe", false},
      {"unlocked nothing stored", "", true, std::nullopt, false, std::nullopt, false},
      {"locked on while stored off", "TAVMO_MULTI_TENANT", true, "false", true, "true", true},
  };
  base::Context ctx = base::Background();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mapSettings s;
    if (c.stored) s.rows[std::string(kSettingKey)] = *c.stored;
    config::Config cfg;
    cfg.MultiTenantFrom = c.from;
    cfg.MultiTenant = c.configured;
    // NextStart before Resolve already follows the lock.
    if (Locked(c.from)) {
      EXPECT_EQ(NextStart(ctx, &s, cfg), c.configured);
    }
    Resolve(ctx, &s, &cfg);
    EXPECT_EQ(cfg.MultiTenant, c.wantInForce);
    auto it = s.rows.find(std::string(kSettingKey));
    std::optional<std::string> after;
    if (it != s.rows.end()) after = it->second;
    EXPECT_EQ(after, c.wantStored);
    EXPECT_EQ(NextStart(ctx, &s, cfg), c.wantNextStart);
  }
}

TEST(Tenancy, SavedReadsOnlyFlagWords) {
  base::Context ctx = base::Background();
  const std::pair<std::optional<std::string>, std::pair<bool, bool>> cases[] = {
      {std::nullopt, {false, false}}, {" ON ", {true, true}}, {"0", {false, true}},
      {"maybe", {false, false}},      {"", {false, false}},   {"TRUE", {true, true}}};
  for (const auto& [stored, want] : cases) {
    mapSettings s;
    if (stored) s.rows[std::string(kSettingKey)] = *stored;
    EXPECT_EQ(Saved(ctx, &s), want) << stored.value_or("(none)");
  }
  EXPECT_EQ(Saved(ctx, nullptr), std::make_pair(false, false));
}

TEST(Tenancy, LockedWriteFailureKeepsConfiguration) {
  base::Context ctx = base::Background();
  mapSettings s;
  s.failWrites = true;
  config::Config cfg;
  cfg.MultiTenantFrom = "TAVMO_MULTI_TENANT";
  cfg.MultiTenant = true;
  Resolve(ctx, &s, &cfg);
  EXPECT_TRUE(cfg.MultiTenant);
  EXPECT_EQ(s.writes, 1);
  // Without a store an unlocked mode is off and a locked one stands.
  config::Config unlocked;
  unlocked.MultiTenant = true;
  Resolve(ctx, nullptr, &unlocked);
  EXPECT_FALSE(unlocked.MultiTenant);
  Resolve(ctx, nullptr, &cfg);
  EXPECT_TRUE(cfg.MultiTenant);
}

TEST(Tenancy, CountTenantsLeavesOutThePlatform) {
  base::Context ctx = base::Background();
  listOf l;
  model::Provider platform;
  platform.ID = 1;
  platform.IsSupertenant = true;
  model::Provider a, b;
  a.ID = 2;
  b.ID = 3;
  l.list = {platform, a, b};
  auto n = CountTenants(ctx, &l);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
  l.fail = true;
  auto failed = CountTenants(ctx, &l);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "catalogue gone");
  auto none = CountTenants(ctx, nullptr);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
}

}  // namespace
}  // namespace tavmo::tenancy
