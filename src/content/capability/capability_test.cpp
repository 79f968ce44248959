// The capability inventory over a real catalogue, probing the test
// document server (tests/docserver_fake.py) in its health-check modes.
#include "content/capability/capability.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/model/json.h"
#include "content/onlyoffice/fakeds_test.h"

namespace tavmo::capability {
namespace {

using onlyoffice::dstest::FakeDocserver;

HostEngines noPrograms() { return {}; }

nlohmann::ordered_json jsonOf(const model::Capabilities& c) {
  nlohmann::ordered_json j;
  model::to_json(j, c);
  return j;
}

// A driver that declares the given capabilities and serves nothing.
class fixedDriver : public storage::Driver {
 public:
  explicit fixedDriver(storage::Capabilities caps) : caps_(caps) {}
  storage::Capabilities Capabilities() const override { return caps_; }
  base::Status Init(const base::Context&, const storage::Config&) override { return base::Ok(); }
  base::Result<std::vector<storage::Object>> List(const base::Context&, std::string_view) override { return {}; }
  std::string Name() const override { return "fixed"; }
  base::Result<storage::Reader> Read(const base::Context&, std::string_view) override {
    return base::Fail(base::Errorf("no"));
  }
  base::Result<storage::Object> Stat(const base::Context&, std::string_view) override {
    return base::Fail(base::Errorf("no"));
  }

