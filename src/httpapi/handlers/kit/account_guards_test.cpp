// The delegated-administration refusals over permissions resolved by the
// real rules, the last-administrator count on a real catalogue, the made
// passwords' alphabet and fairness, and the built-in account mail.
#include "httpapi/handlers/kit/account_guards.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "catalogue/db/store_forwarding.h"
#include "catalogue/model/accounts.h"
#include "httpapi/handlers/kit/kit_testkit.h"
#include "httpapi/handlers/kit/mail.h"
#include "signin/auth/token.h"

namespace tavmo::handlers::kit {
namespace {

using kit::test::KitACL;
using kit::test::KitBody;
using kit::test::KitRequest;
using kit::test::KitRule;
using kit::test::KitServe;
using kit::test::KitUser;

TEST(DelegatedAdministration, AdministratorTargetsAndRolesAboveTheCaller) {
  struct Case {
    const char* name;
    std::optional<model::User> caller;
    std::optional<model::User> target;
    std::string role;
    std::string refusal;  // "" passes
  } cases[] = {
      {"administrator passes", KitUser(1, "admin"), KitUser(2, "admin"), "admin", ""},
      {"admin target", KitUser(1, "user"), KitUser(2, "admin"), "", "only an administrator can change an administrator's account"},
      {"no role change", KitUser(1, "user"), KitUser(2, "user"), "", ""},
      {"viewer role", KitUser(1, "user"), KitUser(2, "user"), "viewer", ""},
      {"own role", KitUser(1, "user"), KitUser(2, "viewer"), "user", ""},
      {"unknown role ranks 0", KitUser(1, "user"), std::nullopt, "guest", ""},
      {"admin role", KitUser(1, "user"), KitUser(2, "user"), "admin", "you cannot give an account a role above your own"},
      {"above own", KitUser(1, "viewer"), KitUser(2, "viewer"), "user", "you cannot give an account a role above your own"},
      {"no caller", std::nullopt, std::nullopt, "viewer", "you cannot give an account a role above your own"},
  };
  for (const auto& c : cases) {
    http::Request r = KitRequest(c.caller);
    auto [rec, refused] = KitServe(r, [&](auto& w, auto& rq) {
      return RefuseAdminTarget(w, rq, c.target ? &*c.target : nullptr, c.role);
    });
    EXPECT_EQ(refused, !c.refusal.empty()) << c.name;
    if (refused) {
      EXPECT_EQ(KitBody(rec), (nlohmann::json{{"error", c.refusal}})) << c.name;
    }
  }
  // An administrator's token without the admin scope administers nothing.
  http::Request r = KitRequest(KitUser(1, "admin"));
  model::APIToken t;
  t.Scopes = "read,write";
  r.SetContext(auth::WithToken(r.Context(), std::make_shared<const model::APIToken>(t)));
  auto target = KitUser(2, "admin");
  EXPECT_TRUE(KitServe(r, [&](auto& w, auto& rq) { return RefuseAdminTarget(w, rq, &target, ""); }).second);
}

TEST(DelegatedAdministration, GainsAndTakeoversListTheKeysTheCallerLacks) {
  KitACL acl;
  // The delegate holds the user defaults plus admin.users, but not files.purge.
  perm::Input delegate;
  delegate.Role = "user";
  delegate.Overrides = {{"admin.users", "allow"}, {"files.purge", "deny"}};
  acl.inputs[1] = delegate;
  // Account 2 holds files.purge everywhere, account 3 files.encrypt in a folder only.
  perm::Input purger;
  purger.Role = "user";
  purger.Overrides = {{"files.purge", "allow"}};
  acl.inputs[2] = purger;
  perm::Input folderOnly;
  folderOnly.Role = "user";
  folderOnly.CustomRoleID = 4;
  auto r4 = KitRule(4, "Vault keepers", {"files.download"});
  r4.Conditions.Paths = {"Vault"};
  r4.Effects = std::map<std::string, std::string>{{"files.purge", "allow"}};
  folderOnly.Rules = {r4};
  acl.inputs[3] = folderOnly;
  auto caller = KitUser(1, "user");
  auto purgerUser = KitUser(2, "user");
  auto folderUser = KitUser(3, "user");
  ASSERT_TRUE(perm::Resolve(folderOnly).AllowedInFolders().Has("files.purge"));

  auto gain = [&](const model::User* target, PermEdit edit) {
    http::Request r = KitRequest(caller);
    return KitServe(r, [&](auto& w, auto& rq) { return RefuseGain(w, rq, &acl, target, edit); });
  };
  // Nothing new: passes.
  EXPECT_FALSE(gain(&purgerUser, [](perm::Input&) {}).second);
  // A new account given every key: each the caller lacks, in catalogue order.
  auto [everything, refused] = gain(nullptr, [](perm::Input& in) {
    in.Role = "user";
    in.Overrides = {{"files.purge", "allow"}, {"admin.audit", "allow"}};
  });
  EXPECT_TRUE(refused);
  EXPECT_EQ(KitBody(everything),
            (nlohmann::json{{"error", "you cannot leave an account holding a permission you do not hold"},
                            {"permissions", {"files.purge", "admin.audit"}}}));
  // A folder-limited gain counts too.
  auto [folder, folderRefused] = gain(nullptr, [&](perm::Input& in) { in = folderOnly; });
  EXPECT_TRUE(folderRefused);
  EXPECT_EQ(KitBody(folder)["permissions"], (nlohmann::json{"files.purge"}));

  auto takeover = [&](const model::User* target, ACLResolver* resolver) {
    http::Request r = KitRequest(caller);
    return KitServe(r, [&](auto& w, auto& rq) { return RefuseTakeover(w, rq, resolver, target); });
  };
  EXPECT_FALSE(takeover(&caller, &acl).second);
  auto [over, overRefused] = takeover(&folderUser, &acl);
  EXPECT_TRUE(overRefused);
  EXPECT_EQ(KitBody(over), (nlohmann::json{{"error", "this account holds permissions you do not; only an "
                                                     "administrator can change it"},
                                           {"permissions", {"files.purge"}}}));
  EXPECT_TRUE(takeover(&purgerUser, &acl).second);

  // Without a permission layer the delegate is refused outright.
  KitACL silent;
  silent.answers = false;
  auto [forbidden, forbiddenRefused] = takeover(&purgerUser, &silent);
  EXPECT_TRUE(forbiddenRefused);
  EXPECT_EQ(KitBody(forbidden), (nlohmann::json{{"error", "forbidden"}}));
}


class LastAdmin : public db::sqlstore::StoreTest {};

// A store whose account listing fails.
class unlistable final : public db::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  base::Result<std::vector<model::User>> ListUsers(const base::Context&) override {
    return base::Fail(base::Error("database is locked"));
  }
};

TEST_F(LastAdmin, OnlyTheOneAdministratorInSightIsLast) {
  auto root = store->CreateUser(ctx, "root@example.test", "", "admin", "en", "");
  auto ann = store->CreateUser(ctx, "ann@example.test", "", "user", "en", "");
  ASSERT_TRUE(root && ann);
  EXPECT_TRUE(IsLastAdmin(ctx, *store, root->ID).value());
  EXPECT_FALSE(IsLastAdmin(ctx, *store, ann->ID).value());
  auto second = store->CreateUser(ctx, "second@example.test", "", "admin", "en", "");
  ASSERT_TRUE(second);
  EXPECT_FALSE(IsLastAdmin(ctx, *store, root->ID).value());
  // A switched-off administrator still counts as one.
  ASSERT_TRUE(store->SetUserEnabled(ctx, second->ID, false));
  EXPECT_FALSE(IsLastAdmin(ctx, *store, root->ID).value());
  ASSERT_TRUE(store->UpdateUserRole(ctx, second->ID, "user"));
  EXPECT_TRUE(IsLastAdmin(ctx, *store, root->ID).value());

  unlistable failing(store);
  auto err = IsLastAdmin(ctx, failing, root->ID);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "database is locked");
}

