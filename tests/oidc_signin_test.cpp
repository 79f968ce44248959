// Single sign-on through the real executable and the test OpenID provider
// (scripts/oidc-provider-private.sh): the start sends PKCE S256, a nonce
// and a state equal to its cookie; following the provider back ends with a
// session; a replayed callback, an unverified new address and a forged ID
// token end on the sign-in page with their reasons; refused return
// addresses are audited, at most 20 per network; in a multi-tenant
// installation a tenant's sign-in on the platform's address is handed to
// the tenant's own address; the groups the provider reports put the
// account in the groups linked to their names.
//
// test-peer: signin
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>

#include "base/strings.h"
#include "base/url.h"
#include "lib/http/client.h"
#include "support/catalogue_sql.h"
#include "support/tavmo_proc.h"

namespace {

namespace fs = std::filesystem;
using tavmo::testproc::Answer;
using tavmo::testproc::Send;

std::string readTrimmed(const fs::path& p) {
  std::ifstream f(p);
  std::string s((std::istreambuf_iterator<char>(f)), {});
  return std::string(tavmo::base::TrimSpace(s));
}

std::string header(const Answer& a, const std::string& name) {
  std::string lower = tavmo::base::ToLower(a.head);
  size_t at = lower.find("\r\n" + tavmo::base::ToLower(name) + ":");
  if (at == std::string::npos) return "";
  size_t start = at + name.size() + 3;
  size_t end = a.head.find("\r\n", start);
  return std::string(tavmo::base::TrimSpace(a.head.substr(start, end - start)));
}

// The value of a cookie the answer sets, or "".
std::string setCookie(const Answer& a, const std::string& name) {
  size_t at = a.head.find("Set-Cookie: " + name + "=");
  if (at == std::string::npos) return "";
  size_t start = at + 13 + name.size();
  return a.head.substr(start, a.head.find_first_of(";\r", start) - start);
}

class OIDCExecutable : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* d = std::getenv("TAVMO_TEST_OIDC");
    if (d == nullptr) GTEST_SKIP() << "TAVMO_TEST_OIDC is not set (run through ctest)";
    if (fs::exists(fs::path(d) / "skip")) GTEST_SKIP() << readTrimmed(fs::path(d) / "skip");
    issuer_ = readTrimmed(fs::path(d) / "issuer");
    ASSERT_FALSE(issuer_.empty());
    work_ = tavmo::testproc::FreshDir("oidc_exe");
    fs::create_directories(work_);
    client_ = "exe-" + std::to_string(::getpid());
    // The callback address must be known before the server starts, so the
    // port is chosen here; when another process took it first, the start
    // fails on the bind and is made again on another.
    bool up = false;
    for (int attempt = 0; attempt < 5 && !up; ++attempt) {
      port_ = tavmo::testproc::FreePort();
      person({{"sub", "alice-1"}, {"email", "Alice@T.test"}, {"email_verified", true}});
      tavmo::testproc::Options o;
      o.name = "oidc_signin";
      o.data_dir = work_ / "data";
      std::string base = "http://127.0.0.1:" + std::to_string(port_);
      o.env = {"TAVMO_LISTEN=127.0.0.1:" + std::to_string(port_),
               "TAVMO_PUBLIC_URL=" + base,
               "TAVMO_ADMIN_EMAIL=root@example.test",
               "TAVMO_ADMIN_PASSWORD=the oidc test admin password",
               "TAVMO_AUTH_DRIVERS=local,oidc",
               "TAVMO_OIDC_ISSUER=" + issuer_,
               "TAVMO_OIDC_CLIENT_ID=" + client_,
               "TAVMO_OIDC_CLIENT_SECRET=exe secret",
               "TAVMO_OIDC_REDIRECT_URL=" + base + "/api/auth/oidc/callback",
               "TAVMO_AUTH_RETURN_ORIGINS=https://app.example.test"};
      o.env.insert(o.env.end(), extraEnv_.begin(), extraEnv_.end());
      // Our TAVMO_LISTEN comes first, so the server listens on port_.
      p_ = std::make_unique<tavmo::testproc::Process>(TAVMO_BIN, o);
      up = p_->WaitReady();
      if (!up && !tavmo::testproc::PortWasTaken(p_->Log())) break;
    }
    ASSERT_TRUE(up) << p_->Log();
  }
  void TearDown() override {
    p_.reset();
    if (!work_.empty()) fs::remove_all(work_);
  }

  // The provider signs this person in for our client from now on.
  void person(nlohmann::json user, nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json cfg{{"client_id", client_},
                       {"client_secret", "exe secret"},
                       {"redirect_uris", {"http://127.0.0.1:" + std::to_string(port_) + "/api/auth/oidc/callback"}},
                       {"user", user}};
    for (auto& [k, v] : extra.items()) cfg[k] = v;
    tavmo::http::Client c;
    auto req = tavmo::http::ClientRequest::WithBody("POST", issuer_ + "/test/clients", cfg.dump());
    req.headers.Set("Content-Type", "application/json");
    auto resp = c.Do(tavmo::base::Background(), std::move(req));
    ASSERT_TRUE(resp && resp->status() == 200);
  }

  struct SignIn {
    Answer start;
    std::string state, cookie, callback;  // callback: path and query on our server
    Answer done;
  };
  // Start, the provider, and the callback, as a browser does them.
  // With a host, the server is asked under that name (a tenant's address).
  SignIn signIn(const std::string& query = "", const std::string& host = "") {
    auto ask = [&](const std::string& path, const std::string& headers) {
      return host.empty() ? Send(port_, "GET", path, headers)
                          : tavmo::testproc::SendAs(port_, host, "GET", path, headers);
    };
    SignIn s;
    s.start = ask("/api/auth/oidc/start" + query, "");
    s.cookie = setCookie(s.start, "tavmo_oidc_state");
    std::string loc = header(s.start, "Location");
    auto u = tavmo::base::ParseURL(loc);
    if (!u) return s;
    s.state = u->Query().Get("state");
    tavmo::http::ClientOptions o;
    o.redirects = tavmo::http::RedirectMode::kNone;
    tavmo::http::Client browser(o);
    auto resp = browser.Get(tavmo::base::Background(), loc);
    if (!resp || resp->status() != 302) return s;
    auto cb = tavmo::base::ParseURL(resp->headers().Get("Location"));
    if (!cb) return s;
    s.callback = cb->path + "?" + cb->raw_query;
    std::string cookies = "tavmo_oidc_state=" + s.cookie;
    if (std::string flow = setCookie(s.start, "tavmo_oidc_flow"); !flow.empty()) cookies += "; tavmo_oidc_flow=" + flow;
    s.done = ask(s.callback, "Cookie: " + cookies + "\r\n");
    return s;
  }

  std::string sql(const std::string& q, const std::vector<std::string>& args = {}) {
    return tavmo::testproc::CatalogueSQL(work_ / "data" / "instance.sqlite", q, args);
  }

  std::vector<std::string> extraEnv_;
  std::string issuer_, client_;
  int port_ = 0;
  fs::path work_;
  std::unique_ptr<tavmo::testproc::Process> p_;
};

