// The proxy-header driver over a real catalogue: which peers are believed,
// the settings and their refusals, accounts and groups from the headers,
// and the probe.
#include "signin/auth/drivers/proxyheader/proxyheader.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "lib/http/request.h"

namespace tavmo::auth::proxyheader {
namespace {

class ProxyHeaderTest : public db::sqlstore::StoreTest {
 protected:
  std::shared_ptr<Driver> driver(nlohmann::json s) {
    auto d = std::make_shared<Driver>(store);
    auto st = d->Init(ctx, s);
    EXPECT_TRUE(st) << st.error().message();
    return d;
  }
  static http::Request from(std::string peer, std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto r = http::NewRequest("GET", "/api/auth/me", "");
    r.remote_addr = std::move(peer);
    r.host = "files.example.test";
    for (auto& [k, v] : headers) r.header.Add(k, v);
    return r;
  }
  std::vector<std::string> groupsOf(int64_t id) {
    auto g = store->ListUserSSOGroups(ctx, id);
    EXPECT_TRUE(g);
    std::vector<std::string> out = g ? *g : std::vector<std::string>{};
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(ProxyHeaderTest, OnlyTrustedPeersAreBelieved) {
  struct {
    std::string ranges;
    std::string peer;
    bool believed;
  } cases[] = {
      {"10.0.0.0/8", "10.0.0.5:4000", true},
      {"10.0.0.0/8", "127.0.0.1:4000", false},
      {"192.168.1.10", "192.168.1.10:1", true},
      {"192.168.1.10", "192.168.1.11:1", false},
      {"::1", "[::1]:1", true},
      {"::1", "[::2]:1", false},
      {"::ffff:192.168.1.10", "192.168.1.10:1", true},
      {"10.0.0.0/8", "[::ffff:10.0.0.5]:1", true},
      {"10.0.0.0/8", "10.0.0.5", true},
      {"10.0.0.0/8", "not an address", false},
  };
  for (const auto& c : cases) {
    auto d = driver({{"trusted_proxies", c.ranges}});
    auto r = from(c.peer, {{"X-Auth-User", "ann"}, {"X-Forwarded-For", "10.0.0.5"}});
    auto u = d->Authenticate(r);
    EXPECT_EQ(static_cast<bool>(u), c.believed) << c.ranges << " / " << c.peer;
    if (!u) {
      EXPECT_TRUE(base::Is(u.error(), auth::ErrUnauthorized)) << u.error().message();
    }
  }
  auto d = driver({{"trusted_proxies", nlohmann::json::array({"10.0.0.0/8"})}});
  EXPECT_FALSE(d->Authenticate(from("10.0.0.5:1", {{"X-Auth-User", "  "}})));
}

TEST_F(ProxyHeaderTest, SettingsRefusals) {
  struct {
    nlohmann::json settings;
    std::string error;
  } cases[] = {
      {nlohmann::json::object(),
       "proxyheader: trusted_proxies is required (CIDR list); refusing to start with unrestricted header trust"},
      {{{"trusted_proxies", 5}},
       "proxyheader: trusted_proxies is required (CIDR list); refusing to start with unrestricted header trust"},
      {{{"trusted_proxies", " , ,"}},
       "proxyheader: trusted_proxies is required (CIDR list); refusing to start with unrestricted header trust"},
      {{{"trusted_proxies", nlohmann::json::array({" ", ""})}}, "proxyheader: trusted_proxies parsed to empty set"},
      {{{"trusted_proxies", "10.0.0.0/33"}},
       "proxyheader: parse CIDR \"10.0.0.0/33\": invalid CIDR address: 10.0.0.0/33"},
      {{{"trusted_proxies", "10.0.0.1,proxy.example"}}, "proxyheader: invalid trusted_proxy entry \"proxy.example\""},
  };
  for (const auto& c : cases) {
    Driver d(store);
    auto st = d.Init(ctx, c.settings);
    ASSERT_FALSE(st) << c.settings.dump();
    EXPECT_EQ(st.error().message(), c.error);
  }
  EXPECT_EQ(Driver(nullptr).Init(ctx, {{"trusted_proxies", "10.0.0.1"}}).error().message(), "proxyheader: nil store");
}

TEST_F(ProxyHeaderTest, AccountsAndGroupsFollowTheHeaders) {
  auto d = driver({{"trusted_proxies", "10.0.0.0/8"}, {"auto_create", true}});
  auto made = d->Authenticate(from("10.0.0.5:1", {{"X-Auth-User", "Bob.Smith"}}));
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->Email, "bob.smith@" + std::string(kMadeUpDomain));
  EXPECT_EQ(made->AuthSource, "proxy");
  EXPECT_TRUE(store->GetUser(ctx, made->ID)->LastLoginAt) << "the sign-in is stamped";
  auto mail = d->Authenticate(from("10.0.0.5:1", {{"X-Auth-User", "Carol@Example.TEST"}}));
  ASSERT_TRUE(mail);
  EXPECT_EQ(mail->Email, "carol@example.test");

  auto admin = d->Authenticate(
      from("10.0.0.5:1", {{"X-Auth-User", "dee"}, {"X-Auth-Email", "Dee@Example.test"}, {"X-Auth-Roles", "Admin, staff"}}));
  ASSERT_TRUE(admin) << admin.error().message();
  EXPECT_EQ(admin->Email, "dee@example.test");
  EXPECT_EQ(admin->Role, "admin");
  EXPECT_EQ(groupsOf(admin->ID), (std::vector<std::string>{"Admin", "staff"}));

  auto dee = [&](std::vector<std::pair<std::string, std::string>> roles) {
    roles.insert(roles.begin(), {{"X-Auth-User", "dee"}, {"X-Auth-Email", "dee@example.test"}});
    auto u = d->Authenticate(from("10.0.0.5:1", roles));
    EXPECT_TRUE(u);
    EXPECT_EQ(u ? u->ID : 0, admin->ID);
  };
  dee({{"X-Auth-Roles", "a"}, {"X-Auth-Roles", "b, c"}});
  EXPECT_EQ(groupsOf(admin->ID), (std::vector<std::string>{"a", "b", "c"}));
  dee({});
  EXPECT_EQ(groupsOf(admin->ID), (std::vector<std::string>{"a", "b", "c"})) << "no roles header keeps them";
  dee({{"X-Auth-Roles", ""}});
  EXPECT_EQ(groupsOf(admin->ID), (std::vector<std::string>{})) << "an empty roles header clears them";
  // The role of a known account is never changed here.
  EXPECT_EQ(store->GetUser(ctx, admin->ID)->Role, "admin");

  EXPECT_TRUE(sameGroups({"b", "a", "a"}, {"a", "b"}));
  EXPECT_FALSE(sameGroups({"a"}, {"a", "b"}));

  auto closed = driver({{"trusted_proxies", "10.0.0.0/8"}, {"auto_create", false}});
  auto refused = closed->Authenticate(from("10.0.0.5:1", {{"X-Auth-User", "newcomer"}}));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), auth::ErrUnauthorized)) << refused.error().message();
  EXPECT_FALSE(store->GetUserByEmail(ctx, "newcomer@" + std::string(kMadeUpDomain)));
}

