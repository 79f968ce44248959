// Login security administration over a real catalogue and login guard:
// the view and where its trusted set comes from, setting changes and their
// refusals, locks and unlocking, and the sign-in events.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>

#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "lib/http/recorder.h"
#include "lib/http/request.h"
#include "signin/loginguard/loginguard.h"
#include "httpapi/handlers/authapi/login_security.h"

namespace tavmo::handlers::authapi {
namespace {

class LoginSecurityTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    guard = std::make_shared<loginguard::Guard>();
    guard->Store = loginguard::CatalogueStore(store);
    guard->Now = [this] { return clockAt; };
    ASSERT_TRUE(guard->Load(ctx));
    l = NewLoginSecurity(store, guard, "").value();
  }
  http::ResponseRecorder call(void (LoginSecurity::*op)(http::ResponseWriter&, http::Request&) const,
                              std::string method, std::string target, std::string body = "") {
    auto r = http::NewRequest(method, target, std::move(body));
    r.remote_addr = "192.0.2.7:5000";
    http::ResponseRecorder w;
    ((*l).*op)(w, r);
    return w;
  }
  http::ResponseRecorder patch(const nlohmann::json& body) {
    return call(&LoginSecurity::Patch, "PATCH", "/api/admin/login-security", body.dump());
  }
  static nlohmann::json body(const http::ResponseRecorder& w) { return nlohmann::json::parse(w.body); }
  void fail(const std::string& who, const std::string& ip) {
    guard->Failed(ctx, loginguard::Attempt{who, "", ip, "web"}, "bad_password");
  }

  std::shared_ptr<loginguard::Guard> guard;
  std::shared_ptr<LoginSecurity> l;
  // A whole second: the catalogue keeps times to the second.
  base::Time clockAt = std::chrono::floor<std::chrono::seconds>(base::Now());
};

TEST_F(LoginSecurityTest, ViewAndTheSourceOfTheTrustedSet) {
  auto v = body(call(&LoginSecurity::Get, "GET", "/api/admin/login-security"));
  EXPECT_EQ(v["settings"]["account_max_fails"], 5);
  EXPECT_EQ(v["settings"]["lock_max_seconds"], 900);
  EXPECT_EQ(v["limits"]["window_seconds"], (nlohmann::json{{"min", 10}, {"max", 86400}, {"default", 600}}));
  EXPECT_EQ(v["trusted_proxies_source"], "auto");
  EXPECT_EQ(v["trusted_defaults"]["auto"], true);
  EXPECT_EQ(v["trusted_proxies_auto"]["in_use"], true);
  EXPECT_TRUE(v["trusted_proxies_configured"].is_null());
  EXPECT_EQ(v["your_ip"], "192.0.2.7");
  EXPECT_EQ(v["your_ip_allowlisted"], false);

  struct {
    std::string configured;
    std::string stored;
    std::string source;
  } cases[] = {
      {"10.0.0.0/8, LOOPBACK", "loopback 10.0.0.0/8", "seeded"},
      {"10.0.0.0/8", "192.168.0.0/16", "setting"},
      {"10.0.0.0/8", "none", "setting"},
      {"10.0.0.0/8", "", "env"},
  };
  for (const auto& c : cases) {
    l->EnvTrustedProxies = c.configured;
    ASSERT_TRUE(guard->SaveSetting(ctx, "login.trusted_proxies", c.stored));
    auto got = body(call(&LoginSecurity::Get, "GET", "/api/admin/login-security"));
    EXPECT_EQ(got["trusted_proxies_source"], c.source) << c.stored;
    EXPECT_EQ(got["trusted_proxies_configured"]["differs"], c.source == "setting") << c.stored;
    if (c.stored == "none") {
      EXPECT_EQ(got["trusted_proxies_effective"], nlohmann::json::array());
    }
  }
}

TEST_F(LoginSecurityTest, ChangesAreCheckedBeforeAnythingIsWritten) {
  struct {
    nlohmann::json change;
    std::string field;
    std::string message;
  } cases[] = {
      {{{"account_max_fails", 0}, {"ip_max_fails", 20}}, "account_max_fails",
       "login.account_max_fails must be between 1 and 1000 attempts"},
      {{{"lock_base_seconds", 1000}}, "lock_max_seconds",
       "the longest lock (900 s) cannot be shorter than the first lock (1000 s)"},
      {{{"ip_allowlist", 5}}, "ip_allowlist", "expected a list of addresses or networks"},
      {{{"ip_allowlist", "not-an-address"}}, "ip_allowlist", ""},
      {{{"trusted_proxies", nlohmann::json::array({"10.0.0.0/40"})}}, "trusted_proxies", ""},
  };
  for (const auto& c : cases) {
    auto w = patch(c.change);
    EXPECT_EQ(w.code, 400) << c.change.dump();
    EXPECT_EQ(body(w)["error"], "invalid_setting");
    EXPECT_EQ(body(w)["field"], c.field) << c.change.dump();
    if (!c.message.empty()) {
      EXPECT_EQ(body(w)["message"], c.message);
    }
  }
  EXPECT_EQ(guard->GetConfig(ctx).IPMax, 10) << "nothing was written";
  EXPECT_EQ(patch("{nope").code, 400);

  auto ok = patch({{"lock_base_seconds", 600}, {"ip_allowlist", "10.1.0.0/16; 192.0.2.7"}, {"enabled", false}});
  ASSERT_EQ(ok.code, 200) << ok.body;
  EXPECT_EQ(body(ok)["settings"]["lock_base_seconds"], 600);
  EXPECT_EQ(body(ok)["settings"]["enabled"], false);
  EXPECT_EQ(store->GetSetting(ctx, "login.ip_allowlist").value(), "10.1.0.0/16, 192.0.2.7");
  EXPECT_EQ(body(ok)["your_ip_allowlisted"], true);
  ASSERT_EQ(patch({{"ip_allowlist", nullptr}}).code, 200);
  EXPECT_EQ(store->GetSetting(ctx, "login.ip_allowlist").value(), "");
}

