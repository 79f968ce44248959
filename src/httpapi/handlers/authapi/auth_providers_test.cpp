// Sign-in provider administration over a real catalogue, the live set and
// the real drivers' probes: the list, the change pipeline and its
// refusals, create and update, delete, tenant bindings, test and sync.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <nlohmann/json.hpp>

#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "lib/http/recorder.h"
#include "lib/http/request.h"
#include "signin/auth/drivers/apitoken/apitoken.h"
#include "signin/auth/drivers/local/local.h"
#include "signin/auth/drivers/oidc/oidc.h"
#include "signin/auth/drivers/pam/pam.h"
#include "signin/auth/drivers/proxyheader/proxyheader.h"
#include "signin/auth/realm.h"
#include "signin/auth/test_account_note.h"
#include "signin/auth/token.h"
#include "signin/auth/user.h"
#include "edge/dbsetting/dbsetting.h"
#include "signin/authsetup/factory.h"
#include "signin/authsetup/oidc_trust.h"
#include "signin/authsetup/provider_fields.h"
#include "httpapi/handlers/authapi/auth_providers.h"

namespace tavmo::handlers::authapi {
namespace {

using Op = void (AuthProviders::*)(http::ResponseWriter&, http::Request&) const;

// An operating-system driver whose test signs its account in as the
// address the username names.
class providersStrictProber final : public auth::Driver, public auth::StrictProber {
 public:
  std::string Name() const override { return "windows"; }
  base::Status Init(const base::Context&, const auth::Settings&) override { return base::Ok(); }
  auth::Capabilities Capabilities() const override { return {true, false, false, false}; }
  base::Result<model::User> Authenticate(const http::Request&) override { return base::Fail(auth::ErrUnauthorized); }
  bool StrictProbe() const override { return true; }
  std::vector<auth::ProbeCheck> Probe(const base::Context& ctx, const auth::Settings&, const http::Request&) override {
    auto account = auth::TestAccountFrom(ctx);
    if (!account) return {{"test_account", "fail", {}, ""}};
    auth::NoteTestAccountEmail(ctx, account->Username);
    auto realm = auth::LoginRealmFrom(ctx);
    return {{"logon", "ok", {{"realm", realm && realm->Tenant ? realm->Tenant->Slug : ""}}, ""}};
  }
};

// A directory that syncs hourly; each run waits until it is let go.
class providersHeldSyncer final : public auth::Driver, public auth::DirectorySyncer {
 public:
  std::string Name() const override { return "ldap"; }
  base::Status Init(const base::Context&, const auth::Settings&) override { return base::Ok(); }
  auth::Capabilities Capabilities() const override { return {}; }
  base::Result<model::User> Authenticate(const http::Request&) override { return base::Fail(auth::ErrUnauthorized); }
  std::chrono::nanoseconds SyncInterval() const override { return std::chrono::hours(1); }
  base::Result<auth::DirectorySyncReport> SyncDirectory(const base::Context&) override {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auth::DirectorySyncReport r;
    r.StartedAt = r.FinishedAt = base::Now();
    r.Found = 2;
    return r;
  }
  std::atomic<bool> release{false};
};

// A directory driver whose probe tells what settings it was given.
class providersEchoProber final : public auth::Driver, public auth::Prober {
 public:
  std::string Name() const override { return "ldap"; }
  base::Status Init(const base::Context&, const auth::Settings&) override { return base::Ok(); }
  auth::Capabilities Capabilities() const override { return {true, false, false, false}; }
  base::Result<model::User> Authenticate(const http::Request&) override { return base::Fail(auth::ErrUnauthorized); }
  std::vector<auth::ProbeCheck> Probe(const base::Context&, const auth::Settings& s, const http::Request&) override {
    return {{"echo",
             "ok",
             {{"guarded", auth::CfgBool(s, "guarded") ? "yes" : "no"}, {"ca_file", auth::CfgString(s, "ca_file")}},
             ""}};
  }
};
constexpr const char* kSomeHash = "$2b$10$abcdefghijklmnopqrstuuJcIo4cL8J5uWqbgwWdW2y2B3LlQ7mXC";

class AuthProvidersTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    static bool once = [] {
      auth::local::Register();
      auth::apitoken::Register();
      auth::oidc::Register();
      authsetup::RegisterBuilder("oidc", auth::oidc::Build);
      auth::pam::Register();
      authsetup::RegisterBuilder("pam", auth::pam::New);
      auth::proxyheader::Register();
      authsetup::RegisterBuilder("proxy-header", auth::proxyheader::New);
      auth::Register("ldap", [] { return std::shared_ptr<auth::Driver>(std::make_shared<providersEchoProber>()); });
      auth::Register("windows", [] { return std::shared_ptr<auth::Driver>(std::make_shared<providersStrictProber>()); });
      return true;
    }();
    (void)once;
    box = secretbox::Box::New("providers test key of 32 bytes!!").value();
    admin = store->CreateUser(ctx, "root@example.test", "", "admin", "en", "").value();
  }

