// Sign-in configuration: names and the factory, stored provider settings,
// instance rows and bindings, and the live set over a real catalogue.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "signin/auth/drivers/local/local.h"
#include "signin/auth/realm.h"
#include "signin/authsetup/factory.h"
#include "signin/authsetup/methods_live.h"
#include "signin/authsetup/provider_fields.h"
#include "signin/authsetup/provider_instances.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "lib/http/request.h"
#include "backends/storage/secrets.h"
#include "catalogue/db/store.h"

namespace tavmo::authsetup {
namespace {

// A directory driver that accepts one password and counts its builds.
class setupFakeDirectory final : public auth::Driver, public auth::LoginDriver, public Directory {
 public:
  explicit setupFakeDirectory(std::string name, nlohmann::json settings)
      : name_(std::move(name)), settings_(std::move(settings)) {}
  std::string Name() const override { return name_; }
  base::Status Init(const base::Context&, const auth::Settings&) override { return base::Ok(); }
  auth::Capabilities Capabilities() const override { return {true, false, false, false}; }
  base::Result<model::User> Authenticate(const http::Request&) override {
    if (!settings_.value("authenticates", false)) return base::Fail(auth::ErrUnauthorized);
    model::User u;
    u.Email = name_;
    return u;
  }
  base::Result<auth::LoginResult> Login(const base::Context&, std::string_view, std::string_view pw) override {
    if (pw != settings_.value("accept", "")) return base::Fail(auth::ErrUnauthorized);
    return auth::LoginResult{model::User{}, name_};
  }
  base::Status Logout(const base::Context&, std::string_view) override { return base::Ok(); }
  base::Result<model::User> VerifyPassword(const base::Context&, std::string_view, std::string_view pw) override {
    if (settings_.contains("dir_error")) return base::Fail(base::Error(settings_["dir_error"].get<std::string>()));
    if (pw != settings_.value("accept", "")) return base::Fail(auth::ErrUnauthorized);
    model::User u;
    u.Email = name_;
    return u;
  }
  nlohmann::json settings_copy() const { return settings_; }

