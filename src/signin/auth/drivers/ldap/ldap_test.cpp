// The LDAP driver: its settings, the pure rules on entries, and sign-ins,
// directory syncs and probes against the private slapd of the test run.
#include "signin/auth/drivers/ldap/ldap.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "catalogue/db/sqlstore/store_fixture.h"
#include "lib/http/request.h"
#include "lib/ldap/ldap_testing.h"
#include "access/group/group.h"
#include "base/strings.h"
#include "catalogue/db/store.h"

namespace tavmo::auth::ldap {
namespace {

nlohmann::json base() { return {{"url", "ldap://127.0.0.1:1"}, {"base_dn", "dc=t,dc=test"}}; }

TEST(LDAPLoad, SettingsAreCheckedInOrder) {
  struct Case {
    nlohmann::json patch;
    std::string err;  // "" loads
  } cases[] = {
      {{{"sync_interval", "4m"}}, "ldap: sync_interval 4m0s is shorter than 5m0s"},
      {{{"sync_interval", "soon"}}, "ldap: sync_interval \"soon\": a duration such as 30m or 6h"},
      {{{"sync_interval", "0"}}, ""},
      {{{"sync_interval", " 1h30m "}}, ""},
      {{{"email_token", "Bad_Token"}}, "ldap: email_token: "},
      {{{"url", ""}}, "ldap: url and base_dn required"},
      {{{"guarded", true}}, "ldap: a tenant's own directory needs ldaps:// or StartTLS"},
      {{{"guarded", true}, {"url", "LDAPS://dir.example"}}, ""},
      {{{"guarded", "yes"}, {"start_tls", true}}, ""},
      {{{"ca_pem", "not a certificate"}}, "ldap: ca_file: no PEM certificate found in the pasted CA"},
      {{{"ca_file", "/nonexistent/ca.pem"}}, "ldap: ca_file: open /nonexistent/ca.pem"},
  };
  for (const auto& c : cases) {
    nlohmann::json s = base();
    for (const auto& [k, v] : c.patch.items()) s[k] = v;
    Driver d(nullptr);
    auto st = d.load(s);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << s.dump() << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << s.dump();
      EXPECT_TRUE(st.error().message().starts_with(c.err)) << st.error().message();
    }
  }
  Driver unstored(nullptr);
  EXPECT_EQ(unstored.Init(base::Background(), base()).error().message(), "ldap: nil store");