  // A live set with local password sign-in from the environment.
  void start(std::vector<authsetup::Entry> env = {}, bool multi = false, bool withBox = true) {
    authsetup::Options opts;
    opts.Store = store;
    if (withBox) opts.Box = box;
    opts.MultiTenant = multi;
    opts.RecoveryLogin = false;
    opts.PublicURL = "https://files.example.test/";
    env.insert(env.begin(), authsetup::NewEnvEntry("local", "default", {}, auth::local::New(store), std::nullopt, false));
    live = authsetup::Live::New(ctx, opts, std::move(env)).value();
    live->Start(ctx);
    p.Store = store;
    p.Live = live;
  }

  http::ResponseRecorder call(Op op, std::string method, std::string target, const nlohmann::json& body = nullptr,
                              std::string name = "", std::string header = "") {
    auto r = http::NewRequest(method, target, body.is_null() ? "" : body.is_string() ? body.get<std::string>() : body.dump());
    r.remote_addr = "127.0.0.1:5000";
    if (!name.empty()) r.SetPathValue("name", name);
    if (!header.empty()) r.header.Set("X-Auth-User", header);
    r.SetContext(auth::WithUser(r.Context(), admin));
    if (token) r.SetContext(auth::WithToken(r.Context(), token));
    http::ResponseRecorder w;
    (p.*op)(w, r);
    return w;
  }
  http::ResponseRecorder patch(std::string name, const nlohmann::json& body, std::string header = "") {
    return call(&AuthProviders::Update, "PATCH", "/api/admin/auth-providers/" + name, body, name, header);
  }
  http::ResponseRecorder create(const nlohmann::json& body) {
    return call(&AuthProviders::Create, "POST", "/api/admin/auth-providers", body);
  }
  http::ResponseRecorder del(std::string name, std::string query = "") {
    return call(&AuthProviders::Delete, "DELETE", "/api/admin/auth-providers/" + name + query, nullptr, name);
  }
  nlohmann::json list() {
    auto w = call(&AuthProviders::List, "GET", "/api/admin/auth-providers");
    EXPECT_EQ(w.code, 200) << w.body;
    return nlohmann::json::parse(w.body);
  }
  static nlohmann::json viewNamed(const nlohmann::json& l, const std::string& name) {
    for (const auto& v : l["providers"])
      if (v["name"] == name) return v;
    return nullptr;
  }
  static nlohmann::json body(const http::ResponseRecorder& w) { return nlohmann::json::parse(w.body); }
  authsetup::Stored storedOf(const std::string& kind) { return authsetup::LoadStored(ctx, *store).value()[kind]; }
  int64_t platformTenant() {
    if (auto p = store->GetSupertenant(ctx).value()) return p->ID;
    model::Provider t;
    t.Slug = "platform";
    t.Name = "Platform";
    t.IsSupertenant = true;
    t.Enabled = true;
    return store->CreateProvider(ctx, t).value().ID;
  }
  int64_t tenant(std::string slug) {
    model::Provider t;
    t.Slug = slug;
    t.Name = "Tenant " + slug;
    t.Realm = slug;
    t.Enabled = true;
    return store->CreateProvider(ctx, t).value().ID;
  }
  // Settings the proxy-header probe passes with from 127.0.0.1.
  static nlohmann::json proxyOn() { return {{"enabled", true}, {"trusted_proxies", "127.0.0.1"}}; }

  secretbox::Box box;
  model::User admin;
  std::shared_ptr<authsetup::Live> live;
  std::shared_ptr<const model::APIToken> token;
  AuthProviders p;
};