 private:
  std::string name_;
  nlohmann::json settings_;
};

std::atomic<int> g_setupBuilds{0};
std::shared_ptr<const nlohmann::json> g_setupLastSettings;

void setupRegisterFakes() {
  static bool once = [] {
    for (std::string kind : {"ldap", "oidc", "proxy-header"}) {
      RegisterBuilder(kind, [kind](const base::Context&, std::shared_ptr<db::Store>,
                                   const nlohmann::json& s) -> base::Result<std::shared_ptr<auth::Driver>> {
        ++g_setupBuilds;
        std::atomic_store(&g_setupLastSettings, std::make_shared<const nlohmann::json>(s));
        if (s.contains("fail") || s.value("issuer", "") == "https://down") return base::Fail(base::Error(kind + ": dial: refused"));
        return std::shared_ptr<auth::Driver>(std::make_shared<setupFakeDirectory>(kind, s));
      });
    }
    return true;
  }();
  (void)once;
}

std::vector<std::string> setupNames(const std::vector<std::shared_ptr<auth::Driver>>& ds) {
  std::vector<std::string> out;
  for (const auto& d : ds) out.push_back(d->Name());
  return out;
}

TEST(AuthSetupNames, CanonicalScopesAndWords) {
  EXPECT_EQ(Canonical("  Proxy_Header "), "proxy-header");
  EXPECT_EQ(Canonical("header_proxy"), "proxy-header");
  EXPECT_EQ(Canonical("HeaderProxy"), "headerproxy");
  EXPECT_EQ(ExtraScopes("openid, groups  offline_access,groups\tprofile"),
            (std::vector<std::string>{"groups", "offline_access"}));
  EXPECT_TRUE(ExtraScopes(" ,\n").empty());
  EXPECT_EQ(FromWords("file:/etc/tavmo.yaml", "en"), "the config file /etc/tavmo.yaml (auth.drivers)");
  EXPECT_EQ(FromWords("file:", "en"), "the config file  (auth.drivers)");
  EXPECT_EQ(FromWords("default", "en"), "the built-in default (local)");
  EXPECT_EQ(FromWords("TAVMO_AUTH_DRIVERS", "en"), "TAVMO_AUTH_DRIVERS");
}

TEST(AuthSetupFactory, BuildsByKindWithDefaultsAndRefusesUnknownNames) {
  setupRegisterFakes();
  auto store = std::shared_ptr<db::Store>();
  auto none = Build(base::Background(), store, "sso", {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "unknown sign-in provider \"sso\"");
  EXPECT_EQ(Build(base::Background(), store, "LDAP", {}).error().message(), "ldap: nil store");
  EXPECT_EQ(Build(base::Background(), store, "Local", {}).error().message(), "local: nil store");
  // pam has no driver package in this build: it stays off with a reason.
  auto pam = Build(base::Background(), store, "pam", {});
  ASSERT_FALSE(pam);
  EXPECT_NE(pam.error().message().find("pam"), std::string::npos);
  // Defaults come first, the settings override them.
  auto oidc = Build(base::Background(), store, "OIDC", {{"default_role", "viewer"}, {"issuer", "https://id"}});
  ASSERT_TRUE(oidc) << oidc.error().message();
  auto seen = std::atomic_load(&g_setupLastSettings);
  EXPECT_EQ((*seen)["default_role"], "viewer");
  EXPECT_EQ((*seen)["main_tenant"], true);
}

TEST(AuthSetupFactory, EnvEntryShowsSettingsButNeverSecrets) {
  auto e = NewEnvEntry("oidc", "TAVMO_AUTH_DRIVERS",
                       {{"issuer", "https://id"}, {"client_secret", "s3"}, {"scopes", {"a", "b"}}, {"nope", 1}},
                       nullptr, base::Error("oidc: discovery failed"), false);
  EXPECT_EQ(e.Origin, "environment");
  EXPECT_EQ(e.Err, "oidc: discovery failed");
  EXPECT_FALSE(e.Live());
  EXPECT_EQ(e.Secrets, std::vector<std::string>{"client_secret"});
  EXPECT_FALSE(e.Display->contains("client_secret"));
  EXPECT_FALSE(e.Display->contains("nope"));
  EXPECT_EQ(e.Display["scopes"], "a b");
  auto empty = NewEnvEntry("oidc", "default", {{"client_secret", ""}}, nullptr, std::nullopt, false);
  EXPECT_TRUE(empty.Secrets.empty());
  EXPECT_TRUE(empty.Display->is_object());
}

TEST(AuthSetupFactory, RecoveryAndSessionWrappers) {
  auto store = std::shared_ptr<db::Store>();
  auto ldap = std::make_shared<setupFakeDirectory>("ldap", nlohmann::json::object());
  auto [withRec, added] = WithRecoveryLogin({ldap}, true, store);
  EXPECT_TRUE(added);
  ASSERT_EQ(withRec.size(), 2u);
  EXPECT_EQ(withRec[1]->Name(), "recovery");
  auto local = auth::local::New(store);
  auto [same, added2] = WithRecoveryLogin({local, ldap}, true, store);
  EXPECT_FALSE(added2);
  EXPECT_EQ(same.size(), 2u);
  EXPECT_EQ(setupNames(WithSessionAuthenticator({ldap}, store)), (std::vector<std::string>{"ldap", "session"}));
  EXPECT_EQ(setupNames(WithSessionAuthenticator({local}, store)), (std::vector<std::string>{"local"}));
}

TEST(AuthSetupStored, TruthyAndStringify) {
  for (auto t : {" TRUE ", "On", "1", "yes"}) EXPECT_TRUE(truthy(t)) << t;
  for (auto f : {"y", "2", "", "false"}) EXPECT_FALSE(truthy(f)) << f;
  struct {
    nlohmann::json in;
    std::string out;
  } cases[] = {{nullptr, ""},      {true, "true"},         {"x", "x"},       {{"a", "b"}, "a, b"},
               {10, "10"},         {2.5, "2.5"},           {1000000, "1e+06"}, {0.00001, "1e-05"},
               {100000, "100000"}, {0.0001, "0.0001"},     {123456789, "1.23456789e+08"}};
  for (const auto& c : cases) EXPECT_EQ(stringify(c.in), c.out) << c.in.dump();
}

class AuthSetupStoreTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    box = secretbox::Box::New("a test key of thirty-two bytes!!").value();
    opts.Store = store;
    opts.Box = box;
    opts.PublicURL = "https://files.example.test/";
  }
  Stored storedOIDC(const std::string& issuer) {
    Stored s;
    s.Name = "oidc";
    s.Exists = true;
    s.Values["issuer"] = issuer;
    s.Values["client_id"] = "cid";
    s.Values["client_secret"] = box.Seal("shh").value();
    return s;
  }
  secretbox::Box box;
  Options opts;
};

TEST_F(AuthSetupStoreTest, MergeKeepsSecretsWhereTheyWereSaved) {
  Stored cur = storedOIDC("https://id.example");
  // "***" and "" keep the secret and change nothing.
  for (const char* masked : {"***", ""}) {
    auto m = Merge(cur, std::nullopt, {{"client_secret", masked}}, &box);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_TRUE(m->Changed.empty());
    EXPECT_EQ(m->Next.Values["client_secret"], cur.Values["client_secret"]);
  }
  // A new issuer with the kept secret is refused; with a new secret it is not.
  auto moved = Merge(cur, std::nullopt, {{"issuer", "https://evil.example"}, {"client_secret", "***"}}, &box);
  ASSERT_FALSE(moved);
  EXPECT_NE(base::As<storage::SecretAddressError>(moved.error()), nullptr);
  auto retyped = Merge(cur, std::nullopt, {{"issuer", "https://evil.example"}, {"client_secret", "new"}}, &box);
  ASSERT_TRUE(retyped) << retyped.error().message();
  EXPECT_EQ(retyped->Changed, (std::vector<std::string>{"client_secret", "issuer"}));
  EXPECT_EQ(std::string(box.Open(retyped->Next.Values["client_secret"]).value().view()), "new");
  // redirect_url is not an address the secret goes to.
  EXPECT_TRUE(Merge(cur, std::nullopt, {{"redirect_url", "https://other/cb"}}, &box));
  // Types, trimming, unknown keys and nulls.
  auto typed = Merge(cur, true,
                     {{"auto_create", "yes"}, {"trust_email", 0}, {"scopes", {"a", "b"}}, {"role_claim", "  r "},
                      {"bogus", "x"}, {"admin_group", nullptr}},
                     &box);
  ASSERT_TRUE(typed);
  EXPECT_TRUE(typed->Next.Enabled);
  EXPECT_EQ(typed->Next.Values["auto_create"], "true");
  EXPECT_EQ(typed->Next.Values["trust_email"], "false");
  EXPECT_EQ(typed->Next.Values["scopes"], "a, b");
  EXPECT_EQ(typed->Next.Values["role_claim"], "r");
  EXPECT_FALSE(typed->Next.Values.contains("bogus"));
  EXPECT_FALSE(typed->Next.Values.contains("admin_group"));
  // A new secret without a key is refused.
  secretbox::Box off;
  auto nokey = Merge(cur, std::nullopt, {{"client_secret", "x"}}, &off);
  ASSERT_FALSE(nokey);
  EXPECT_TRUE(base::Is(nokey.error(), ErrSecretKeyRequired));
}

TEST_F(AuthSetupStoreTest, DriverConfigPerKind) {
  Stored o = storedOIDC("https://id");
  o.Values["scopes"] = "openid groups";
  auto oc = DriverConfig(o, &box, opts).value();
  EXPECT_EQ(oc.Config["redirect_url"], "https://files.example.test/api/auth/oidc/callback");
  EXPECT_EQ(oc.Config["client_secret"], "shh");
  EXPECT_EQ(oc.Config["scopes"], nlohmann::json({"groups"}));
  EXPECT_EQ(oc.Config["auto_create"], true);
  EXPECT_FALSE(oc.Directory);
  Options noURL = opts;
  noURL.PublicURL = "";
  EXPECT_FALSE(DriverConfig(o, &box, noURL)->Config->contains("redirect_url"));
  // A secret sealed under another key does not open.
  auto other = secretbox::Box::New("another key, also thirty-two b!!").value();
  auto bad = DriverConfig(o, &other, opts);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("client_secret cannot be opened: "));

