// The user administration handlers on a real catalogue: what a tenant's
// administrator sees and may change, administrators through groups, moves
// between tenants, API tokens against the session-only acts, the sessions
// a password change ends, preference documents following the language,
// and invitations with a mail service that works or fails.
#include "httpapi/handlers/users/users.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "access/group/group.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "catalogue/db/store_forwarding.h"
#include "catalogue/model/accounts.h"
#include "catalogue/tenantstore/tenantstore.h"
#include "kit/tenant/tenant.h"
#include "lib/crypto/bcrypt.h"
#include "lib/http/recorder.h"
#include "signin/audit/audit.h"
#include "signin/auth/drivers/local/local.h"
#include "signin/auth/token.h"
#include "signin/auth/user.h"

namespace tavmo::handlers::users {
namespace {

// The mail service as these handlers see it: it keeps what it is given, or
// fails when told to.
class keptMail final : public kit::Mailer {
 public:
  struct sent {
    std::string to, subject, text;
  };
  std::vector<sent> mails;
  bool fail = false;
  base::Status Send(const base::Context&, std::string_view to, std::string_view subject, std::string_view text,
                    std::string_view) override {
    if (fail) return base::Fail(base::Error("smtp: 554 refused"));
    mails.push_back({std::string(to), std::string(subject), std::string(text)});
    return base::Ok();
  }
};

struct answer {
  int code = 0;
  nlohmann::json body;
  nlohmann::json audit;  // the details the handler added
};

// Who calls: the account, its tenant scope, and whether it uses an API
// token (with the administration scope) rather than a session.
struct caller {
  caller(model::User a, std::optional<tenant::Scope> s = std::nullopt, bool t = false, std::string c = "")
      : account(std::move(a)), scope(std::move(s)), token(t), cookie(std::move(c)) {}
  model::User account;
  std::optional<tenant::Scope> scope;
  bool token;
  std::string cookie;  // its session token, when it has one
};

class UsersTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    Exec("INSERT INTO providers (slug, name) VALUES ('acme', 'Acme')");
    auto providers = store->ListProviders(ctx);
    ASSERT_TRUE(providers);
    for (const auto& p : *providers) {
      if (p.Slug == "acme") acme = p.ID;
      if (p.Slug == "default") platform = p.ID;
    }
    ASSERT_NE(acme, 0);
    ASSERT_NE(platform, 0);
    root = Account("root@example.test", "admin");
    confined = std::make_shared<tenantstore::Store>(store);
    users.Store = confined;
    users.ACL = kit::NewACL(store);
    users.Mail = mail;
    users.SignOut = [this](int64_t id) { signedOut.push_back(id); };
    resets.Store = confined;
    resets.ACL = users.ACL;
    resets.SignOut = users.SignOut;
  }

  model::User Account(const std::string& email, const std::string& role, int64_t tenant = 0) {
    auto u = store->CreateUser(ctx, email, "", role, "en", "");
    EXPECT_TRUE(u) << u.error().message();
    if (tenant != 0) {
      EXPECT_TRUE(store->SetUserProvider(ctx, u->ID, tenant, ""));
    }
    return store->GetUser(ctx, u->ID).value();
  }
  model::User Reload(const model::User& u) { return store->GetUser(ctx, u.ID).value(); }

