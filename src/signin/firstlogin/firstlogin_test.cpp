// First sign-ins: the policy read from driver settings, refusals (logged
// and audited), provisioning into a tenant (and undoing it when homing
// fails), the starting role and the group bookkeeping of each sign-in, and
// a sign-in driver that creates an account on first use and finds it later.
#include "signin/firstlogin/firstlogin.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "catalogue/db/not_found.h"
#include "signin/audit/audit.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "catalogue/db/store_forwarding.h"
#include "catalogue/model/apps.h"

namespace tavmo::firstlogin {
namespace {

TEST(FirstLoginPolicyTest, SettingsDecideAndGroups) {
  struct Case {
    const char* settings;
    bool autoCreate;
  } cases[] = {
      {R"({})", true},
      {R"({"auto_provision": false})", false},
      {R"({"auto_provision": "off"})", false},
      {R"({"auto_create": true, "auto_provision": false})", true},
      {R"({"auto_create": "", "auto_provision": "no"})", false},
      {R"({"auto_create": 1, "auto_provision": "yes"})", true},
      {R"({"auto_create": "false"})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FirstLoginPolicyFrom(nlohmann::json::parse(c.settings)).AutoCreate, c.autoCreate) << c.settings;
  }
  FirstLoginPolicy p = FirstLoginPolicyFrom(nlohmann::json{{"allowed_groups", " Staff , ,Ops,, "}});
  EXPECT_EQ(p.AllowedGroups, (std::vector<std::string>{"Staff", "Ops"}));
  EXPECT_EQ(p.Decide({"STAFF"}), "");  // tag keys fold case
  EXPECT_EQ(p.Decide({"guests"}), "group_not_allowed");
  EXPECT_EQ(p.Decide({}), "group_not_allowed");
  EXPECT_EQ(FirstLoginPolicy{}.Decide({}), "");
  EXPECT_EQ((FirstLoginPolicy{false, {}}).Decide({"x"}), "auto_create_off");
  EXPECT_FALSE(GroupsIntersect({"", " "}, {"", " "}));
  EXPECT_FALSE(GroupsIntersect({}, {"a"}));
}

TEST(FirstLoginPolicyTest, SourcesAndSelfTest) {
  for (auto [driver, source] : std::vector<std::pair<const char*, const char*>>{
           {"ldap", "ldap"}, {"OIDC", "sso"}, {"multioidc", "sso"}, {"proxy_header", "proxy"},
           {"Header-Proxy", "proxy"}, {"pam", "local"}, {"local", "local"}}) {
    EXPECT_EQ(SourceOf(driver), source) << driver;
  }
  auto check = [](const char* settings, const char* source) {
    return FirstLoginCheck(nlohmann::json::parse(settings), source);
  };
  EXPECT_EQ(check(R"({"auto_create": false})", "").ID, "first_login_closed");
  auth::ProbeCheck noSource = check(R"({"allowed_groups": "a"})", "");
  EXPECT_EQ(noSource.ID, "first_login");
  EXPECT_EQ(noSource.Status, "fail");
  EXPECT_EQ(noSource.Params["reason"], "no_group_source");
  auth::ProbeCheck groups = check(R"({"allowed_groups": "a, b"})", "memberOf");
  EXPECT_EQ(groups.ID, "first_login_groups");
  EXPECT_EQ(groups.Params["groups"], "a, b");
  EXPECT_EQ(groups.Params["from"], "memberOf");
  EXPECT_EQ(check("{}", "").ID, "first_login_open");
}

// Fails SetUserProvider (and DeleteUser when asked).
class firstLoginFailingStore : public db::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  bool failDelete = false;
  base::Result<void> SetUserProvider(const base::Context&, int64_t, int64_t, std::string_view) override {
    return base::Fail("provider write failed");
  }
  base::Result<void> DeleteUser(const base::Context& ctx, int64_t id) override {
    if (failDelete) return base::Fail("delete failed");
    return ForwardingStore::DeleteUser(ctx, id);
  }
};

class FirstLoginStoreTest : public db::sqlstore::StoreTest {
 protected:
  FirstLoginRequest Request(std::string email, std::string driver = "oidc") {
    FirstLoginRequest r;
    r.Driver = std::move(driver);
    r.Identifier = email;
    r.Email = std::move(email);
    r.Role = "user";
    return r;
  }
  model::Provider Tenant(std::string slug, std::string host = "") {
    model::Provider p;
    p.Slug = p.Name = std::move(slug);
    p.Host = std::move(host);
    p.Enabled = true;
    return store->CreateProvider(ctx, p).value();
  }
  std::vector<model::AuditEntry> Rows() { return store->ListAuditRecent(ctx, 50).value(); }
  bool Exists(std::string_view email) { return store->GetUserByEmail(ctx, email).has_value(); }
};

TEST_F(FirstLoginStoreTest, RefusalsAreAuditedAndCreateNothing) {
  FirstLoginRequest req = Request("ann@example.test");
  req.Policy.AutoCreate = false;
  auto [audited, detail] = audit::WithAuditDetail(ctx);
  auto refused = ProvisionFirstLogin(audited, *store, req);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), auth::ErrFirstLoginRefused));
  ASSERT_NE(base::As<auth::FirstLoginRefusal>(refused.error()), nullptr);
  EXPECT_EQ(base::As<auth::FirstLoginRefusal>(refused.error())->Reason, "auto_create_off");
  EXPECT_EQ(audit::Into(detail.get(), nullptr)["first_login_refused"], "auto_create_off");
  EXPECT_FALSE(Exists("ann@example.test"));

  req.Policy = {true, {"staff"}};
  req.Groups = {"guests"};
  ASSERT_FALSE(ProvisionFirstLogin(auth::WithLoginHost(ctx, "Files.Example.test"), *store, req));
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    EXPECT_EQ(row.Action, "auth.first_login_refused");
    EXPECT_EQ(row.TargetType, "login");
    EXPECT_EQ(row.TargetID, "oidc");
    EXPECT_FALSE(row.UserID);
    auto meta = nlohmann::json::parse(row.Metadata.text);
    EXPECT_EQ(meta["identifier"], "ann@example.test");
    if (meta["reason"] == "auto_create_off") {
      EXPECT_FALSE(meta.contains("host"));
    } else {
      EXPECT_EQ(meta["reason"], "group_not_allowed");
      EXPECT_EQ(meta["host"], "files.example.test");
    }
  }
}