TEST_F(OIDCExecutable, SignInReplayPendingAndForgery) {
  SignIn s = signIn();
  ASSERT_EQ(s.start.status, 302) << s.start.head << s.start.body << p_->Log();
  auto q = tavmo::base::ParseURL(header(s.start, "Location"))->Query();
  EXPECT_EQ(q.Get("code_challenge_method"), "S256");
  EXPECT_FALSE(q.Get("code_challenge").empty());
  EXPECT_FALSE(q.Get("nonce").empty());
  EXPECT_EQ(q.Get("state"), s.cookie);
  ASSERT_EQ(s.done.status, 200) << s.done.head << s.done.body << p_->Log();
  std::string session = setCookie(s.done, "tavmo_session");
  ASSERT_FALSE(session.empty()) << s.done.head;
  EXPECT_NE(s.done.body.find("/admin/"), std::string::npos);
  Answer me = Send(port_, "GET", "/api/auth/me", "Cookie: tavmo_session=" + session + "\r\n");
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_NE(me.body.find("\"alice@t.test\""), std::string::npos) << me.body;

  // The same callback again: back to the sign-in page, expired.
  Answer replay = Send(port_, "GET", s.callback, "Cookie: tavmo_oidc_state=" + s.cookie + "\r\n");
  EXPECT_EQ(replay.status, 302);
  EXPECT_NE(header(replay, "Location").find("/admin/login?error=oidc&reason=expired"), std::string::npos)
      << replay.head;

  // A new address the provider does not vouch for: held for approval.
  person({{"sub", "pending-1"}, {"email", "newcomer@t.test"}, {"email_verified", false}});
  SignIn pending = signIn();
  EXPECT_EQ(pending.done.status, 302);
  EXPECT_NE(header(pending.done, "Location").find("reason=account_pending"), std::string::npos) << pending.done.head;
  EXPECT_EQ(sql("SELECT disabled_reason FROM users WHERE email='newcomer@t.test'"), "pending_approval");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM audit_log WHERE action='auth.account_pending'"), "1");

  // An ID token signed with a key the provider does not publish.
  person({{"sub", "alice-1"}, {"email", "alice@t.test"}, {"email_verified", true}}, {{"forge", true}});
  SignIn forged = signIn();
  EXPECT_EQ(forged.done.status, 302);
  EXPECT_NE(header(forged.done, "Location").find("reason=idp_error"), std::string::npos) << forged.done.head;
  EXPECT_TRUE(setCookie(forged.done, "tavmo_session").empty());
}