  using Op = void (Users::*)(http::ResponseWriter&, http::Request&) const;
  answer Call(Op op, const std::string& method, const std::string& path, const nlohmann::json& body, const caller& c,
              int64_t id = 0) {
    return CallText(op, method, path, body.is_null() ? "" : body.dump(), c, id);
  }
  answer CallText(Op op, const std::string& method, const std::string& path, const std::string& body, const caller& c,
                  int64_t id = 0) {
    return Serve([&](http::ResponseWriter& w, http::Request& r) { (users.*op)(w, r); }, method, path, body, c, id);
  }
  answer Reset(const caller& c, int64_t id) {
    return Serve([&](http::ResponseWriter& w, http::Request& r) { resets.ResetPassword(w, r); }, "POST",
                 "/api/admin/users/" + std::to_string(id) + "/reset-password", "", c, id);
  }
  answer Serve(const http::Handler& h, const std::string& method, const std::string& path, const std::string& body,
               const caller& c, int64_t id) {
    auto r = http::NewRequest(method, path, body);
    if (id != 0) r.SetPathValue("id", std::to_string(id));
    if (!c.cookie.empty()) r.header.Set("Cookie", std::string(auth::local::kSessionCookie) + "=" + c.cookie);
    base::Context rc = auth::WithUser(r.Context(), c.account);
    if (c.token) {
      auto t = std::make_shared<model::APIToken>();
      t->ID = 1;
      t->UserID = c.account.ID;
      t->Scopes = "admin";
      t->Kind = "user";
      rc = auth::WithToken(rc, t);
    }
    if (c.scope) rc = tenant::WithScope(rc, *c.scope);
    auto [audited, detail] = audit::WithAuditDetail(rc);
    r.SetContext(audited);
    auto rec = http::Serve(h, r);
    answer a{rec.code, nlohmann::json::parse(rec.body, nullptr, false), audit::Into(detail.get(), audit::Metadata::object())};
    return a;
  }

  int64_t acme = 0, platform = 0;
  model::User root;
  std::shared_ptr<tenantstore::Store> confined;
  std::shared_ptr<keptMail> mail = std::make_shared<keptMail>();
  std::vector<int64_t> signedOut;
  Users users;
  UsersAdmin resets;
};

TEST_F(UsersTest, ATenantsAdministratorSeesAndChangesOnlyItsTenant) {
  model::User boss = Account("boss@acme.test", "admin", acme);
  model::User worker = Account("worker@acme.test", "user", acme);
  caller tenantAdmin(boss, tenant::Scope{acme, "acme", false, {}});

  auto listed = Call(&Users::List, "GET", "/api/admin/users", nullptr, tenantAdmin);
  ASSERT_EQ(listed.code, 200);
  std::vector<std::string> emails;
  for (const auto& u : listed.body) emails.push_back(u["email"]);
  EXPECT_EQ(emails, (std::vector<std::string>{"boss@acme.test", "worker@acme.test"}));

  struct Case {
    const char* name;
    answer got;
    int code;
    const char* error;
  } cases[] = {
      {"another tenant's account", Call(&Users::Get, "GET", "/api/admin/users/x", nullptr, tenantAdmin, root.ID), 404,
       "not found"},
      {"creating in another tenant",
       Call(&Users::Create, "POST", "/api/admin/users", {{"email", "x@acme.test"}, {"provider_id", platform}}, tenantAdmin),
       403, "cannot assign a user to another tenant"},
      // The platform has another administrator; this tenant has none.
      {"demoting the tenant's only administrator",
       Call(&Users::Update, "PATCH", "/api/admin/users/x", {{"role", "user"}}, tenantAdmin, boss.ID), 409,
       "cannot demote the last admin"},
      {"switching it off", Call(&Users::Update, "PATCH", "/api/admin/users/x", {{"enabled", false}}, tenantAdmin, boss.ID),
       409, "cannot disable the last admin"},
      {"deleting it", Call(&Users::Delete, "DELETE", "/api/admin/users/x", nullptr, tenantAdmin, boss.ID), 409,
       "cannot delete the last admin"},
      {"a move, even into its own tenant",
       Call(&Users::Update, "PATCH", "/api/admin/users/x", {{"provider_id", acme}}, tenantAdmin, worker.ID), 403,
       "only the supertenant may move a user between tenants"},
      {"resetting another tenant's password", Reset(tenantAdmin, root.ID), 404, "user not found"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.code, c.code) << c.name << ": " << c.got.body;
    EXPECT_EQ(c.got.body, (nlohmann::json{{"error", c.error}})) << c.name;
  }
  EXPECT_EQ(Reload(boss).Role, "admin");
  EXPECT_TRUE(Reload(boss).Enabled);

  auto made = Call(&Users::Create, "POST", "/api/admin/users", {{"email", "new@acme.test"}}, tenantAdmin);
  ASSERT_EQ(made.code, 200) << made.body;
  EXPECT_EQ(made.body["provider_id"], acme);
  EXPECT_EQ(store->GetUserByEmail(ctx, "new@acme.test").value().ProviderID, acme);
}

