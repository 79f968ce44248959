// Directory sign-in through the real executable against the private slapd:
// a person signs in over StartTLS and gets an account of source ldap; a
// wrong password, an unknown person and a filter wildcard get the same
// refusal, and the wildcard reaches the directory escaped.
//
// test-peer: signin
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

#include "lib/ldap/ldap_testing.h"
#include "support/tavmo_proc.h"

namespace {

using tavmo::testproc::Answer;
using tavmo::testproc::Send;

Answer ldapLogin(int port, const std::string& email, const std::string& password) {
  nlohmann::json body{{"email", email}, {"password", password}};
  return Send(port, "POST", "/api/auth/login", "Content-Type: application/json\r\n", body.dump());
}

TEST(LDAPSignInExecutable, StartTLSSignInAndAlikeRefusals) {
  auto dir = tavmo::ldap::testing::FindPrivateDirectory();
  if (!dir.skip.empty()) GTEST_SKIP() << dir.skip;
  std::string unit = dir.NewUnit("exe");
  ASSERT_FALSE(unit.empty());
  ASSERT_TRUE(dir.Load("dn: uid=alice," + unit +
                       "\nobjectClass: inetOrgPerson\nuid: alice\ncn: Alice\nsn: A\nmail: alice@t.test\n"
                       "userPassword: alice directory password\n"));
  std::string ca = (std::filesystem::path(dir.dir) / "ca.pem").string();
  tavmo::testproc::Options o;
  o.name = "ldap_signin";
  o.env = {"TAVMO_ADMIN_EMAIL=root@example.test",
           "TAVMO_ADMIN_PASSWORD=the ldap test admin password",
           "TAVMO_AUTH_DRIVERS=local,ldap",
           "TAVMO_LDAP_URL=" + dir.URL(),
           "TAVMO_LDAP_START_TLS=true",
           "TAVMO_LDAP_CA_FILE=" + ca,
           "TAVMO_LDAP_BIND_DN=" + dir.admin,
           "TAVMO_LDAP_BIND_PASSWORD=" + dir.password,
           "TAVMO_LDAP_BASE_DN=" + unit};
  tavmo::testproc::Process p(TAVMO_BIN, o);
  ASSERT_TRUE(p.WaitReady()) << p.Log();

  Answer in = ldapLogin(p.port(), "alice@t.test", "alice directory password");
  ASSERT_EQ(in.status, 200) << in.body << p.Log();
  auto j = nlohmann::json::parse(in.body, nullptr, false);
  EXPECT_EQ(j["user"]["email"], "alice@t.test");
  EXPECT_EQ(j["user"]["auth_source"], "ldap");
  EXPECT_NE(in.head.find("tavmo_session="), std::string::npos);

  Answer wrong = ldapLogin(p.port(), "alice@t.test", "not her password");
  Answer unknown = ldapLogin(p.port(), "nobody@t.test", "not her password");
  ASSERT_EQ(wrong.status, 401) << wrong.body;
  ASSERT_EQ(unknown.status, 401) << unknown.body;
  EXPECT_EQ(wrong.body, unknown.body);
  Answer star = ldapLogin(p.port(), "*", "alice directory password");
  EXPECT_EQ(star.status, 401) << star.body;
  std::string log = dir.Log();
  std::transform(log.begin(), log.end(), log.begin(), [](unsigned char c) { return std::tolower(c); });
  // slapd prints the filter as it parsed it (upper-case hex digits).
  EXPECT_NE(log.find("filter=\"(mail=\\2a)\""), std::string::npos);
}

}  // namespace