// The provider vouches, under new subjects, for addresses of accounts that
// have a way in of their own: the local administrator and a user with a
// local password, and an administrator without one. None is signed in to;
// each refusal is audited, and the administrator still signs in with the
// password. An account with no password and no other source is bound.
TEST_F(OIDCExecutable, AVerifiedAddressNeverTakesOverAnAccountWithItsOwnWayIn) {
  const std::string hash = "$2b$10$abcdefghijklmnopqrstuuKfLJ0OBlzMHUjlkPq2DrmO5HG0gZ9W6";
  ASSERT_EQ(sql("INSERT INTO users (email, password_hash, role) VALUES ('bob@t.test', ?, 'user')", {hash}), "");
  ASSERT_EQ(sql("INSERT INTO users (email, password_hash, role) VALUES ('boss@t.test', '', 'admin')"), "");
  ASSERT_EQ(sql("INSERT INTO users (email, password_hash, role) VALUES ('free@t.test', '', 'user')"), "");
  for (std::string address : {"root@example.test", "bob@t.test", "boss@t.test"}) {
    person({{"sub", "intruder-" + address}, {"email", address}, {"email_verified", true}});
    SignIn s = signIn();
    EXPECT_EQ(s.done.status, 302) << address << ": " << s.done.head << s.done.body;
    EXPECT_NE(header(s.done, "Location").find("/admin/login?error=oidc&reason=account_exists"), std::string::npos)
        << address << ": " << s.done.head;
    EXPECT_TRUE(setCookie(s.done, "tavmo_session").empty()) << address;
    EXPECT_EQ(sql("SELECT COALESCE(oidc_subject, '') FROM users WHERE email=?", {address}), "") << address;
  }
  EXPECT_EQ(sql("SELECT COUNT(*) FROM sessions"), "0");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM audit_log WHERE action='auth.account_not_adopted'"), "3");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM users WHERE email IN ('root@example.test', 'bob@t.test', 'boss@t.test')"), "3");
  Answer password = Send(port_, "POST", "/api/auth/login", "Content-Type: application/json\r\n",
                         R"({"email":"root@example.test","password":"the oidc test admin password"})");
  EXPECT_EQ(password.status, 200) << password.body;

  person({{"sub", "free-1"}, {"email", "free@t.test"}, {"email_verified", true}});
  SignIn free = signIn();
  ASSERT_EQ(free.done.status, 200) << free.done.head << p_->Log();
  Answer me = Send(port_, "GET", "/api/auth/me", "Cookie: tavmo_session=" + setCookie(free.done, "tavmo_session") + "\r\n");
  EXPECT_NE(me.body.find("\"free@t.test\""), std::string::npos) << me.body;
  EXPECT_EQ(sql("SELECT oidc_subject FROM users WHERE email='free@t.test'"), "free-1");
}

