// The local password driver, sessions and the recovery sign-in over a
// real catalogue.
#include "signin/auth/drivers/local/local.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "signin/auth/realm.h"
#include "base/log.h"
#include "base/strings.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "lib/crypto/bcrypt.h"
#include "lib/crypto/hash.h"
#include "lib/http/request.h"

namespace tavmo::auth::local {
namespace {

// bcrypt at the lowest cost keeps the suite fast where timing is not
// what is tested.
std::string localFastHash(std::string_view pw) { return crypto::BcryptHash(pw, 4).value(); }

class LocalDriverTest : public db::sqlstore::StoreTest {
 protected:
  model::User User(std::string email, std::string username, std::string hash, std::string role = "user") {
    auto u = store->CreateUser(ctx, email, hash, role, "en", "").value();
    if (!username.empty()) {
      EXPECT_TRUE(store->SetUserUsername(ctx, u.ID, username));
    }
    u.Username = username;
    return u;
  }
  http::Request Req(std::string_view authorization, std::string_view cookie) {
    http::Request r = http::NewRequest("GET", "/api/me");
    if (!authorization.empty()) r.header.Add("Authorization", std::string(authorization));
    if (!cookie.empty()) r.header.Add("Cookie", "tavmo_session=" + std::string(cookie));
    return r;
  }
  std::shared_ptr<Driver> drv() { return New(store); }
};

TEST_F(LocalDriverTest, LoginIssuesHashedSessionsThatAuthenticate) {
  model::User ann = User("ann@x.test", "ann", localFastHash("correct horse"));
  auto d = drv();
  ASSERT_TRUE(d->Init(ctx, Settings::object()));
  auto a = d->Login(ctx, " ANN@x.test ", "correct horse");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->User.ID, ann.ID);
  EXPECT_EQ(a->Token.size(), 64u);
  EXPECT_EQ(a->Token, base::ToLower(a->Token));
  auto b = d->Login(ctx, "ann", "correct horse");
  ASSERT_TRUE(b);
  EXPECT_NE(a->Token, b->Token);

  // The catalogue holds the token's SHA-256, never the token.
  std::string stored;
  ASSERT_TRUE(db_.QueryRow(ctx, "SELECT token FROM sessions ORDER BY id LIMIT 1").Scan(stored));
  EXPECT_EQ(stored, crypto::Sha256Hex(a->Token));
  EXPECT_FALSE(store->GetSessionByToken(ctx, a->Token));
  EXPECT_TRUE(store->GetUser(ctx, ann.ID)->LastLoginAt);

  EXPECT_EQ(d->Authenticate(Req("Bearer " + a->Token, "")).value().ID, ann.ID);
  EXPECT_EQ(d->Authenticate(Req("", b->Token)).value().ID, ann.ID);
  // A bearer header of blanks wins over a good cookie; a lower-case scheme
  // is no bearer token.
  EXPECT_TRUE(base::Is(d->Authenticate(Req("Bearer    ", b->Token)).error(), ErrUnauthorized));
  EXPECT_EQ(d->Authenticate(Req("bearer " + a->Token, b->Token)).value().ID, ann.ID);
  EXPECT_TRUE(base::Is(d->Authenticate(Req("", "")).error(), ErrUnauthorized));
  EXPECT_TRUE(base::Is(d->Authenticate(Req("Bearer " + stored, "")).error(), ErrUnauthorized));

  ASSERT_TRUE(d->Logout(ctx, a->Token));
  EXPECT_FALSE(d->Authenticate(Req("Bearer " + a->Token, "")));
  EXPECT_TRUE(d->Authenticate(Req("Bearer " + b->Token, "")));  // the other one stays
  EXPECT_TRUE(d->Logout(ctx, ""));

  // A session past its 12 hours no longer authenticates.
  ASSERT_TRUE(store->CreateSession(ctx, ann.ID, SessionKey("old"), base::Now() - std::chrono::seconds(1), "", ""));
  EXPECT_FALSE(d->Authenticate(Req("Bearer old", "")));
  auto s = store->GetSessionByToken(ctx, crypto::Sha256Hex(b->Token)).value();
  auto left = s.ExpiresAt - base::Now();
  EXPECT_GT(left, std::chrono::hours(12) - std::chrono::minutes(1));
  EXPECT_LE(left, std::chrono::hours(12));

