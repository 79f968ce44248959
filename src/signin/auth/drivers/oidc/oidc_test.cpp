#include "signin/auth/drivers/oidc/oidc.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "lib/http/client.h"
#include "lib/http/cookie.h"
#include "lib/http/recorder.h"
#include "lib/http/request.h"
#include "signin/auth/drivers/local/local.h"
#include "signin/auth/drivers/oidc/oidc_testing.h"

namespace tavmo::auth::oidc {
namespace {

using testing::Leg;
using testing::Person;

const testing::Provider& provider() { return testing::TestProvider(); }
nlohmann::json person(std::string sub, std::string email, bool verified = true) {
  return Person(std::move(sub), std::move(email), verified);
}

class OIDC : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    if (!provider().skip.empty()) GTEST_SKIP() << provider().skip;
    StoreTest::SetUp();
  }

  nlohmann::json settings(const std::string& client, nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json s{{"issuer", provider().issuer}, {"client_id", client}, {"client_secret", "secret-" + client},
                     {"redirect_url", "https://files.test/api/auth/oidc/callback"}};
    for (auto& [k, v] : extra.items()) s[k] = v;
    return s;
  }

  // A driver for a client registered with cfg.
  std::shared_ptr<Driver> driver(const std::string& client, nlohmann::json cfg, nlohmann::json extra = nlohmann::json::object()) {
    if (!cfg.contains("client_secret")) cfg["client_secret"] = "secret-" + client;
    provider().client(client, cfg);
    auto d = New(store);
    auto st = d->Init(ctx, settings(client, extra));
    EXPECT_TRUE(st) << st.error().message();
    return d;
  }

  Leg start(Driver& d, base::Context c = base::Background()) { return testing::Start(d, c); }
  base::Result<LoginResult> callback(Driver& d, const Leg& leg, std::string cookie = "\x01",
                                     base::Context c = base::Background()) {
    return testing::Callback(d, leg, cookie, c);
  }
  base::Result<LoginResult> signIn(Driver& d) { return callback(d, start(d)); }
};

TEST_F(OIDC, SignsInWithPKCEAndNonceUnderEveryAlgorithm) {
  int64_t fetches = provider().stat("jwks_fetches");
  int i = 0;
  for (std::string alg : {"RS256", "PS256", "ES256", "EdDSA"}) {
    SCOPED_TRACE(alg);
    std::string sub = "alg-" + std::to_string(i++);
    auto d = driver("c-" + alg, {{"alg", alg}, {"user", person(sub, "Alg-" + alg + "@T.test")}});
    Leg leg = start(*d);
    auto q = base::ParseURL(leg.location)->Query();
    EXPECT_EQ(q.Get("code_challenge_method"), "S256");
    EXPECT_EQ(q.Get("code_challenge").size(), 43u);
    EXPECT_EQ(q.Get("nonce").size(), 43u);
    EXPECT_EQ(q.Get("state").size(), 32u);
    EXPECT_EQ(q.Get("scope"), "openid profile email");
    EXPECT_FALSE(q.Has("prompt"));
    EXPECT_TRUE(base::Contains(leg.cookie, "tavmo_oidc_state=" + leg.state));
    EXPECT_TRUE(base::Contains(leg.cookie, "HttpOnly"));
    EXPECT_TRUE(base::Contains(leg.cookie, "Max-Age=600"));
    EXPECT_FALSE(base::Contains(leg.cookie, "Secure"));
    ASSERT_TRUE(base::Contains(leg.callback, "code=")) << leg.callback;
    auto res = callback(*d, leg);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->User.Email, base::ToLower("alg-" + alg + "@t.test"));
    EXPECT_EQ(res->User.OIDCSubject, sub);
    EXPECT_EQ(res->User.OIDCIssuer, provider().issuer);
    EXPECT_EQ(res->Token.size(), 43u);
    auto s = store->GetSessionByToken(ctx, local::SessionKey(res->Token));
    ASSERT_TRUE(s) << s.error().message();
    auto left = s->ExpiresAt - base::Now();
    EXPECT_GT(left, std::chrono::hours(11));
    EXPECT_LE(left, std::chrono::hours(12));
    EXPECT_FALSE(store->GetSessionIDToken(ctx, local::SessionKey(res->Token)).value_or("").empty());
    // The same person again: found by identity, not created twice.
    auto again = signIn(*d);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->User.ID, res->User.ID);
  }
  // One key-set fetch per driver, none per sign-in.
  EXPECT_EQ(provider().stat("jwks_fetches") - fetches, 4);
}