  Stored ph{"proxy-header", false, false, {{"auto_provision", "false"}}, true};
  auto pc = DriverConfig(ph, &box, opts).value().Config;
  EXPECT_EQ(pc["auto_create"], false);
  EXPECT_FALSE(pc->contains("auto_provision"));
  ph.Values.clear();
  EXPECT_EQ(DriverConfig(ph, &box, opts)->Config["auto_create"], true);

  Stored ld{"ldap", false, false, {{"url", "ldaps://dir"}}, true};
  auto lc = DriverConfig(ld, &box, opts).value();
  EXPECT_EQ(lc.Config["start_tls"], false);
  EXPECT_EQ(lc.Config["sync_groups"], true);
  EXPECT_EQ(lc.Config["protocol_login"], true);
  EXPECT_TRUE(lc.Directory);
}

TEST_F(AuthSetupStoreTest, LoadSaveAndTheLegacyUpgrade) {
  ASSERT_TRUE(store->UpsertSetting(ctx, "auth.proxy_header.trusted_proxies", "10.0.0.1"));
  ASSERT_TRUE(store->UpsertSetting(ctx, "auth.ldap.nonsense", "x"));
  ASSERT_TRUE(store->UpsertSetting(ctx, "auth.ldap.bind_password", "plain-old"));
  ASSERT_TRUE(store->UpsertSetting(ctx, "auth.ldap.enabled", "true"));
  auto all = LoadStored(ctx, *store).value();
  EXPECT_TRUE(all["ldap"].Exists);
  EXPECT_TRUE(all["ldap"].Enabled);
  EXPECT_FALSE(all["ldap"].Values.contains("nonsense"));
  EXPECT_EQ(all["proxy-header"].Values["trusted_proxies"], "10.0.0.1");
  EXPECT_FALSE(all["oidc"].Exists);

  ASSERT_TRUE(UpgradeLegacy(ctx, *store, &box, base::DefaultLogger()));
  all = LoadStored(ctx, *store).value();
  EXPECT_FALSE(all["ldap"].Enabled);
  EXPECT_TRUE(all["ldap"].Legacy);
  EXPECT_TRUE(secretbox::IsSealed(all["ldap"].Values["bind_password"]));
  EXPECT_EQ(store->GetSetting(ctx, kSchemaSetting).value(), "2");
  // Marked: a second run writes nothing.
  ASSERT_TRUE(store->UpsertSetting(ctx, "auth.ldap.enabled", "true"));
  ASSERT_TRUE(UpgradeLegacy(ctx, *store, &box, base::DefaultLogger()));
  EXPECT_TRUE(LoadStored(ctx, *store).value()["ldap"].Enabled);

  Stored s = all["ldap"];
  s.Enabled = true;
  ASSERT_TRUE(Save(ctx, *store, s));
  all = LoadStored(ctx, *store).value();
  EXPECT_TRUE(all["ldap"].Enabled);
  EXPECT_FALSE(all["ldap"].Legacy);
}

