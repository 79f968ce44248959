// Account administration through the real executable: creating accounts
// under the account rules (refusals with a sentence and the field, and no
// row left behind), what an API token and a delegated administrator may
// not do, invitations with and without a mailer, the last administrator,
// password resets that end sessions, and addresses a directory claims.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/ldap/ldap_testing.h"
#include "support/fm_server.h"
#include "support/smtp_sink.h"
#include "support/token_rows.h"

namespace {

namespace fs = std::filesystem;
namespace testproc = tavmo::testproc;
using nlohmann::json;
using testproc::Answer;
using testproc::FmServer;

// The characters the server makes passwords of, written out here on their
// own: letters and digits without I, O, i, l, o, 0, 1, and seven symbols.
constexpr std::string_view kMadeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghjkmnpqrstuvwxyz23456789!@#$%&*";
constexpr const char* kToken = "users-admin-token-of-root";
constexpr const char* kDelegateToken = "users-admin-token-of-dana";

bool madePassword(const std::string& p) {
  return p.size() == 16 && p.find_first_not_of(kMadeAlphabet) == std::string::npos;
}

json usersParse(const Answer& a) { return json::parse(a.body, nullptr, false); }

// Every file under dir holding needle.
std::vector<std::string> filesHolding(const fs::path& dir, const std::string& needle) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.find(needle) != std::string::npos) out.push_back(e.path().string());
  }
  return out;
}

class UsersAdminTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    srv_ = new FmServer("users_admin");
    // dana and tara administer accounts without being administrators;
    // tara has chosen no language, so her browser's language is used.
    srv_->Start({FmServer::AccountRow("dana@users.test", "dana", "user"),
                 FmServer::AccountRow("tara@users.test", "tara", "user"),
                 FmServer::AccountRow("rich@users.test", "rich", "user"),
                 FmServer::AccountRow("plain@users.test", "plain", "viewer"),
                 "INSERT INTO user_permissions (user_id, overrides_json) SELECT id, '{\"admin.audit\":\"allow\"}' "
                 "FROM users WHERE email = 'rich@users.test'",
                 "UPDATE users SET locale = '' WHERE email = 'tara@users.test'",
                 "INSERT INTO user_permissions (user_id, overrides_json) SELECT id, '{\"admin.users\":\"allow\"}' "
                 "FROM users WHERE email IN ('dana@users.test', 'tara@users.test')",
                 testproc::AdminTokenRow("root@users.test", kToken), testproc::AdminTokenRow("dana@users.test", kDelegateToken)},
                {"TAVMO_ADMIN_EMAIL=root@users.test", "TAVMO_PUBLIC_URL=https://files.users.test"});
    admin_ = new std::string(srv_->SignIn("admin"));
    dana_ = new std::string(srv_->SignIn("dana@users.test"));
    tara_ = new std::string(srv_->SignIn("tara@users.test"));
  }
  static void TearDownTestSuite() {
    delete srv_;
    delete admin_;
    delete dana_;
    delete tara_;
    srv_ = nullptr;
  }

  static Answer call(const std::string& method, const std::string& path, const std::string& who,
                     const json& body = nullptr, const std::string& more = "") {
    std::string headers = who + more;
    if (body.is_null()) return testproc::Send(srv_->port(), method, path, headers);
    return testproc::Send(srv_->port(), method, path, headers + "Content-Type: application/json\r\n", body.dump());
  }
  static Answer create(const json& body, const std::string& who = *admin_, const std::string& more = "") {
    return call("POST", "/api/admin/users", who, body, more);
  }
  static std::string token(const char* t) { return std::string("X-Tavmo-Token: ") + t + "\r\n"; }
  static std::string rows() { return srv_->SQL("SELECT count(*) FROM users"); }
  static std::string idOf(const std::string& email) {
    return srv_->SQL("SELECT id FROM users WHERE email = ?", {email});
  }
  static Answer login(const std::string& email, const std::string& password) {
    return srv_->PostJSON("/api/auth/login", "", json{{"email", email}, {"password", password}});
  }
  static std::string cookieOf(const Answer& signedIn) {
    return "Cookie: tavmo_session=" + usersParse(signedIn).value("token", "") + "\r\n";
  }

  static inline FmServer* srv_ = nullptr;
  static inline std::string* admin_ = nullptr;
  static inline std::string* dana_ = nullptr;
  static inline std::string* tara_ = nullptr;
};