TEST_F(UsersTest, AnAdministratorThroughAGroupLeavesByTheGroupOrBecomesOneInItsOwnRight) {
  model::User g = Account("grouped@example.test", "user");
  model::Group admins;
  admins.Name = "Admins";
  admins.GivesAdmin = true;
  auto made = store->CreateGroup(ctx, admins);
  ASSERT_TRUE(made) << made.error().message();
  ASSERT_TRUE(store->AddGroupMember(ctx, made->ID, g.ID));
  ASSERT_TRUE(group::SyncLevels(ctx, *store, {g.ID}));
  ASSERT_TRUE(Reload(g).AdminByGroup);
  caller admin{root};

  auto refused = Call(&Users::Update, "PATCH", "/api/admin/users/x", {{"role", "viewer"}}, admin, g.ID);
  EXPECT_EQ(refused.code, 409);
  EXPECT_EQ(refused.body["error"],
            "this person is an administrator through a group; take them out of the group (or its LDAP / SSO group) "
            "instead");
  EXPECT_EQ(Reload(g).Role, "admin");

  auto own = Call(&Users::Update, "PATCH", "/api/admin/users/x", {{"role", "admin"}}, admin, g.ID);
  EXPECT_EQ(own.code, 200) << own.body;
  EXPECT_EQ(Reload(g).Role, "admin");
  EXPECT_FALSE(Reload(g).AdminByGroup);
}

TEST_F(UsersTest, AMoveBetweenTenantsDropsTheSingleSignOnIdentity) {
  model::User u = Account("sso@example.test", "user", platform);
  ASSERT_TRUE(store->SetUserOIDCIdentity(ctx, u.ID, "https://idp.example", "sub-1"));
  caller admin{root};

  auto stay = Call(&Users::Update, "PATCH", "/api/admin/users/x", {{"provider_id", platform}}, admin, u.ID);
  ASSERT_EQ(stay.code, 200) << stay.body;
  EXPECT_TRUE(Reload(u).OIDCSubject.empty());
  EXPECT_EQ(Reload(u).ProviderID, platform);

  EXPECT_EQ(Call(&Users::Update, "PATCH", "/api/admin/users/x", {{"provider_id", 9999}}, admin, u.ID).body,
            (nlohmann::json{{"error", "unknown provider_id"}}));
  auto move = Call(&Users::Update, "PATCH", "/api/admin/users/x", {{"provider_id", acme}}, admin, u.ID);
  ASSERT_EQ(move.code, 200) << move.body;
  EXPECT_EQ(Reload(u).ProviderID, acme);

  auto unlink = Call(&Users::Update, "PATCH", "/api/admin/users/x", {{"sso_unlink", true}}, admin, u.ID);
  EXPECT_EQ(unlink.code, 200);
  EXPECT_EQ(unlink.audit["sso_unlinked"], false);
}

