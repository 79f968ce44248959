#include "edge/instancesettings/instancesettings.h"

#include <cstdlib>
#include <map>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/log.h"

namespace tavmo::instancesettings {
namespace {

class MemStore final : public dbsetting::Store {
 public:
  base::Result<std::string> GetSetting(const base::Context&, std::string_view key) override {
    auto it = rows.find(std::string(key));
    if (it == rows.end()) return base::Fail("no row");
    return it->second;
  }
  base::Status UpsertSetting(const base::Context&, std::string_view key, std::string_view value) override {
    if (fail_key == key) return base::Fail("disk full");
    rows[std::string(key)] = std::string(value);
    return base::Ok();
  }
  std::map<std::string, std::string> rows;
  std::string fail_key;
};

class InstanceSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = base::DefaultLogger();
    base::SetDefaultLogger(cap_.TextLogger());
  }
  void TearDown() override { base::SetDefaultLogger(saved_); }
  bool Logged(std::string_view s) const { return cap_.Text().find(s) != std::string::npos; }
  const FieldError* WriteRefusal(const std::vector<std::pair<std::string, Json>>& v) {
    last_ = Write(ctx_, &store_, v);
    if (last_.Err) return nullptr;
    return base::As<FieldError>(last_.Err.error());
  }

  base::CapturedLog cap_;
  base::Logger saved_;
  base::Context ctx_;
  MemStore store_;
  config::Config cfg_;
  WriteResult last_;
};

TEST_F(InstanceSettings, TableHasNineteenRowsInOrder) {
  ASSERT_EQ(Table().size(), 19u);
  EXPECT_EQ(Table().front().Key, "instance.default_locale");
  EXPECT_EQ(Table()[8].Key, "ftps.allow_plain");
  EXPECT_TRUE(Table()[8].SecurityOff);
  EXPECT_EQ(Table().back().Key, "notify.webhook_lang");
}

TEST_F(InstanceSettings, BootSeedsRoundedValuesAndOverlays) {
  cfg_.Cache.MaxBytes = 21 * (int64_t{1} << 30) + 1;
  cfg_.Thumbs.SweepInterval = base::Duration::zero();
  cfg_.Sync.DefaultInterval = std::chrono::seconds(61);
  Boot(ctx_, &store_, cfg_);
  EXPECT_EQ(store_.rows["cache.max_gb"], "22");
  EXPECT_EQ(cfg_.Cache.MaxBytes, 22 * (int64_t{1} << 30));
  EXPECT_EQ(store_.rows["thumbs.sweep"], "false");
  EXPECT_EQ(cfg_.Thumbs.SweepInterval, base::Duration::zero());
  EXPECT_EQ(store_.rows["sync.default_interval_minutes"], "2");
  EXPECT_EQ(cfg_.Sync.DefaultInterval, std::chrono::minutes(2));
  EXPECT_EQ(store_.rows.count("coedit.max_members"), 0u);  // config at default says nothing

  // Sweeping switched on later: next start sets 6 hours, then the stored minutes apply.
  store_.rows["thumbs.sweep"] = "true";
  store_.rows["thumbs.sweep_interval_minutes"] = "90";
  store_.rows["coedit.max_members"] = "500";
  config::Config next;
  next.Thumbs.SweepInterval = base::Duration::zero();
  Boot(ctx_, &store_, next);
  EXPECT_EQ(next.Thumbs.SweepInterval, std::chrono::minutes(90));
  EXPECT_EQ(next.CoEdit.MaxMembers, 200);
  EXPECT_TRUE(Logged("setting out of range; clamped"));
}