TEST_F(UsersAdminTest, CreatedAccountIsNormalisedHashedAndSignsIn) {
  Answer a = create(
      {{"email", " Bob@Example.test "}, {"password", "correct-horse"}, {"username", "bob"}, {"display_name", "Bob B"}});
  ASSERT_EQ(a.status, 200) << a.body;
  json j = usersParse(a);
  EXPECT_EQ(j["email"], "bob@example.test");
  EXPECT_EQ(j["role"], "user");
  EXPECT_EQ(j["enabled"], true);
  EXPECT_EQ(j["username"], "bob");
  EXPECT_EQ(j["display_name"], "Bob B");
  EXPECT_FALSE(j.contains("password_hash")) << a.body;
  EXPECT_FALSE(j.contains("invite")) << a.body;
  EXPECT_EQ(a.body.find("correct-horse"), std::string::npos);
  std::string hash = srv_->SQL("SELECT password_hash FROM users WHERE email = 'bob@example.test'");
  EXPECT_TRUE(hash.starts_with("$2b$10$")) << hash;

  Answer in = login("bob@example.test", "correct-horse");
  ASSERT_EQ(in.status, 200) << in.body;
  EXPECT_EQ(usersParse(in)["user"]["role"], "user");
  // The account reads back as it was made.
  Answer read = call("GET", "/api/admin/users/" + idOf("bob@example.test"), *admin_);
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(usersParse(read)["email"], "bob@example.test");
  Answer listed = call("GET", "/api/admin/users?q=bob", *admin_);
  ASSERT_EQ(listed.status, 200) << listed.body;
  ASSERT_EQ(usersParse(listed).size(), 1u) << listed.body;
}