TEST_F(UsersTest, WhatTouchesAnAdministratorNeedsASession) {
  model::User other = Account("other@example.test", "admin");
  model::User plain = Account("plain@example.test", "user");
  caller token{root, std::nullopt, true};
  const std::string tail =
      " needs an administrator signed in to the admin panel; an API key cannot do it. An API key may still create and "
      "manage accounts that are not administrators.";
  struct Case {
    const char* lead;
    answer got;
  } cases[] = {
      {"Creating an administrator",
       Call(&Users::Create, "POST", "/api/admin/users", {{"email", "a@example.test"}, {"role", "admin"}}, token)},
      {"Promoting an account to administrator",
       Call(&Users::Update, "PATCH", "/api/admin/users/x", {{"role", "admin"}}, token, plain.ID)},
      {"Changing an administrator's role",
       Call(&Users::Update, "PATCH", "/api/admin/users/x", {{"role", "user"}}, token, other.ID)},
      {"Setting an administrator's password",
       Call(&Users::Update, "PATCH", "/api/admin/users/x", {{"password", "long enough"}}, token, other.ID)},
      {"Removing an administrator's SSO bind",
       Call(&Users::Update, "PATCH", "/api/admin/users/x", {{"sso_unlink", true}}, token, other.ID)},
      {"Switching an administrator's account on or off",
       Call(&Users::Update, "PATCH", "/api/admin/users/x", {{"enabled", false}}, token, other.ID)},
      {"Deleting an administrator", Call(&Users::Delete, "DELETE", "/api/admin/users/x", nullptr, token, other.ID)},
      {"Resetting an administrator's password", Reset(token, other.ID)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.code, 403) << c.lead << ": " << c.got.body;
    EXPECT_EQ(c.got.body, (nlohmann::json{{"error", "session_required"}, {"message", std::string(c.lead) + tail}}))
        << c.lead;
  }
  EXPECT_EQ(Reload(other).Role, "admin");
  EXPECT_TRUE(Reload(other).Enabled);
  EXPECT_FALSE(store->GetUserByEmail(ctx, "a@example.test"));
  // What touches no administrator goes through.
  EXPECT_EQ(Call(&Users::Update, "PATCH", "/api/admin/users/x", {{"display_name", " Plain "}}, token, plain.ID).code, 200);
  EXPECT_EQ(Reload(plain).DisplayName, "Plain");
  EXPECT_EQ(Call(&Users::Update, "PATCH", "/api/admin/users/x", {{"role", "admin"}}, token, other.ID).code, 200);
}

TEST_F(UsersTest, ASetPasswordEndsTheAccountsSessionsButTheCallersOwn) {
  model::User ann = Account("ann@example.test", "user");
  auto session = [&](const model::User& u, const std::string& token) {
    ASSERT_TRUE(store->CreateSession(ctx, u.ID, auth::local::SessionKey(token), base::Now() + std::chrono::hours(1), "", ""));
  };
  auto alive = [&](const std::string& token) { return store->GetSessionByToken(ctx, auth::local::SessionKey(token)).has_value(); };
  session(root, "root-here");
  session(root, "root-elsewhere");
  session(ann, "ann-1");

  auto other = Call(&Users::Update, "PATCH", "/api/admin/users/x", {{"password", "a new password"}}, {root, {}, false, "root-here"}, ann.ID);
  ASSERT_EQ(other.code, 200) << other.body;
  EXPECT_FALSE(alive("ann-1"));
  EXPECT_TRUE(alive("root-here"));
  EXPECT_TRUE(crypto::BcryptVerify(Reload(ann).PasswordHash, "a new password"));

  auto own = Call(&Users::Update, "PATCH", "/api/admin/users/x", {{"password", "my own new one"}}, {root, {}, false, "root-here"}, root.ID);
  ASSERT_EQ(own.code, 200) << own.body;
  EXPECT_TRUE(alive("root-here"));
  EXPECT_FALSE(alive("root-elsewhere"));
  EXPECT_EQ(signedOut, (std::vector<int64_t>{ann.ID, root.ID}));

  // A reset ends every session, also the caller's when it reset its own.
  auto reset = Reset({root, {}, false, "root-here"}, root.ID);
  ASSERT_EQ(reset.code, 200) << reset.body;
  EXPECT_FALSE(alive("root-here"));
  EXPECT_EQ(reset.body["warning"], "this password is shown ONCE - copy it now");
  EXPECT_TRUE(crypto::BcryptVerify(Reload(root).PasswordHash, reset.body["new_password"].get<std::string>()));
  EXPECT_FALSE(reset.audit.dump().find(reset.body["new_password"].get<std::string>()) != std::string::npos);
}

