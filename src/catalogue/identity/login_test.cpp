// Login-name resolution, tenants, derived addresses, operating-system
// logins, the bootstrap claim and display-name proposals.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "catalogue/db/not_found.h"
#include "catalogue/identity/identity.h"

namespace tavmo::identity {
namespace {

// Accounts in memory, counting lookups.
class LoginMemStore final : public Claimer {
 public:
  model::User& Add(int64_t id, std::string email, std::string username, std::optional<int64_t> tenant = {}) {
    model::User u;
    u.ID = id;
    u.Email = std::move(email);
    u.Username = std::move(username);
    u.ProviderID = tenant;
    return users.emplace_back(u);
  }
  base::Result<model::User> GetUserByEmail(const base::Context&, std::string_view email) override {
    ++lookups;
    if (fail) return base::Fail("disk on fire");
    for (const auto& u : users)
      if (u.Email == email) return u;
    return base::Fail(db::ErrNotFound);
  }
  base::Result<model::User> GetUserByUsername(const base::Context&, std::string_view name) override {
    ++lookups;
    if (fail) return base::Fail("disk on fire");
    for (const auto& u : users)
      if (!u.Username.empty() && u.Username == name) return u;
    return base::Fail(db::ErrNotFound);
  }
  base::Status SetUserUsername(const base::Context&, int64_t id, std::string_view name) override {
    for (auto& u : users)
      if (u.ID == id) u.Username = std::string(name);
    return base::Ok();
  }
  std::vector<model::User> users;
  int lookups = 0;
  bool fail = false;
};

TEST(LoginNames, ResolveGlobally) {
  base::Context ctx = base::Background();
  LoginMemStore s;
  s.Add(1, "ann@x.test", "admin");
  s.Add(2, "bob@x.test", "bob");
  EXPECT_EQ(Resolve(ctx, s, "  Admin ").value().ID, 1);  // reserved names resolve
  EXPECT_EQ(Resolve(ctx, s, "BOB@X.test").value().ID, 2);
  s.lookups = 0;
  for (std::string_view bad : {"1abc", "", "  ", "a b"}) {
    auto r = Resolve(ctx, s, bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), kErrNoSuchAccount)) << bad;
  }
  EXPECT_EQ(s.lookups, 0);  // malformed names are never looked up
  EXPECT_TRUE(base::Is(Resolve(ctx, s, "nobody@x.test").error(), kErrNoSuchAccount));
  s.fail = true;
  auto broken = Resolve(ctx, s, "bob");
  ASSERT_FALSE(broken);
  EXPECT_FALSE(base::Is(broken.error(), kErrNoSuchAccount));
}

TEST(LoginNames, ResolveInTenant) {
  base::Context ctx = base::Background();
  LoginMemStore s;
  s.Add(1, "someone@x.test", "jdoe", 7);
  s.Add(2, "jdoe@eu.corp", "jdoe7", 7);
  s.Add(3, "kim@x.test", "kim", 9);
  s.Add(4, "main@x.test", "mainer");
  Tenant t{7, "eu", false, "corp"};
  // The derived address comes before the username.
  EXPECT_EQ(ResolveIn(ctx, s, &t, "JDoe").value().ID, 2);
  // Another tenant's account is never the answer.
  EXPECT_TRUE(base::Is(ResolveIn(ctx, s, &t, "kim").error(), kErrNoSuchAccount));
  EXPECT_TRUE(base::Is(ResolveIn(ctx, s, &t, "kim@x.test").error(), kErrNoSuchAccount));
  EXPECT_TRUE(base::Is(ResolveIn(ctx, s, &t, "ghost").error(), kErrNoSuchAccount));
  EXPECT_TRUE(base::Is(ResolveIn(ctx, s, &t, "mainer").error(), kErrNoSuchAccount));
  Tenant main{1, "", true, "local"};
  EXPECT_EQ(ResolveIn(ctx, s, &main, "mainer").value().ID, 4);
  EXPECT_EQ(ResolveIn(ctx, s, nullptr, "kim").value().ID, 3);

  model::User none, t0, t7;
  t0.ProviderID = 0;
  t7.ProviderID = 7;
  EXPECT_TRUE(main.Owns(&none));
  EXPECT_TRUE(main.Owns(&t0));
  EXPECT_FALSE(main.Owns(&t7));
  EXPECT_TRUE(t.Owns(&t7));
  EXPECT_FALSE(t.Owns(&none));
  EXPECT_FALSE(t.Owns(nullptr));
  Tenant zero{0, "", false, ""};
  EXPECT_FALSE(zero.Owns(&t7));

  model::User& jdoe = s.users[1];
  EXPECT_TRUE(Names(&jdoe, " JDOE@eu.corp "));
  EXPECT_TRUE(Names(&jdoe, "jdoe7"));
  EXPECT_FALSE(Names(&jdoe, "jdoe"));
  EXPECT_TRUE(NamesIn(&jdoe, "jdoe", "eu", "corp"));
  EXPECT_FALSE(NamesIn(&jdoe, "jdoe", "", "corp"));
  EXPECT_FALSE(Names(nullptr, "x"));
}