TEST_F(ProxyHeaderTest, ProbeChecks) {
  Driver d(store);
  auto ids = [&](const nlohmann::json& s, const http::Request& r) {
    std::vector<std::string> out;
    for (const auto& c : d.Probe(ctx, s, r)) {
      std::string line = c.ID + ":" + c.Status;
      for (const char* k : {"fields", "peer", "header", "user"})
        if (c.Params.contains(k)) line += ":" + c.Params.at(k);
      out.push_back(line);
    }
    return out;
  };
  http::Request none;
  EXPECT_EQ(ids(nlohmann::json::object(), none), (std::vector<std::string>{"required:fail:trusted_proxies"}));
  auto bad = ids({{"trusted_proxies", "10.0.0.0/40"}}, none);
  ASSERT_EQ(bad.size(), 3u);
  EXPECT_EQ(bad[2], "trusted_proxies:fail");
  nlohmann::json s{{"trusted_proxies", "10.0.0.0/8"}, {"header_user", "X-Remote-User"}};
  EXPECT_EQ(ids(s, none).back(), "trusted_proxies:ok");
  EXPECT_EQ(ids(s, from("192.0.2.9:5", {{"X-Remote-User", "ann"}})).back(), "via_proxy:unchecked:192.0.2.9");
  auto via = ids(s, from("10.1.2.3:5", {{"X-Remote-User", " ann "}}));
  EXPECT_EQ(std::vector<std::string>(via.end() - 2, via.end()),
            (std::vector<std::string>{"via_proxy:ok:10.1.2.3", "header:ok:X-Remote-User:ann"}));
  EXPECT_EQ(ids(s, from("10.1.2.3:5")).back(), "header:fail:X-Remote-User");
}

}  // namespace
}  // namespace tavmo::auth::proxyheader