TEST_F(UsersTest, TheLanguageAloneKeepsTheTimeZoneAndReachesThePreferenceDocuments) {
  model::User u = Account("tz@example.test", "user");
  ASSERT_TRUE(store->UpdateUserLocale(ctx, u.ID, "en", "Europe/Istanbul"));
  ASSERT_TRUE(store->SetUserPrefs(ctx, u.ID, "web", R"({"locale":"en","theme":"dark"})"));
  auto got = Call(&Users::Update, "PATCH", "/api/admin/users/x", {{"locale", "tr"}}, {root}, u.ID);
  ASSERT_EQ(got.code, 200) << got.body;
  EXPECT_EQ(Reload(u).Locale, "tr");
  EXPECT_EQ(Reload(u).Timezone, "Europe/Istanbul");
  auto doc = nlohmann::json::parse(store->GetUserPrefs(ctx, u.ID, "web").value());
  EXPECT_EQ(doc["locale"], "tr");
  EXPECT_EQ(doc["theme"], "dark");
}

TEST_F(UsersTest, AnInvitationShowsItsPasswordOnlyWhenNoMailCarriedIt) {
  users.Tenants = tenanturl::Resolver(nullptr, "https://files.example/base", false);
  auto sent = Call(&Users::Create, "POST", "/api/admin/users",
                   {{"email", "Eve@Example.test"}, {"send_invite", true}, {"password", "abc"}, {"locale", "tr"}}, {root});
  ASSERT_EQ(sent.code, 200) << sent.body;
  EXPECT_EQ(sent.body["invite"], (nlohmann::json{{"emailed", true}}));
  ASSERT_EQ(mail->mails.size(), 1u);
  EXPECT_EQ(mail->mails[0].to, "eve@example.test");
  EXPECT_EQ(mail->mails[0].subject, "Sizin için bir hesap açıldı");
  EXPECT_NE(mail->mails[0].text.find("https://files.example/base/admin/"), std::string::npos) << mail->mails[0].text;
  EXPECT_EQ(sent.audit, (nlohmann::json{{"invited", true}, {"emailed", true}}));
  // The given password of three characters was not used, and not refused.
  EXPECT_FALSE(crypto::BcryptVerify(store->GetUserByEmail(ctx, "eve@example.test")->PasswordHash, "abc"));

  mail->fail = true;
  auto failed = Call(&Users::Create, "POST", "/api/admin/users", {{"email", "fay@example.test"}, {"send_invite", true}}, {root});
  ASSERT_EQ(failed.code, 200) << failed.body;
  EXPECT_EQ(failed.body["invite"]["emailed"], false);
  std::string temp = failed.body["invite"]["temp_password"];
  EXPECT_EQ(temp.size(), 16u);
  EXPECT_TRUE(crypto::BcryptVerify(store->GetUserByEmail(ctx, "fay@example.test")->PasswordHash, temp));
  EXPECT_EQ(failed.audit.dump().find(temp), std::string::npos);

  auto plain = Call(&Users::Create, "POST", "/api/admin/users", {{"email", "gus@example.test"}}, {root});
  EXPECT_FALSE(plain.body.contains("invite"));
  EXPECT_TRUE(store->GetUserByEmail(ctx, "gus@example.test")->PasswordHash.empty());
}

TEST_F(UsersTest, ADirectoryThatClaimsTheAddressIsNamedUnlessALocalAccountIsWanted) {
  std::vector<std::pair<std::string, int64_t>> asked;
  users.DirectoryFor = [&](std::string_view address, int64_t tenant) {
    asked.emplace_back(std::string(address), tenant);
    return DirectoryClaim{"corp", "Corporate LDAP", address.ends_with("@corp.test")};
  };
  auto claimed = Call(&Users::Create, "POST", "/api/admin/users", {{"email", "Ann@Corp.test"}}, {root});
  EXPECT_EQ(claimed.code, 409);
  EXPECT_EQ(claimed.body["error"], "directory_email");
  EXPECT_EQ(claimed.body["directory"], "corp");
  EXPECT_EQ(claimed.body["label"], "Corporate LDAP");
  EXPECT_EQ(claimed.body["message"],
            "ann@corp.test is an address of the Corporate LDAP directory: its people arrive when they sign in or when "
            "it syncs. An account made here would be a local one that directory never signs in.");
  EXPECT_FALSE(store->GetUserByEmail(ctx, "ann@corp.test"));
  EXPECT_EQ(Call(&Users::Create, "POST", "/api/admin/users", {{"email", "ann@corp.test"}, {"allow_directory_email", true}}, {root}).code,
            200);
  EXPECT_EQ(Call(&Users::Create, "POST", "/api/admin/users", {{"email", "bo@else.test"}, {"provider_id", acme}}, {root}).code,
            200);
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, int64_t>>{{"ann@corp.test", 0}, {"bo@else.test", acme}}));
}