TEST_F(AuthProvidersTest, FreshListStoredSecretsAndShadowing) {
  start();
  auto l = list();
  EXPECT_EQ(l["multi_tenant"], false);
  EXPECT_EQ(l["password_sign_in"], true);
  EXPECT_EQ(l["secret_key"], true);
  EXPECT_FALSE(l.contains("tenants"));
  EXPECT_FALSE(l.contains("review_pending"));
  std::vector<std::string> names;
  for (const auto& v : l["providers"]) names.push_back(v["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"api-token", "ldap", "local", "oidc", "pam", "proxy-header", "windows"}));
  auto tok = viewNamed(l, "api-token");
  EXPECT_EQ(tok["origin"], "builtin");
  EXPECT_EQ(tok["state"], "running");
  auto local = viewNamed(l, "local");
  EXPECT_EQ(local["origin"], "environment");
  EXPECT_EQ(local["from"], "the built-in default (local)");
  EXPECT_EQ(local["state"], "running");
  EXPECT_EQ(local["capabilities"]["sign_in"], true);
  for (std::string kind : {"oidc", "pam", "proxy-header"}) {
    auto v = viewNamed(l, kind);
    EXPECT_EQ(v["origin"], "page") << kind;
    EXPECT_EQ(v["state"], "off") << kind;
    EXPECT_EQ(v["enabled"], false) << kind;
    EXPECT_EQ(v["managed"], true) << kind;
    EXPECT_EQ(v["testable"], true) << kind;
    EXPECT_FALSE(v["fields"].empty()) << kind;
  }
  EXPECT_EQ(viewNamed(l, "pam")["test_account_required"], true);
  EXPECT_FALSE(viewNamed(l, "oidc").contains("test_account_required"));

  // A disabled change is stored whatever its test says; its secret never
  // comes back.
  auto w = patch("oidc", {{"issuer", "https://idp.example.test"}, {"client_id", "cid"}, {"client_secret", "s3cret"}});
  ASSERT_EQ(w.code, 200) << w.body;
  auto v = body(w)["provider"];
  EXPECT_EQ(v["config_redacted"]["issuer"], "https://idp.example.test");
  EXPECT_FALSE(v["config_redacted"].contains("client_secret"));
  EXPECT_EQ(v["secrets_set"], (nlohmann::json{{"client_secret", true}}));
  EXPECT_EQ(w.body.find("s3cret"), std::string::npos);
  EXPECT_NE(storedOf("oidc").Values["client_secret"], "s3cret");  // sealed

  // A row whose settings cannot be read is listed without them; a tenant's
  // own row only in multi-tenant mode.
  model::AuthInstance broken;
  broken.Slug = "broken";
  broken.Driver = "oidc";
  broken.Origin = "page";
  broken.ConfigJSON = "{not json";
  ASSERT_TRUE(store->CreateAuthInstance(ctx, broken));
  model::AuthInstance own = broken;
  own.Slug = "own";
  own.Origin = "tenant";
  own.OwnerProviderID = 1;
  own.ConfigJSON = "{}";
  ASSERT_TRUE(store->CreateAuthInstance(ctx, own));
  l = list();
  EXPECT_EQ(viewNamed(l, "broken")["config_redacted"], nlohmann::json::object());
  EXPECT_TRUE(viewNamed(l, "own").is_null());
  for (const auto& e : l["providers"]) EXPECT_FALSE(e.contains("owner_provider_id") || e.contains("tenants"));

  // The environment configures proxy-header: listed once, shadowing the
  // page settings, and not changed here.
  ASSERT_TRUE(authsetup::Save(ctx, *store, authsetup::Stored{"proxy-header", false, false, {{"trusted_proxies", "10.0.0.1"}}, true}));
  nlohmann::json env{{"trusted_proxies", "127.0.0.3"}};
  start({authsetup::NewEnvEntry("proxy-header", "TAVMO_AUTH_DRIVERS", env,
                                auth::proxyheader::New(ctx, store, env).value(), std::nullopt, false)});
  l = list();
  int seen = 0;
  for (const auto& e : l["providers"]) seen += e["name"] == "proxy-header";
  EXPECT_EQ(seen, 1);
  auto ph = viewNamed(l, "proxy-header");
  EXPECT_EQ(ph["origin"], "environment");
  EXPECT_EQ(ph["shadowed"], true);
  EXPECT_EQ(ph["state"], "running");
  EXPECT_EQ(ph["managed"], false);
  // Its test probes the environment's settings, whatever the body says.
  w = call(&AuthProviders::Test, "POST", "/x", {{"config", {{"trusted_proxies", "127.0.0.1"}}}}, "proxy-header");
  EXPECT_EQ(body(w)["checks"].back()["id"], "via_proxy") << w.body;
  EXPECT_EQ(body(w)["checks"].back()["status"], "unchecked") << w.body;
  w = patch("proxyheader", {{"enabled", false}});
  EXPECT_EQ(w.code, 409);
  EXPECT_EQ(body(w)["error"], "environment_managed");
  EXPECT_EQ(body(w)["from"], "TAVMO_AUTH_DRIVERS");
  for (std::string name : {"local", "api-token"}) {
    w = patch(name, {{"enabled", true}});
    EXPECT_EQ(w.code, 409) << name;
    EXPECT_EQ(body(w)["error"], name == "local" ? "environment_managed" : "not_managed_here") << name;
  }
}

TEST_F(AuthProvidersTest, SwitchingOnNeedsATestAndOffNeedsAnotherWayIn) {
  start();
  // Discovery cannot succeed: 409 naming the failing check, nothing stored.
  nlohmann::json oidc{{"enabled", true}, {"issuer", "http://127.0.0.1:9/"}, {"client_id", "cid"},
                      {"redirect_url", "https://files.example.test/api/auth/oidc/callback"}};
  auto w = patch("oidc", oidc);
  ASSERT_EQ(w.code, 409) << w.body;
  auto j = body(w);
  EXPECT_EQ(j["error"], "test_failed");
  EXPECT_EQ(j["message"], "The test failed, so it was not switched on. Switch it on anyway?");
  EXPECT_EQ(j["confirm_allowed"], true);
  EXPECT_EQ(j["strict"], false);
  ASSERT_TRUE(j["failed"].is_array() && !j["failed"].empty()) << j.dump();
  EXPECT_EQ(j["failed"][0], "discovery");
  EXPECT_FALSE(j["checks"][0]["text"].get<std::string>().empty());
  EXPECT_FALSE(storedOf("oidc").Exists);
  // Confirmed, it is stored; its driver cannot start.
  oidc["confirm_failed_test"] = true;
  w = patch("oidc", oidc);
  ASSERT_EQ(w.code, 200) << w.body;
  EXPECT_EQ(body(w)["test_ok"], false);
  EXPECT_EQ(body(w)["provider"]["state"], "failed");
  EXPECT_FALSE(body(w)["provider"]["error"].get<std::string>().empty());
  EXPECT_TRUE(storedOf("oidc").Enabled);

  // Operating-system sign-in is never switched on over a failed test.
  w = patch("pam", {{"enabled", true}, {"confirm_failed_test", true}});
  ASSERT_EQ(w.code, 409) << w.body;
  EXPECT_EQ(body(w)["strict"], true);
  EXPECT_EQ(body(w)["confirm_allowed"], false);
  EXPECT_EQ(body(w)["message"].get<std::string>().rfind("The test did not pass", 0), 0u);

  // A required field left empty fails the test.
  w = patch("proxy-header", {{"enabled", true}, {"header_user", "X-User"}});
  EXPECT_EQ(w.code, 409) << w.body;
  EXPECT_EQ(body(w)["failed"], nlohmann::json::array({"required"}));
  // From the proxy with the user header the test passes.
  w = patch("proxy-header", proxyOn(), "alice");
  ASSERT_EQ(w.code, 200) << w.body;
  EXPECT_EQ(body(w)["test_ok"], true);
  EXPECT_EQ(body(w)["provider"]["state"], "running");

  // The administrator has no password: proxy-header is the last way in.
  w = patch("proxy-header", {{"enabled", false}, {"confirm_tenant_lockout", true}});
  ASSERT_EQ(w.code, 409) << w.body;
  EXPECT_EQ(body(w)["error"], "last_sign_in_method");
  EXPECT_NE(body(w)["message"].get<std::string>().find("“proxy-header” is the last way"), std::string::npos);
  EXPECT_TRUE(storedOf("proxy-header").Enabled);
  // Switching off something not running skips the rule.
  EXPECT_EQ(patch("oidc", {{"enabled", false}}).code, 200);
  ASSERT_TRUE(store->UpdateUserPassword(ctx, admin.ID, kSomeHash));
  w = patch("proxy-header", {{"enabled", false}});
  ASSERT_EQ(w.code, 200) << w.body;
  EXPECT_EQ(body(w)["provider"]["state"], "off");
}

TEST_F(AuthProvidersTest, KeptSecretsAndTheSecretKey) {
  start();
  ASSERT_EQ(patch("oidc", {{"issuer", "https://idp.example.test"}, {"client_id", "cid"}, {"client_secret", "s"}}).code,
            200);
  // A kept secret does not follow a new issuer.
  auto w = patch("oidc", {{"issuer", "https://other.example.test"}, {"client_secret", "***"}});
  ASSERT_EQ(w.code, 400) << w.body;
  EXPECT_EQ(body(w)["error"], "SECRET_NEEDED");
  EXPECT_EQ(body(w)["field"], "client_secret");
  EXPECT_NE(body(w)["message"].get<std::string>().find("type client_secret again"), std::string::npos);
  EXPECT_EQ(storedOf("oidc").Values["issuer"], "https://idp.example.test");
  // The test endpoint refuses the same draft.
  w = call(&AuthProviders::Test, "POST", "/api/admin/auth-providers/oidc/test",
           {{"config", {{"issuer", "https://other.example.test"}}}}, "oidc");
  EXPECT_EQ(w.code, 400) << w.body;
  EXPECT_EQ(patch("oidc", {{"issuer", "https://other.example.test"}, {"client_secret", "new"}}).code, 200);

  // trust_email set by the one-time upgrade is marked until an
  // administrator sends it.
  dbsetting::StoreOf<db::Store> settings(*store);
  ASSERT_TRUE(authsetup::writeTrustUpgrade(ctx, &settings, {"oidc"}, {}));
  ASSERT_EQ(patch("oidc", {{"trust_email", true}}).code, 200);
  ASSERT_TRUE(authsetup::writeTrustUpgrade(ctx, &settings, {"oidc"}, {}));
  EXPECT_EQ(viewNamed(list(), "oidc")["set_by_upgrade"], nlohmann::json::array({"trust_email"}));
  ASSERT_EQ(patch("oidc", {{"trust_email", true}}).code, 200);
  EXPECT_FALSE(viewNamed(list(), "oidc").contains("set_by_upgrade"));
  EXPECT_FALSE(authsetup::ReadTrustUpgrade(ctx, &settings).Instance("oidc"));

  start({}, false, /*withBox=*/false);
  w = patch("oidc", {{"client_secret", "again"}});
  ASSERT_EQ(w.code, 400) << w.body;
  EXPECT_EQ(body(w)["error"], "secret_key_required");
  EXPECT_EQ(list()["secret_key"], false);
}

TEST_F(AuthProvidersTest, CreateNamesChecksAndRollsBack) {
  start();
  int64_t platform = platformTenant();
  auto w = create({{"driver", "proxyheader"}, {"slug", "  Edge-One "}, {"label", " Edge "}});
  ASSERT_EQ(w.code, 201) << w.body;
  EXPECT_EQ(body(w)["provider"]["name"], "edge-one");
  EXPECT_EQ(body(w)["provider"]["driver"], "proxy-header");
  EXPECT_EQ(body(w)["provider"]["label"], "Edge");
  EXPECT_EQ(body(w)["provider"]["enabled"], false);
  auto row = store->GetAuthInstanceBySlug(ctx, "edge-one").value();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->CreatedBy, admin.ID);
  EXPECT_EQ(row->Origin, "page");
  EXPECT_EQ(live->Current()->GetBindings()->TenantsOf(row->ID), std::vector<int64_t>{platform});

  EXPECT_EQ(body(create({{"driver", "proxy-header"}}))["provider"]["name"], "proxy-header-2");
  EXPECT_EQ(body(create({{"driver", "proxy-header"}}))["provider"]["name"], "proxy-header-3");
  EXPECT_EQ(create({{"driver", "proxy-header"}, {"slug", "edge-one"}}).code, 409);

  for (std::string slug : std::vector<std::string>{"ldap", "proxyheader", "local", "api-token", "tenant", "-a", "a-", "a_b", std::string(64, 'a')}) {
    w = create({{"driver", "oidc"}, {"slug", slug}});
    EXPECT_EQ(w.code, 400) << slug;
    EXPECT_EQ(body(w), (nlohmann::json{{"error", "slug_invalid"}, {"field", "slug"}})) << slug;
  }
  EXPECT_EQ(create({{"driver", "oidc"}, {"slug", std::string(63, 'a')}}).code, 201);
  for (nlohmann::json bad : {nlohmann::json::array({0}), nlohmann::json::array({1.5}), nlohmann::json::array({"1"}),
                             nlohmann::json::array({99999}), nlohmann::json("1")}) {
    w = create({{"driver", "oidc"}, {"slug", "t-bad"}, {"tenants", bad}});
    EXPECT_EQ(body(w), (nlohmann::json{{"error", "tenants_invalid"}, {"field", "tenants"}})) << bad.dump();
  }
  w = create({{"driver", "oidc"}, {"slug", "twice"}, {"tenants", {platform, platform}}});
  ASSERT_EQ(w.code, 201) << w.body;
  EXPECT_EQ(body(create({{"driver", "local"}})), (nlohmann::json{{"error", "driver_invalid"}, {"field", "driver"}}));

  // A refused pipeline leaves no row behind; the same body disabled is kept.
  w = create({{"driver", "proxy-header"}, {"slug", "edge-two"}, {"enabled", true}, {"header_user", "X-User"}});
  ASSERT_EQ(w.code, 409) << w.body;
  EXPECT_EQ(body(w)["error"], "test_failed");
  EXPECT_FALSE(store->GetAuthInstanceBySlug(ctx, "edge-two").value());
  w = create({{"driver", "proxy-header"}, {"slug", "edge-two"}, {"enabled", false}, {"header_user", "X-User"}});
  ASSERT_EQ(w.code, 201) << w.body;
  EXPECT_EQ(body(w)["provider"]["config_redacted"]["header_user"], "X-User");
  // A further instance switched on runs under its slug.
  w = patch("edge-two", {{"enabled", true}, {"trusted_proxies", "127.0.0.1"}, {"header_user", "X-Auth-User"}, {"label", "Two"}}, "bob");
  ASSERT_EQ(w.code, 200) << w.body;
  EXPECT_EQ(body(w)["provider"]["state"], "running");
  EXPECT_EQ(body(w)["provider"]["label"], "Two");
  EXPECT_EQ(patch("no-such", {{"enabled", true}}).code, 409);

  // Demo mode reads the body first, then refuses.
  p.DemoMode = true;
  EXPECT_EQ(body(patch("oidc", "{nope")), (nlohmann::json{{"error", "bad json"}}));
  EXPECT_EQ(body(create({{"driver", "nope"}}))["error"], "driver_invalid");
  EXPECT_EQ(create({{"driver", "oidc"}}).code, 403);
  EXPECT_EQ(del("edge-two").code, 403);
}

TEST_F(AuthProvidersTest, DeleteTestAndSync) {
  start();
  platformTenant();
  ASSERT_EQ(create({{"driver", "proxy-header"}, {"slug", "edge"}}).code, 201);
  ASSERT_EQ(create({{"driver", "ldap"}}).code, 201);
  ASSERT_TRUE(store->UpsertSetting(ctx, "authsync.ldap-2.last", "{}"));
  ASSERT_TRUE(store->UpsertSetting(ctx, "authsync.ldap-2x.last", "{}"));

  EXPECT_EQ(body(del("proxyheader"))["error"], "first_instance");
  EXPECT_EQ(del("nope").code, 404);
  ASSERT_EQ(del("ldap-2").code, 200);
  EXPECT_FALSE(store->GetAuthInstanceBySlug(ctx, "ldap-2").value());
  EXPECT_FALSE(store->GetSetting(ctx, "authsync.ldap-2.last").has_value());
  EXPECT_TRUE(store->GetSetting(ctx, "authsync.ldap-2x.last").has_value());
  EXPECT_TRUE(viewNamed(list(), "ldap-2").is_null());
  auto w = call(&AuthProviders::SetTenants, "PUT", "/x", {{"tenants", nlohmann::json::array()}}, "edge");
  EXPECT_EQ(body(w)["error"], "not_multi_tenant");

  // Test: unsaved settings over the stored ones, nothing stored.
  auto test = [&](std::string name, nlohmann::json b, std::string header = "") {
    auto r = http::NewRequest("POST", "/api/admin/auth-providers/" + name + "/test", b.is_null() ? "" : b.dump());
    r.remote_addr = "127.0.0.1:1";
    r.SetPathValue("name", name);
    if (!header.empty()) r.header.Set("X-Auth-User", header);
    http::ResponseRecorder rec;
    p.Test(rec, r);
    return rec;
  };
  w = test("local", nullptr);
  EXPECT_EQ(body(w), (nlohmann::json{{"name", "local"}, {"testable", false}, {"ok", false}, {"checks", nlohmann::json::array()}}));
  EXPECT_EQ(body(test("nope", nullptr))["error"], "no such driver");
  w = test("proxy-header", nullptr);
  EXPECT_EQ(body(w)["ok"], false);
  EXPECT_EQ(body(w)["checks"][0]["id"], "required");
  w = test("edge", nlohmann::json{{"config", {{"trusted_proxies", "127.0.0.1"}}}}, "carol");
  EXPECT_EQ(body(w)["ok"], true) << w.body;
  EXPECT_EQ(body(w)["checks"].back()["params"]["user"], "carol");
  EXPECT_EQ(body(w)["checks"].back()["text"], "The proxy sends X-Auth-User: carol.");
  EXPECT_TRUE(authsetup::StoredOfRow(store->GetAuthInstanceBySlug(ctx, "edge").value().value())->Values.empty());

  // Sync of a provider that is off still shows its last report.
  ASSERT_TRUE(store->UpsertSetting(ctx, "authsync.ldap.last",
                                   R"({"provider":"ldap","trigger":"manual","found":3,"started_at":"2026-01-01T00:00:00Z","finished_at":"2026-01-01T00:00:01Z"})"));
  w = call(&AuthProviders::SyncStatus, "GET", "/x", nullptr, "LDAP");
  auto s = body(w);
  EXPECT_EQ(s["name"], "ldap");
  EXPECT_EQ(s["available"], false);
  EXPECT_EQ(s["running"], false);
  EXPECT_EQ(s["interval_seconds"], 0);
  EXPECT_EQ(s["last"]["found"], 3);
  w = call(&AuthProviders::SyncStart, "POST", "/x", nullptr, "ldap");
  EXPECT_EQ(w.code, 404);
  EXPECT_EQ(body(w)["error"], "this provider is not running or has no directory to sync");
  // An API token is refused before the demo check.
  token = std::make_shared<model::APIToken>();
  p.DemoMode = true;
  w = call(&AuthProviders::SyncStart, "POST", "/x", nullptr, "ldap");
  EXPECT_EQ(w.code, 403);
  EXPECT_EQ(body(w)["error"], "session_required");
}

TEST_F(AuthProvidersTest, TenantLockoutsAndBindings) {
  int64_t platform = platformTenant();
  int64_t a = tenant("aa");
  int64_t b = tenant("bb");
  start({}, /*multi=*/true);
  ASSERT_TRUE(store->UpdateUserPassword(ctx, admin.ID, kSomeHash));
  auto l = list();
  EXPECT_EQ(l["multi_tenant"], true);
  EXPECT_EQ(l["review_pending"], true);  // the first anchoring bound every provider to every tenant
  EXPECT_EQ(l["tenants"].size(), 3u);

  // A page kind's first instance gets its row on the reload SetTenants makes.
  ASSERT_FALSE(store->GetAuthInstanceBySlug(ctx, "oidc").value());
  ASSERT_TRUE(authsetup::Save(ctx, *store, authsetup::Stored{"oidc", false, false, {{"issuer", "https://idp.test"}}, true}));
  auto first = call(&AuthProviders::SetTenants, "PUT", "/x", {{"tenants", {platform, a}}}, "oidc");
  ASSERT_EQ(first.code, 200) << first.body;
  EXPECT_EQ(body(first)["provider"]["tenants"], nlohmann::json::array({platform, a}));

  // edge serves tenant aa only, whose administrators have no other way in.
  auto w = create({{"driver", "proxy-header"}, {"slug", "edge"}, {"tenants", {a}}, {"enabled", true},
                   {"trusted_proxies", "127.0.0.1"}});
  ASSERT_EQ(w.code, 409) << w.body;  // no X-Auth-User header: the probe fails
  auto r = http::NewRequest("POST", "/api/admin/auth-providers", nlohmann::json{{"driver", "proxy-header"}, {"slug", "edge"}, {"tenants", {a}}, {"enabled", true}, {"trusted_proxies", "127.0.0.1"}}.dump());
  r.remote_addr = "127.0.0.1:5000";
  r.header.Set("X-Auth-User", "dave");
  r.SetContext(auth::WithUser(r.Context(), admin));
  http::ResponseRecorder rec;
  p.Create(rec, r);
  ASSERT_EQ(rec.code, 201) << rec.body;
  EXPECT_EQ(body(rec)["provider"]["tenants"], nlohmann::json::array({a}));
  EXPECT_EQ(body(rec)["provider"]["state"], "running");

  w = patch("edge", {{"enabled", false}});
  ASSERT_EQ(w.code, 409) << w.body;
  EXPECT_EQ(body(w)["error"], "tenant_lockout");
  w = del("edge");
  ASSERT_EQ(w.code, 409) << w.body;
  EXPECT_EQ(body(w)["error"], "tenant_lockout");
  EXPECT_NE(body(w)["message"].get<std::string>().find("“Tenant aa”"), std::string::npos);
  EXPECT_EQ(del("edge", "?confirm_tenant_lockout=true").code, 409);

  // Unbinding is the same rule; confirmed it goes ahead.
  auto put = [&](nlohmann::json in) { return call(&AuthProviders::SetTenants, "PUT", "/x", in, "edge"); };
  EXPECT_EQ(body(put({{"tenants", {b}}}))["error"], "tenant_lockout");
  w = put({{"tenants", {b, b}}, {"confirm_tenant_lockout", true}});
  ASSERT_EQ(w.code, 200) << w.body;
  EXPECT_EQ(body(w)["provider"]["tenants"], nlohmann::json::array({b}));
  EXPECT_EQ(put({{"tenants", {b}}}).code, 200);  // the same list changes nothing
  EXPECT_EQ(body(put({{"tenants", {0}}}))["error"], "tenants_invalid");
  EXPECT_EQ(call(&AuthProviders::SetTenants, "PUT", "/x", {{"tenants", {b}}}, "nope").code, 404);
  ASSERT_EQ(del("edge", "?confirm_tenant_lockout=1").code, 200);
  EXPECT_FALSE(store->GetAuthInstanceBySlug(ctx, "edge").value());

  // The platform's own tenant is never confirmed away.
  ASSERT_TRUE(store->UpdateUserPassword(ctx, admin.ID, ""));
  w = patch("proxy-header", proxyOn(), "erin");
  ASSERT_EQ(w.code, 200) << w.body;
  EXPECT_EQ(body(w)["super_admin"], false);
  w = patch("proxy-header", {{"enabled", false}, {"confirm_tenant_lockout", true}});
  ASSERT_EQ(w.code, 409) << w.body;
  EXPECT_EQ(body(w)["error"], "last_sign_in_method");
  // The first instance's row is bound on a reload; unbinding the platform
  // is refused the same way.
  w = call(&AuthProviders::SetTenants, "PUT", "/x", {{"tenants", {a}}, {"confirm_tenant_lockout", true}}, "proxy-header");
  EXPECT_EQ(body(w)["error"], "last_sign_in_method") << w.body;
  (void)platform;
}

// A tenant's own instance is listed without ca_file and tested without it,
// guarded unless its tenant allows insecure sign-in.
TEST_F(AuthProvidersTest, TenantsOwnInstancesAreGuarded) {
  platformTenant();
  int64_t a = tenant("aa");
  start({}, /*multi=*/true);
  model::AuthInstance row;
  row.Slug = "aa-directory";
  row.Driver = "ldap";
  row.Origin = "tenant";
  row.OwnerProviderID = a;
  row.ConfigJSON = R"({"ca_file":"/etc/ssl/private/ca.pem","url":"ldaps://dir.aa.test"})";
  ASSERT_TRUE(store->CreateAuthInstance(ctx, row));
  auto v = viewNamed(list(), "aa-directory");
  ASSERT_FALSE(v.is_null());
  EXPECT_EQ(v["origin"], "tenant");
  EXPECT_EQ(v["owner_provider_id"], a);
  EXPECT_EQ(v["config_redacted"], (nlohmann::json{{"url", "ldaps://dir.aa.test"}}));
  for (const auto& f : v["fields"]) EXPECT_NE(f["key"], "ca_file");

  auto echo = [&] {
    auto w = call(&AuthProviders::Test, "POST", "/x", nullptr, "aa-directory");
    EXPECT_EQ(w.code, 200) << w.body;
    return body(w)["checks"][0]["params"];
  };
  EXPECT_EQ(echo(), (nlohmann::json{{"guarded", "yes"}, {"ca_file", ""}}));
  ASSERT_TRUE(store->SetProviderAllowInsecureAuth(ctx, a, true));
  EXPECT_EQ(echo(), (nlohmann::json{{"guarded", "no"}, {"ca_file", ""}}));
  // The platform's own instances keep theirs.
  ASSERT_EQ(create({{"driver", "ldap"}, {"slug", "corp"}, {"ca_file", "/etc/ssl/corp.pem"}}).code, 201);
  auto w = call(&AuthProviders::Test, "POST", "/x", nullptr, "corp");
  EXPECT_EQ(body(w)["checks"][0]["params"], (nlohmann::json{{"guarded", "no"}, {"ca_file", "/etc/ssl/corp.pem"}}));
}

// A strict driver's test account becomes the administrator of the tenant
// its realm names, once per tenant, and never across tenants.
TEST_F(AuthProvidersTest, TestAccountsArePromotedInTheirTenant) {
  platformTenant();
  int64_t a = tenant("aa");
  int64_t b = tenant("bb");
  start({}, /*multi=*/true);
  ASSERT_TRUE(store->UpdateUserPassword(ctx, admin.ID, kSomeHash));
  auto bob = store->CreateUser(ctx, "bob@bb.test", "", "user", "en", "").value();
  ASSERT_TRUE(store->SetUserProvider(ctx, bob.ID, b, ""));
  auto on = [&](std::string user, std::string realm) {
    return patch("windows", {{"enabled", true},
                             {"test_account", {{"username", user}, {"password", "pw"}, {"realm", realm}}}});
  };
  EXPECT_EQ(body(on("wanda@aa.test", "nobody"))["error"], "test_realm_unknown");
  auto w = on("bob@bb.test", "aa");
  ASSERT_EQ(w.code, 409) << w.body;
  EXPECT_EQ(body(w)["error"], "test_account_other_tenant");
  EXPECT_FALSE(storedOf("windows").Enabled);

  w = on("wanda@aa.test", "aa");
  ASSERT_EQ(w.code, 200) << w.body;
  EXPECT_EQ(body(w)["tenant_admin"], true);
  EXPECT_EQ(body(w)["super_admin"], false);
  EXPECT_EQ(body(w)["checks"][0]["params"]["realm"], "aa");  // the test signed in to that tenant
  auto wanda = store->GetUserByEmail(ctx, "wanda@aa.test").value();
  EXPECT_EQ(wanda.Role, "admin");
  EXPECT_EQ(wanda.ProviderID.value_or(0), a);
  EXPECT_TRUE(store->GetAuthInstanceBySlug(ctx, "windows").value()->PromotedIn(a));
  // The same scope again promotes nobody.
  w = on("walt@aa.test", "aa");
  ASSERT_EQ(w.code, 200) << w.body;
  EXPECT_EQ(body(w)["tenant_admin"], false);
  EXPECT_FALSE(store->GetUserByEmail(ctx, "walt@aa.test"));
}

// A manual directory sync runs after the answer; a second start while it
// runs is refused, and its report is shown once it ends.
TEST_F(AuthProvidersTest, ManualDirectorySyncs) {
  auto syncer = std::make_shared<providersHeldSyncer>();
  start({authsetup::NewEnvEntry("ldap", "TAVMO_AUTH_DRIVERS", {}, syncer, std::nullopt, true)});
  auto status = [&] { return body(call(&AuthProviders::SyncStatus, "GET", "/x", nullptr, "ldap")); };
  EXPECT_EQ(status()["available"], true);
  EXPECT_EQ(status()["interval_seconds"], 3600);
  auto w = call(&AuthProviders::SyncStart, "POST", "/x", nullptr, "LDAP");
  ASSERT_EQ(w.code, 202) << w.body;
  EXPECT_EQ(body(w), (nlohmann::json{{"name", "ldap"}, {"running", true}}));
  EXPECT_EQ(status()["running"], true);
  w = call(&AuthProviders::SyncStart, "POST", "/x", nullptr, "ldap");
  EXPECT_EQ(w.code, 409);
  EXPECT_EQ(body(w)["error"], "a directory sync is already running");
  syncer->release = true;
  while (live->Syncing("ldap")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto s = status();
  EXPECT_EQ(s["running"], false);
  EXPECT_EQ(s["last"]["found"], 2);
  EXPECT_EQ(s["last"]["trigger"], "manual");
}

}  // namespace
}  // namespace tavmo::handlers::authapi