TEST_F(OIDC, CallbacksThatMustNotSignIn) {
  auto d = driver("c-refuse", {{"user", person("r1", "r1@t.test")}});
  // No cookie, an empty one, another state.
  for (std::string cookie : {std::string("missing"), std::string(""), std::string("other")}) {
    Leg leg = start(*d);
    auto res = callback(*d, leg, cookie == "missing" ? "" : cookie);
    if (cookie == "missing") {
      auto u = base::ParseURL(leg.callback);
      auto r = http::NewRequest("GET", "/api/auth/oidc/callback?" + u->raw_query);
      http::ResponseRecorder w;
      res = d->HandleCallback(w, r);
    }
    ASSERT_FALSE(res);
    EXPECT_EQ(SSOReason(res.error()), "expired") << res.error().message();
  }
  // A callback is answered once.
  Leg leg = start(*d);
  ASSERT_TRUE(callback(*d, leg));
  auto replay = callback(*d, leg);
  ASSERT_FALSE(replay);
  EXPECT_EQ(SSOReason(replay.error()), "expired") << replay.error().message();
  // The nonce and the verifier belong to the state: the state of one flow
  // with the code of another fails at the provider (PKCE) before any token.
  Leg a = start(*d), b = start(*d);
  Leg mixed = b;
  mixed.callback = base::ReplaceAll(b.callback, "state=" + b.state, "state=" + a.state);
  auto crossed = callback(*d, mixed, a.state);
  ASSERT_FALSE(crossed);
  EXPECT_EQ(SSOReason(crossed.error()), "idp_error");
  // The provider's own refusal, told cut.
  Leg denied = start(*d);
  denied.callback = "https://files.test/cb?state=" + denied.state + "&error=" + std::string(70, 'e') +
                    "&error_description=" + std::string(200, 'd');
  auto told = callback(*d, denied);
  ASSERT_FALSE(told);
  EXPECT_EQ(SSOReason(told.error()), "idp_denied");
  EXPECT_TRUE(base::Contains(told.error().message(), "\"" + std::string(64, 'e') + "...\": " + std::string(200, 'd')))
      << told.error().message();
}

TEST_F(OIDC, IDTokensThatDoNotCheckOut) {
  struct Case {
    std::string name;
    nlohmann::json cfg;
    std::string reason;
  };
  int64_t now = base::UnixSeconds(base::Now());
  std::vector<Case> cases = {
      {"forged", {{"forge", true}}, "idp_error"},
      {"forged-ec", {{"forge", true}, {"alg", "ES256"}}, "idp_error"},
      {"other-nonce", {{"id_token", {{"nonce", "not-ours"}}}}, "idp_error"},
      {"no-nonce", {{"id_token", {{"nonce", nullptr}}}}, "idp_error"},
      {"other-audience", {{"id_token", {{"aud", "someone-else"}}}}, "idp_error"},
      {"audiences-without-azp", {{"id_token", {{"aud", {"c-x", "other"}}}}}, "idp_error"},
      {"expired", {{"id_token", {{"exp", now - 600}}}}, "idp_error"},
      {"future", {{"id_token", {{"iat", now + 3600}}}}, "idp_error"},
      {"other-issuer", {{"id_token", {{"iss", "https://evil.test"}}}}, "idp_error"},
      {"email-number", {{"id_token", {{"email", 7}}}}, "no_email"},
      {"no-email", {{"id_token", {{"email", nullptr}}}}, "no_email"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = "c-tok-" + c.name;
    if (c.name == "audiences-without-azp") c.cfg["id_token"]["aud"] = {id, "other"};
    c.cfg["user"] = person("tok-" + c.name, c.name + "@t.test");
    auto d = driver(id, c.cfg);
    auto res = signIn(*d);
    ASSERT_FALSE(res);
    EXPECT_EQ(SSOReason(res.error()), c.reason) << res.error().message();
    EXPECT_FALSE(store->GetUserByEmail(ctx, c.name + "@t.test"));
  }
  // Several audiences with azp naming us are fine.
  auto d = driver("c-azp", {{"user", person("azp", "azp@t.test")}, {"id_token", {{"aud", {"c-azp", "api"}}, {"azp", "c-azp"}}}});
  auto ok = signIn(*d);
  EXPECT_TRUE(ok) << ok.error().message();
}

TEST_F(OIDC, AccountsByIdentityOrVerifiedAddress) {
  // A new unverified address: opened switched off, audited, refused.
  auto pending = driver("c-pend", {{"user", person("p1", "pend@t.test", false)}});
  auto res = signIn(*pending);
  ASSERT_FALSE(res);
  EXPECT_EQ(SSOReason(res.error()), "account_pending");
  auto held = store->GetUserByEmail(ctx, "pend@t.test");
  ASSERT_TRUE(held);
  EXPECT_FALSE(held->Enabled);
  EXPECT_EQ(held->DisabledReason, "pending_approval");
  auto rows = store->ListAuditRecent(ctx, 20);
  ASSERT_TRUE(rows);
  bool audited = false;
  for (const auto& a : *rows)
    if (a.Action == "auth.account_pending" && a.TargetID == std::to_string(held->ID)) audited = true;
  EXPECT_TRUE(audited);
  // The next sign-in finds it by identity (the endpoint refuses it as pending).
  auto second = signIn(*pending);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->User.ID, held->ID);

  // An existing local account and an unverified address: not taken...
  ASSERT_TRUE(store->CreateUser(ctx, "local@t.test", "", "user", "en", ""));
  auto unverified = driver("c-unv", {{"user", person("l1", "local@t.test", false)}});
  auto refused = signIn(*unverified);
  ASSERT_FALSE(refused);
  EXPECT_EQ(SSOReason(refused.error()), "email_unverified");
  // ... unless the provider is trusted for its addresses; then it is bound.
  auto trusted = driver("c-trust", {{"user", person("l1", "local@t.test", false)}}, {{"trust_email", true}});
  auto bound = signIn(*trusted);
  ASSERT_TRUE(bound) << bound.error().message();
  EXPECT_EQ(bound->User.OIDCSubject, "l1");
  // Another subject for the same address is refused, verified or not.
  auto other = driver("c-other", {{"user", person("l2", "local@t.test", true)}});
  auto mismatch = signIn(*other);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(SSOReason(mismatch.error()), "identity_mismatch");
}