  Driver d(nullptr);
  nlohmann::json s = base();
  s["email_domains"] = "@Corp.Example; other.example,, @THIRD.example";
  s["allowed_groups"] = "staff";
  ASSERT_TRUE(d.load(s));
  EXPECT_TRUE(d.ClaimsEmail(" Bob@corp.example "));
  EXPECT_TRUE(d.domainAllowed("x@third.example"));
  EXPECT_FALSE(d.domainAllowed("x@sub.corp.example"));
  EXPECT_FALSE(d.domainAllowed("nodomain"));
  EXPECT_EQ(d.groupAttr(), "memberOf");
  EXPECT_EQ(d.syncFilter(), "(mail=*)");
  EXPECT_EQ(d.SyncInterval(), std::chrono::nanoseconds(0));
}

TEST(LDAPEntries, FiltersIdsLocksAndGroups) {
  EXPECT_EQ(personFilter("(|(uid=%s)(mail=%[1]s))", "  Al*ce(x) "), "(|(uid=al\\2ace\\28x\\29)(mail=al\\2ace\\28x\\29))");
  EXPECT_EQ(personFilter("(objectClass=person)", "x"), "(objectClass=person)");

  Entry both{"uid=a", {{"entryUUID", {" AB-CD "}}, {"objectGUID", {std::string(16, '\x01')}}}};
  EXPECT_EQ(personID("d:", both), "d:ab-cd");
  Entry guid{"uid=b", {{"objectGUID", {std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\xff", 16)}}}};
  EXPECT_EQ(personID("d:", guid), "d:000102030405060708090a0b0c0d0eff");
  EXPECT_EQ(personID("d:", Entry{"uid=c", {{"objectGUID", {std::string(15, 'x')}}}}), "");
  EXPECT_EQ(personID("d:", Entry{"uid=c", {{"objectGUID", {std::string(17, 'x')}}}}), "");

  struct Lock {
    std::string attr, value, why;
  } locks[] = {
      {"userAccountControl", "514", "disabled in Active Directory"},
      {"userAccountControl", "512", ""},
      {"userAccountControl", "lots", ""},
      {"nsAccountLock", " TRUE ", "locked (nsAccountLock)"},
      {"pwdAccountLockedTime", "000001010000Z", "locked by the directory's password policy"},
      {"pwdAccountLockedTime", "20261217120000Z", ""},
  };
  for (const auto& l : locks) EXPECT_EQ(switchedOff(Entry{"x", {{l.attr, {l.value}}}}), l.why) << l.attr << l.value;

  Entry member{"uid=a", {{"memberOf", {"CN=Staff, OU=Groups,DC=corp", " ", "cn=Ops,dc=corp", "CN=Staff, OU=Groups,DC=corp"}}}};
  EXPECT_EQ(groupsOf(member, "memberOf"), (std::vector<std::string>{"CN=Staff, OU=Groups,DC=corp", "Staff", "cn=Ops,dc=corp", "Ops"}));
  EXPECT_TRUE(groupsOf(member, "").empty());
  EXPECT_EQ(groupValues({"CN=Staff, OU=Groups, DC=corp", std::string(600, 'a')}),
            (std::vector<std::string>{"cn=staff,ou=groups,dc=corp", "staff"}));

  std::vector<std::string> names{"staff", "staff (LDAP)"};
  EXPECT_EQ(freeName("staff", names), "staff (LDAP 2)");
  EXPECT_EQ(freeName("new", names), "new");
  EXPECT_EQ(freeName(std::string(300, 'g'), names).size(), 90u);
  Entry longGroup{"cn=" + std::string(300, 'g') + ",dc=x", {{"cn", {std::string(300, 'g')}}}};
  EXPECT_EQ(groupName(longGroup).size(), 255u);
  Entry byDN{"CN=Only,DC=x", {}};
  EXPECT_EQ(groupName(byDN), "Only");
  EXPECT_TRUE(groupID("d:", byDN).starts_with("d:dn:"));
  EXPECT_EQ(legacyGroupID("d:", byDN), "d:dn:cn=only,dc=x");
}

class LDAPDirectory : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    dir_ = ::tavmo::ldap::testing::FindPrivateDirectory();
    if (!dir_.skip.empty()) GTEST_SKIP() << dir_.skip;
    StoreTest::SetUp();
    unit_ = dir_.NewUnit("drv");
    ASSERT_FALSE(unit_.empty());
    ASSERT_TRUE(dir_.Load(person("alice", "alice@t.test", "alice-pw") + person("bob", "bob@t.test", "bob-pw") +
                          "dn: cn=staff," + unit_ + "\nobjectClass: groupOfNames\ncn: staff\nmember: uid=alice," +
                          unit_ + "\n"));
  }

  std::string person(const std::string& uid, const std::string& mail, const std::string& pw) const {
    return "dn: uid=" + uid + "," + unit_ + "\nobjectClass: inetOrgPerson\nuid: " + uid + "\ncn: " + uid +
           "\nsn: " + uid + (mail.empty() ? "" : "\nmail: " + mail) + "\nuserPassword: " + pw + "\n\n";
  }

  nlohmann::json settings() const {
    return {{"url", dir_.URL()},
            {"base_dn", unit_},
            {"start_tls", true},
            {"ca_pem", dir_.CAPEM()},
            {"bind_dn", dir_.admin},
            {"bind_password", dir_.password},
            {"group_attr", "memberOf"},
            {"sync_groups", false}};
  }

  std::shared_ptr<Driver> driver(nlohmann::json s) {
    auto d = std::make_shared<Driver>(store);
    auto st = d->Init(ctx, s);
    EXPECT_TRUE(st) << st.error().message();
    return d;
  }

  bool lock(const std::string& uid, bool on) {
    std::string dn = "uid=" + uid + "," + unit_;
    return dir_.Load("dn: " + dn + "\nchangetype: modify\n" +
                         (on ? "replace: pwdAccountLockedTime\npwdAccountLockedTime: 000001010000Z\n"
                             : "delete: pwdAccountLockedTime\n"),
                     true);
  }

  ::tavmo::ldap::testing::PrivateDirectory dir_;
  std::string unit_;
};

TEST_F(LDAPDirectory, SignInMakesAnAccountAndRefusesAlike) {
  auto d = driver(settings());
  auto in = d->Login(ctx, " Alice@T.test ", "alice-pw");
  ASSERT_TRUE(in) << in.error().message();
  EXPECT_EQ(in->User.Email, "alice@t.test");
  EXPECT_EQ(in->Token.size(), 64u);
  auto u = store->GetUserByEmail(ctx, "alice@t.test");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->AuthSource, "ldap");
  EXPECT_EQ(u->AuthDirectory, "ldap");
  EXPECT_TRUE(u->DirectoryID.starts_with("ldap:")) << u->DirectoryID;
  auto groups = store->ListUserSSOGroups(ctx, u->ID);
  ASSERT_TRUE(groups);

  for (auto [login, pw] : std::vector<std::pair<std::string, std::string>>{
           {"alice@t.test", "wrong"}, {"nobody@t.test", "alice-pw"}, {"*", "alice-pw"}, {"alice@t.test", ""}, {"  ", "x"}}) {
    auto r = d->Login(ctx, login, pw);
    ASSERT_FALSE(r) << login;
    EXPECT_TRUE(base::Is(r.error(), auth::ErrUnauthorized)) << login << ": " << r.error().message();
  }
  // slapd logs the filter as it parsed it, with upper-case hex digits.
  EXPECT_NE(base::ToLower(dir_.Log()).find("filter=\"(mail=\\2a)\""), std::string::npos);

  // The directory changes her address: the account follows by directory id.
  ASSERT_TRUE(dir_.Load("dn: uid=alice," + unit_ + "\nchangetype: modify\nreplace: mail\nmail: alice.new@t.test\n", true));
  auto moved = d->VerifyPassword(ctx, "alice.new@t.test", "alice-pw");
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(moved->ID, u->ID);
  EXPECT_EQ(moved->Email, "alice.new@t.test");
}

TEST_F(LDAPDirectory, AccountsOfOtherDirectoriesAndLocalOnesAreNotTaken) {
  ASSERT_TRUE(store->CreateUser(ctx, "bob@t.test", "$2b$10$abcdefghijklmnopqrstuuJcIo4cL8J5uWqbgwWdW2y2B3LlQ7mXC", "user", "en", ""));
  nlohmann::json s = settings();
  s["directory"] = "corp";
  auto named = driver(s);
  auto r = named->Login(ctx, "bob@t.test", "bob-pw");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), auth::ErrUnauthorized));
  // The default directory takes a local account with the same address.
  auto taken = driver(settings())->VerifyPassword(ctx, "bob@t.test", "bob-pw");
  ASSERT_TRUE(taken) << taken.error().message();
  auto u = store->GetUserByEmail(ctx, "bob@t.test");
  EXPECT_FALSE(u->DirectoryID.empty());
}