TEST_F(UsersAdminTest, RefusalsNameTheFieldInASentenceAndAddNoRow) {
  ASSERT_EQ(create({{"email", "taken@users.test"}, {"password", "correct-horse"}}).status, 200);
  struct Case {
    const char* name;
    json body;
    std::string* who;  // the caller's cookie
    std::string lang;  // Accept-Language, "" for none
    int status;
    std::string error;
    std::string message;  // "" when the answer has none
    std::string field;
  };
  const json shortName{{"email", "bo@users.test"}, {"password", "correct-horse"}, {"username", "Bo"}};
  const Case cases[] = {
      {"short username", shortName, admin_, "", 400, "username_invalid", "A username needs at least 3 characters.",
       "username"},
      {"short username for a browser in Turkish", shortName, tara_, "tr", 400, "username_invalid",
       "Kullanıcı adı en az 3 karakter olmalı.", "username"},
      // The language an account has chosen comes before its browser's.
      {"short username for an account in English", shortName, admin_, "tr", 400, "username_invalid",
       "A username needs at least 3 characters.", "username"},
      {"address taken", {{"email", " Taken@Users.test"}, {"password", "correct-horse"}}, admin_, "", 409,
       "email_taken", "taken@users.test already belongs to another account.", "email"},
      {"short password", {{"email", "short@users.test"}, {"password", "7-chars"}}, admin_, "", 400,
       "password_too_short", "A password needs at least 8 characters.", "password"},
      {"unknown role", {{"email", "root2@users.test"}, {"password", "correct-horse"}, {"role", "root"}}, admin_, "",
       400, "invalid role: root", "“root” is not a role.", ""},
      {"display form of an address", {{"email", "Tom <t@example.test>"}, {"password", "correct-horse"}}, admin_, "",
       400, "email_invalid", "“tom <t@example.test>” is not an email address. Write it like name@example.com.",
       "email"},
      {"reserved username", {{"email", "adm@users.test"}, {"password", "correct-horse"}, {"username", "Admin"}},
       admin_, "", 400, "username_invalid", "“admin” is reserved; choose another username.", "username"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string before = rows();
    Answer a = create(c.body, *c.who, c.lang.empty() ? "" : "Accept-Language: " + c.lang + "\r\n");
    EXPECT_EQ(a.status, c.status) << a.body;
    json j = usersParse(a);
    EXPECT_EQ(j.value("error", ""), c.error) << a.body;
    EXPECT_EQ(j.value("message", ""), c.message) << a.body;
    EXPECT_EQ(j.value("field", ""), c.field) << a.body;
    EXPECT_EQ(rows(), before);
  }
  // A bare domain without a dot is an address all the same.
  Answer bare = create({{"email", "a@b"}, {"password", "correct-horse"}});
  EXPECT_EQ(bare.status, 200) << bare.body;
  EXPECT_EQ(usersParse(bare)["email"], "a@b");
}

TEST_F(UsersAdminTest, APITokenMakesNoAdministrator) {
  std::string before = rows();
  Answer admin = create({{"email", "tokadmin@users.test"}, {"password", "correct-horse"}, {"role", "admin"}},
                        token(kToken));
  EXPECT_EQ(admin.status, 403) << admin.body;
  json j = usersParse(admin);
  EXPECT_EQ(j.value("error", ""), "session_required");
  EXPECT_NE(j.value("message", "").find("an API key cannot do it"), std::string::npos) << admin.body;
  EXPECT_EQ(rows(), before);

  Answer viewer = create({{"email", "tokviewer@users.test"}, {"password", "correct-horse"}, {"role", "viewer"}},
                         token(kToken));
  ASSERT_EQ(viewer.status, 200) << viewer.body;
  EXPECT_EQ(usersParse(viewer)["role"], "viewer");
  // Deleting an administrator, or resetting one's password, asks for a
  // session as well.
  std::string root = idOf("root@users.test");
  Answer del = call("DELETE", "/api/admin/users/" + root, token(kToken));
  EXPECT_EQ(del.status, 403) << del.body;
  EXPECT_EQ(usersParse(del).value("error", ""), "session_required");
  Answer reset = call("POST", "/api/admin/users/" + root + "/reset-password", token(kToken), json::object());
  EXPECT_EQ(reset.status, 403) << reset.body;
  EXPECT_EQ(usersParse(reset).value("error", ""), "session_required");
}

TEST_F(UsersAdminTest, InvitationWithoutMailerAnswersThePasswordOnceAndWritesItNowhere) {
  Answer a = create({{"email", "ivy@users.test"}, {"send_invite", true}, {"password", "ignored-password"}});
  ASSERT_EQ(a.status, 200) << a.body;
  json inv = usersParse(a)["invite"];
  EXPECT_EQ(inv["emailed"], false) << a.body;
  std::string p = inv.value("temp_password", "");
  EXPECT_TRUE(madePassword(p)) << p;
  // The made password, not the one in the body, is the account's.
  EXPECT_EQ(login("ivy@users.test", "ignored-password").status, 401);
  EXPECT_EQ(login("ivy@users.test", p).status, 200);
  // Reading the account again shows no password.
  Answer read = call("GET", "/api/admin/users/" + idOf("ivy@users.test"), *admin_);
  EXPECT_EQ(read.body.find(p), std::string::npos) << read.body;
  // Neither the process log nor any file of the data folder holds it.
  EXPECT_EQ(srv_->log().find(p), std::string::npos);
  EXPECT_EQ(filesHolding(srv_->data(), p), std::vector<std::string>{});
}

TEST_F(UsersAdminTest, LastAdministratorStaysAndResetEndsSessions) {
  std::string root = idOf("root@users.test");
  Answer demote = call("PATCH", "/api/admin/users/" + root, *admin_, {{"role", "user"}});
  EXPECT_EQ(demote.status, 409) << demote.body;
  EXPECT_EQ(usersParse(demote).value("error", ""), "cannot demote the last admin");
  Answer off = call("PATCH", "/api/admin/users/" + root, *admin_, {{"enabled", false}});
  EXPECT_EQ(off.status, 409) << off.body;
  EXPECT_EQ(usersParse(off).value("error", ""), "cannot disable the last admin");
  Answer del = call("DELETE", "/api/admin/users/" + root, *admin_);
  EXPECT_EQ(del.status, 409) << del.body;
  EXPECT_EQ(usersParse(del).value("error", ""), "cannot delete the last admin");
  EXPECT_EQ(srv_->SQL("SELECT role || enabled FROM users WHERE id = ?", {root}), "admin1");

  ASSERT_EQ(create({{"email", "rita@users.test"}, {"password", "rita-password"}}).status, 200);
  Answer in = login("rita@users.test", "rita-password");
  ASSERT_EQ(in.status, 200) << in.body;
  std::string rita = cookieOf(in);
  ASSERT_EQ(call("GET", "/api/auth/me", rita).status, 200);
  Answer reset = call("POST", "/api/admin/users/" + idOf("rita@users.test") + "/reset-password", *admin_,
                      json::object());
  ASSERT_EQ(reset.status, 200) << reset.body;
  std::string p = usersParse(reset).value("new_password", "");
  EXPECT_TRUE(madePassword(p)) << reset.body;
  EXPECT_EQ(call("GET", "/api/auth/me", rita).status, 401);
  EXPECT_EQ(login("rita@users.test", "rita-password").status, 401);
  EXPECT_EQ(login("rita@users.test", p).status, 200);
  // The administrator's own session is untouched.
  EXPECT_EQ(call("GET", "/api/auth/me", *admin_).status, 200);
}

TEST_F(UsersAdminTest, DelegatedAdministratorStaysBelowItsOwnRole) {
  std::string before = rows();
  Answer admin = create({{"email", "up@users.test"}, {"password", "correct-horse"}, {"role", "admin"}}, *dana_);
  EXPECT_EQ(admin.status, 403) << admin.body;
  EXPECT_EQ(usersParse(admin).value("error", ""), "you cannot give an account a role above your own");
  std::string root = idOf("root@users.test");
  Answer patch = call("PATCH", "/api/admin/users/" + root, *dana_, {{"display_name", "Mallory"}});
  EXPECT_EQ(patch.status, 403) << patch.body;
  EXPECT_EQ(usersParse(patch).value("error", ""), "only an administrator can change an administrator's account");
  EXPECT_EQ(rows(), before);
  EXPECT_NE(srv_->SQL("SELECT display_name FROM users WHERE id = ?", {root}), "Mallory");

  Answer user = create({{"email", "down@users.test"}, {"password", "correct-horse"}}, *dana_);
  ASSERT_EQ(user.status, 200) << user.body;
  EXPECT_EQ(usersParse(user)["role"], "user");
  // Delegated administration takes a signed-in session, not a token.
  Answer byToken = create({{"email", "tok@users.test"}, {"password", "correct-horse"}}, token(kDelegateToken));
  EXPECT_EQ(byToken.status, 403) << byToken.body;
  EXPECT_EQ(usersParse(byToken).value("error", ""),
            "delegated administration is available to a signed-in session only, not to an API token");
}

// Every change a delegated administrator makes to an account that holds a
// permission it lacks is refused with one sentence, and the row stays; the
// same changes to an account holding less are made.
TEST_F(UsersAdminTest, DelegatedAdministratorChangesNoAccountAboveItself) {
  struct Act {
    const char* what;
    std::string method, suffix;
    json body;
  };
  const std::vector<Act> acts = {
      {"password", "PATCH", "", {{"password", "another-horse"}}},
      {"e-mail", "PATCH", "", {{"email", "taken-over@users.test"}}},
      {"switch-off", "PATCH", "", {{"enabled", false}}},
      {"role", "PATCH", "", {{"role", "viewer"}}},
      {"display name", "PATCH", "", {{"display_name", "Renamed"}}},
      {"sessions", "POST", "/reset-password", nullptr},
      {"delete", "DELETE", "", nullptr},
  };
  auto state = [](const std::string& id) {
    return srv_->SQL("SELECT email || '|' || role || '|' || enabled || '|' || COALESCE(display_name, '') || '|' || "
                     "password_hash FROM users WHERE id = ?",
                     {id});
  };
  std::string rich = idOf("rich@users.test");
  std::string richSession = srv_->SignIn("rich@users.test");
  std::string before = state(rich);
  ASSERT_FALSE(before.empty());
  for (const Act& a : acts) {
    Answer got = call(a.method, "/api/admin/users/" + rich + a.suffix, *dana_, a.body);
    EXPECT_EQ(got.status, 403) << a.what << ": " << got.body;
    EXPECT_EQ(usersParse(got).value("error", ""),
              "this account holds permissions you do not; only an administrator can change it")
        << a.what;
    EXPECT_EQ(usersParse(got)["permissions"], json::array({"admin.audit"})) << a.what << ": " << got.body;
  }
  EXPECT_EQ(state(rich), before);
  EXPECT_EQ(testproc::Send(srv_->port(), "GET", "/api/auth/me", richSession).status, 200);

  // An account holding less takes every one of them.
  std::string plain = idOf("plain@users.test");
  for (const Act& a : acts) {
    Answer got = call(a.method, "/api/admin/users/" + plain + a.suffix, *dana_, a.body);
    EXPECT_EQ(got.status, 200) << a.what << ": " << got.body;
  }
  EXPECT_EQ(idOf("plain@users.test"), "");
  EXPECT_EQ(idOf("taken-over@users.test"), "");
  Answer byAdmin = call("PATCH", "/api/admin/users/" + rich, *admin_, {{"enabled", false}});
  EXPECT_EQ(byAdmin.status, 200) << byAdmin.body;
  EXPECT_EQ(srv_->SQL("SELECT enabled FROM users WHERE id = ?", {rich}), "0");
}

// A change names only what the route changes: an unknown member is refused
// whole with its name, and the address and quota are changed, not ignored.
TEST_F(UsersAdminTest, ChangeMakesEveryNamedChangeOrNone) {
  Answer made = create({{"email", "fields@users.test"}, {"password", "correct-horse"}});
  ASSERT_EQ(made.status, 200) << made.body;
  std::string id = std::to_string(usersParse(made)["id"].get<int64_t>());
  auto row = [&] {
    return srv_->SQL("SELECT email || '|' || COALESCE(quota_bytes, 0) || '|' || COALESCE(display_name, '') FROM users "
                     "WHERE id = ?",
                     {id});
  };
  std::string before = row();
  for (const char* field : {"quota", "password_hash", "totp_secret", "Email", "id"}) {
    Answer a = call("PATCH", "/api/admin/users/" + id, *admin_, {{"display_name", "Changed"}, {field, "x"}});
    EXPECT_EQ(a.status, 400) << field << ": " << a.body;
    EXPECT_EQ(usersParse(a).value("field", ""), field) << a.body;
    EXPECT_NE(usersParse(a).value("error", "").find(std::string("\"") + field + "\""), std::string::npos) << a.body;
  }
  EXPECT_EQ(row(), before);

  Answer a = call("PATCH", "/api/admin/users/" + id, *admin_,
                  {{"email", " Moved@Users.test "}, {"quota_bytes", 5 << 20}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(row(), "moved@users.test|5242880|");
  Answer shown = call("GET", "/api/admin/users/" + id, *admin_);
  EXPECT_EQ(usersParse(shown)["quota_bytes"], 5 << 20) << shown.body;
  EXPECT_EQ(login("moved@users.test", "correct-horse").status, 200);

  struct Bad {
    json body;
    int status;
    std::string field;
  } bad[] = {
      {{{"quota_bytes", -1}}, 400, "quota_bytes"},
      {{{"email", "not-an-address"}}, 400, "email"},
      {{{"email", "dana@users.test"}}, 409, "email"},
  };
  for (const Bad& b : bad) {
    Answer got = call("PATCH", "/api/admin/users/" + id, *admin_, b.body);
    EXPECT_EQ(got.status, b.status) << b.body.dump() << ": " << got.body;
    EXPECT_EQ(usersParse(got).value("field", ""), b.field) << got.body;
  }
  EXPECT_EQ(row(), "moved@users.test|5242880|");
}

// The built-in invitation mail through the private SMTP sink.
TEST(UsersAdminMail, InvitationGoesOutByMailWithoutThePassword) {
  FmServer srv("users_admin_mail");
  testproc::SmtpSink sink(srv.root() / "smtp");
  if (!sink.skip().empty()) GTEST_SKIP() << "no SMTP sink: " << sink.skip();
  const std::string& port = sink.port();
  srv.Start({"INSERT INTO settings (setting_key, value) VALUES ('smtp.host', '127.0.0.1')",
             "INSERT INTO settings (setting_key, value) VALUES ('smtp.port', '" + port + "')",
             "INSERT INTO settings (setting_key, value) VALUES ('smtp.from', 'Files <noreply@users.test>')"},
            {"TAVMO_PUBLIC_URL=https://files.users.test"});
  // The server proves the SMTP settings at start.
  ASSERT_TRUE(testproc::SmtpVerified([&](const std::string& q) { return srv.SQL(q); })) << srv.log();

  std::string admin = srv.SignIn("admin");
  Answer a = srv.PostJSON("/api/admin/users", admin, {{"email", "ines@users.test"}, {"send_invite", true}});
  ASSERT_EQ(a.status, 200) << a.body;
  json inv = usersParse(a)["invite"];
  EXPECT_EQ(inv, (json{{"emailed", true}})) << a.body;

  fs::path mail = sink.dir() / "mail";
  std::string eml = testproc::ReadText(mail / "1.eml");
  ASSERT_FALSE(eml.empty()) << srv.log();
  EXPECT_FALSE(fs::exists(mail / "2.eml"));
  EXPECT_NE(testproc::ReadText(mail / "1.env").find("ines@users.test"), std::string::npos);
  EXPECT_NE(eml.find("https://files.users.test/admin/"), std::string::npos) << eml;
  EXPECT_NE(eml.find("ines@users.test"), std::string::npos) << eml;
  // The password in the mail signs in.
  size_t at = eml.find("Password: ");
  ASSERT_NE(at, std::string::npos) << eml;
  std::string p = eml.substr(at + 10, 16);
  EXPECT_TRUE(madePassword(p)) << p;
  Answer in = srv.PostJSON("/api/auth/login", "", {{"email", "ines@users.test"}, {"password", p}});
  EXPECT_EQ(in.status, 200) << in.body;
  EXPECT_EQ(srv.log().find(p), std::string::npos);
}

// An address a live directory claims is refused until the caller insists.
TEST(UsersAdminDirectory, DirectoryAddressNeedsConsent) {
  auto dir = tavmo::ldap::testing::FindPrivateDirectory();
  if (!dir.skip.empty()) GTEST_SKIP() << dir.skip;
  std::string unit = dir.NewUnit("users");
  ASSERT_FALSE(unit.empty());
  std::string ca = (fs::path(dir.dir) / "ca.pem").string();
  FmServer srv("users_admin_ldap");
  srv.Start({}, {"TAVMO_AUTH_DRIVERS=local,ldap", "TAVMO_LDAP_URL=" + dir.URL(), "TAVMO_LDAP_START_TLS=true",
                 "TAVMO_LDAP_CA_FILE=" + ca, "TAVMO_LDAP_BIND_DN=" + dir.admin,
                 "TAVMO_LDAP_BIND_PASSWORD=" + dir.password, "TAVMO_LDAP_BASE_DN=" + unit,
                 "TAVMO_LDAP_EMAIL_DOMAINS=corp.test"});
  std::string admin = srv.SignIn("admin");
  std::string before = srv.SQL("SELECT count(*) FROM users");
  Answer refused = srv.PostJSON("/api/admin/users", admin, {{"email", "eve@Corp.test"}, {"password", "correct-horse"}});
  EXPECT_EQ(refused.status, 409) << refused.body;
  json j = usersParse(refused);
  EXPECT_EQ(j.value("error", ""), "directory_email");
  EXPECT_EQ(j.value("directory", ""), "ldap");
  EXPECT_NE(j.value("message", "").find("eve@corp.test is an address of the"), std::string::npos) << refused.body;
  EXPECT_EQ(srv.SQL("SELECT count(*) FROM users"), before);
  // Other addresses pass, and so does this one when the caller insists.
  EXPECT_EQ(srv.PostJSON("/api/admin/users", admin, {{"email", "eve@elsewhere.test"}, {"password", "correct-horse"}})
                .status,
            200);
  Answer insisted = srv.PostJSON(
      "/api/admin/users", admin,
      {{"email", "eve@corp.test"}, {"password", "correct-horse"}, {"allow_directory_email", true}});
  ASSERT_EQ(insisted.status, 200) << insisted.body;
  EXPECT_EQ(srv.SQL("SELECT auth_source FROM users WHERE email = 'eve@corp.test'"), "local");
}

}  // namespace