TEST_F(InstanceSettings, WriteValidatesEverythingFirst) {
  struct Case {
    std::vector<std::pair<std::string, Json>> values;
    const char* code;
  } cases[] = {
      {{{"versions.on_overwrite", false}, {"coedit.max_members", 1}}, "range"},
      {{{"coedit.max_members", "20"}}, "type"},
      {{{"coedit.max_members", 20.5}}, "type"},
      {{{"versions.on_overwrite", false}, {"no.such", 1}}, "unknown"},
      {{{"notify.enabled", "yes"}}, "type"},
      {{{"instance.default_locale", "EN"}}, "language"},
      {{{"auth.return_origins", "https://ok.example.com, ftp://x"}}, "origin"},
      {{{"auth.return_origins", 7}}, "type"},
  };
  for (const auto& c : cases) {
    const FieldError* fe = WriteRefusal(c.values);
    ASSERT_NE(fe, nullptr) << c.code;
    EXPECT_EQ(fe->Code, c.code);
    EXPECT_TRUE(store_.rows.empty()) << c.code;
    EXPECT_TRUE(last_.Keys.empty());
  }
  const FieldError* range = WriteRefusal({{"coedit.max_members", 1}});
  EXPECT_EQ(last_.Err.error().message(), "coedit.max_members: coedit.max_members must be between 2 and 200 people");
  EXPECT_EQ(range->Min, 2);
  const FieldError* lang = WriteRefusal({{"notify.webhook_lang", "x"}});
  EXPECT_EQ(lang->English, "\"x\" is not a language tag such as en or tr");
  const FieldError* origin = WriteRefusal({{"auth.return_origins", Json::array({"https://a.example.com", "nope"})}});
  EXPECT_EQ(origin->Entry, "nope");
}

TEST_F(InstanceSettings, WriteStoresCanonicalTextsAndCallsLive) {
  Json applied;
  SetLive("auth.return_origins", [&](const base::Context&, const Json& v) { applied = v; });
  auto r = Write(ctx_, &store_,
                 {{"auth.return_origins", " https://B.example.com/, https://b.example.com;https://c.example.com:8443"},
                  {"versions.on_overwrite", false},
                  {"notify.webhook_lang", " pt-BR "}});
  ASSERT_TRUE(r.Err) << r.Err.error().message();
  EXPECT_EQ(r.Keys.size(), 3u);
  EXPECT_EQ(store_.rows["auth.return_origins"], "https://b.example.com https://c.example.com:8443");
  EXPECT_EQ(applied, Json::array({"https://b.example.com", "https://c.example.com:8443"}));
  EXPECT_EQ(store_.rows["versions.on_overwrite"], "false");
  EXPECT_EQ(store_.rows["notify.webhook_lang"], "pt-BR");
  ASSERT_TRUE(Write(ctx_, &store_, {{"auth.return_origins", Json::array()}}).Err);
  EXPECT_EQ(store_.rows["auth.return_origins"], "none");
  EXPECT_EQ(Find("auth.return_origins")->Resolve(ctx_, &store_), Json::array());
  // A store failure names the key and keeps what was stored before it.
  store_.fail_key = "notify.enabled";
  auto partial = Write(ctx_, &store_, {{"cache.max_gb", 30}, {"notify.enabled", false}});
  EXPECT_EQ(partial.Keys, std::vector<std::string>{"cache.max_gb"});
  EXPECT_EQ(partial.Err.error().message(), "instance settings: write notify.enabled: disk full");
}

TEST_F(InstanceSettings, ItemsShowRestartAndPending) {
  SetLive("auth.return_origins", [](const base::Context&, const Json&) {});
  SetLive("notify.webhook_lang", [](const base::Context&, const Json&) {});
  Boot(ctx_, &store_, cfg_);
  auto items = Items(ctx_, &store_);
  ASSERT_EQ(items.size(), 19u);
  auto find = [&](const std::string& key) {
    for (auto& i : Items(ctx_, &store_))
      if (i["key"] == key) return i;
    return nlohmann::ordered_json();
  };
  EXPECT_EQ(find("auth.return_origins")["restart"], false);
  EXPECT_EQ(find("notify.webhook_lang")["restart"], false);
  auto sync = find("sync.default_interval_minutes");
  EXPECT_EQ(sync.dump(),
            R"({"key":"sync.default_interval_minutes","group":"general","kind":"int","value":15,"default":15,)"
            R"("min":1,"max":1440,"unit":"minutes","env":"TAVMO_SYNC_INTERVAL","restart":true,"restart_pending":false})");
  ASSERT_TRUE(Write(ctx_, &store_, {{"sync.default_interval_minutes", 30}}).Err);
  EXPECT_EQ(find("sync.default_interval_minutes")["restart_pending"], true);
  EXPECT_EQ(find("ftps.allow_plain")["security_off"], true);
  EXPECT_EQ(Items(ctx_, &store_, "apps").size(), 8u);
}

