// Username rules, proposals from e-mail addresses and claiming a free one.
#include "catalogue/identity/identity.h"

#include <gtest/gtest.h>

#include <map>

#include "catalogue/db/not_found.h"

namespace tavmo::identity {
namespace {

TEST(UsernameRules, CheckAndValidate) {
  struct Case {
    std::string name, kind, message;
  };
  for (const Case& c : std::vector<Case>{
           {"", "empty", "invalid username: empty"},
           {"a@b", "at", "invalid username: contains @, which belongs to an email address"},
           {"ab", "short", "invalid username: shorter than 3 characters"},
           {std::string(33, 'a'), "long", "invalid username: longer than 32 characters"},
           {"Anna", "upper", "invalid username: must be lowercase"},
           {"1abc", "digit", "invalid username: must not start with a digit"},
           {"an na", "char", "invalid username: ' ' is not allowed (use a-z, 0-9, dot, dash, underscore)"},
           {"support", "reserved", "reserved username: \"support\" is reserved"},
           {"a.b-c_d", "", ""},
       }) {
    auto p = Check(c.name);
    auto v = Validate(c.name);
    if (c.kind.empty()) {
      EXPECT_FALSE(p) << c.name;
      EXPECT_TRUE(v) << c.name;
      continue;
    }
    ASSERT_TRUE(p) << c.name;
    EXPECT_EQ(p->Kind, c.kind);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), c.message);
    EXPECT_TRUE(base::Is(v.error(), c.kind == "reserved" ? kErrReservedUsername : kErrInvalidUsername));
  }
}

TEST(UsernameRules, SuggestAndSuffix) {
  EXPECT_EQ(Suggest("Ömer.Çelik+tag@x.test"), "omer.celik");
  EXPECT_EQ(Suggest("12@x.test"), "u12");
  EXPECT_EQ(Suggest("jo@mail.example"), "jo.mail");
  EXPECT_EQ(Suggest("a@b"), "a.b");
  EXPECT_EQ(Suggest("@"), "xxx");
  EXPECT_EQ(Suggest(" Anna@X.test "), "anna");
  std::string base31(31, 'k');
  std::string want(30, 'k');
  want += "10";
  EXPECT_EQ(WithSuffix(base31, 10), want);
  EXPECT_EQ(WithSuffix("ab.", 2), "ab2");
  EXPECT_EQ(Normalize("  Ünï@X.Test\t"), "ünï@x.test");
}

// Accounts in memory; SetUserUsername refuses names listed in taken_by_race.
class MemClaimer final : public Claimer {
 public:
  base::Result<model::User> GetUserByEmail(const base::Context&, std::string_view) override {
    return base::Fail(db::ErrNotFound);
  }
  base::Result<model::User> GetUserByUsername(const base::Context&, std::string_view name) override {
    auto it = names.find(std::string(name));
    if (it == names.end()) return base::Fail(db::ErrNotFound);
    model::User u;
    u.ID = it->second;
    return u;
  }
  base::Status SetUserUsername(const base::Context&, int64_t id, std::string_view name) override {
    if (race.contains(std::string(name))) return base::Fail("UNIQUE constraint failed: users.username");
    names[std::string(name)] = id;
    return base::Ok();
  }
  std::map<std::string, int64_t> names;
  std::map<std::string, int> race;
};

TEST(UsernameRules, EnsureUsernameTakesTheNextFreeCandidate) {
  base::Context ctx = base::Background();
  MemClaimer c;
  auto user = [](int64_t id, std::string email) {
    model::User u;
    u.ID = id;
    u.Email = std::move(email);
    return u;
  };
  model::User a = user(1, "anna@x.test"), b = user(2, "Anna@y.test");
  EXPECT_EQ(EnsureUsername(ctx, c, &a).value(), "anna");
  EXPECT_EQ(EnsureUsername(ctx, c, &b).value(), "anna2");
  EXPECT_EQ(b.Username, "anna2");
  EXPECT_EQ(EnsureUsername(ctx, c, &a).value(), "anna");  // has one: kept
  // A write lost to a concurrent claim moves on.
  c.race["bob"] = 1;
  model::User bob = user(3, "bob@x.test");
  EXPECT_EQ(EnsureUsername(ctx, c, &bob).value(), "bob2");
  // Reserved bases skip to their numbered variants.
  model::User adm = user(4, "admin@x.test");
  EXPECT_EQ(EnsureUsername(ctx, c, &adm).value(), "admin2");
  EXPECT_TRUE(base::Is(EnsureUsername(ctx, c, nullptr).error(), kErrNoSuchAccount));
  for (int i = 1; i <= 50; ++i) c.names[i == 1 ? "carl" : "carl" + std::to_string(i)] = 100 + i;
  model::User carl = user(5, "carl@x.test");
  auto none = EnsureUsername(ctx, c, &carl);
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), kErrInvalidUsername));
  EXPECT_EQ(none.error().message(),
            "invalid username: no free name derived from \"carl@x.test\" after 50 attempts");
  EXPECT_EQ(carl.Username, "");
}

}  // namespace
}  // namespace tavmo::identity