TEST_F(LDAPDirectory, SyncSwitchesLockedPeopleOffAndOnAndRefusesAnEmptyBase) {
  auto d = driver(settings());
  ASSERT_TRUE(d->VerifyPassword(ctx, "alice@t.test", "alice-pw"));
  // Another administrator, so that alice is not the last one.
  ASSERT_TRUE(store->CreateUser(ctx, "root@t.test", "", "admin", "en", ""));
  ASSERT_TRUE(lock("alice", true));
  auto r = d->SyncDirectory(ctx);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Found, 2);
  EXPECT_EQ(r->Created, 1);  // bob
  EXPECT_EQ(r->Disabled, 1);
  auto alice = store->GetUserByEmail(ctx, "alice@t.test");
  EXPECT_FALSE(alice->Enabled);
  EXPECT_EQ(alice->DisabledReason, "directory");
  auto refused = d->VerifyPassword(ctx, "alice@t.test", "alice-pw");
  EXPECT_FALSE(refused);

  ASSERT_TRUE(lock("alice", false));
  r = d->SyncDirectory(ctx);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Enabled, 1);
  EXPECT_TRUE(store->GetUserByEmail(ctx, "alice@t.test")->Enabled);

  nlohmann::json empty = settings();
  std::string nobody = dir_.NewUnit("empty");
  empty["base_dn"] = nobody;
  empty["sync_disable_missing"] = true;
  auto none = driver(empty)->SyncDirectory(ctx);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "ldap: the directory search found nobody with an e-mail; no account was changed - check base_dn and "
            "sync_filter");
  const auto* kept = base::As<auth::DirectorySyncReport>(none.error());
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->Error, none.error().message());
  EXPECT_TRUE(store->GetUserByEmail(ctx, "bob@t.test")->Enabled);
}