TEST_F(AuthSetupStoreTest, InstanceRowsAnchorsAndBindings) {
  EXPECT_TRUE(PrimarySlug("oidc", "OIDC"));
  EXPECT_FALSE(PrimarySlug("oidc-2", "oidc"));
  model::AuthInstance row;
  row.Slug = "ldap-2";
  row.Driver = "ldap";
  row.ConfigJSON = R"({"url":"ldap://x","sync_interval":15,"bogus":1})";
  auto st = StoredOfRow(row).value();
  EXPECT_EQ(st.Values, (std::map<std::string, std::string>{{"sync_interval", "15"}, {"url", "ldap://x"}}));
  EXPECT_EQ(RowConfigJSON(st), R"({"sync_interval":"15","url":"ldap://x"})");
  row.ConfigJSON = "  ";
  EXPECT_TRUE(StoredOfRow(row)->Values.empty());
  row.ConfigJSON = "[1]";
  EXPECT_TRUE(StoredOfRow(row).error().message().starts_with("instance \"ldap-2\": configuration: "));

  // Tenants: whatever the catalogue starts with, plus two of our own.
  auto before = store->ListProviders(ctx).value();
  int64_t platform = 0;
  for (const auto& p : before)
    if (p.IsSupertenant && platform == 0) platform = p.ID;
  if (platform == 0) {
    model::Provider p;
    p.Slug = "platform";
    p.IsSupertenant = true;
    platform = store->CreateProvider(ctx, p).value().ID;
  }
  model::Provider b, c;
  b.Slug = "bee";
  c.Slug = "sea";
  b = store->CreateProvider(ctx, b).value();
  c = store->CreateProvider(ctx, c).value();
  ASSERT_TRUE(store->UpsertSetting(ctx, "auth.pam.enabled", "true"));
  std::vector<Entry> env{NewEnvEntry("local", "default", {}, nullptr, std::nullopt, false),
                         NewEnvEntry("ldap", "TAVMO_AUTH_DRIVERS", {{"provider", " sea "}}, nullptr, std::nullopt,
                                     true)};
  ASSERT_TRUE(EnsureAnchors(ctx, *store, env));
  auto pam = store->GetAuthInstanceBySlug(ctx, "pam").value();
  ASSERT_TRUE(pam);
  EXPECT_EQ(pam->Promoted, std::vector<int64_t>{0});
  EXPECT_EQ(pam->Origin, "page");
  auto ldap = store->GetAuthInstanceBySlug(ctx, "ldap").value();
  ASSERT_TRUE(ldap);
  EXPECT_EQ(ldap->Origin, "environment");
  EXPECT_EQ(ReadBindings(ctx, *store)->TenantsOf(ldap->ID).size(), store->ListProviders(ctx)->size());  // upgrade: every tenant
  EXPECT_FALSE(store->GetAuthInstanceBySlug(ctx, "local").value());
  EXPECT_EQ(store->GetSetting(ctx, kInstancesUpgraded).value(), "1");
  EXPECT_EQ(store->GetSetting(ctx, kInstancesReviewPending).value(), "1");
  auto binds = ReadBindings(ctx, *store).value();
  EXPECT_EQ(binds.Main, platform);
  auto pamTenants = binds.TenantsOf(pam->ID);
  EXPECT_TRUE(std::ranges::find(pamTenants, b.ID) != pamTenants.end());
  EXPECT_TRUE(std::ranges::find(pamTenants, c.ID) != pamTenants.end());
  EXPECT_TRUE(std::ranges::is_sorted(pamTenants));
  EXPECT_TRUE(binds.Bound(0, b.ID));
  EXPECT_FALSE(binds.Bound(9999, b.ID));

  // After the upgrade a new page kind is bound to the platform alone.
  ASSERT_TRUE(store->UpsertSetting(ctx, "auth.oidc.enabled", "false"));
  ASSERT_TRUE(EnsureAnchors(ctx, *store, env));
  auto oidc = store->GetAuthInstanceBySlug(ctx, "oidc").value();
  ASSERT_TRUE(oidc);
  binds = ReadBindings(ctx, *store).value();
  EXPECT_EQ(binds.TenantsOf(oidc->ID), std::vector<int64_t>{platform});
  // The directory's two deadlines (connecting, each operation) are a
  // tenant's to set with the rest of its directory.
  EXPECT_EQ(TenantFields("ldap").size(), 23u);
  nlohmann::json cfg{{"ca_file", "/etc/x"}};
  TenantGuard(false)(cfg);
  EXPECT_EQ(cfg, (nlohmann::json{{"guarded", true}}));
}

TEST_F(AuthSetupStoreTest, LiveSetAssemblesEnvironmentAndPageProviders) {
  setupRegisterFakes();
  // local only: no recovery, no session authenticator.
  auto l1 = Live::New(ctx, opts, {NewEnvEntry("local", "default", {}, auth::local::New(store), std::nullopt, false)})
                .value();
  l1->Start(ctx);
  auto s1 = l1->Current();
  EXPECT_EQ(s1->Names(), std::vector<std::string>{"local"});
  EXPECT_FALSE(s1->Recovery());
  EXPECT_EQ(setupNames(s1->Enabled()), std::vector<std::string>{"local"});
  EXPECT_EQ(l1->LoginName(), "local");

  // oidc only: the recovery login alone, plus the session authenticator.
  auto oidc = Build(ctx, store, "oidc", {}).value();
  auto l2 = Live::New(ctx, opts, {NewEnvEntry("oidc", "TAVMO_AUTH_DRIVERS", {}, oidc, std::nullopt, false)}).value();
  auto s2 = l2->Current();
  EXPECT_TRUE(s2->Recovery());
  EXPECT_EQ(s2->Login()->Name(), "recovery");
  EXPECT_EQ(setupNames(s2->Enabled()), (std::vector<std::string>{"oidc", "session"}));

  // Page providers: a stored LDAP provider runs; a label change keeps its
  // driver, a settings change builds a new one, a failed build retries.
  ASSERT_TRUE(UpgradeLegacy(ctx, *store, &box, base::DefaultLogger()));
  ASSERT_TRUE(store->UpsertSetting(ctx, "auth.ldap.url", "ldaps://dir"));
  ASSERT_TRUE(store->UpsertSetting(ctx, "auth.ldap.base_dn", "dc=x"));
  ASSERT_TRUE(store->UpsertSetting(ctx, "auth.ldap.enabled", "true"));
  ASSERT_TRUE(l1->Reload(ctx));
  auto entry = l1->Current()->GetEntry("ldap");
  ASSERT_TRUE(entry.second);
  ASSERT_TRUE(entry.first.Live()) << entry.first.Err;
  EXPECT_EQ(entry.first.Origin, "page");
  EXPECT_GT(entry.first.InstanceID, 0);
  EXPECT_EQ(l1->Current()->Names(), (std::vector<std::string>{"local", "ldap"}));
  EXPECT_EQ(l1->LoginName(), "login-chain(local,ldap)");
  auto first = entry.first.Driver;
  int builds = g_setupBuilds.load();

  auto row = store->GetAuthInstanceBySlug(ctx, "ldap").value().value();
  row.Label = "Head office";
  ASSERT_TRUE(store->UpdateAuthInstance(ctx, row));
  ASSERT_TRUE(l1->Reload(ctx));
  EXPECT_EQ(l1->Current()->GetEntry("ldap").first.Driver, first);
  EXPECT_EQ(l1->Current()->GetEntry("ldap").first.Label, "Head office");
  EXPECT_EQ(g_setupBuilds.load(), builds);

  ASSERT_TRUE(store->UpsertSetting(ctx, "auth.ldap.group_attr", "fail"));
  ASSERT_TRUE(store->UpsertSetting(ctx, "auth.ldap.sync_filter", "(x)"));
  ASSERT_TRUE(l1->Reload(ctx));
  EXPECT_NE(l1->Current()->GetEntry("ldap").first.Driver, first);
  EXPECT_EQ(g_setupBuilds.load(), builds + 1);

  // The same env kind on the page is ignored.
  ASSERT_TRUE(store->UpsertSetting(ctx, "auth.oidc.issuer", "https://id"));
  ASSERT_TRUE(store->UpsertSetting(ctx, "auth.oidc.enabled", "true"));
  ASSERT_TRUE(l2->Reload(ctx));
  int oidcEntries = 0;
  for (const auto& e : l2->Current()->Entries) oidcEntries += e.Name == "oidc";
  EXPECT_EQ(oidcEntries, 1);

  // OnSwap is called at once with the current set.
  std::shared_ptr<const Set> seen;
  l1->OnSwap([&](const std::shared_ptr<const Set>& s) { seen = s; });
  EXPECT_EQ(seen, l1->Current());
}

TEST_F(AuthSetupStoreTest, FailedBuildsAreRetriedAndRunningOnesKept) {
  setupRegisterFakes();
  auto l = Live::New(ctx, opts, {NewEnvEntry("local", "default", {}, auth::local::New(store), std::nullopt, false)})
               .value();
  model::AuthInstance row;
  row.Slug = "oidc-2";
  row.Driver = "oidc";
  row.Origin = "page";
  row.Enabled = true;
  row.ConfigJSON = R"({"issuer":"https://down"})";
  row = store->CreateAuthInstance(ctx, row).value();
  ASSERT_TRUE(l->Reload(ctx));
  auto e = l->Current()->GetEntry("oidc-2");
  ASSERT_TRUE(e.second);
  EXPECT_FALSE(e.first.Live());
  EXPECT_EQ(e.first.Err, "oidc: dial: refused");
  int builds = g_setupBuilds.load();
  ASSERT_TRUE(l->Reload(ctx));  // same settings, but the last build failed
  EXPECT_EQ(g_setupBuilds.load(), builds + 1);
  row.ConfigJSON = R"({"issuer":"https://up"})";
  ASSERT_TRUE(store->UpdateAuthInstance(ctx, row));
  ASSERT_TRUE(l->Reload(ctx));
  EXPECT_TRUE(l->Current()->GetEntry("oidc-2").first.Live());
  builds = g_setupBuilds.load();
  ASSERT_TRUE(l->Reload(ctx));
  EXPECT_EQ(g_setupBuilds.load(), builds);
  // A row whose settings cannot be read stays, off, with the reason.
  row.ConfigJSON = "not json";
  ASSERT_TRUE(store->UpdateAuthInstance(ctx, row));
  ASSERT_TRUE(l->Reload(ctx));
  e = l->Current()->GetEntry("oidc-2");
  EXPECT_FALSE(e.first.Live());
  EXPECT_TRUE(e.first.Err.starts_with("instance \"oidc-2\": configuration: "));
}

TEST(AuthSetupDirectory, ChainKeepsTheLastFaultAndPassesRefusals) {
  auto refuse = std::make_shared<setupFakeDirectory>("a", nlohmann::json{{"accept", "no"}});
  auto down = std::make_shared<setupFakeDirectory>("b", nlohmann::json{{"dir_error", "ldap: dial: down"}});
  auto ok = std::make_shared<setupFakeDirectory>("c", nlohmann::json{{"accept", "pw"}});
  directoryChain chain({refuse, down, refuse});
  auto r = chain.VerifyPassword(base::Background(), "x", "pw");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ldap: dial: down");
  directoryChain allRefuse({refuse, refuse});
  EXPECT_TRUE(base::Is(allRefuse.VerifyPassword(base::Background(), "x", "pw").error(), auth::ErrUnauthorized));
  directoryChain found({down, ok});
  EXPECT_EQ(found.VerifyPassword(base::Background(), "x", "pw")->Email, "c");
}

TEST_F(AuthSetupStoreTest, MultiTenantViewsOfferRecoveryToTheMainTenantOnly) {
  setupRegisterFakes();
  opts.MultiTenant = true;
  model::Provider other;
  other.Slug = "other";
  other = store->CreateProvider(ctx, other).value();
  auto oidc = Build(ctx, store, "oidc", {}).value();
  auto l = Live::New(ctx, opts, {NewEnvEntry("oidc", "TAVMO_AUTH_DRIVERS", {}, oidc, std::nullopt, false)}).value();
  l->Start(ctx);
  auto set = l->Current();
  auto binds = set->GetBindings();
  ASSERT_NE(binds, nullptr);
  auto mainView = set->For(0);
  EXPECT_EQ(mainView, set->For(binds->Main));  // cached, 0 is the main tenant
  EXPECT_TRUE(mainView->Recovery());
  auto otherView = set->For(other.ID);
  EXPECT_FALSE(otherView->PasswordLogin());
  EXPECT_FALSE(otherView->Recovery());

  auto realm = std::make_shared<auth::LoginRealm>();
  realm->Tenant = other;
  auto login = l->Login()->Login(auth::WithLoginRealm(ctx, realm), "a", "b");
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().message(), "password sign-in is off");
  EXPECT_TRUE(View::Names(nullptr).empty());
  EXPECT_FALSE(View::PasswordLogin(nullptr));
}

