// Accounts and sessions: creation into the default tenant, e-mail lookups
// in normal form, field setters, deletion with share links and what the
// schema removes with an account, and session expiry by instant.
#include <gtest/gtest.h>

#include "catalogue/db/not_found.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "lib/sql/sql.h"
#include "catalogue/model/accounts.h"

namespace tavmo::db::sqlstore {
namespace {

class UsersTest : public StoreTest {
 protected:
  model::User MakeUser(std::string_view email) {
    auto u = store->CreateUser(ctx, email, "$2b$hash", "user", "en", "UTC");
    EXPECT_TRUE(u) << (u ? "" : u.error().message());
    return u.value_or(model::User{});
  }
  int64_t Count(std::string_view stmt, int64_t arg) {
    int64_t n = -1;
    auto st = db_.QueryRow(ctx, stmt, arg).Scan(n);
    EXPECT_TRUE(st) << stmt;
    return n;
  }
};

TEST_F(UsersTest, CreateUserJoinsTheDefaultTenantWhenThereIsOne) {
  Exec("DELETE FROM providers WHERE slug='default'");
  model::User a = MakeUser("a@x.test");
  EXPECT_FALSE(a.ProviderID);
  EXPECT_TRUE(a.Enabled);
  EXPECT_EQ(a.AuthSource, "local");
  EXPECT_EQ(a.Username, "");
  Exec("INSERT INTO providers (slug, name) VALUES ('default', 'Default')");
  model::User b = MakeUser("b@x.test");
  ASSERT_TRUE(b.ProviderID);
  // A duplicate address is the database's unique-constraint error.
  EXPECT_FALSE(store->CreateUser(ctx, "b@x.test", "", "user", "en", "UTC"));
  EXPECT_EQ(store->CountUsers(ctx).value(), 2);
}

TEST_F(UsersTest, EmailsAreKeptAndComparedInNormalForm) {
  model::User a = MakeUser("  Anna@X.Test ");
  EXPECT_EQ(a.Email, "anna@x.test");
  for (std::string_view probe : {"anna@x.test", "ANNA@x.test", " Anna@X.TEST"}) {
    auto got = store->GetUserByEmail(ctx, probe);
    ASSERT_TRUE(got) << probe;
    EXPECT_EQ(got->ID, a.ID);
  }
  auto missing = store->GetUserByEmail(ctx, "anne@x.test");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));

  ASSERT_TRUE(store->UpdateUserEmail(ctx, a.ID, "ANNA@Y.test"));
  EXPECT_EQ(store->GetUser(ctx, a.ID).value().Email, "anna@y.test");

  Exec("INSERT INTO providers (slug, name) VALUES ('acme', 'Acme')");
  int64_t acme = 0;
  ASSERT_TRUE(db_.QueryRow(ctx, "SELECT id FROM providers WHERE slug='acme'").Scan(acme));
  EXPECT_FALSE(store->GetUserByProviderEmail(ctx, acme, "anna@y.test").value());
  ASSERT_TRUE(store->SetUserProvider(ctx, a.ID, acme, ""));
  auto in = store->GetUserByProviderEmail(ctx, acme, "Anna@Y.test").value();
  ASSERT_TRUE(in);
  EXPECT_EQ(in->ID, a.ID);
  EXPECT_EQ(store->ListUsersByProvider(ctx, acme).value().size(), 1u);
}

TEST_F(UsersTest, LookupsByUsernameAndDirectoryID) {
  model::User a = MakeUser("a@x.test");
  model::User b = MakeUser("b@x.test");  // empty directory id
  ASSERT_TRUE(store->SetUserUsername(ctx, a.ID, "anna"));
  ASSERT_TRUE(store->SetUserDirectoryID(ctx, a.ID, "uid-1"));
  EXPECT_EQ(store->GetUserByUsername(ctx, "anna").value().ID, a.ID);
  EXPECT_EQ(store->GetUserByDirectoryID(ctx, "uid-1").value().ID, a.ID);
  auto empty = store->GetUserByDirectoryID(ctx, "");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(IsNotFound(empty.error()));
  // The unique index settles two claims of one name.
  EXPECT_FALSE(store->SetUserUsername(ctx, b.ID, "anna"));
  auto list = store->ListUsers(ctx).value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_LT(list[0].ID, list[1].ID);
}