TEST_F(OIDCExecutable, MethodsAndReturnAddresses) {
  Answer m = Send(port_, "GET", "/api/auth/methods");
  ASSERT_EQ(m.status, 200) << m.body;
  auto j = nlohmann::json::parse(m.body, nullptr, false);
  ASSERT_TRUE(j.is_object()) << m.body;
  EXPECT_EQ(j["password"], true);
  ASSERT_EQ(j["sso"].size(), 1u) << m.body;

  // An allowed outside origin is where the sign-in ends.
  SignIn out = signIn("?return_to=" + tavmo::base::QueryEscape("https://app.example.test/after"));
  ASSERT_EQ(out.done.status, 200) << out.done.head << p_->Log();
  EXPECT_NE(out.done.body.find("https://app.example.test/after"), std::string::npos);

  // 21 refusals from one address: every one starts an ordinary sign-in,
  // 20 are audited.
  for (int i = 0; i < 21; ++i) {
    Answer a = Send(port_, "GET", "/api/auth/oidc/start?return_to=" + tavmo::base::QueryEscape("https://evil.test/"));
    ASSERT_EQ(a.status, 302) << a.body;
    EXPECT_EQ(header(a, "Location").find("https://evil.test"), std::string::npos);
  }
  EXPECT_EQ(sql("SELECT COUNT(*) FROM audit_log WHERE action='auth.return_refused'"), "20");
  EXPECT_NE(sql("SELECT metadata_json FROM audit_log WHERE action='auth.return_refused'").find("not_listed"), std::string::npos);

  // The pop-up's done page.
  Answer done = Send(port_, "GET", "/api/auth/oidc/done?lang=en");
  EXPECT_EQ(done.status, 200);
  EXPECT_NE(done.body.find("tavmo-sso"), std::string::npos);
}

class OIDCMultiTenant : public OIDCExecutable {
 protected:
  OIDCMultiTenant() { extraEnv_ = {"TAVMO_MULTI_TENANT=true"}; }
};