TEST(GenerateRandomPassword, LengthAlphabetAndEveryCharacterEquallyLikely) {
  for (size_t n : {0u, 1u, 16u, 200u}) {
    auto p = GenerateRandomPassword(n);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->size(), n);
    for (char c : *p) EXPECT_NE(kPasswordAlphabet.find(c), std::string_view::npos) << c;
  }
  for (char lookalike : std::string_view("IOilo01")) EXPECT_EQ(kPasswordAlphabet.find(lookalike), std::string_view::npos);
  // 620,000 characters: about 10,000 of each. A byte taken modulo 62 would
  // give the first eight characters a quarter more than the rest.
  std::map<char, int> seen;
  for (int i = 0; i < 100; i++) {
    auto p = GenerateRandomPassword(6200);
    ASSERT_TRUE(p);
    for (char c : *p) seen[c]++;
  }
  ASSERT_EQ(seen.size(), kPasswordAlphabet.size());
  auto [least, most] = std::minmax_element(seen.begin(), seen.end(),
                                           [](const auto& a, const auto& b) { return a.second < b.second; });
  EXPECT_LT(most->second, 10600) << most->first;
  EXPECT_GT(least->second, 9400) << least->first;
}

TEST(TemplateMail, TheAccountMailCarriesTheAddressPasswordAndLink) {
  auto drawer = NewBuiltinMail();
  nlohmann::json data{{"account", {{"email", "bob@example.test"}, {"password", "Pw<&>x"}}},
                      {"link", {{"url", "https://files.example/admin/"}}}};
  auto en = drawer->Draw(base::Background(), "mail.account", "en", 0, data);
  ASSERT_TRUE(en) << en.error().message();
  EXPECT_EQ(en->Subject, "An account was made for you");
  EXPECT_NE(en->Text.find("https://files.example/admin/\n"), std::string::npos) << en->Text;
  EXPECT_NE(en->Text.find("Email: bob@example.test\n"), std::string::npos) << en->Text;
  EXPECT_NE(en->Text.find("Password: Pw<&>x\n"), std::string::npos) << en->Text;
  EXPECT_NE(en->HTML.find("href=\"https://files.example/admin/\""), std::string::npos) << en->HTML;
  EXPECT_NE(en->HTML.find("Pw&lt;&amp;&gt;x</b>"), std::string::npos) << en->HTML;
  EXPECT_EQ(en->HTML.find("Pw<&>x"), std::string::npos) << en->HTML;
  auto tr = drawer->Draw(base::Background(), "mail.account", "tr", 0, data);
  ASSERT_TRUE(tr);
  EXPECT_EQ(tr->Subject, "Sizin için bir hesap açıldı");
  EXPECT_FALSE(drawer->Draw(base::Background(), "mail.unknown", "en", 0, data));
}