TEST_F(InstanceSettings, DriftNamesItsSource) {
  store_.rows["coedit.unsaved_days"] = "10";
  cfg_.CoEdit.UnsavedDays = 45;
  auto d = Drifts(ctx_, &store_, cfg_);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].Source, "config.yaml coedit.unsaved_days");
  ::setenv("TAVMO_COEDIT_UNSAVED_DAYS", "45", 1);
  d = Drifts(ctx_, &store_, cfg_);
  ::unsetenv("TAVMO_COEDIT_UNSAVED_DAYS");
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].Source, "TAVMO_COEDIT_UNSAVED_DAYS");
  cfg_.CoEdit.UnsavedDays = 10;
  EXPECT_TRUE(Drifts(ctx_, &store_, cfg_).empty());
}

// The app doors' plaintext switch has no configuration field: its
// variable seeds it, a stored value that differs is a drift named after
// the variable, and a change applies without a restart.
TEST_F(InstanceSettings, TheAppsPlaintextSwitchFollowsItsVariable) {
  auto find = [&](const std::string& key) {
    for (auto& i : Items(ctx_, &store_))
      if (i["key"] == key) return i;
    return nlohmann::ordered_json();
  };
  Boot(ctx_, &store_, cfg_);
  EXPECT_FALSE(store_.rows.contains("apps.e2e_plaintext"));
  EXPECT_EQ(find("apps.e2e_plaintext").dump(),
            R"({"key":"apps.e2e_plaintext","group":"apps","kind":"bool","value":true,"default":true,)"
            R"("env":"TAVMO_APPS_E2E_PLAINTEXT","restart":false,"restart_pending":false})");
  ::setenv("TAVMO_APPS_E2E_PLAINTEXT", "false", 1);
  Boot(ctx_, &store_, cfg_);
  EXPECT_EQ(store_.rows["apps.e2e_plaintext"], "false");
  EXPECT_TRUE(Drifts(ctx_, &store_, cfg_).empty());
  ASSERT_TRUE(Write(ctx_, &store_, {{"apps.e2e_plaintext", true}}).Err);
  auto d = Drifts(ctx_, &store_, cfg_);
  ::unsetenv("TAVMO_APPS_E2E_PLAINTEXT");
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].Source, "TAVMO_APPS_E2E_PLAINTEXT");
  EXPECT_EQ(find("apps.e2e_plaintext")["value"], true);
  EXPECT_EQ(AppsE2EPlaintext().Key, "apps.e2e_plaintext");
  EXPECT_TRUE(AppsE2EPlaintext().Default);
}

TEST_F(InstanceSettings, ReseedCopiesConfiguration) {
  EXPECT_EQ(Reseed(ctx_, &store_, cfg_, {"nope"}).Err.error().message(), "instance settings: no setting \"nope\"");
  EXPECT_TRUE(store_.rows.empty());
  cfg_.CoEdit.MaxMembers = 999;  // clamped, not refused
  auto r = Reseed(ctx_, &store_, cfg_, {});
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Keys.size(), 19u);
  EXPECT_EQ(store_.rows["coedit.max_members"], "200");
  EXPECT_EQ(store_.rows["cache.max_gb"], "");  // default: stored as use-the-default
}

}  // namespace
}  // namespace tavmo::instancesettings