 private:
  storage::Capabilities caps_;
};

// One that can presign besides.
class presigningDriver final : public fixedDriver, public storage::Presigner {
 public:
  using fixedDriver::fixedDriver;
  base::Result<std::string> PresignDownload(const base::Context&, std::string_view, base::Duration) override {
    return base::Fail(base::Errorf("no"));
  }
  base::Result<storage::PresignedUpload> PresignUpload(const base::Context&, std::string_view, int64_t) override {
    return base::Fail(base::Errorf("no"));
  }
};

TEST(CapabilityStatic, DemoPasswordOnlyInDemoModeAndFixedKeys) {
  struct Case {
    bool demo;
    const char* user;
    const char* pass;
    bool userShown, passShown;
  };
  const Case cases[] = {
      {false, "demo", "demo-pass", true, false},
      {true, "demo", "demo-pass", true, true},
      {false, "", "demo-pass", false, false},
      {true, "", "", false, false},
  };
  for (const auto& c : cases) {
    Service svc(nullptr);
    svc.SetHostEngines(noPrograms);
    StaticInventory s;
    s.DBDriver = "sqlite";
    s.Version = "1.2.3";
    s.Build = "";
    s.DemoMode = c.demo;
    s.DemoUser = c.user;
    s.DemoPass = c.pass;
    svc.SetStaticInventory(s);
    auto j = jsonOf(*svc.Get(base::Background()));
    EXPECT_EQ(j.contains("demo_user"), c.userShown) << c.demo << c.user << c.pass;
    EXPECT_EQ(j.contains("demo_pass"), c.passShown) << c.demo << c.user << c.pass;
    EXPECT_EQ(j.dump().find("demo-pass") != std::string::npos, c.passShown);
    EXPECT_EQ(j["build"], "");
    EXPECT_EQ(j["max_upload_size"], 5368709120);
    EXPECT_EQ(j["chunk_size"], 8388608);
    EXPECT_TRUE(j["external"].is_object());
    EXPECT_FALSE(j.contains("storage")) << "no resolver: no storage key";
    EXPECT_TRUE(j["auth_drivers"].is_null());
  }
  Service svc(nullptr);
  svc.SetHostEngines(noPrograms);
  std::vector<std::string> keys;
  auto all = jsonOf(*svc.Get(base::Background()));
  for (const auto& [k, v] : all.items()) keys.push_back(k);
  const std::vector<std::string> want = {"upload", "move", "copy", "delete", "mkdir", "presign", "search", "versions",
                                         "thumbs", "ocr", "antivirus", "external", "max_upload_size", "chunk_size",
                                         "auth_drivers", "storage_drivers", "db_driver", "search_enabled",
                                         "oidc_auto_redirect", "auth_recovery_login", "version", "build", "demo_mode",
                                         "app_plugins"};
  EXPECT_EQ(keys, want);
}

class CapabilityCatalogue : public db::sqlstore::StoreTest {
 protected:
  void row(const std::string& name, bool enabled, const std::string& url, const std::string& secret,
           const std::string& options = "") {
    ASSERT_TRUE(store->UpsertExternalService(ctx, name, enabled, url, secret, options, std::nullopt, "unknown"));
  }
  std::string stateOf(const std::string& name) {
    auto r = store->GetExternalService(ctx, name);
    return r ? r->LastState : "(" + r.error().message() + ")";
  }
  static void setMode(const FakeDocserver& ds, const std::string& mode) {
    auto a = onlyoffice::dstest::send("POST", ds.base() + "/fake/health", nlohmann::json{{"mode", mode}}.dump());
    ASSERT_EQ(a.status, 200) << a.body;
  }
  static int healthRequests(const FakeDocserver& ds) {
    int n = 0;
    for (const auto& line : ds.Log()) {
      // A stalled answer is logged twice: on arrival and when it leaves.
      if (line.value("path", "").ends_with("/healthcheck") && !line["answer"].value("after_stall", false)) {
        ++n;
        EXPECT_FALSE(line["answer"].value("authorization", true)) << "a probe carried credentials";
        EXPECT_FALSE(line["answer"].value("cookie", true)) << "a probe carried a cookie";
      }
    }
    return n;
  }
};

TEST_F(CapabilityCatalogue, RebuildProbesRowsAndWritesTheirStates) {
  START_FAKE(ds, "JWT=off");
  row("onlyoffice", true, ds.base() + "/", "sealed-secret");
  row("drawio", true, "", "");
  row("convert", false, ds.base(), "");
  Service svc(store);
  svc.SetHostEngines([] { return HostEngines{true, true, true, false, true}; });
  auto c = *svc.Get(ctx);
  ASSERT_TRUE(c.External);
  EXPECT_EQ((*c.External)["onlyoffice"].State, "ok");
  EXPECT_EQ((*c.External)["onlyoffice"].URL, ds.base() + "/");
  EXPECT_EQ((*c.External)["drawio"].State, "disabled") << "enabled without an address";
  EXPECT_EQ((*c.External)["convert"].State, "disabled");
  EXPECT_TRUE(c.Thumbs.Office);
  EXPECT_TRUE(c.Thumbs.HEIC);
  EXPECT_TRUE(c.Thumbs.Video && c.Thumbs.Audio && c.OCR);
  EXPECT_FALSE(c.Thumbs.PDF);
  EXPECT_EQ(stateOf("onlyoffice"), "ok");
  EXPECT_EQ(stateOf("drawio"), "unknown") << "a disabled service's state is not written";
  EXPECT_EQ(healthRequests(ds), 1);

  // Fresh for an hour: no second probe.
  (void)svc.Get(ctx);
  EXPECT_EQ(svc.Rebuilds(), 1);

  // The same row probed directly: enabled without an address is
  // unconfigured there.
  auto dio = svc.ProbeExternal(ctx, "drawio");
  ASSERT_TRUE(dio) << dio.error().message();
  EXPECT_EQ(dio->State, "unconfigured");
  EXPECT_EQ(stateOf("drawio"), "unconfigured");
  EXPECT_TRUE(db::IsNotFound(svc.ProbeExternal(ctx, "nothing").error()));

  // Without its signing secret the document server is unconfigured, and
  // nothing is probed.
  row("onlyoffice", true, ds.base(), "");
  svc.Invalidate();
  c = *svc.Get(ctx);
  EXPECT_EQ((*c.External)["onlyoffice"].State, "unconfigured");
  EXPECT_FALSE(c.Thumbs.Office);
  EXPECT_EQ(stateOf("onlyoffice"), "unconfigured");
  EXPECT_EQ(healthRequests(ds), 1);
}

// Without a secret key the document server's settings are the
// configuration's: the inventory shows it as configured, over a row left
// from a start that had the key, and off where the configuration names no
// address.
TEST_F(CapabilityCatalogue, TheConfigurationsOwnServiceStandsForItsRow) {
  START_FAKE(ds, "JWT=off");
  row("onlyoffice", false, "http://127.0.0.1:9/stale", "sealed-secret");
  row("drawio", false, "http://127.0.0.1:9/dio", "");
  struct Case {
    const char* name;
    ConfiguredService svc;
    bool enabled;
    std::string url, state;
    bool officeThumbs;
  };
  const Case cases[] = {
      {"address and secret", {ds.base() + "/", "", true}, true, ds.base() + "/", "ok", true},
      {"an internal address probed", {"http://127.0.0.1:9/public", ds.base(), true}, true, "http://127.0.0.1:9/public",
       "ok", true},
      {"no secret", {ds.base(), "", false}, true, ds.base(), "unconfigured", false},
      {"not answering", {"http://127.0.0.1:9/ds", "", true}, true, "http://127.0.0.1:9/ds", "unreachable", true},
      {"no address", {"", "", true}, false, "", "disabled", false},
  };
  for (const auto& tc : cases) {
    Service svc(store);
    svc.SetHostEngines(noPrograms);
    StaticInventory s;
    s.ConfiguredOnly["onlyoffice"] = tc.svc;
    svc.SetStaticInventory(s);
    auto c = *svc.Get(ctx);
    const auto& oo = (*c.External)["onlyoffice"];
    EXPECT_EQ(oo.Enabled, tc.enabled) << tc.name;
    EXPECT_EQ(oo.URL, tc.url) << tc.name;
    EXPECT_EQ(oo.State, tc.state) << tc.name;
    EXPECT_EQ(oo.Detail, "") << tc.name << ": the inventory names no address beyond url";
    EXPECT_EQ(c.Thumbs.Office, tc.officeThumbs) << tc.name;
    EXPECT_EQ((*c.External)["drawio"].URL, "http://127.0.0.1:9/dio") << tc.name << ": the other rows stay the catalogue's";
    EXPECT_EQ(stateOf("onlyoffice"), "unknown") << tc.name << ": the row is neither probed nor written";
  }
}

TEST_F(CapabilityCatalogue, UnreachableServiceIsRetriedWithinTheFailureTime) {
  START_FAKE(ds, "JWT=off HEALTHCHECK=503");
  row("onlyoffice", true, ds.base(), "sealed-secret");
  Service svc(store, std::chrono::hours(1), std::chrono::milliseconds(300));
  svc.SetHostEngines(noPrograms);
  auto c = *svc.Get(ctx);
  EXPECT_EQ((*c.External)["onlyoffice"].State, "unreachable");
  EXPECT_TRUE(c.Thumbs.Office) << "office thumbnails follow the settings, not the probe";
  EXPECT_EQ(stateOf("onlyoffice"), "unreachable");
  EXPECT_EQ(healthRequests(ds), 2) << "two attempts";

  setMode(ds, "ok");
  // The failed inventory lives only the failure time; the repaired
  // service shows once it has passed.
  for (int i = 0; i < 100 && (*svc.Get(ctx)->External)["onlyoffice"].State != "ok"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ((*svc.Get(ctx)->External)["onlyoffice"].State, "ok");
  EXPECT_EQ(stateOf("onlyoffice"), "ok");
}

TEST_F(CapabilityCatalogue, ProbeDetailsAndHints) {
  START_FAKE(ds, "JWT=off");
  Service svc(store);
  const std::string health = ds.base() + "/healthcheck";

  setMode(ds, "503");
  row("onlyoffice", true, "https://docs.example.invalid", "sealed",
      R"({"internal_url":")" + ds.base() + "/\"}");
  auto oo = svc.ProbeExternal(ctx, "onlyoffice");
  ASSERT_TRUE(oo);
  EXPECT_EQ(oo->State, "unreachable");
  EXPECT_EQ(oo->URL, "https://docs.example.invalid");
  EXPECT_EQ(oo->Detail, "GET " + health +
                            " returned HTTP 503 (2 attempts) - the document server's web server answered, but its "
                            "docservice did not: run `supervisorctl status` in that container");
  EXPECT_EQ(stateOf("onlyoffice"), "unreachable");

  setMode(ds, "503twice");
  auto twice = svc.ProbeExternalValues("onlyoffice", true, ds.base(), "", "secret");
  EXPECT_EQ(twice.State, "unreachable") << "both attempts met a 503";
  auto third = svc.ProbeExternalValues("onlyoffice", true, ds.base(), "", "secret");
  EXPECT_EQ(third.State, "ok");
  EXPECT_EQ(third.Detail, "");

  setMode(ds, "redirect");
  auto redirected = svc.ProbeExternalValues("onlyoffice", true, "https://docs.example.invalid", ds.base() + "//", "s");
  EXPECT_EQ(redirected.State, "unreachable");
  EXPECT_TRUE(redirected.Detail.starts_with("GET " + health + " (redirected to http://127.0.0.1:9/healthcheck): "))
      << redirected.Detail;
  EXPECT_TRUE(redirected.Detail.ends_with(
      " (2 attempts) - if tavmo reaches this service at another address than the browser does (a reverse proxy that "
      "ends TLS, a container name), put that address in the card's Internal address (or "
      "TAVMO_ONLYOFFICE_INTERNAL_URL)"))
      << redirected.Detail;
  auto drawio = svc.ProbeExternalValues("drawio", true, health, "", "");
  EXPECT_EQ(drawio.State, "unreachable") << "the diagram editor needs no secret and has no health path";
  EXPECT_TRUE(drawio.Detail.ends_with("(or TAVMO_DRAWIO_INTERNAL_URL)")) << drawio.Detail;
  EXPECT_EQ(svc.ProbeExternalValues("drawio", false, health, "", "").State, "disabled");
  EXPECT_EQ(svc.ProbeExternalValues("onlyoffice", true, "", "", "s").State, "unconfigured");
  EXPECT_EQ(svc.ProbeExternalValues("onlyoffice", true, ds.base(), "", "").State, "unconfigured");

  int before = healthRequests(ds);
  setMode(ds, "stall");
  auto stalled = svc.ProbeExternalValues("onlyoffice", true, ds.base(), "", "s");
  EXPECT_EQ(stalled.State, "unreachable");
  EXPECT_EQ(stalled.Detail, "GET " + health + ": no answer within 5s") << "a time-out makes no second attempt";
  EXPECT_EQ(healthRequests(ds), before + 1);
  EXPECT_EQ(svc.Rebuilds(), 0) << "probes of values neither read nor rebuild the inventory";
}

TEST_F(CapabilityCatalogue, ConcurrentStaleCallersShareOneRebuild) {
  START_FAKE(ds, "JWT=off HEALTHCHECK=stall HEALTHCHECK_STALL=1");
  row("onlyoffice", true, ds.base(), "sealed");
  Service svc(store);
  svc.SetHostEngines(noPrograms);
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      auto c = svc.Get(ctx);
      if (c && (*c->External)["onlyoffice"].State == "ok") ++ok;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(svc.Rebuilds(), 1);
  EXPECT_EQ(healthRequests(ds), 1);
}

TEST_F(CapabilityCatalogue, StoragesEnginesAndAppOffice) {
  Exec("INSERT INTO storages (name, driver, mount_path, config_json, enabled) VALUES ('a','local','/a','{}',1)");
  Exec("INSERT INTO storages (name, driver, mount_path, config_json, enabled) VALUES ('b','s3','/b','{}',1)");
  Exec("INSERT INTO storages (name, driver, mount_path, config_json, enabled) VALUES ('c','gone','/c','{}',1)");
  auto listed = store->ListEnabledStorages(ctx);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  std::map<int64_t, storage::DriverPtr> drivers;
  storage::Capabilities plain, signing;
  plain.Read = plain.Range = plain.Watch = true;
  signing.Read = signing.Write = true;
  drivers[(*listed)[0].ID] = std::make_shared<fixedDriver>(plain);
  drivers[(*listed)[1].ID] = std::make_shared<presigningDriver>(signing);
  Service svc(store);
  svc.SetHostEngines(noPrograms);
  svc.AttachStorageResolver([&](int64_t id) -> base::Result<storage::DriverPtr> {
    auto it = drivers.find(id);
    if (it == drivers.end()) return base::Fail(base::Errorf("no such driver"));
    return it->second;
  });
  svc.SetAppPlugins(true, {});
  svc.SetAppPluginEngines([](const base::Context&) { return std::map<std::string, bool>{{"office", true}}; });
  auto c = *svc.Get(ctx);
  ASSERT_EQ(c.Storage.size(), 2u) << "the storage whose driver does not resolve has no entry";
  auto a = c.Storage[std::to_string((*listed)[0].ID)];
  EXPECT_TRUE(a.Read && a.Range && a.Events);
  EXPECT_FALSE(a.Presign || a.Multipart || a.Write);
  EXPECT_TRUE(c.Presign) << "one storage's driver presigns";
  EXPECT_TRUE(c.Thumbs.Office) << "an app's office engine draws office thumbnails";
  EXPECT_EQ(c.AppPlugins.Engines, (std::map<std::string, bool>{{"office", true}}));
  auto j = jsonOf(c);
  EXPECT_TRUE(j["storage"].is_object());
}

}  // namespace
}  // namespace tavmo::capability
