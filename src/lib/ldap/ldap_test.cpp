#include "lib/ldap/ldap.h"

#include <gtest/gtest.h>

#include "lib/ldap/ldap_testing.h"

namespace tavmo::ldap {
namespace {

TEST(LDAPFilter, EscapesEveryByteThatCouldWidenAFilter) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"alice@t.test", "alice@t.test"},
      {"*", "\\2a"},
      {"a(b)c", "a\\28b\\29c"},
      {"back\\slash", "back\\5cslash"},
      {std::string("nul\0x", 5), "nul\\00x"},
      {"Ä", "\\c3\\84"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeFilter(c.in), c.out) << c.in;
}

TEST(LDAPDN, ParsesPartsAndRefusesNonsense) {
  auto dn = ParseDN("CN=Staff, OU=Groups,DC=corp");
  ASSERT_TRUE(dn) << dn.error().message();
  ASSERT_EQ(dn->size(), 3u);
  EXPECT_EQ((*dn)[0][0].first, "CN");
  EXPECT_EQ((*dn)[0][0].second, "Staff");
  EXPECT_EQ((*dn)[2][0].second, "corp");
  auto multi = ParseDN("cn=a+uid=b,dc=x");
  ASSERT_TRUE(multi);
  EXPECT_EQ((*multi)[0].size(), 2u);
  EXPECT_FALSE(ParseDN("no equals sign"));
  EXPECT_EQ(URLHost("ldaps://Dir.Example:636"), "Dir.Example");
  EXPECT_EQ(URLHost("http://x"), "");
}

TEST(LDAPPEM, CountsCertificates) {
  auto d = testing::FindPrivateDirectory();
  if (!d.skip.empty()) GTEST_SKIP() << d.skip;
  EXPECT_EQ(CountPEMCertificates(d.CAPEM()), 1);
  EXPECT_EQ(CountPEMCertificates(d.CAPEM() + d.CAPEM()), 2);
  EXPECT_EQ(CountPEMCertificates("-----BEGIN CERTIFICATE-----\nnope\n-----END CERTIFICATE-----\n"), 0);
}

class LDAPSlapd : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::FindPrivateDirectory();
    if (!dir_.skip.empty()) GTEST_SKIP() << dir_.skip;
    unit_ = dir_.NewUnit("lib");
    ASSERT_FALSE(unit_.empty());
    std::string ldif;
    for (int i = 0; i < 7; ++i) {
      ldif += "dn: uid=p" + std::to_string(i) + "," + unit_ +
              "\nobjectClass: inetOrgPerson\nsn: p\ncn: p\nmail: p" + std::to_string(i) +
              "@t.test\nuserPassword: secret-" + std::to_string(i) + "\n\n";
    }
    ASSERT_TRUE(dir_.Load(ldif));
  }

  DialOptions trusted() const {
    DialOptions o;
    o.TLS = TLSConfig{dir_.CAPEM()};
    return o;
  }

  testing::PrivateDirectory dir_;
  std::string unit_;
  base::Context ctx_ = base::Background();
};

TEST_F(LDAPSlapd, StartTLSBindAndPagedSearch) {
  auto c = Dial(ctx_, dir_.URL(), {});
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE((*c)->StartTLS(ctx_, TLSConfig{dir_.CAPEM()}));
  ASSERT_TRUE((*c)->Bind(ctx_, dir_.admin, dir_.password));
  SearchRequest req{unit_, Scope::kWholeSubtree, 0, 0, "(mail=*)", {"mail", "entryUUID"}};
  auto all = (*c)->SearchWithPaging(ctx_, req, 3);
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->Entries.size(), 7u);
  EXPECT_FALSE(all->Entries[0].Value("entryUUID").empty());
  EXPECT_EQ(all->Entries[0].Find("MAIL"), nullptr);  // names are exact
  req.SizeLimit = 2;
  auto cut = (*c)->Search(ctx_, req);
  ASSERT_FALSE(cut);
  EXPECT_EQ(CodeOf(cut.error()), kSizeLimitExceeded);
  ASSERT_NE(PartialOf(cut.error()), nullptr);
  EXPECT_EQ(PartialOf(cut.error())->Entries.size(), 2u);
  auto missing = (*c)->Search(ctx_, {"ou=nowhere," + dir_.base, Scope::kBaseObject, 1, 10, "", {"1.1"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(CodeOf(missing.error()), kNoSuchObject);
}

TEST_F(LDAPSlapd, PersonBindKeepsThePasswordExactly) {
  auto c = Dial(ctx_, dir_.TLSURL(), trusted());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE((*c)->Bind(ctx_, "uid=p1," + unit_, "secret-1"));
  auto wrong = (*c)->Bind(ctx_, "uid=p1," + unit_, " secret-1");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(CodeOf(wrong.error()), kInvalidCredentials);
}

TEST_F(LDAPSlapd, TLSNeedsTrustAndTheCheckRefusesAddresses) {
  // The test CA is not among the system's.
  auto untrusted = Dial(ctx_, dir_.TLSURL(), {});
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().message().find("tls"), std::string::npos) << untrusted.error().message();
  auto c = Dial(ctx_, dir_.URL(), {});
  ASSERT_TRUE(c);
  EXPECT_FALSE((*c)->StartTLS(ctx_, TLSConfig{}));

  DialOptions guarded = trusted();
  std::string seen;
  guarded.Check = [&](std::string_view address) -> base::Status {
    seen = std::string(address);
    return base::Fail(base::Errorf("{} refused", address));
  };
  auto refused = Dial(ctx_, dir_.TLSURL(), guarded);
  ASSERT_FALSE(refused);
  EXPECT_EQ(seen, "127.0.0.1:" + dir_.tls_port);
  EXPECT_FALSE(Dial(ctx_, "ldapi:///run/x", {}));
  auto closed = Dial(ctx_, "ldap://127.0.0.1:1", {});
  ASSERT_FALSE(closed);
  EXPECT_NE(closed.error().message().find("refused"), std::string::npos) << closed.error().message();
}

}  // namespace
}  // namespace tavmo::ldap