TEST_F(AuthSetupStoreTest, ProxyHeaderAnswersOnlyOnTheHostsOfItsTenants) {
  setupRegisterFakes();
  opts.MultiTenant = true;
  int64_t platform = 0;
  for (const auto& p : store->ListProviders(ctx).value())
    if (p.IsSupertenant && platform == 0) platform = p.ID;
  if (platform == 0) {
    model::Provider p;
    p.Slug = "platform";
    p.IsSupertenant = true;
    p.Enabled = true;
    platform = store->CreateProvider(ctx, p).value().ID;
  }
  auto tenant = [&](std::string slug, std::string host) {
    model::Provider p;
    p.Slug = slug;
    p.Host = host;
    p.Enabled = true;
    return store->CreateProvider(ctx, p).value();
  };
  auto a = tenant("aa", "a.test");
  auto b = tenant("bb", "b.test");
  nlohmann::json settings{{"authenticates", true}};
  auto driver = Build(ctx, store, "proxy-header", settings).value();
  auto l = Live::New(ctx, opts, {NewEnvEntry("proxy-header", "TAVMO_AUTH_DRIVERS", settings, driver, std::nullopt,
                                             false)})
               .value();
  ASSERT_TRUE(l->Reload(ctx));  // the first upgrade binds the anchor to every tenant
  auto inst = store->GetAuthInstanceBySlug(ctx, "proxy-header").value().value();
  ASSERT_TRUE(store->UnbindAuthInstance(ctx, b.ID, inst.ID));
  ASSERT_TRUE(l->Reload(ctx));
  auto on = [&](std::string host) {
    auto r = http::NewRequest("GET", "/api/me");
    r.host = host;
    for (const auto& d : l->Current()->Enabled()) {
      if (d->Name() == "proxy-header") return d->Authenticate(r).has_value();
    }
    return false;
  };
  EXPECT_TRUE(on("a.test"));
  EXPECT_FALSE(on("b.test"));
  EXPECT_TRUE(on("nobody.test"));  // judged for the platform's tenant
  (void)a;
}

}  // namespace
}  // namespace tavmo::authsetup

