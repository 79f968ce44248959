#include "kit/tenant/realm.h"

#include <gtest/gtest.h>

namespace tavmo::tenant {
namespace {

TEST(TenantRealm, CheckRealm) {
  struct Case {
    std::string in;
    const base::Sentinel* err;
  } cases[] = {
      {"  Acme-1 ", nullptr},
      {"a", nullptr},
      {std::string(63, 'a'), nullptr},
      {"-acme", &kErrRealmMalformed},
      {"acme-", &kErrRealmMalformed},
      {"acme_1", &kErrRealmMalformed},
      {"ac me", &kErrRealmMalformed},
      {std::string(64, 'a'), &kErrRealmMalformed},
      {"WWW", &kErrRealmReserved},
      {"smb", &kErrRealmReserved},
      {" \t", &kErrRealmEmpty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto st = CheckRealm(c.in);
    if (c.err == nullptr) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(base::Is(st.error(), *c.err));
      EXPECT_EQ(st.error().message(), c.err->message());
    }
  }
}

TEST(TenantRealm, SuggestionsAndCandidates) {
  EXPECT_EQ(SuggestRealm("Ærøskøbing Ferry Co."), "aeroskobing-ferry-co");
  EXPECT_EQ(SuggestRealm("Łódź"), "lodz");
  EXPECT_EQ(SuggestRealm("!!!"), "");
  EXPECT_EQ(SuggestRealm("Straße 5"), "strasse-5");
  EXPECT_EQ(SuggestRealm("  Ünïcode — Þing  "), "unicode-thing");
  EXPECT_EQ(SuggestRealm("admin"), "admin");  // reserved names are not consulted
  std::string longName(70, 'x');
  longName[62] = ' ';
  EXPECT_EQ(SuggestRealm(longName), std::string(62, 'x'));  // cut at 63, trailing dash dropped

  EXPECT_EQ(RealmCandidates("Acme", 3), (std::vector<std::string>{"acme", "acme-2", "acme-3"}));
  EXPECT_EQ(RealmCandidates("Acme", 1), (std::vector<std::string>{"acme"}));
  EXPECT_TRUE(RealmCandidates("!!!", 3).empty());
  auto longs = RealmCandidates(std::string(63, 'b'), 2);
  ASSERT_EQ(longs.size(), 2u);
  EXPECT_EQ(longs[1], std::string(61, 'b') + "-2");
}

TEST(TenantRealm, SplitLogin) {
  struct Case {
    std::string in, realm, login;
    bool found;
  } cases[] = {
      {"acme/jdoe", "acme", "jdoe", true},
      {" ACME / jdoe ", "acme", "jdoe", true},
      {"jdoe@acme.example/x", "", "jdoe@acme.example/x", false},
      {"DOMAIN\\jdoe/x", "", "DOMAIN\\jdoe/x", false},
      {"/jdoe", "", "jdoe", true},
      {"jdoe", "", "jdoe", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = SplitLogin(c.in);
    EXPECT_EQ(r.realm, c.realm);
    EXPECT_EQ(r.login, c.login);
    EXPECT_EQ(r.found, c.found);
  }
}

}  // namespace
}  // namespace tavmo::tenant