TEST_F(OIDC, RoleClaimGroupsAndTheAdminMapping) {
  ASSERT_TRUE(store->CreateUser(ctx, "root@t.test", "", "admin", "en", ""));
  nlohmann::json staff = person("g1", "grp@t.test");
  staff["groups"] = {"staff", "admins"};
  auto d = driver("c-grp", {{"user", staff}}, {{"role_claim", "groups"}, {"admin_group", "admins"}});
  auto first = signIn(*d);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->User.Role, "admin");
  // Out of the admin group, with another administrator present: back to user.
  staff["groups"] = {"staff"};
  provider().client("c-grp", {{"client_secret", "secret-c-grp"}, {"user", staff}});
  auto later = signIn(*d);
  ASSERT_TRUE(later) << later.error().message();
  EXPECT_EQ(later->User.Role, "user");
  // A claim path into an object: texts only.
  nlohmann::json obj{{"realm_access", {{"roles", {"staff", 7, "admins"}}}}};
  EXPECT_EQ(claimValues(obj, "realm_access.roles"), (std::vector<std::string>{"staff", "admins"}));
  EXPECT_TRUE(claimValues(obj, "realm_access.none").empty());
  nlohmann::json t = " TRUE ", yes = "yes", one = 1;
  EXPECT_TRUE(emailVerified(&t));
  EXPECT_FALSE(emailVerified(&yes));
  EXPECT_FALSE(emailVerified(&one));
  EXPECT_FALSE(emailVerified(nullptr));
  EXPECT_FALSE(parseJWTClaims("opaque-access-token"));
}