namespace tavmo::authsetup {
namespace {

// A directory that syncs by hand: each run waits until it is let go, then
// fails or reports one person found.
class setupFakeSyncer final : public auth::Driver, public auth::DirectorySyncer {
 public:
  std::string Name() const override { return "ldap"; }
  base::Status Init(const base::Context&, const auth::Settings&) override { return base::Ok(); }
  auth::Capabilities Capabilities() const override { return {}; }
  base::Result<model::User> Authenticate(const http::Request&) override { return base::Fail(auth::ErrUnauthorized); }
  std::chrono::nanoseconds SyncInterval() const override { return std::chrono::nanoseconds(0); }
  base::Result<auth::DirectorySyncReport> SyncDirectory(const base::Context& ctx) override {
    started = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    sawCancel = ctx.Done();
    if (fail) return base::Fail(base::Error("ldap: dial: refused"));
    auth::DirectorySyncReport r;
    r.StartedAt = r.FinishedAt = base::Now();
    r.Found = 1;
    return r;
  }
  std::atomic<bool> started{false}, release{false}, fail{false}, sawCancel{false};
};

TEST_F(AuthSetupStoreTest, DirectorySyncsOneAtATimeAndKeepTheirReports) {
  auto syncer = std::make_shared<setupFakeSyncer>();
  auto l = Live::New(ctx, opts, {NewEnvEntry("ldap", "TAVMO_AUTH_DRIVERS", {}, syncer, std::nullopt, true)}).value();
  EXPECT_TRUE(l->CanSync(" LDAP "));
  EXPECT_FALSE(l->CanSync("oidc"));
  EXPECT_EQ(l->SyncNow(ctx, "oidc", "manual").error().message(), ErrNoDirectorySync.message());
  EXPECT_FALSE(l->LastSync(ctx, "ldap"));

  // A manual start while a sync runs is refused until it ends; cancelling
  // the caller does not stop the run.
  auto [cctx, cancel] = base::WithCancel(ctx);
  ASSERT_TRUE(l->StartSync(cctx, "ldap", "schedule"));
  while (!syncer->started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(l->Syncing("Ldap"));
  EXPECT_EQ(l->SyncNow(ctx, "ldap", "manual").error().message(), ErrDirectorySyncRunning.message());
  cancel();
  syncer->release = true;
  while (l->Syncing("ldap")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(syncer->sawCancel);
  auto last = l->LastSync(ctx, "ldap");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Found, 1);
  EXPECT_EQ(last->Trigger, "schedule");

  syncer->fail = true;
  auto failed = l->SyncNow(ctx, "ldap", "manual");
  ASSERT_TRUE(failed);
  ASSERT_TRUE(failed->Err);
  last = l->LastSync(ctx, "ldap");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Error, "ldap: dial: refused");
  EXPECT_EQ(last->StartedAt, last->FinishedAt);
  EXPECT_EQ(last->Found, 0);
  EXPECT_EQ(last->Provider, "ldap");
  EXPECT_EQ(last->Trigger, "manual");
}

}  // namespace
}  // namespace tavmo::authsetup

