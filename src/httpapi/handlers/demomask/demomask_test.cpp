// The demo masks: address tests, masking in texts, values and lists, the
// sign-in name rule over a real catalogue's accounts, and the row maskers.
#include "httpapi/handlers/demomask/demomask.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store_records.h"
#include "catalogue/model/accounts.h"
#include "catalogue/model/apps.h"

namespace tavmo::handlers::demomask {
namespace {

const std::string M(kMask);

TEST(DemoMaskTest, AddressAndNetworkTexts) {
  struct Case {
    const char* text;
    bool masked;
  } cases[] = {
      {"10.0.0.7", true},         {"[::1]", true},          {"[::1]:8080", true},    {"10.0.0.7:443", true},
      {"192.168.0.0/16", true},   {"fd00::/8", true},       {" 10.0.0.7 ", true},    {"fe80::1%eth0", true},
      {"[fe80::1%eth0]:443", true}, {"::ffff:10.0.0.1", true},
      {"gateway", false},         {"host:22", false},       {"10.0.0.300", false},   {"", false},
      {"10.0.0.7:99999", false},  {"10.0.0.7:", false},     {"10.0.0.0/33", false},  {"ip=10.0.0.7", false},
      {"1.2.3.4:80:90", false},   {"loopback", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isAddressText(c.text) || isNetworkText(c.text), c.masked) << c.text;
    EXPECT_EQ(maskAddressList({c.text}).at(0), c.masked ? M : std::string(c.text)) << c.text;
  }
  EXPECT_TRUE(isNetworkText("10.0.0.0/8"));
  EXPECT_FALSE(isNetworkText("10.0.0.1"));
  EXPECT_FALSE(isAddressText("10.0.0.0/8"));
}

TEST(DemoMaskTest, AddressesInText) {
  struct Case {
    const char* in;
    std::string out;
  } cases[] = {
      {"from 10.0.0.7, 10.0.0.8;ok", "from " + M + ", " + M + ";ok"},
      {"10.0.0.7.", M + "."},
      {"(10.0.0.7)", "(" + M + ")"},
      {"ip=10.0.0.7", "ip=10.0.0.7"},
      {"\"[::1]:8080\" and <fd00::/8>, fd00::/8:", "\"" + M + "\" and <" + M + ">, " + M + ":"},
      {"<fd00::/8>:", "<fd00::/8>:"},  // brackets are trimmed before the colon, not after
      {"loopback, private\t10.1.0.0/16", "loopback, private\t" + M},
      {"10.0.0.7:", M + ":"},
      {"", ""},
      {"  ", "  "},
  };
  for (const auto& c : cases) EXPECT_EQ(maskAddressesInText(c.in), c.out) << c.in;
}

TEST(DemoMaskTest, AddressesInValues) {
  auto in = nlohmann::json::parse(
      R"({"ip":"10.0.0.7","list":["a","10.0.0.8",3,true,null],"n":5,"deep":{"via":["[::1]:80"]},"flag":false})");
  auto out = maskAddressesInValue(in);
  EXPECT_EQ(out["ip"], M);
  EXPECT_EQ(out["list"], nlohmann::json::parse(R"(["a",")" + M + R"(",3,true,null])"));
  EXPECT_EQ(out["n"], 5);
  EXPECT_EQ(out["deep"]["via"][0], M);
  EXPECT_EQ(out["flag"], false);
  EXPECT_EQ(in["ip"], "10.0.0.7") << "the value given stays as it was";

  nlohmann::json settings = {{"login.ip_allowlist", "10.0.0.0/8, 10.0.0.7"},
                             {"login.trusted_proxies", "loopback, 172.16.0.1"},
                             {"site.name", "10.0.0.7"}};
  maskSettingsForDemo(settings);
  EXPECT_EQ(settings["login.ip_allowlist"], M + ", " + M);
  EXPECT_EQ(settings["login.trusted_proxies"], "loopback, " + M);
  EXPECT_EQ(settings["site.name"], "10.0.0.7");
}

TEST(DemoMaskTest, NothingChangesWithoutANamesSet) {
  demoMask off;
  model::AuditEntry e;
  e.IP = "10.0.0.7";
  e.TargetType = "login";
  e.TargetID = "nosuchuser";
  e.Metadata = R"({"identifier":"nosuchuser"})";
  off.auditRow(e);
  EXPECT_EQ(e.IP, "10.0.0.7");
  EXPECT_EQ(e.TargetID, "nosuchuser");
  EXPECT_EQ(e.Metadata.text, R"({"identifier":"nosuchuser"})");
  std::vector<db::AuditEntryWithUser> rows(1);
  rows[0].Entry = e;
  rows[0].TargetName = "10.0.0.1";
  off.auditRows(rows);
  EXPECT_EQ(rows[0].TargetName, "10.0.0.1");
  nlohmann::ordered_json lock = {{"scope", "ip"}, {"subject", "10.0.0.7"}, {"last_ip", "10.0.0.7"}};
  off.lock(lock);
  EXPECT_EQ(lock["subject"], "10.0.0.7");
}

TEST(DemoMaskTest, RefusalBody) {
  auto body = DemoRefusal();
  EXPECT_EQ(body.dump(),
            R"({"error":"this is a public demo: the admin surface is read-only here, and the shared demo account )"
            R"(cannot be changed - run your own tavmo to try this","demo":"read-only"})");
}