TEST_F(LDAPDirectory, GroupsAreImportedLinkedAndMarkedRemoved) {
  nlohmann::json s = settings();
  s["sync_groups"] = true;
  auto d = driver(s);
  auto r = d->SyncDirectory(ctx);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->GroupsFound, 1);
  EXPECT_EQ(r->GroupsCreated, 1);
  EXPECT_EQ(r->Updated, 1);  // alice joins the imported group
  auto groups = store->ListGroups(ctx);
  ASSERT_TRUE(groups);
  const model::Group* staff = nullptr;
  for (const auto& g : *groups)
    if (g.Name == "staff") staff = &g;
  ASSERT_NE(staff, nullptr);
  EXPECT_EQ(staff->Description, "From the directory: cn=staff," + unit_);
  ASSERT_TRUE(staff->Links && staff->Links->size() == 1);
  EXPECT_EQ((*staff->Links)[0].Value, group::LDAPValue("cn=staff," + unit_));

  ASSERT_TRUE(dir_.Load("dn: cn=staff," + unit_ + "\nchangetype: delete\n", true));
  ASSERT_TRUE(dir_.Load("dn: cn=other," + unit_ + "\nobjectClass: groupOfNames\ncn: other\nmember: uid=bob," + unit_ + "\n"));
  r = d->SyncDirectory(ctx);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->GroupsRemoved, 1);
  EXPECT_EQ(r->GroupsCreated, 1);
  r = d->SyncDirectory(ctx);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->GroupsRemoved, 0);  // marked once
}

TEST_F(LDAPDirectory, ProbeSaysWhatWorks) {
  Driver factory(nullptr);
  http::Request req;
  auto ids = [&](const nlohmann::json& s) {
    std::vector<std::string> out;
    for (const auto& c : factory.Probe(ctx, s, req)) out.push_back(c.ID + ":" + c.Status + (c.Params.contains("reason") ? ":" + c.Params.at("reason") : ""));
    return out;
  };
  EXPECT_EQ(ids(nlohmann::json::object()), (std::vector<std::string>{"required:fail"}));
  EXPECT_EQ(ids({{"url", "http://x"}, {"base_dn", "dc=x"}}), (std::vector<std::string>{"required:ok", "address:fail"}));
  nlohmann::json s = settings();
  // A setting the driver refuses is named as such, not as a bad address.
  s["sync_interval"] = "1m";
  EXPECT_EQ(ids(s), (std::vector<std::string>{"required:ok", "settings:fail"}));
  s = settings();
  s["bind_password"] = "wrong";
  EXPECT_EQ(ids(s).back(), "bind:fail:credentials");
  s = settings();
  s["base_dn"] = "ou=missing," + dir_.base;
  EXPECT_EQ(ids(s).back(), "base:fail:no_such_object");
  s = settings();
  s["sync_groups"] = true;
  EXPECT_EQ(ids(s), (std::vector<std::string>{"required:ok", "first_login_open:ok", "connect:ok", "starttls:ok",
                                              "bind:ok", "base:ok", "people:ok", "groups:ok", "sync_groups:ok"}));
  s = settings();
  s["start_tls"] = false;
  s["email_attr"] = "description";
  auto plain = ids(s);
  EXPECT_EQ(plain[2], "encryption:unchecked");
  EXPECT_EQ(plain.back(), "people:fail:no_people");
}

}  // namespace
}  // namespace tavmo::auth::ldap