TEST(TemplateMail, TheGrantMailNamesThePathAndLinksToTheFiles) {
  auto drawer = NewBuiltinMail();
  nlohmann::json data{{"item", {{"path", "Team://a<b>"}}}, {"link", {{"url", "https://files.example/admin/explore"}}}};
  struct Case {
    const char* lang;
    const char* subject;
  } cases[] = {{"en", "You were given access to Team://a<b>"}, {"tr", "Team://a<b> için erişim verildi"}};
  for (const auto& c : cases) {
    auto m = drawer->Draw(base::Background(), "mail.grant", c.lang, 0, data);
    ASSERT_TRUE(m) << c.lang;
    EXPECT_EQ(m->Subject, c.subject);
    EXPECT_NE(m->Text.find("Team://a<b>"), std::string::npos) << m->Text;
    EXPECT_NE(m->Text.find("https://files.example/admin/explore\n"), std::string::npos) << m->Text;
    EXPECT_NE(m->HTML.find("Team://a&lt;b&gt;"), std::string::npos) << m->HTML;
    EXPECT_EQ(m->HTML.find("a<b>"), std::string::npos) << m->HTML;
    EXPECT_NE(m->HTML.find("href=\"https://files.example/admin/explore\""), std::string::npos) << m->HTML;
  }
}

}  // namespace
}  // namespace tavmo::handlers::kit