class DemoNamesTest : public db::sqlstore::StoreTest {};

TEST_F(DemoNamesTest, SignInNamesOfAccountsStay) {
  auto bob = store->CreateUser(ctx, "Bob@X.test", "", "user", "en", "").value();
  ASSERT_TRUE(store->SetUserUsername(ctx, bob.ID, "bob"));
  demoNames names = loadDemoNames(ctx, store.get());
  EXPECT_EQ(names.size(), 2u);
  for (const char* name : {"bob", "BOB", " bob ", "bob@x.test", "BOB@x.TEST", "realm/bob"}) {
    EXPECT_TRUE(names.known(name)) << name;
  }
  for (const char* name : {"nosuchuser", "bo", "alice@x.test"}) EXPECT_FALSE(names.known(name)) << name;

  demoMask mask(&names);
  struct Case {
    const char* type;
    const char* target;
    const char* meta;
    std::string target_after;
    std::string meta_after;
  } cases[] = {
      {"login", "Bob", R"({"identifier":"BOB","subject":"nosuchuser","reason":"bad password"})", "Bob",
       R"({"identifier":"BOB","reason":"bad password","subject":")" + M + R"("})"},
      {"login", "nosuchuser", R"({"identifier":"nosuchuser","target_name":7})", M,
       R"({"identifier":")" + M + R"(","target_name":7})"},
      {"login", "", "", "", ""},
      {"login", "10.0.0.7", "", M, ""},
      {"user", "nosuchuser", R"({"from":"10.0.0.9 via 10.0.0.1."})", "nosuchuser",
       R"({"from":")" + M + " via " + M + R"(."})"},
  };
  for (const auto& c : cases) {
    model::AuditEntry e;
    e.IP = "10.0.0.7";
    e.TargetType = c.type;
    e.TargetID = c.target;
    e.Metadata = c.meta;
    mask.auditRow(e);
    EXPECT_EQ(e.IP, M);
    EXPECT_EQ(e.TargetID, c.target_after) << c.target;
    EXPECT_EQ(e.Metadata.text, c.meta_after) << c.meta;
  }

  std::vector<db::AuditEntryWithUser> rows(2);
  rows[0].Entry.TargetType = "login";
  rows[0].TargetName = "stranger";
  rows[1].Entry.TargetType = "storage";
  rows[1].TargetName = "nas 10.0.0.5";
  mask.auditRows(rows);
  EXPECT_EQ(rows[0].TargetName, M);
  EXPECT_EQ(rows[1].TargetName, "nas " + M);
  EXPECT_TRUE(rows[1].Entry.IP.empty()) << "an empty address stays empty";

  struct LockCase {
    const char* scope;
    const char* subject;
    std::string subject_after;
  } locks[] = {{"ip", "10.0.0.7", M}, {"account", "bob", "bob"}, {"account", "nosuchuser", M}, {"ip", "(unknown)", "(unknown)"}, {"ip", "2001:db8::/64", M}};
  for (const auto& c : locks) {
    nlohmann::ordered_json item = {{"scope", c.scope}, {"subject", c.subject}, {"last_ip", "10.0.0.7"}};
    mask.lock(item);
    EXPECT_EQ(item["subject"], c.subject_after) << c.subject;
    EXPECT_EQ(item["last_ip"], M);
  }
}

TEST_F(DemoNamesTest, UnreadableAccountsHideEveryName) {
  demoNames none = loadDemoNames(ctx, nullptr);
  EXPECT_EQ(none.size(), 0u);
  demoMask mask(&none);
  model::AuditEntry e;
  e.TargetType = "login";
  e.TargetID = "admin";
  mask.auditRow(e);
  EXPECT_EQ(e.TargetID, M);
}

}  // namespace
}  // namespace tavmo::handlers::demomask