TEST_F(UsersTest, FieldSettersAndTwoFactorStates) {
  model::User a = MakeUser("a@x.test");
  ASSERT_TRUE(store->SetUserAdminByGroup(ctx, a.ID));
  model::User got = store->GetUser(ctx, a.ID).value();
  EXPECT_EQ(got.Role, "admin");
  EXPECT_TRUE(got.AdminByGroup);
  ASSERT_TRUE(store->UpdateUserRole(ctx, a.ID, "admin"));
  EXPECT_FALSE(store->GetUser(ctx, a.ID).value().AdminByGroup);

  Exec("UPDATE users SET disabled_reason='manual' WHERE id=?", a.ID);
  ASSERT_TRUE(store->SetUserEnabledByDirectory(ctx, a.ID, false));
  got = store->GetUser(ctx, a.ID).value();
  EXPECT_FALSE(got.Enabled);
  EXPECT_EQ(got.DisabledReason, "directory");
  ASSERT_TRUE(store->SetUserEnabledByDirectory(ctx, a.ID, true));
  got = store->GetUser(ctx, a.ID).value();
  EXPECT_TRUE(got.Enabled);
  EXPECT_EQ(got.DisabledReason, "");

  ASSERT_TRUE(store->SetTotpPendingSecret(ctx, a.ID, "sealed-pending", std::nullopt));
  std::string codes;
  ASSERT_TRUE(db_.QueryRow(ctx, "SELECT totp_recovery_codes_json FROM users WHERE id=?", a.ID).Scan(codes));
  EXPECT_EQ(codes, "null");
  ASSERT_TRUE(store->SetTotpPendingSecret(ctx, a.ID, "sealed-pending", Strings{"c1", "c2"}));
  got = store->GetUser(ctx, a.ID).value();
  EXPECT_FALSE(got.TOTPEnabled);
  EXPECT_EQ(got.TOTPPendingSecret, "sealed-pending");
  EXPECT_EQ(got.TOTPRecoveryCodes, (std::vector<std::string>{"c1", "c2"}));
  ASSERT_TRUE(store->ActivateTotp(ctx, a.ID));
  got = store->GetUser(ctx, a.ID).value();
  EXPECT_TRUE(got.TOTPEnabled);
  EXPECT_EQ(got.TOTPSecret, "sealed-pending");
  EXPECT_EQ(got.TOTPPendingSecret, "");
  ASSERT_TRUE(store->ClearTotp(ctx, a.ID));
  ASSERT_TRUE(db_.QueryRow(ctx, "SELECT totp_recovery_codes_json FROM users WHERE id=?", a.ID).Scan(codes));
  EXPECT_EQ(codes, "[]");
  EXPECT_FALSE(store->GetUser(ctx, a.ID).value().TOTPEnabled);

  ASSERT_TRUE(store->UpdateUserLocale(ctx, a.ID, "de", "Europe/Berlin"));
  ASSERT_TRUE(store->TouchLastLogin(ctx, a.ID));
  got = store->GetUser(ctx, a.ID).value();
  EXPECT_EQ(got.Locale, "de");
  EXPECT_EQ(got.Timezone, "Europe/Berlin");
  EXPECT_TRUE(got.LastLoginAt);
  // An id that matches no row is no error.
  EXPECT_TRUE(store->UpdateUserDisplayName(ctx, 9999, "x"));
}