TEST_F(LoginSecurityTest, LocksAndUnlocking) {
  for (int i = 0; i < 5; ++i) fail("ann@example.test", "192.0.2.9");
  auto all = body(call(&LoginSecurity::Locks, "GET", "/api/admin/login-security/locks?locked=TRUE"));
  ASSERT_EQ(all["items"].size(), 1u) << all.dump();
  auto lock = all["items"][0];
  EXPECT_EQ(lock["scope"], "account");
  EXPECT_EQ(lock["lock_level"], 1);
  EXPECT_EQ(lock["limit"], 5);
  EXPECT_EQ(lock["locked"], true);
  EXPECT_EQ(lock["retry_after"], 60);
  EXPECT_EQ(lock["id"].get<std::string>().size(), 24u);
  EXPECT_EQ(lock["last_ip"], "192.0.2.9");
  EXPECT_EQ(body(call(&LoginSecurity::Locks, "GET", "/api/admin/login-security/locks?scope=ip"))["items"].size(), 1u);
  EXPECT_EQ(call(&LoginSecurity::Locks, "GET", "/api/admin/login-security/locks?scope=x").code, 400);
  clockAt += std::chrono::milliseconds(59800);
  auto late = body(call(&LoginSecurity::Locks, "GET", "/api/admin/login-security/locks?scope=account"));
  EXPECT_EQ(late["items"][0]["retry_after"], 1) << "a fraction counts as a second";

  struct {
    nlohmann::json req;
    std::string field;
    std::string message;
  } refusals[] = {
      {{{"scope", "ip"}, {"subject", "10.0.0.0/8"}}, "subject", "expected one IP address"},
      {{{"scope", "ip"}, {"subject", ""}}, "subject", "expected one IP address"},
      {{{"scope", "ip"}, {"subject", "nope"}}, "subject", "expected an IP address"},
      {{{"scope", "account"}, {"subject", " "}}, "subject", "name the account identifier to unlock"},
      {{{"scope", "other"}, {"subject", "x"}}, "scope", "scope must be account or ip"},
  };
  for (const auto& c : refusals) {
    auto w = call(&LoginSecurity::Unlock, "POST", "/api/admin/login-security/unlock", c.req.dump());
    EXPECT_EQ(w.code, 400) << c.req.dump();
    EXPECT_EQ(body(w), (nlohmann::json{{"error", "invalid_setting"}, {"field", c.field}, {"message", c.message}}));
  }
  auto one = call(&LoginSecurity::Unlock, "POST", "/u",
                  nlohmann::json{{"scope", "account"}, {"subject", "ANN@example.test"}}.dump());
  ASSERT_EQ(one.code, 200) << one.body;
  EXPECT_EQ(body(one)["unlocked"], 1);
  auto none = call(&LoginSecurity::Unlock, "POST", "/u", nlohmann::json{{"scope", "ip"}, {"subject", "198.51.100.1"}}.dump());
  EXPECT_EQ(body(none)["unlocked"], 0);
  EXPECT_EQ(body(call(&LoginSecurity::Unlock, "POST", "/u", R"({"all":true})"))["ok"], true);

  auto noGuard = NewLoginSecurity(store, nullptr, "").value();
  auto r = http::NewRequest("POST", "/u", R"({"scope":5})");
  http::ResponseRecorder w;
  noGuard->Unlock(w, r);
  EXPECT_EQ(w.code, 503);
  EXPECT_EQ(body(w), (nlohmann::json{{"error", "sign-in limit is not running"}}));
}