// A tenant's person signs in on the platform's address: the callback opens
// no session there but bounces to the tenant's address with a hand-off
// code, which opens the session on that address once.
TEST_F(OIDCMultiTenant, SignInOnThePlatformIsHandedToTheTenantsAddress) {
  auto parse = [](const Answer& a) { return nlohmann::json::parse(a.body, nullptr, false); };
  ASSERT_EQ(sql("INSERT INTO providers (slug, name, host, realm, auth_type, enabled) VALUES "
                "('tea', 'Tea', 't.test', 'tea', 'local', 1)"),
            "");
  std::string tenant = sql("SELECT id FROM providers WHERE slug='tea'");
  std::string platform = sql("SELECT id FROM providers WHERE is_supertenant=1");
  ASSERT_FALSE(tenant.empty());
  // The administrator binds the environment's provider to the new tenant.
  Answer in = Send(port_, "POST", "/api/auth/login", "Content-Type: application/json\r\n",
                   R"({"email":"root@example.test","password":"the oidc test admin password"})");
  ASSERT_EQ(in.status, 200) << in.body;
  std::string admin = "Cookie: tavmo_session=" + parse(in)["token"].get<std::string>() + "\r\n";
  Answer bound = Send(port_, "PUT", "/api/admin/auth-providers/oidc/tenants",
                      admin + "Content-Type: application/json\r\n",
                      "{\"tenants\":[" + platform + "," + tenant + "]}");
  ASSERT_EQ(bound.status, 200) << bound.body << p_->Log();

  person({{"sub", "tea-1"}, {"email", "tom@t.test"}, {"email_verified", true}});
  SignIn s = signIn("?realm=tea");
  ASSERT_EQ(s.start.status, 302) << s.start.body << p_->Log();
  ASSERT_EQ(s.done.status, 200) << s.done.head << s.done.body << p_->Log();
  EXPECT_TRUE(setCookie(s.done, "tavmo_session").empty()) << s.done.head;
  auto at = s.done.body.find("/admin/login#handoff=");
  ASSERT_NE(at, std::string::npos) << s.done.body;
  EXPECT_NE(s.done.body.rfind("t.test", at), std::string::npos) << s.done.body;
  std::string code = s.done.body.substr(at + 21, 43);
  EXPECT_EQ(sql("SELECT provider_id FROM users WHERE email='tom@t.test'"), tenant);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM sessions"), "1");  // the administrator's only
  EXPECT_EQ(sql("SELECT COUNT(*) FROM audit_log WHERE action='auth.handoff_issued'"), "1");

  // Not on the platform's address; on the tenant's, once.
  std::string body = nlohmann::json{{"code", code}}.dump();
  const std::string json = "Content-Type: application/json\r\n";
  Answer wrongHost = Send(port_, "POST", "/api/auth/handoff", json, body);
  EXPECT_EQ(wrongHost.status, 401) << wrongHost.body;
  person({{"sub", "tea-1"}, {"email", "tom@t.test"}, {"email_verified", true}});
  s = signIn("?realm=tea");
  at = s.done.body.find("/admin/login#handoff=");
  ASSERT_NE(at, std::string::npos) << s.done.body;
  code = s.done.body.substr(at + 21, 43);
  body = nlohmann::json{{"code", code}}.dump();
  Answer used = tavmo::testproc::SendAs(port_, "t.test", "POST", "/api/auth/handoff", json, body);
  ASSERT_EQ(used.status, 200) << used.body << p_->Log();
  EXPECT_EQ(parse(used)["user"]["email"], "tom@t.test");
  std::string token = parse(used)["token"];
  Answer me = tavmo::testproc::SendAs(port_, "t.test", "GET", "/api/auth/me", "Cookie: tavmo_session=" + token + "\r\n");
  EXPECT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(tavmo::testproc::SendAs(port_, "t.test", "POST", "/api/auth/handoff", json, body).status, 401);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM audit_log WHERE action='auth.handoff_used'"), "1");
}