TEST_F(UsersTest, SetUserProviderClearsTheIssuerOnlyWithoutASubjectAndDropsForeignGroups) {
  model::User a = MakeUser("a@x.test");
  Exec("INSERT INTO providers (slug, name) VALUES ('t1', 'T1'), ('t2', 'T2')");
  Exec("UPDATE users SET oidc_issuer='https://idp', oidc_subject='s0' WHERE id=?", a.ID);
  Exec("INSERT INTO user_groups (name, provider_id, tenant_key) VALUES ('own', 1, 1), ('other', 2, 2), ('all', NULL, 0)");
  Exec("INSERT INTO user_group_members (group_id, user_id) SELECT id, ? FROM user_groups", a.ID);
  ASSERT_TRUE(store->SetUserProvider(ctx, a.ID, 1, "s1"));
  model::User got = store->GetUser(ctx, a.ID).value();
  EXPECT_EQ(got.OIDCIssuer, "https://idp");
  EXPECT_EQ(got.OIDCSubject, "s1");
  EXPECT_EQ(got.ProviderID, 1);
  auto groups = store->ListUserGroupMemberships(ctx, a.ID).value();
  ASSERT_EQ(groups.size(), 2u);  // own and all; other went
  ASSERT_TRUE(store->SetUserProvider(ctx, a.ID, 1, ""));
  got = store->GetUser(ctx, a.ID).value();
  EXPECT_EQ(got.OIDCIssuer, "");
  EXPECT_EQ(got.OIDCSubject, "");
}

TEST_F(UsersTest, DeleteUserRemovesLinksSessionsAndCredentialsButKeepsAppPages) {
  model::User a = MakeUser("a@x.test");
  model::User keep = MakeUser("keep@x.test");
  model::Storage st = MakeStorage("docs");
  model::Node f = MakeNode(st.ID, "/docs/f.txt", "file", std::nullopt, 5);
  Exec("INSERT INTO shares (node_id, token, created_by) VALUES (?, 'live1', ?), (?, 'live2', ?)", f.ID, a.ID, f.ID,
       a.ID);
  Exec("INSERT INTO shares (node_id, token, created_by, expires_at) VALUES (?, 'gone', ?, '2001-01-01 00:00:00')",
       f.ID, a.ID);
  Exec("INSERT INTO shares (node_id, token, created_by, plugin_id, page_id) VALUES (?, 'page', ?, 3, 'p1')", f.ID,
       a.ID);
  Exec("INSERT INTO shares (node_id, token, created_by) VALUES (?, 'other', ?)", f.ID, keep.ID);
  ASSERT_TRUE(store->CreateSession(ctx, a.ID, std::string(64, 'a'), base::Now() + base::hours(1), "", ""));
  Exec("INSERT INTO api_tokens (user_id, token_hash) VALUES (?, 'h1')", a.ID);
  Exec("INSERT INTO ssh_public_keys (user_id, fingerprint, public_key) VALUES (?, 'fp', 'k')", a.ID);
  Exec("INSERT INTO s3_access_keys (access_key_id, secret_enc, user_id) VALUES ('AK', 'sealed', ?)", a.ID);

  EXPECT_EQ(store->DeleteUserWithLinks(ctx, a.ID).value(), 2);
  auto gone = store->GetUser(ctx, a.ID);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsNotFound(gone.error()));
  for (std::string_view t : {"sessions", "api_tokens", "ssh_public_keys", "s3_access_keys"})
    EXPECT_EQ(Count(fmt::format("SELECT COUNT(*) FROM {} WHERE user_id=?", t), a.ID), 0) << t;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shares WHERE created_by=?", keep.ID), 1);
  std::optional<int64_t> creator = 1;
  ASSERT_TRUE(db_.QueryRow(ctx, "SELECT created_by FROM shares WHERE token='page'").Scan(creator));
  EXPECT_FALSE(creator);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shares WHERE ?=0", 0), 2);  // the app page and the other account's
}