TEST_F(UsersTest, MalformedRequestsAreRefusedBeforeAnythingIsRead) {
  struct Case {
    const char* name;
    answer got;
    int code;
    nlohmann::json body;
  } cases[] = {
      {"not JSON", CallText(&Users::Create, "POST", "/api/admin/users", "{", {root}), 400, {{"error", "bad json"}}},
      {"a member of the wrong type", Call(&Users::Create, "POST", "/api/admin/users", {{"email", 5}}, {root}), 400,
       {{"error", "bad json"}}},
      {"a list", Call(&Users::Create, "POST", "/api/admin/users", nlohmann::json::array(), {root}), 400, {{"error", "bad json"}}},
      {"an unknown role", Call(&Users::Create, "POST", "/api/admin/users", {{"email", "r@example.test"}, {"role", "Root"}}, {root}),
       400, {{"error", "invalid role: Root"}}},
      {"an empty role in a change", Call(&Users::Update, "PATCH", "/api/admin/users/x", {{"role", ""}}, {root}, root.ID), 400,
       {{"error", "invalid role: "}}},
      {"an empty password in a change", Call(&Users::Update, "PATCH", "/api/admin/users/x", {{"password", ""}}, {root}, root.ID),
       400, {{"error", "password_too_short"}, {"message", "A password needs at least 8 characters."}, {"field", "password"}}},
      {"a password bcrypt cannot take",
       Call(&Users::Create, "POST", "/api/admin/users", {{"email", "long@example.test"}, {"password", std::string(73, 'x')}}, {root}),
       400, {{"error", "crypto: password longer than 72 bytes"}}},
      {"no such account", Call(&Users::Get, "GET", "/api/admin/users/x", nullptr, {root}, 424242), 404, {{"error", "not found"}}},
      {"no id", Call(&Users::Get, "GET", "/api/admin/users/x", nullptr, {root}), 400, {{"error", "bad id"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.code, c.code) << c.name << ": " << c.got.body;
    EXPECT_EQ(c.got.body, c.body) << c.name;
  }
  EXPECT_FALSE(store->GetUserByEmail(ctx, "r@example.test"));
  EXPECT_FALSE(store->GetUserByEmail(ctx, "long@example.test"));
}

// A catalogue whose account reads fail as a broken database does.
class brokenReads final : public db::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  base::Result<model::User> GetUser(const base::Context&, int64_t) override {
    return base::Fail(base::Error("database disk image is malformed"));
  }
};

TEST_F(UsersTest, ABrokenCatalogueIsNoMissingAccount) {
  model::User bob = Account("bob@example.test", "user");
  auto broken = std::make_shared<brokenReads>(confined);
  users.Store = broken;
  resets.Store = broken;
  const nlohmann::json failed{{"error", "database disk image is malformed"}};
  EXPECT_EQ(Call(&Users::Get, "GET", "/api/admin/users/x", nullptr, {root}, bob.ID).code, 500);
  EXPECT_EQ(Call(&Users::Get, "GET", "/api/admin/users/x", nullptr, {root}, bob.ID).body, failed);
  auto changed = Call(&Users::Update, "PATCH", "/api/admin/users/x", {{"display_name", "B"}}, {root}, bob.ID);
  EXPECT_EQ(changed.code, 500) << changed.body;
  auto reset = Reset({root}, bob.ID);
  EXPECT_EQ(reset.code, 500) << reset.body;
  EXPECT_EQ(reset.body, failed);
  EXPECT_EQ(Reload(bob).DisplayName, "");
  EXPECT_TRUE(signedOut.empty());
}

}  // namespace
}  // namespace tavmo::handlers::users