  auto session = NewSessionAuthenticator(d);
  EXPECT_EQ(session->Name(), "session");
  EXPECT_EQ(session->Authenticate(Req("Bearer " + b->Token, "")).value().ID, ann.ID);
  EXPECT_TRUE(session->Init(ctx, Settings::object()));
  EXPECT_FALSE(NewSessionAuthenticator(New(nullptr))->Init(ctx, Settings::object()));
}

TEST_F(LocalDriverTest, RefusalsLookAlikeAndAreLogged) {
  User("ann@x.test", "ann", localFastHash("correct horse"));
  User("sso@x.test", "sso", "");
  User("bad@x.test", "bad", "$2b$10$short");
  auto d = drv();
  base::CapturedLog log;
  base::Logger saved = base::DefaultLogger();
  base::SetDefaultLogger(log.TextLogger());
  struct Case {
    std::string login, password, reason;
  } cases[] = {
      {"ann", "wrong", "password mismatch"},
      {"nobody@x.test", "wrong", "no such account"},
      {"1abc", "x", "no such account"},
      {"sso", "anything", "account has no local password"},
      {"bad", "x", "bad password hash"},
      {"ann", std::string(73, 'a'), "password mismatch"},
  };
  for (const auto& c : cases) {
    auto r = d->Login(ctx, c.login, c.password);
    ASSERT_FALSE(r) << c.login;
    EXPECT_EQ(r.error().message(), "auth: unauthorized") << c.login;
    EXPECT_TRUE(base::Is(r.error(), ErrUnauthorized));
    EXPECT_NE(log.Text().find(c.reason), std::string::npos) << c.reason;
  }
  std::string text = log.Text();
  base::SetDefaultLogger(saved);
  EXPECT_NE(text.find("level=INFO msg=\"local: login refused\" reason=\"account has no local password\""),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("correct horse"), std::string::npos);
  EXPECT_FALSE(New(nullptr)->Init(ctx, Settings::object()));
  EXPECT_EQ(New(nullptr)->Init(ctx, Settings::object()).error().message(), "local: nil store");
}

TEST_F(LocalDriverTest, LoginWithinARealm) {
  model::Provider p;
  p.Slug = p.Name = p.Realm = "acme";
  p.Enabled = true;
  auto acme = store->CreateProvider(ctx, p).value();
  model::User inTenant = User("jdoe@acme.corp", "jdoe", localFastHash("pw-acme-123"));
  ASSERT_TRUE(store->SetUserProvider(ctx, inTenant.ID, acme.ID, ""));
  User("plat@x.test", "plat", localFastHash("pw-plat-123"));
  auto realm = std::make_shared<LoginRealm>();
  realm->Tenant = acme;
  realm->Named = true;
  realm->Token = "corp";
  base::Context rc = WithLoginRealm(ctx, realm);
  auto d = drv();
  EXPECT_EQ(d->Login(rc, "jdoe", "pw-acme-123").value().User.ID, inTenant.ID);
  EXPECT_TRUE(base::Is(d->Login(rc, "plat", "pw-plat-123").error(), ErrUnauthorized));
}

TEST_F(LocalDriverTest, UnknownAccountsCostAsMuchAsWrongPasswords) {
  User("ann@x.test", "ann", HashPassword("correct horse").value());
  auto d = drv();
  auto elapsed = [&](std::string_view login) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(d->Login(ctx, login, "wrong password"));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  // Interleaved so load on the machine hits both kinds alike; a round
  // that a burst of load spoils is tried again.
  double ratio = 0;
  for (int round = 0; round < 3; ++round) {
    std::vector<double> wrong, unknown;
    for (int i = 0; i < 30; ++i) {
      wrong.push_back(elapsed("ann@x.test"));
      unknown.push_back(elapsed("ghost@x.test"));
    }
    double a = median(wrong), b = median(unknown);
    ratio = std::max(a, b) / std::min(a, b);
    if (ratio < 1.2) break;
  }
  EXPECT_LT(ratio, 1.2);
}

TEST(LocalPasswords, HashAndCheck) {
  EXPECT_TRUE(base::Is(CheckPassword("seven77").error(), ErrPasswordTooShort));
  EXPECT_TRUE(CheckPassword("ççççççççç"));
  EXPECT_TRUE(CheckPassword("çççççççç"));  // 8 two-byte characters
  EXPECT_FALSE(CheckPassword("ççç"));
  auto h = HashPassword("long enough");
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->starts_with("$2b$10$"));
  EXPECT_EQ(h->size(), 60u);
  EXPECT_TRUE(base::Is(HashPassword(std::string(73, 'x')).error(), crypto::kErrPasswordTooLong));
}