TEST_F(UsersTest, SessionsAreLiveUntilTheirInstant) {
  model::User a = MakeUser("a@x.test");
  // Twelve hours from now, written in a zone two hours east of UTC: it is
  // the instant that counts, so it is live now and dead in 13 hours.
  base::Time now = base::Now();
  std::string local = base::FormatRFC3339(now + base::hours(14));  // "...Z"
  local = local.substr(0, local.size() - 1) + "+02:00";
  base::Time expiry = base::ParseRFC3339(local).value();
  ASSERT_LT(expiry, now + base::hours(13));
  std::string tok(64, 'l'), old(64, 'o'), other(64, 'x');
  auto s = store->CreateSession(ctx, a.ID, tok, expiry, "203.0.113.9", "ua");
  ASSERT_TRUE(s);
  EXPECT_GT(s->ID, 0);
  ASSERT_TRUE(store->CreateSession(ctx, a.ID, old, now - base::minutes(1), "", ""));
  ASSERT_TRUE(store->CreateSession(ctx, a.ID, other, now + base::hours(1), "", ""));
  Exec("UPDATE sessions SET ip=NULL, user_agent=NULL WHERE token=?", other);

  model::Session got = store->GetSessionByToken(ctx, tok).value();
  EXPECT_EQ(got.UserID, a.ID);
  EXPECT_EQ(got.IP, "203.0.113.9");
  EXPECT_EQ(base::UnixSeconds(got.ExpiresAt), base::UnixSeconds(expiry));
  EXPECT_EQ(store->GetSessionByToken(ctx, other).value().UserAgent, "");
  auto dead = store->GetSessionByToken(ctx, old);
  ASSERT_FALSE(dead);
  EXPECT_TRUE(IsNotFound(dead.error()));
  EXPECT_EQ(store->CountActiveSessions(ctx).value(), 2);

  // The ID token reaches expired sessions too; a missing row gives "".
  ASSERT_TRUE(store->SetSessionIDToken(ctx, old, "idt"));
  EXPECT_EQ(store->GetSessionIDToken(ctx, old).value(), "idt");
  EXPECT_EQ(store->GetSessionIDToken(ctx, std::string(64, 'z')).value(), "");
  ASSERT_TRUE(store->DeleteExpiredSessions(ctx));
  EXPECT_EQ(store->GetSessionIDToken(ctx, old).value(), "");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sessions WHERE user_id=?", a.ID), 2);

  ASSERT_TRUE(store->DeleteSessionsForUser(ctx, a.ID, tok));
  EXPECT_TRUE(store->GetSessionByToken(ctx, tok));
  EXPECT_FALSE(store->GetSessionByToken(ctx, other));
  ASSERT_TRUE(store->DeleteSessionsForUser(ctx, a.ID, ""));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sessions WHERE user_id=?", a.ID), 0);
  ASSERT_TRUE(store->DeleteSession(ctx, tok));  // none left: no error
}

TEST_F(UsersTest, DeleteSettingsWithPrefixRemovesOnlyThatPrefix) {
  for (std::string_view k : {"plugin.a.x", "plugin.a.y", "plugin.ab", "other", "plügin.a"})
    ASSERT_TRUE(store->UpsertSetting(ctx, k, "1"));
  ASSERT_TRUE(store->DeleteSettingsWithPrefix(ctx, "plugin.a."));
  ASSERT_TRUE(store->DeleteSettingsWithPrefix(ctx, "plü"));
  auto left = store->ListSettings(ctx).value();
  EXPECT_EQ(left.size(), 2u);
  EXPECT_TRUE(left.contains("plugin.ab"));
  EXPECT_TRUE(left.contains("other"));
  EXPECT_FALSE(store->DeleteSettingsWithPrefix(ctx, ""));
  EXPECT_EQ(store->ListSettings(ctx).value().size(), 2u);
}

}  // namespace
}  // namespace tavmo::db::sqlstore