TEST(LoginNames, EmailTokensAndDerivedAddresses) {
  EXPECT_EQ(EmailToken(" @Corp.Example ").value(), "corp.example");
  EXPECT_EQ(EmailToken("").value(), "local");
  for (std::string_view bad : {"bad_token", ".corp", "corp-", "a..b", "ü"}) {
    auto r = EmailToken(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(base::Is(r.error(), kErrEmailToken));
  }
  EXPECT_EQ(EmailToken("bad_token").error().message(),
            "identity: the e-mail token must be letters, digits, dots and dashes: \"bad_token\"");
  EXPECT_EQ(TokenDomain("", " Corp "), "corp");
  EXPECT_EQ(TokenDomain(" EU ", "corp"), "eu.corp");
  EXPECT_EQ(TokenDomain("", ""), "local");
  EXPECT_EQ(DeriveEmail("JDoe", "", "", "corp"), "jdoe@corp");
  EXPECT_EQ(DeriveEmail("jdoe", "", "eu", "corp"), "jdoe@eu.corp");
  EXPECT_EQ(DeriveEmail("jdoe", " @Example.COM", "eu", "corp"), "jdoe@example.com");
  EXPECT_EQ(DeriveEmail("a@b", "", "", "corp"), "a@b");
  EXPECT_EQ(DeriveEmail("", "", "", "corp"), "");
  EXPECT_EQ(LoginNameOf("JDoe@EU.corp", "eu", "corp"), "jdoe");
  EXPECT_EQ(LoginNameOf("jdoe@corp", "eu", "corp"), std::nullopt);
  EXPECT_EQ(LoginNameOf("@eu.corp", "eu", "corp"), std::nullopt);
  EXPECT_EQ(LoginNameOf("a@b@eu.corp", "eu", "corp"), std::nullopt);
}

class LoginFakeHost final : public SystemAccountChecker {
 public:
  base::Result<bool> IsSystemAccount(const base::Context&, std::string_view name) override {
    if (name == "flaky") return base::Fail("getpwnam failed");
    return name == "svc";
  }
};

TEST(LoginNames, OperatingSystemLogins) {
  for (std::string_view f : {"_apt", "systemd-network", "Postgres", "tavmo", "admin", "www-data"})
    EXPECT_TRUE(ForbiddenAccount(f)) << f;
  EXPECT_FALSE(ForbiddenAccount(""));
  EXPECT_FALSE(ForbiddenAccount("jdoe"));
  base::Context ctx = base::Background();
  LoginFakeHost host;
  struct Case {
    std::string login, name, code;
  } cases[] = {
      {" Root ", "root", "forbidden_account"},
      {"1abc", "1abc", "invalid_name"},
      {"svc", "svc", "forbidden_account"},
      {"flaky", "flaky", "forbidden_account"},
      {"JDoe", "jdoe", ""},
  };
  for (const auto& c : cases) {
    OSLoginCheck r = CheckOSLogin(ctx, c.login, &host);
    EXPECT_EQ(r.Name, c.name);
    EXPECT_EQ(r.Refusal, c.code) << c.login;
  }
  EXPECT_EQ(CheckOSLogin(ctx, "svc", nullptr).Refusal, "");
}

TEST(LoginNames, ClaimBootstrap) {
  base::Context ctx = base::Background();
  LoginMemStore s;
  model::User& first = s.Add(1, "a@x.test", "a");
  EXPECT_TRUE(ClaimBootstrap(ctx, s, &first));
  EXPECT_EQ(first.Username, "admin");
  EXPECT_TRUE(ClaimBootstrap(ctx, s, &first));  // already named
  model::User second = s.Add(2, "b@x.test", "bee");
  auto st = ClaimBootstrap(ctx, s, &second);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), kErrReservedUsername));
  EXPECT_EQ(st.error().message(), "reserved username: \"admin\" already belongs to account 1");
  EXPECT_EQ(second.Username, "bee");
  EXPECT_TRUE(base::Is(ClaimBootstrap(ctx, s, nullptr).error(), kErrNoSuchAccount));
}

TEST(LoginNames, SuggestName) {
  EXPECT_EQ(SuggestName("mary-jane.o_neil@x.test", "en"), "Mary Jane O Neil");
  EXPECT_EQ(SuggestName(" ivan..petrov+news@x.test ", "en"), "Ivan Petrov");
  EXPECT_EQ(SuggestName("ilker@x.test", "tr"), "İlker");
  EXPECT_EQ(SuggestName("ilker@x.test", "not a tag!"), "Ilker");
  EXPECT_EQ(SuggestName("ömer@x.test", "de"), "Ömer");
  EXPECT_EQ(SuggestName("\xff" "ab.cd", "en"), "\xff" "ab Cd");
}

}  // namespace
}  // namespace tavmo::identity
