// The last-administrator count on a real catalogue, the made passwords'
// alphabet and fairness, and the built-in account mail.
#include "httpapi/handlers/kit/account_guards.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store_forwarding.h"
#include "catalogue/model/accounts.h"
#include "httpapi/handlers/kit/mail.h"

namespace tavmo::handlers::kit {
namespace {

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

TEST(BuiltinMail, TheAccountMailCarriesTheAddressPasswordAndLink) {
  auto drawer = NewBuiltinMail();
  nlohmann::json data{{"account", {{"email", "bob@example.test"}, {"password", "Pw<&>x"}}},
                      {"link", {{"url", "https://files.example/admin/"}}}};
  auto en = drawer->Draw(base::Background(), "mail.account", "en", 0, data);
  ASSERT_TRUE(en) << en.error().message();
  EXPECT_EQ(en->Subject, "An account was made for you");
  EXPECT_NE(en->Text.find("https://files.example/admin/\n"), std::string::npos) << en->Text;
  EXPECT_NE(en->Text.find("Email: bob@example.test\n"), std::string::npos) << en->Text;
  EXPECT_NE(en->Text.find("Password: Pw<&>x\n"), std::string::npos) << en->Text;
  EXPECT_NE(en->HTML.find("<a href=\"https://files.example/admin/\">"), std::string::npos) << en->HTML;
  EXPECT_NE(en->HTML.find("Password: Pw&lt;&amp;&gt;x"), std::string::npos) << en->HTML;
  auto tr = drawer->Draw(base::Background(), "mail.account", "tr", 0, data);
  ASSERT_TRUE(tr);
  EXPECT_EQ(tr->Subject, "Sizin için bir hesap açıldı");
  EXPECT_FALSE(drawer->Draw(base::Background(), "mail.unknown", "en", 0, data));
}

}  // namespace
}  // namespace tavmo::handlers::kit