TEST_F(FirstLoginStoreTest, ProvisionsIntoTheHomeTenant) {
  model::Provider acme = Tenant("acme", "acme.example.test");
  FirstLoginRequest req = Request("bob@acme.test", "OIDC");
  req.Subject = "sub-1";
  req.Homing.MultiTenant = true;

  // No host and no pin in a multi-tenant install: nothing is created.
  auto none = ProvisionFirstLogin(ctx, *store, req);
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), auth::ErrTenantUndetermined));
  EXPECT_FALSE(Exists("bob@acme.test"));

  auto made = ProvisionFirstLogin(auth::WithLoginHost(ctx, "acme.example.test"), *store, req);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->ProviderID, acme.ID);
  EXPECT_EQ(made->OIDCSubject, "sub-1");
  EXPECT_EQ(made->AuthSource, "sso");
  EXPECT_TRUE(made->PasswordHash.empty());

  req.Email = "carol@acme.test";
  req.Homing.Pin = "acme";
  EXPECT_EQ(ProvisionFirstLogin(ctx, *store, req)->ProviderID, acme.ID);

  // Single-tenant: the account stays in the platform's tenant; "pam" records no source.
  FirstLoginRequest local = Request("dan@example.test", "pam");
  auto plain = ProvisionFirstLogin(ctx, *store, local);
  ASSERT_TRUE(plain);
  EXPECT_NE(plain->AuthSource, "sso");
}

TEST_F(FirstLoginStoreTest, FailedHomingDeletesTheNewAccount) {
  model::Provider acme = Tenant("acme");
  auto failing = std::make_shared<firstLoginFailingStore>(store);
  FirstLoginRequest req = Request("eve@acme.test");
  req.ProviderID = acme.ID;
  auto r = ProvisionFirstLogin(ctx, *failing, req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "oidc: could not home the new account in its tenant: provider write failed");
  EXPECT_FALSE(Exists("eve@acme.test"));

  failing->failDelete = true;  // stranded: still an error, never a success
  req.Email = "fay@acme.test";
  EXPECT_FALSE(ProvisionFirstLogin(ctx, *failing, req));
}