namespace tavmo::authsetup {
namespace {

TEST_F(AuthSetupStoreTest, AdministratorSignInPaths) {
  setupRegisterFakes();
  auto ldap = Build(ctx, store, "ldap", {}).value();
  auto local = auth::local::New(store);
  auto l = Live::New(ctx, opts, {NewEnvEntry("local", "default", {}, local, std::nullopt, false),
                                 NewEnvEntry("ldap", "TAVMO_AUTH_DRIVERS", {}, ldap, std::nullopt, true)})
               .value();
  // No administrator with a password yet.
  auto admin = store->CreateUser(ctx, "root@t.test", "", "admin", "en", "").value();
  EXPECT_TRUE(l->AdminPaths(ctx, "LDAP").empty());
  EXPECT_EQ(l->AdminPathsIn(ctx, 0, nullptr), std::vector<std::string>{"ldap"});
  ASSERT_TRUE(store->UpdateUserPassword(ctx, admin.ID, "$2b$10$abcdefghijklmnopqrstuuJcIo4cL8J5uWqbgwWdW2y2B3LlQ7mXC"));
  EXPECT_EQ(l->AdminPaths(ctx, "ldap"), std::vector<std::string>{"password"});
  EXPECT_EQ(l->AdminPathsIn(ctx, 0, nullptr), (std::vector<std::string>{"ldap", "password"}));

  // The recovery login counts for the bootstrap administrator with a password.
  auto oidc = Build(ctx, store, "oidc", {}).value();
  auto r = Live::New(ctx, opts, {NewEnvEntry("oidc", "TAVMO_AUTH_DRIVERS", {}, oidc, std::nullopt, false)}).value();
  ASSERT_TRUE(r->Current()->Recovery());
  EXPECT_EQ(r->AdminPathsIn(ctx, 0, nullptr), std::vector<std::string>{"oidc"});
  ASSERT_TRUE(store->UpsertSetting(ctx, "auth.bootstrap_admin_id", std::to_string(admin.ID)));
  EXPECT_EQ(r->AdminPathsIn(ctx, 0, nullptr), (std::vector<std::string>{"oidc", "recovery"}));
  EXPECT_EQ(r->AdminPaths(ctx, "oidc"), std::vector<std::string>{"recovery"});
}

TEST_F(AuthSetupStoreTest, AdministratorSignInPathsPerTenant) {
  setupRegisterFakes();
  opts.MultiTenant = true;
  model::Provider platform;
  platform.Slug = "platform";
  platform.IsSupertenant = true;
  platform = store->CreateProvider(ctx, platform).value();
  model::Provider a;
  a.Slug = "a";
  a.AuthType = "oidc";
  a.OIDCIssuer = "https://idp.a.test";
  a.OIDCClientID = "a-client";
  a = store->CreateProvider(ctx, a).value();
  model::Provider b;
  b.Slug = "b";
  b = store->CreateProvider(ctx, b).value();
  auto local = auth::local::New(store);
  auto l = Live::New(ctx, opts, {NewEnvEntry("local", "default", {}, local, std::nullopt, false)}).value();
  l->Start(ctx);
  auto adminA = store->CreateUser(ctx, "admin@a.test", "", "admin", "en", "").value();
  ASSERT_TRUE(store->UpdateUserPassword(ctx, adminA.ID, "$2b$10$abcdefghijklmnopqrstuuJcIo4cL8J5uWqbgwWdW2y2B3LlQ7mXC"));
  ASSERT_TRUE(store->SetUserProvider(ctx, adminA.ID, a.ID, ""));
  // Tenant A: its own provider on its record and its own administrator.
  EXPECT_EQ(l->AdminPathsIn(ctx, a.ID, nullptr), (std::vector<std::string>{"tenant", "password"}));
  // Tenant B has neither; the platform's administrators belong to no tenant.
  EXPECT_TRUE(l->AdminPathsIn(ctx, b.ID, nullptr).empty());
  EXPECT_TRUE(l->AdminPaths(ctx, "").empty());
}

}  // namespace
}  // namespace tavmo::authsetup