TEST_F(LoginSecurityTest, AttemptsFromTheAuditRows) {
  auto row = [&](std::string action, nlohmann::json meta, std::string ip) {
    model::AuditEntry e;
    e.Action = std::move(action);
    e.IP = std::move(ip);
    e.Metadata = meta.dump();
    e.CreatedAt = base::Now();
    ASSERT_TRUE(store->InsertAuditEntry(ctx, e));
  };
  row("login.failed", {{"identifier", "ann"}, {"reason", "bad_password"}, {"protocol", "web"}}, "192.0.2.1");
  row("login_security.update", {{"changed_fields", {"enabled", 5}}, {"token_id", 3}}, "192.0.2.2");
  row("login.unlocked", {{"reason", "admin"}, {"scope", "ip"}, {"subject", "192.0.2.9"}}, "192.0.2.3");
  row("share.created", nlohmann::json::object(), "192.0.2.4");
  auto all = body(call(&LoginSecurity::Attempts, "GET", "/api/admin/login-security/attempts?limit=0"));
  EXPECT_EQ(all["total"], 3);
  ASSERT_EQ(all["items"].size(), 3u);
  auto unlocked = all["items"][0];
  EXPECT_EQ(unlocked["ip"], "192.0.2.9");
  EXPECT_EQ(unlocked["via"], "panel");
  auto update = all["items"][1];
  EXPECT_EQ(update["via"], "api");
  EXPECT_FALSE(update.contains("ip"));
  EXPECT_EQ(update["changed_fields"], nlohmann::json::array({"enabled"}));
  EXPECT_EQ(all["items"][2]["identifier"], "ann");
  EXPECT_EQ(body(call(&LoginSecurity::Attempts, "GET", "/x?action=login.failed"))["total"], 1);
  auto bad = call(&LoginSecurity::Attempts, "GET", "/x?action=share.created");
  EXPECT_EQ(bad.code, 400);
  EXPECT_EQ(body(bad)["message"],
            "action must be one of login.failed, login.locked, login.unlocked, login.allowlist_pass, "
            "login_security.update");
}


// On a public demo the view, the locks and the events hide addresses,
// networks and sign-in names of no account; class words, the caller's own
// address and account names stay.
TEST_F(LoginSecurityTest, DemoHidesAddressesAndStrangersNames) {
  const std::string M = "hidden on the demo";
  ASSERT_TRUE(guard->SaveSetting(ctx, "login.trusted_proxies", "loopback, 10.0.0.0/8, 172.16.0.1"));
  ASSERT_TRUE(guard->SaveSetting(ctx, "login.ip_allowlist", "192.168.0.0/16"));
  auto bob = store->CreateUser(ctx, "bob@example.test", "", "user", "en", "").value();
  ASSERT_TRUE(store->SetUserUsername(ctx, bob.ID, "bob"));
  for (int i = 0; i < 5; ++i) fail("nosuchuser", "192.0.2.9");
  fail("bob", "192.0.2.10");
  l->EnvTrustedProxies = "10.0.0.0/8";

  auto plain = body(call(&LoginSecurity::Get, "GET", "/api/admin/login-security"));
  EXPECT_EQ(plain["settings"]["trusted_proxies"], nlohmann::json::array({"loopback", "10.0.0.0/8", "172.16.0.1"}));
  l->DemoMode = true;
  auto v = body(call(&LoginSecurity::Get, "GET", "/api/admin/login-security"));
  EXPECT_EQ(v["settings"]["trusted_proxies"], nlohmann::json::array({"loopback", M, M}));
  EXPECT_EQ(v["settings"]["ip_allowlist"], nlohmann::json::array({M}));
  EXPECT_EQ(v["trusted_proxies_configured"]["entries"], nlohmann::json::array({M}));
  for (const auto& e : v["trusted_proxies_effective"])
    EXPECT_TRUE(e == M || e.get<std::string>().find_first_of("0123456789") == std::string::npos) << e;
  for (const auto& a : v["trusted_addresses"]) EXPECT_EQ(a, M);
  for (const auto& n : v["trusted_proxies_auto"]["networks"]) EXPECT_EQ(n, M);
  for (const auto& i : v["trusted_proxies_auto"]["interfaces"])
    for (const auto& a : i["addresses"]) EXPECT_EQ(a, M);
  EXPECT_EQ(v["your_ip"], "192.0.2.7") << "the caller's own address is theirs";

  auto locks = body(call(&LoginSecurity::Locks, "GET", "/api/admin/login-security/locks"));
  std::map<std::string, std::string> subjects;
  for (const auto& item : locks["items"]) {
    EXPECT_EQ(item["last_ip"], M);
    subjects[item["scope"].get<std::string>() + ":" + item["subject"].get<std::string>()] = "";
  }
  EXPECT_TRUE(subjects.count("account:bob")) << locks.dump();
  EXPECT_TRUE(subjects.count("account:" + M)) << locks.dump();
  EXPECT_TRUE(subjects.count("ip:" + M)) << locks.dump();
  EXPECT_FALSE(locks.dump().find("nosuchuser") != std::string::npos);
  EXPECT_FALSE(locks.dump().find("192.0.2.") != std::string::npos);

  auto events = body(call(&LoginSecurity::Attempts, "GET", "/api/admin/login-security/attempts?action=login.failed"));
  ASSERT_EQ(events["items"].size(), 6u);
  EXPECT_EQ(events["items"][0]["identifier"], "bob");
  EXPECT_EQ(events["items"][1]["identifier"], M);
  for (const auto& e : events["items"]) EXPECT_EQ(e["ip"], M);
}

}  // namespace
}  // namespace tavmo::handlers::authapi