TEST_F(FirstLoginStoreTest, StartingRoleAndSignInGroups) {
  auto rule = [&](std::string name, std::vector<std::string> perms, std::string group) {
    model::PermissionRule r;
    r.Name = std::move(name);
    r.Enabled = true;
    r.Permissions = std::move(perms);
    r.Targets = std::vector<model::PermRuleTarget>{{"sso_group", std::move(group)}};
    return store->CreatePermissionRule(ctx, r).value();
  };
  model::PermissionRule readers = rule("Readers", {"files.tag"}, "readers");
  rule("Writers", {"files.create"}, "readers");  // matches too, but comes second

  model::User fresh = ProvisionFirstLogin(ctx, *store, Request("gil@example.test")).value();
  auto now = RecordSignInGroups(ctx, *store, "oidc", &fresh, {"readers"}, true);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->Role, "viewer");
  EXPECT_EQ(store->GetUserCustomRole(ctx, fresh.ID).value(), readers.ID);
  EXPECT_EQ(store->ListUserSSOGroups(ctx, fresh.ID).value(), (db::Strings{"readers"}));

  // Not fresh: no starting role.
  model::User old = store->CreateUser(ctx, "hal@example.test", "", "user", "en", "").value();
  EXPECT_EQ(RecordSignInGroups(ctx, *store, "oidc", &old, {"readers"}, false)->Role, "user");
  EXPECT_EQ(store->GetUserCustomRole(ctx, old.ID).value(), 0);
  // An administrator keeps the role even on its first sign-in.
  model::User admin = store->CreateUser(ctx, "ivy@example.test", "", "admin", "en", "").value();
  EXPECT_EQ(RecordSignInGroups(ctx, *store, "oidc", &admin, {"readers"}, true)->Role, "admin");
  EXPECT_FALSE(RecordSignInGroups(ctx, *store, "oidc", nullptr, {"readers"}, true));

  // The source is claimed once, and never for an account with a password.
  model::User pw = store->CreateUser(ctx, "jo@example.test", "$2b$10$x", "user", "en", "").value();
  ClaimSource(ctx, *store, &pw, "ldap");
  EXPECT_NE(store->GetUser(ctx, pw.ID)->AuthSource, "ldap");
  ClaimSource(ctx, *store, &old, "ldap");
  ClaimSource(ctx, *store, &old, "sso");
  EXPECT_EQ(old.AuthSource, "ldap");
  EXPECT_EQ(store->GetUser(ctx, old.ID)->AuthSource, "ldap");
}

// A single sign-on style driver: the identity provider is a table of
// known people and their groups; an unknown e-mail gets an account under
// the policy, a known one is found again.
class firstLoginTestDriver final : public auth::LoginDriver {
 public:
  firstLoginTestDriver(db::Store& store, FirstLoginPolicy policy) : store_(store), policy_(std::move(policy)) {}
  std::map<std::string, std::vector<std::string>> people;
  int created = 0;

  base::Result<auth::LoginResult> Login(const base::Context& ctx, std::string_view login, std::string_view) override {
    auto it = people.find(std::string(login));
    if (it == people.end()) return base::Fail(auth::ErrUnauthorized);
    bool fresh = false;
    auto found = store_.GetUserByEmail(ctx, login);
    model::User account;
    if (found) {
      account = *found;
    } else if (db::IsNotFound(found.error())) {
      FirstLoginRequest req;
      req.Driver = Name();
      req.Identifier = req.Email = std::string(login);
      req.Role = "user";
      req.Groups = it->second;
      req.Policy = policy_;
      auto made = ProvisionFirstLogin(ctx, store_, req);
      if (!made) return base::Fail(auth::RefusedAfterPassword(made.error(), true));
      account = *made;
      fresh = true;
      ++created;
    } else {
      return base::Fail(found.error());
    }
    account = RecordSignInGroups(ctx, store_, Name(), &account, it->second, fresh).value_or(account);
    return auth::LoginResult{account, ""};
  }
  base::Status Logout(const base::Context&, std::string_view) override { return base::Ok(); }
  std::string Name() const override { return "oidc"; }

 private:
  db::Store& store_;
  FirstLoginPolicy policy_;
};

TEST_F(FirstLoginStoreTest, DriverCreatesOnFirstLoginAndFindsLater) {
  firstLoginTestDriver d(*store, FirstLoginPolicy{true, {"staff"}});
  d.people["kim@example.test"] = {"Staff"};
  d.people["lee@example.test"] = {"guests"};

  auto first = d.Login(ctx, "kim@example.test", "");
  ASSERT_TRUE(first) << first.error().message();
  auto second = d.Login(ctx, "kim@example.test", "");
  ASSERT_TRUE(second);
  EXPECT_EQ(first->User.ID, second->User.ID);
  EXPECT_EQ(d.created, 1);
  EXPECT_EQ(second->User.AuthSource, "sso");

  auto refused = d.Login(ctx, "lee@example.test", "");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), auth::ErrUnauthorized));
  EXPECT_EQ(auth::SSOReason(refused.error()), "group_not_allowed");
  EXPECT_FALSE(Exists("lee@example.test"));
}

}  // namespace
}  // namespace tavmo::firstlogin