TEST(LocalPasswords, SessionTokenExtraction) {
  http::Request r = http::NewRequest("GET", "/");
  r.header.Add("Authorization", "Bearer  abc ");
  EXPECT_EQ(ExtractToken(r), "abc");
  http::Request c = http::NewRequest("GET", "/");
  c.header.Add("Authorization", "Basic xyz");
  c.header.Add("Cookie", "a=1; tavmo_session=cookie-token");
  EXPECT_EQ(ExtractToken(c), "cookie-token");
  http::Request n = http::NewRequest("GET", "/");
  EXPECT_EQ(ExtractToken(n), "");
}

class RecoveryTest : public LocalDriverTest {};

TEST_F(RecoveryTest, BootstrapAdminRecord) {
  EXPECT_EQ(BootstrapAdminID(ctx, *store).value(), 0);
  for (auto [stored, want] : std::vector<std::pair<std::string, int64_t>>{{" 42 ", 42}, {"", 0}, {"  ", 0}}) {
    ASSERT_TRUE(store->UpsertSetting(ctx, kBootstrapAdminSetting, stored));
    EXPECT_EQ(BootstrapAdminID(ctx, *store).value(), want) << stored;
  }
  for (std::string bad : {"0", "abc", "-3", "9x"}) {
    ASSERT_TRUE(store->UpsertSetting(ctx, kBootstrapAdminSetting, bad));
    auto r = BootstrapAdminID(ctx, *store);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "setting auth.bootstrap_admin_id holds " + base::Quote(bad) + ", not a user id");
    EXPECT_FALSE(EnsureBootstrapAdmin(ctx, *store));
  }
  ASSERT_TRUE(store->DeleteSettingsWithPrefix(ctx, kBootstrapAdminSetting));

  // The first administrator with a password is chosen and recorded.
  User("u@x.test", "", localFastHash("pw-user-123"));
  User("a7@x.test", "", "", "admin");
  model::User a9 = User("a9@x.test", "", localFastHash("pw-9-12345"), "admin");
  User("a12@x.test", "", localFastHash("pw-12-1234"), "admin");
  auto chosen = EnsureBootstrapAdmin(ctx, *store).value();
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->ID, a9.ID);
  EXPECT_EQ(BootstrapAdminID(ctx, *store).value(), a9.ID);
  // A deleted record is kept and nobody else is chosen.
  ASSERT_TRUE(store->DeleteUser(ctx, a9.ID));
  EXPECT_FALSE(EnsureBootstrapAdmin(ctx, *store).value());
  EXPECT_EQ(BootstrapAdminID(ctx, *store).value(), a9.ID);
}

TEST_F(RecoveryTest, OnlyTheBootstrapAdministratorSignsIn) {
  model::User boss = User("boss@x.test", "boss", localFastHash("pw-boss-123"), "admin");
  model::User other = User("other@x.test", "other", localFastHash("pw-other-12"), "admin");
  auto rec = NewRecoveryLogin(store);
  EXPECT_EQ(rec->Name(), "recovery");
  EXPECT_TRUE(base::Is(rec->Login(ctx, "boss", "pw-boss-123").error(), ErrUnauthorized));  // none recorded
  ASSERT_TRUE(RecordBootstrapAdmin(ctx, *store, boss.ID));
  auto ok = rec->Login(ctx, "boss@x.test", "pw-boss-123");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->User.ID, boss.ID);
  EXPECT_TRUE(base::Is(rec->Login(ctx, "boss", "wrong").error(), ErrUnauthorized));
  EXPECT_TRUE(base::Is(rec->Login(ctx, "other", "pw-other-12").error(), ErrUnauthorized));
  EXPECT_TRUE(base::Is(rec->Login(ctx, "ghost", "x").error(), ErrUnauthorized));
  ASSERT_TRUE(rec->Logout(ctx, ok->Token));
  EXPECT_FALSE(store->GetSessionByToken(ctx, SessionKey(ok->Token)));
  // No longer an administrator: refused even with the right password.
  ASSERT_TRUE(store->UpdateUserRole(ctx, boss.ID, "user"));
  EXPECT_TRUE(base::Is(rec->Login(ctx, "boss", "pw-boss-123").error(), ErrUnauthorized));
  ASSERT_TRUE(store->UpsertSetting(ctx, kBootstrapAdminSetting, "junk"));
  auto corrupt = rec->Login(ctx, "boss", "pw-boss-123");
  ASSERT_FALSE(corrupt);
  EXPECT_FALSE(base::Is(corrupt.error(), ErrUnauthorized));
  EXPECT_EQ(corrupt.error().message(),
            "recovery: read bootstrap administrator: setting auth.bootstrap_admin_id holds \"junk\", not a user id");
  (void)other;
}

}  // namespace
}  // namespace tavmo::auth::local