// A tenant made through the administration, bound to the provider, signs
// its people in on its address; suspended, it signs nobody in there or on
// the platform's address, and a session already open is refused as the
// tenant's being suspended; enabled again, its people sign in again.
TEST_F(OIDCMultiTenant, ASuspendedTenantSignsNobodyIn) {
  auto parse = [](const Answer& a) { return nlohmann::json::parse(a.body, nullptr, false); };
  const std::string json = "Content-Type: application/json\r\n";
  Answer in = Send(port_, "POST", "/api/auth/login", json,
                   R"({"email":"root@example.test","password":"the oidc test admin password"})");
  ASSERT_EQ(in.status, 200) << in.body;
  std::string admin = "Cookie: tavmo_session=" + parse(in)["token"].get<std::string>() + "\r\n";
  Answer made = Send(port_, "POST", "/api/admin/providers", admin + json,
                     R"({"slug":"tea","name":"Tea","host":"t.test","auth_type":"local"})");
  ASSERT_EQ(made.status, 201) << made.body;
  std::string tenant = std::to_string(parse(made)["id"].get<int64_t>());
  std::string platform = sql("SELECT id FROM providers WHERE is_supertenant=1");
  Answer bound = Send(port_, "PUT", "/api/admin/auth-providers/oidc/tenants", admin + json,
                      "{\"tenants\":[" + platform + "," + tenant + "]}");
  ASSERT_EQ(bound.status, 200) << bound.body << p_->Log();

  // Signed in on the tenant's own address. The provider sends people back
  // to either address, so what refuses below is this server.
  const nlohmann::json back{
      {"redirect_uris",
       {"https://t.test/api/auth/oidc/callback", "http://127.0.0.1:" + std::to_string(port_) + "/api/auth/oidc/callback"}}};
  person({{"sub", "tea-1"}, {"email", "tom@t.test"}, {"email_verified", true}}, back);
  SignIn s = signIn("", "t.test");
  ASSERT_EQ(s.start.status, 302) << s.start.body << p_->Log();
  ASSERT_EQ(s.done.status, 200) << s.start.head << s.done.head << s.done.body << p_->Log();
  std::string token = setCookie(s.done, "tavmo_session");
  ASSERT_FALSE(token.empty()) << s.done.head;
  const std::string tom = "Cookie: tavmo_session=" + token + "\r\n";
  EXPECT_EQ(tavmo::testproc::SendAs(port_, "t.test", "GET", "/api/auth/me", tom).status, 200);
  EXPECT_EQ(sql("SELECT provider_id FROM users WHERE email='tom@t.test'"), tenant);

  Answer off = Send(port_, "PATCH", "/api/admin/providers/" + tenant, admin + json, R"({"enabled":false})");
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(parse(off)["enabled"], false) << off.body;
  Answer held = tavmo::testproc::SendAs(port_, "t.test", "GET", "/api/auth/me", tom);
  EXPECT_EQ(held.status, 403) << held.body;
  EXPECT_EQ(parse(held)["reason"], "tenant_suspended") << held.body;
  person({{"sub", "tea-1"}, {"email", "tom@t.test"}, {"email_verified", true}}, back);
  s = signIn("", "t.test");
  ASSERT_FALSE(s.callback.empty()) << s.start.head;
  EXPECT_EQ(s.done.status, 302) << s.done.head << s.done.body;
  EXPECT_TRUE(header(s.done, "Location").find("/admin/login?error=") != std::string::npos) << s.done.head;
  EXPECT_TRUE(setCookie(s.done, "tavmo_session").empty()) << s.done.head;
  person({{"sub", "tea-1"}, {"email", "tom@t.test"}, {"email_verified", true}});
  s = signIn("?realm=tea");
  ASSERT_FALSE(s.callback.empty()) << s.start.head;
  EXPECT_EQ(s.done.status, 302) << s.done.head << s.done.body;
  EXPECT_TRUE(header(s.done, "Location").ends_with("/admin/login?maintenance=1&reason=tenant_suspended")) << s.done.head;
  EXPECT_TRUE(setCookie(s.done, "tavmo_session").empty()) << s.done.head;
  EXPECT_EQ(s.done.body.find("handoff="), std::string::npos) << s.done.body;
  EXPECT_EQ(sql("SELECT COUNT(*) FROM sessions s JOIN users u ON u.id = s.user_id WHERE u.email='tom@t.test'"), "1");

  Answer on = Send(port_, "PATCH", "/api/admin/providers/" + tenant, admin + json, R"({"enabled":true})");
  ASSERT_EQ(on.status, 200) << on.body;
  person({{"sub", "tea-1"}, {"email", "tom@t.test"}, {"email_verified", true}}, back);
  s = signIn("", "t.test");
  EXPECT_FALSE(setCookie(s.done, "tavmo_session").empty()) << s.start.body << s.done.head << s.done.body;
}