TEST_F(OIDC, SettingsTenantsAndSignOut) {
  EXPECT_EQ(New(nullptr)->Init(ctx, settings("x")).error().message(), "oidc: nil store");
  EXPECT_EQ(New(store)->Init(ctx, {{"issuer", provider().issuer}}).error().message(),
            "oidc: issuer, client_id, redirect_url required");
  nlohmann::json plain = settings("x");
  plain["issuer"] = "http://idp.example.test";
  EXPECT_FALSE(New(store)->Init(ctx, plain));
  // A guarded driver does not reach a provider on this machine.
  auto guarded = New(store)->Init(ctx, settings("x", {{"guarded", true}}));
  ASSERT_FALSE(guarded);
  EXPECT_TRUE(base::Contains(guarded.error().message(), "oidc: discover provider")) << guarded.error().message();
  // Extra scopes only as a list; a public client signs in too.
  auto pub = driver("c-pub", {{"client_secret", ""}, {"user", person("pub", "pub@t.test")}},
                    {{"client_secret", ""}, {"scopes", {"groups"}}});
  Leg leg = start(*pub, WithStart(base::Background(), Start{true, nullptr}));
  EXPECT_EQ(base::ParseURL(leg.location)->Query().Get("scope"), "openid profile email groups");
  EXPECT_EQ(base::ParseURL(leg.location)->Query().Get("prompt"), "none");
  auto text = New(store);
  ASSERT_TRUE(text->Init(ctx, settings("c-pub", {{"client_secret", ""}, {"scopes", "groups"}})));
  EXPECT_EQ(base::ParseURL(start(*text).location)->Query().Get("scope"), "openid profile email");
  auto signedIn = signIn(*pub);
  ASSERT_TRUE(signedIn) << signedIn.error().message();

  // Tenants: a pinned driver refuses a flow for another tenant; bound to
  // none it signs nobody in.
  auto d = driver("c-ten", {{"user", person("t1", "ten@t.test")}});
  d->SetProviderID(7);
  EXPECT_EQ(d->BoundTenant().first.ProviderID, 7);
  EXPECT_TRUE(d->BoundTenant().second);
  auto flowCtx = WithFlow(base::Background(), Flow{"", Tenant{9, false}});
  auto crossed = callback(*d, start(*d, flowCtx), "\x01", flowCtx);
  ASSERT_FALSE(crossed);
  EXPECT_EQ(crossed.error().message(), "oidc: this provider belongs to tenant 7, the sign-in was started for tenant 9");
  d->SetProviderID(0);
  auto none = signIn(*d);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "oidc: this provider is bound to no tenant; it signs nobody in");

  // Sign-out: the provider's address for our own tokens only.
  auto so = driver("c-out", {{"user", person("o1", "out@t.test")}});
  auto res = signIn(*so);
  ASSERT_TRUE(res);
  std::string idt = store->GetSessionIDToken(ctx, local::SessionKey(res->Token)).value_or("");
  auto r = http::NewRequest("GET", "/api/auth/logout");
  std::string url = so->EndSessionURL(r, idt, "https://files.test/bye");
  auto u = base::ParseURL(url);
  ASSERT_TRUE(u) << url;
  EXPECT_EQ(u->Query().Get("id_token_hint"), idt);
  EXPECT_EQ(u->Query().Get("client_id"), "c-out");
  EXPECT_EQ(u->Query().Get("post_logout_redirect_uri"), "https://files.test/bye");
  std::string foreign = base::Base64RawURLEncode("{}") + "." + base::Base64RawURLEncode(R"({"iss":"https://evil.test"})") + ".x";
  EXPECT_EQ(so->EndSessionURL(r, foreign, ""), "");
  EXPECT_EQ(so->EndSessionURL(r, "", ""), "");
}

TEST_F(OIDC, ProbeSaysWhatWorks) {
  provider().client("c-probe", {{"client_secret", "right"}, {"client_credentials", true}, {"user", person("pr", "pr@t.test")}});
  provider().client("c-probe-code", {{"client_secret", "right"}, {"user", person("pr2", "pr2@t.test")}});
  auto r = http::NewRequest("POST", "/api/admin/auth-providers/test");
  Driver p(nullptr);
  auto ids = [](const std::vector<ProbeCheck>& cs) {
    std::string out;
    for (const auto& c : cs) out += c.ID + ":" + c.Status + (c.Params.count("reason") ? "(" + c.Params.at("reason") + ")" : "") + " ";
    return out;
  };
  nlohmann::json s{{"issuer", provider().issuer + "/"}, {"client_id", "c-probe"}, {"client_secret", "right"},
                   {"redirect_url", "https://files.test/cb"}};
  EXPECT_EQ(ids(p.Probe(ctx, s, r)), "required:ok first_login_open:ok discovery:ok issuer:ok endpoints:ok client:ok redirect:unchecked ");
  s["client_secret"] = "wrong";
  EXPECT_EQ(ids(p.Probe(ctx, s, r)), "required:ok first_login_open:ok discovery:ok issuer:ok endpoints:ok client:fail(credentials) redirect:unchecked ");
  s["client_id"] = "c-probe-code";
  s["client_secret"] = "right";
  EXPECT_EQ(ids(p.Probe(ctx, s, r)), "required:ok first_login_open:ok discovery:ok issuer:ok endpoints:ok client:ok redirect:unchecked ");
  s["client_secret"] = "";
  EXPECT_EQ(ids(p.Probe(ctx, s, r)), "required:ok first_login_open:ok discovery:ok issuer:ok endpoints:ok client:unchecked(public) redirect:unchecked ");
  auto checks = p.Probe(ctx, {{"client_id", "x"}}, r);
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].Params["fields"], "issuer,redirect_url");
  s["issuer"] = "ftp://127.0.0.1/";
  EXPECT_EQ(ids(p.Probe(ctx, s, r)), "required:ok first_login_open:ok discovery:fail(bad_url) ");
  s["issuer"] = provider().issuer + "/nothing";
  EXPECT_EQ(ids(p.Probe(ctx, s, r)), "required:ok first_login_open:ok discovery:fail(status) ");
  s["issuer"] = provider().issuer;
  s["guarded"] = true;
  EXPECT_TRUE(base::Contains(ids(p.Probe(ctx, s, r)), "discovery:fail(")) << ids(p.Probe(ctx, s, r));
}

}  // namespace
}  // namespace tavmo::auth::oidc