// The provider reports groups in a "groups" claim.
class OIDCGroups : public OIDCExecutable {
 protected:
  OIDCGroups() { extraEnv_ = {"TAVMO_OIDC_ROLE_CLAIM=groups"}; }
};

TEST_F(OIDCGroups, ReportedGroupsJoinLinkedGroupsAndAManualAddStays) {
  auto json = [](const Answer& a) { return nlohmann::json::parse(a.body, nullptr, false); };
  auto as = [&](const std::string& cookie, const std::string& method, const std::string& path,
                const nlohmann::json& body = nullptr) {
    if (body.is_null()) return Send(port_, method, path, cookie);
    return Send(port_, method, path, cookie + "Content-Type: application/json\r\n", body.dump());
  };
  Answer in = Send(port_, "POST", "/api/auth/login", "Content-Type: application/json\r\n",
                   R"({"email":"root@example.test","password":"the oidc test admin password"})");
  ASSERT_EQ(in.status, 200) << in.body;
  std::string root = "Cookie: tavmo_session=" + json(in).value("token", "") + "\r\n";
  Answer made = as(root, "POST", "/api/admin/groups",
                   {{"name", "Editors"}, {"links", {{{"kind", "sso"}, {"value", "editors"}}}}});
  ASSERT_EQ(made.status, 201) << made.body;
  std::string group = std::to_string(json(made)["group"]["id"].get<int64_t>());
  EXPECT_EQ(json(made)["members"], nlohmann::json::array());

  person({{"sub", "alice-1"}, {"email", "alice@t.test"}, {"email_verified", true}, {"groups", {"editors", "other"}}});
  ASSERT_EQ(signIn().done.status, 200) << p_->Log();
  std::string alice = sql("SELECT id FROM users WHERE email = 'alice@t.test'");
  Answer hers = as(root, "GET", "/api/admin/users/" + alice + "/groups");
  ASSERT_EQ(hers.status, 200) << hers.body;
  ASSERT_EQ(json(hers)["groups"].size(), 1u) << hers.body;
  EXPECT_EQ(json(hers)["groups"][0]["name"], "Editors");
  EXPECT_EQ(json(hers)["groups"][0]["source"], "sso");

  // Added by hand, the membership turns manual and outlives the provider
  // no longer reporting the group.
  Answer byHand = as(root, "POST", "/api/admin/groups/" + group + "/members", {{"user_ids", {std::stoll(alice)}}});
  ASSERT_EQ(byHand.status, 200) << byHand.body;
  EXPECT_EQ(json(byHand)["members"][0]["source"], "manual");
  person({{"sub", "alice-1"}, {"email", "alice@t.test"}, {"email_verified", true}, {"groups", {"other"}}});
  ASSERT_EQ(signIn().done.status, 200) << p_->Log();
  EXPECT_EQ(sql("SELECT source FROM user_group_members WHERE user_id = ?", {alice}), "manual");

  // A linked membership without the hand goes with the report.
  ASSERT_EQ(as(root, "DELETE", "/api/admin/groups/" + group + "/members/" + alice).status, 200);
  person({{"sub", "alice-1"}, {"email", "alice@t.test"}, {"email_verified", true}, {"groups", {"editors"}}});
  ASSERT_EQ(signIn().done.status, 200);
  EXPECT_EQ(sql("SELECT source FROM user_group_members WHERE user_id = ?", {alice}), "sso");
  person({{"sub", "alice-1"}, {"email", "alice@t.test"}, {"email_verified", true}, {"groups", nlohmann::json::array()}});
  ASSERT_EQ(signIn().done.status, 200);
  EXPECT_EQ(sql("SELECT count(*) FROM user_group_members WHERE user_id = ?", {alice}), "0");
}

}  // namespace
