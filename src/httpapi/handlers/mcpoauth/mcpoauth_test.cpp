#include "httpapi/handlers/mcpoauth/mcpoauth.h"

#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "edge/srvtext/srvtext.h"
#include "lib/crypto/bcrypt.h"
#include "lib/crypto/hash.h"
#include "lib/http/recorder.h"
#include "signin/auth/drivers/local/local.h"
#include "signin/auth/token_admission.h"
#include "signin/auth/user.h"

namespace tavmo::handlers::mcpoauth {
namespace {

TEST(OAuthRules, IssuersAndLoopbackHosts) {
  struct {
    const char* text;
    bool valid;
  } issuers[] = {
      {"https://files.example.test", true},
      {"https://files.example.test/base", true},
      {"http://localhost:8080", true},
      {"http://app.localhost", true},
      {"http://.localhost", true},
      {"http://127.0.0.1:5212", true},
      {"http://127.9.9.9", true},
      {"http://[::1]:9000", true},
      {"http://files.example.test", false},
      {"http://10.0.0.1", false},
      {"https://u:p@files.example.test", false},
      {"https://files.example.test/?a=1", false},
      {"https://files.example.test/#x", false},
      {"ftp://files.example.test", false},
      {"files.example.test", false},
      {"", false},
  };
  for (const auto& c : issuers) EXPECT_EQ(oauthIssuerValid(c.text), c.valid) << c.text;
  EXPECT_TRUE(oauthLoopbackHost("LOCALHOST"));
  EXPECT_FALSE(oauthLoopbackHost("localhost.example.test"));
  EXPECT_FALSE(oauthLoopbackHost("::2"));
}

TEST(OAuthRules, CallbacksAndTheirMatching) {
  struct {
    std::string text;
    bool valid;
  } callbacks[] = {
      {"https://app.example.test/cb", true},
      {"https://app.example.test:8443/cb?x=1", true},
      {"http://127.0.0.1:3000/cb", true},
      {"http://[::1]/cb", true},
      {"http://localhost/cb", true},
      {"http://tool.localhost/cb", true},
      {"http://evil.example/cb", false},
      {"https://user@app.example.test/cb", false},
      {"https://app.example.test/cb#frag", false},
      {"https://app.example.test/cb#", false},
      {"myapp://callback", false},
      {"https://xn--bcher-kva.example/cb", true},
      {"https://b\xc3\xbc" "cher.example/cb", false},
      {"https://app.example.test/" + std::string(2100, 'a'), false},
      {"/relative/cb", false},
  };
  for (const auto& c : callbacks) EXPECT_EQ(validOAuthRedirect(c.text), c.valid) << c.text;

  struct {
    const char *registered, *requested;
    bool match;
  } pairs[] = {
      {"http://127.0.0.1:3000/cb", "http://127.0.0.1:51234/cb", true},
      {"http://127.0.0.1:3000/cb", "http://127.0.0.1/cb", true},
      {"http://localhost:3000/cb", "http://LOCALHOST:4000/cb", true},
      {"http://127.0.0.1:3000/cb", "http://127.0.0.1:51234/cb?x=1", false},
      {"http://127.0.0.1:3000/cb", "http://127.0.0.1:51234/cb/", false},
      {"http://127.0.0.1:3000/cb", "http://localhost:3000/cb", false},
      {"https://app.example.test/cb", "https://app.example.test/cb", true},
      {"https://app.example.test/cb", "https://app.example.test:444/cb", false},
      {"https://app.example.test/cb", "https://APP.example.test/cb", false},
  };
  for (const auto& p : pairs) EXPECT_EQ(redirectMatches(p.registered, p.requested), p.match) << p.requested;
}

TEST(OAuthRules, ClientNamesAreCleaned) {
  struct {
    std::string in, out;
  } cases[] = {
      {"  Code   Helper 2 ", "Code Helper 2"},
      {"Tab\tand\nnewline", "Tabandnewline"},  // control characters go before the split
      {"Bad\x01\x7f" "Name", "BadName"},
      {"Soft\xc2\xad" "hyphen and zero\xe2\x80\x8bwidth", "Softhyphen and zerowidth"},
      {"\xe2\x80\xae" "evil\xe2\x80\xac", "evil"},
      {"\x01\xe2\x80\x8b\xc2\x85", ""},
      {"wide\xe3\x80\x80space", "wide space"},
  };
  for (const auto& c : cases) EXPECT_EQ(oauthClientName(c.in), c.out) << c.in;
}

// The registration and authorization limiter: 20 at once, one a minute.
TEST(OAuthLimiter, BurstRefillAndNetworks) {
  kit::OAuthLimiter l;
  base::Time t0 = base::Now();
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(l.allowKey("192.0.2.1", t0)) << i;
  EXPECT_FALSE(l.allowKey("192.0.2.1", t0));
  EXPECT_TRUE(l.allowKey("192.0.2.1", t0 + base::seconds(61)));
  EXPECT_FALSE(l.allowKey("192.0.2.1", t0 + base::seconds(62)));
  base::Time later = t0 + base::minutes(25);
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(l.allowKey("192.0.2.1", later)) << i;
  EXPECT_FALSE(l.allowKey("192.0.2.1", later));

  EXPECT_EQ(kit::OAuthNetworkOf("2001:db8:1:2:aaaa::1"), "2001:db8:1:2::/64");
  EXPECT_EQ(kit::OAuthNetworkOf("2001:db8:1:2:bbbb::9"), kit::OAuthNetworkOf("2001:db8:1:2:aaaa::1"));
  EXPECT_NE(kit::OAuthNetworkOf("2001:db8:1:3::1"), kit::OAuthNetworkOf("2001:db8:1:2::1"));
  EXPECT_EQ(kit::OAuthNetworkOf("::ffff:192.0.2.7"), "192.0.2.7");
  EXPECT_NE(kit::OAuthNetworkOf("192.0.2.7"), kit::OAuthNetworkOf("192.0.2.8"));
  EXPECT_EQ(kit::OAuthNetworkOf("not-an-ip"), "not-an-ip");

}

class MCPOAuthTest : public db::sqlstore::StoreTest {
 protected:
  std::shared_ptr<MCPOAuth> make(std::string public_url, bool multi = false) {
    return std::make_shared<MCPOAuth>(store, nullptr, public_url, multi);
  }
  static http::Request req(std::string method, std::string target, std::string body = {},
                           std::string host = "files.example.test") {
    auto r = http::NewRequest(method, target, std::move(body));
    r.host = host;
    r.header.Set("Host", host);
    r.remote_addr = "192.0.2.10:4000";
    return r;
  }
  http::ResponseRecorder discover(MCPOAuth& o, http::Request r) {
    http::ResponseRecorder w;
    o.Discovery()([](http::ResponseWriter& w2, http::Request&) { w2.WriteHeader(404); })(w, r);
    return w;
  }
  http::ResponseRecorder reg(MCPOAuth& o, const std::string& body, std::string addr = "192.0.2.10:4000") {
    auto r = req("POST", "/api/oauth/register", body);
    r.remote_addr = std::move(addr);
    http::ResponseRecorder w;
    o.Register(w, r);
    return w;
  }
  static nlohmann::json json(const http::ResponseRecorder& w) { return nlohmann::json::parse(w.body); }
};

TEST_F(MCPOAuthTest, SitesDocumentsAndTheirAddresses) {
  auto o = make(" https://files.example.test/ ");
  auto [s, ok] = o->site(req("GET", "/"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(s.Issuer, "https://files.example.test");
  EXPECT_EQ(s.Resource, "https://files.example.test/api/ai/mcp");
  EXPECT_EQ(o->MCPResource(req("GET", "/")).second,
            "https://files.example.test/.well-known/oauth-protected-resource/api/ai/mcp");

  auto as = discover(*o, req("GET", "/.well-known/oauth-authorization-server"));
  ASSERT_EQ(as.code, 200);
  EXPECT_EQ(as.Result().Get("Cache-Control"), "no-store");
  EXPECT_EQ(as.Result().Get("Access-Control-Allow-Origin"), "*");
  auto doc = json(as);
  EXPECT_EQ(doc.size(), 12u);
  EXPECT_EQ(doc["issuer"], "https://files.example.test");
  EXPECT_EQ(doc["token_endpoint"], "https://files.example.test/api/oauth/token");
  EXPECT_EQ(doc["code_challenge_methods_supported"], nlohmann::json::array({"S256"}));
  EXPECT_EQ(doc["authorization_response_iss_parameter_supported"], true);
  for (const char* path : {"/.well-known/oauth-protected-resource", "/.well-known/oauth-protected-resource/api/ai/mcp"}) {
    auto pr = discover(*o, req("GET", path));
    ASSERT_EQ(pr.code, 200) << path;
    EXPECT_EQ(json(pr)["resource"], "https://files.example.test/api/ai/mcp");
    EXPECT_EQ(json(pr)["authorization_servers"], nlohmann::json::array({"https://files.example.test"}));
  }
  auto pre = discover(*o, req("OPTIONS", "/.well-known/oauth-authorization-server"));
  EXPECT_EQ(pre.code, 204);
  EXPECT_TRUE(pre.body.empty());
  EXPECT_EQ(pre.Result().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(discover(*o, req("HEAD", "/.well-known/oauth-authorization-server")).code, 404);
  EXPECT_EQ(discover(*o, req("GET", "/.well-known/oauth-other")).code, 404);

  // Under a base path the documents carry it; the bare resource document is not served.
  auto based = make("https://files.example.test/drive");
  EXPECT_EQ(discover(*based, req("GET", "/.well-known/oauth-authorization-server/drive")).code, 200);
  EXPECT_EQ(discover(*based, req("GET", "/.well-known/oauth-protected-resource/drive/api/ai/mcp")).code, 200);
  EXPECT_EQ(discover(*based, req("GET", "/.well-known/oauth-protected-resource")).code, 404);
  EXPECT_EQ(discover(*based, req("GET", "/.well-known/oauth-authorization-server")).code, 404);
  EXPECT_EQ(based->MCPResource(req("GET", "/")).second,
            "https://files.example.test/.well-known/oauth-protected-resource/drive/api/ai/mcp");

  // A plain-http public address that is not loopback offers nothing.
  auto plain = make("http://files.example.test");
  EXPECT_FALSE(plain->site(req("GET", "/")).second);
  EXPECT_EQ(plain->MCPResource(req("GET", "/")), (std::pair<std::string, std::string>{}));
  EXPECT_EQ(discover(*plain, req("GET", "/.well-known/oauth-authorization-server")).code, 404);
  auto w = reg(*plain, R"({"redirect_uris":["https://app.example.test/cb"]})");
  EXPECT_EQ(w.code, 503);
  EXPECT_EQ(json(w)["error"], "temporarily_unavailable");
  EXPECT_EQ(json(w)["error_description"], "Configure an HTTPS TAVMO_PUBLIC_URL first");
  EXPECT_EQ(w.Result().Get("Cache-Control"), "no-store");
}

TEST_F(MCPOAuthTest, MultiTenantSitesAndAdmission) {
  model::Provider acme;
  acme.Slug = "acme";
  acme.Realm = "acme";
  acme.Name = "Acme";
  acme.Host = "acme.example.test";
  acme.Enabled = true;
  acme = store->CreateProvider(ctx, acme).value();
  model::Provider other = acme;
  other.Slug = other.Realm = "other";
  other.Host = "other.example.test";
  other = store->CreateProvider(ctx, other).value();

  auto o = make("https://files.example.test", true);
  auto pub = o->site(req("GET", "/", "", "FILES.example.test:443"));
  ASSERT_TRUE(pub.second);
  EXPECT_EQ(pub.first.TenantID, 0);
  auto t = o->site(req("GET", "/", "", "acme.example.test"));
  ASSERT_TRUE(t.second);
  EXPECT_EQ(t.first.Issuer, "https://acme.example.test");
  EXPECT_EQ(t.first.TenantID, acme.ID);
  EXPECT_FALSE(o->site(req("GET", "/", "", "stranger.example.test")).second);
  http::ResponseRecorder w;
  auto r = req("POST", "/api/oauth/register", "{}", "stranger.example.test");
  o->Register(w, r);
  EXPECT_EQ(w.code, 503);
  EXPECT_EQ(json(w)["error_description"], "MCP OAuth is not offered on this address");

  model::User own, foreign, homeless;
  own.ProviderID = acme.ID;
  foreign.ProviderID = other.ID;
  EXPECT_TRUE(o->admits(ctx, acme.ID, &own));
  EXPECT_FALSE(o->admits(ctx, acme.ID, &foreign));
  EXPECT_FALSE(o->admits(ctx, acme.ID, &homeless));
  EXPECT_FALSE(o->admits(ctx, acme.ID, nullptr));
  EXPECT_TRUE(o->admits(ctx, 0, &homeless));
  other.IsSupertenant = true;
  ASSERT_TRUE(store->UpdateProvider(ctx, other));
  EXPECT_TRUE(o->admits(ctx, acme.ID, &foreign));
  EXPECT_EQ(o->site(req("GET", "/", "", "other.example.test")).first.TenantID, 0);
}

TEST_F(MCPOAuthTest, RegistrationAnswersAndKeepsOnlyTheSecretHash) {
  auto o = make("https://files.example.test");
  auto pub = reg(*o, R"({"client_name":"Code\u200b Helper","redirect_uris":["http://127.0.0.1:3000/cb"],
                        "token_endpoint_auth_method":"none","grant_types":["refresh_token"]})");
  ASSERT_EQ(pub.code, 201) << pub.body;
  EXPECT_EQ(pub.Result().Get("Cache-Control"), "no-store");
  auto p = json(pub);
  EXPECT_TRUE(std::regex_match(p["client_id"].get<std::string>(), std::regex("^[0-9a-f]{64}$")));
  EXPECT_EQ(p["client_name"], "Code Helper");
  EXPECT_EQ(p["grant_types"], nlohmann::json::array({"authorization_code", "refresh_token"}));
  EXPECT_EQ(p["response_types"], nlohmann::json::array({"code"}));
  EXPECT_FALSE(p.contains("client_secret"));
  EXPECT_FALSE(p.contains("client_secret_expires_at"));

  auto conf = reg(*o, R"({"redirect_uris":["https://app.example.test/cb"]})");
  ASSERT_EQ(conf.code, 201) << conf.body;
  auto c = json(conf);
  EXPECT_EQ(c["token_endpoint_auth_method"], "client_secret_basic");
  std::string secret = c["client_secret"];
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_EQ(c["client_secret_expires_at"], 0);
  std::string stored;
  ASSERT_TRUE(db_.QueryRow(ctx, "SELECT payload FROM mcp_oauth_records WHERE kind='client' AND record_key=?",
                           c["client_id"].get<std::string>())
                  .Scan(stored));
  EXPECT_FALSE(base::Contains(stored, secret));
  EXPECT_TRUE(base::Contains(stored, crypto::Sha256Hex(secret)));

  // The client is found on its own address only, first as "client".
  auto site = o->site(req("GET", "/")).first;
  auto found = o->client(ctx, site, c["client_id"].get<std::string>());
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->second, "client");
  EXPECT_EQ(found->first.Client.Redirects, std::vector<std::string>{"https://app.example.test/cb"});
  EXPECT_EQ(o->client(ctx, site, std::string(63, 'a')).error().message(), "invalid client");
  oauthSite elsewhere{"https://acme.example.test", "https://acme.example.test/api/ai/mcp", 0};
  EXPECT_EQ(o->client(ctx, elsewhere, c["client_id"].get<std::string>()).error().message(),
            "client of another address");
  // Confirming moves it to "client_used"; a second confirmation of the
  // old kind finds it gone and does nothing.
  ASSERT_TRUE(o->confirmClient(ctx, found->first.Client, found->second));
  ASSERT_TRUE(o->confirmClient(ctx, found->first.Client, found->second));
  auto used = o->client(ctx, site, c["client_id"].get<std::string>());
  ASSERT_TRUE(used);
  EXPECT_EQ(used->second, "client_used");
}

TEST_F(MCPOAuthTest, RegistrationRefusals) {
  auto o = make("https://files.example.test");
  std::string okCb = R"("redirect_uris":["https://app.example.test/cb"])";
  struct {
    std::string body;
    std::string error, description;
  } cases[] = {
      {"{not json", "invalid_client_metadata", "Invalid registration JSON"},
      {"[]", "invalid_client_metadata", "Invalid registration JSON"},
      {R"({"redirect_uris":"https://app.example.test/cb"})", "invalid_client_metadata", "Invalid registration JSON"},
      {"{" + okCb + "} {}", "invalid_client_metadata", "Expected one registration JSON object"},
      {"{" + okCb + "} x", "invalid_client_metadata", "Expected one registration JSON object"},
      {R"({"redirect_uris":[]})", "invalid_client_metadata",
       "Provide 1 to 10 callback URLs and a client name up to 200 characters"},
      {"{" + okCb + R"(,"client_name":")" + [] {
         std::string s;
         for (int i = 0; i < 101; ++i) s += "\xc3\xa9";
         return s;
       }() + "\"}",
       "invalid_client_metadata", "Provide 1 to 10 callback URLs and a client name up to 200 characters"},
      {R"({"redirect_uris":["http://evil.example/cb"]})", "invalid_redirect_uri",
       "Callbacks require HTTPS, or HTTP on a loopback address or localhost, with no credentials or fragment"},
      {"{" + okCb + R"(,"token_endpoint_auth_method":"private_key_jwt"})", "invalid_client_metadata",
       "Unsupported client authentication method"},
      {"{" + okCb + R"(,"grant_types":["implicit"]})", "invalid_client_metadata", "Unsupported grant type"},
      {"{" + okCb + R"(,"response_types":["token"]})", "invalid_client_metadata",
       "Only the code response type is supported"},
      {"{" + okCb + R"(,"client_name":")" + std::string(9000, 'a') + "\"}", "invalid_client_metadata",
       "Invalid registration JSON"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto w = reg(*o, c.body, "192.0.2." + std::to_string(100 + n++) + ":1");
    EXPECT_EQ(w.code, 400) << c.body.substr(0, 80);
    EXPECT_EQ(json(w)["error"], c.error) << c.body.substr(0, 80);
    EXPECT_EQ(json(w)["error_description"], c.description) << c.body.substr(0, 80);
  }
  int64_t held = 0;
  ASSERT_TRUE(db_.QueryRow(ctx, "SELECT count(*) FROM mcp_oauth_records").Scan(held));
  EXPECT_EQ(held, 0);
  EXPECT_EQ(reg(*o, "{" + okCb + R"(,"client_name":")" + std::string(200, 'a') + "\"}").code, 201);

  // The 21st registration of one network within a minute waits.
  for (int i = 1; i < 20; ++i) ASSERT_EQ(reg(*o, "{" + okCb + "}", "198.51.100.4:" + std::to_string(i)).code, 201);
  ASSERT_EQ(reg(*o, "{" + okCb + "}", "198.51.100.4:99").code, 201);
  auto slow = reg(*o, "{" + okCb + "}", "198.51.100.4:100");
  EXPECT_EQ(slow.code, 429);
  EXPECT_EQ(slow.Result().Get("Retry-After"), "60");
  EXPECT_EQ(json(slow)["error"], "slow_down");
}

TEST_F(MCPOAuthTest, PagesAreLockedDownEscapedAndFollowTheLanguage) {
  auto o = make("https://files.example.test");
  http::ResponseRecorder err;
  auto r = req("GET", "/api/oauth/authorize");
  o->page(err, r, 400, "invalid", "Unknown <client>");
  EXPECT_EQ(err.code, 400);
  auto h = err.Result();
  EXPECT_EQ(h.Get("Content-Security-Policy"),
            "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; frame-ancestors 'none'; form-action "
            "'self'");
  EXPECT_EQ(h.Get("X-Frame-Options"), "DENY");
  EXPECT_EQ(h.Get("Cache-Control"), "no-store");
  EXPECT_EQ(h.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_TRUE(base::Contains(err.body, "<code>Unknown &lt;client&gt;</code>")) << err.body;
  EXPECT_TRUE(base::Contains(err.body, "dir=\"ltr\""));
  EXPECT_TRUE(base::Contains(err.body, "This connection cannot go on"));

  http::ResponseRecorder expired;
  o->page(expired, r, 400, "expired", "");
  EXPECT_FALSE(base::Contains(expired.body, "<code>"));

  // A right-to-left language the catalogue offers turns the page around.
  srvtext::SetPacks(std::make_shared<srvtext::StaticPacks>(
      std::map<std::string, std::map<std::string, std::string>>{{"ar", {{"server.mcp_oauth.deny", "\xd8\xb1\xd9\x81\xd8\xb6"}}}}));
  auto ar = req("GET", "/api/oauth/authorize");
  ar.header.Set("Accept-Language", "ar");
  http::ResponseRecorder rtl;
  o->page(rtl, ar, 400, "expired", "");
  srvtext::SetPacks(nullptr);
  EXPECT_TRUE(base::Contains(rtl.body, "<html lang=\"ar\" dir=\"rtl\">")) << rtl.body.substr(0, 200);

  model::User ann;
  ann.Email = "ann@example.test";
  mcpOAuthRequest q;
  q.ClientName = "<script>alert(1)</script>";
  q.RedirectURI = "http://127.0.0.1:51234/cb";
  q.Scope = "root:docs://projects,read,mcp";
  q.Issuer = "https://files.example.test";
  http::ResponseRecorder consent;
  o->consentPage(consent, r, ann, q, "nonce-1", "csrf-1");
  EXPECT_EQ(consent.code, 200);
  EXPECT_FALSE(base::Contains(consent.body, "<script>"));
  EXPECT_TRUE(base::Contains(consent.body, "&lt;script&gt;alert(1)&lt;/script&gt; asks to use your files at "
                                           "files.example.test as ann@example.test."));
  EXPECT_TRUE(base::Contains(consent.body, "only inside docs://projects"));
  EXPECT_TRUE(base::Contains(consent.body, "goes back to 127.0.0.1:51234."));
  EXPECT_TRUE(base::Contains(consent.Result().Get("Content-Security-Policy"), "form-action 'self' http://127.0.0.1:51234"));
  size_t deny = consent.body.find("value=\"deny\""), allow = consent.body.find("value=\"approve\"");
  ASSERT_NE(deny, std::string::npos);
  EXPECT_LT(deny, allow);
  EXPECT_TRUE(base::Contains(consent.body, "name=\"request\" value=\"nonce-1\""));
  EXPECT_TRUE(base::Contains(consent.body, "name=\"csrf\" value=\"csrf-1\""));

  q.ClientName.clear();
  http::ResponseRecorder unnamed;
  o->consentPage(unnamed, r, ann, q, "n", "c");
  EXPECT_TRUE(base::Contains(unnamed.body, "An app that gave no name asks"));
  EXPECT_TRUE(base::Contains(unnamed.body, "The app chose this name itself"));

  http::ResponseRecorder tenant;
  q.Issuer = "https://acme.example.test:8443";
  o->tenantPage(tenant, r, ann, q);
  EXPECT_EQ(tenant.code, 403);
  EXPECT_TRUE(base::Contains(tenant.body, "acme.example.test:8443 belongs to another organization than your "
                                          "account. Connect the app to https://files.example.test/api/ai/mcp instead."))
      << tenant.body;
}

TEST(OAuthRules, ScopesChallengesVerifiersAndRefreshTokens) {
  struct {
    const char* in;
    const char* out;  // "" for a refusal
  } scopes[] = {
      {"", "read,mcp"},
      {"  ", "read,mcp"},
      {"write read read", "write,read,mcp"},
      {"root:docs://projects read", "root:docs://projects,read,mcp"},
      {"mcp delete", "mcp,delete"},
      {"root:a://x root:b://y", ""},
      {"admin", ""},
      {"read,write", ""},
      {"root:nothing", ""},
  };
  for (const auto& c : scopes) {
    auto got = oauthScope(c.in);
    if (*c.out) {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.out) << c.in;
    } else {
      EXPECT_FALSE(got) << c.in;
    }
  }
  EXPECT_EQ(oauthScope("root:a://x root:b://y").error().message(), "Ask for one root scope at most");
  EXPECT_EQ(oauthScope("admin").error().message(), "Only read, write, delete, mcp and root scopes are supported");

  std::string challenge = base::Base64RawURLEncode(crypto::Sha256("verifier"));
  EXPECT_TRUE(kit::OAuthChallengeValid(challenge));
  EXPECT_FALSE(kit::OAuthChallengeValid(challenge + "="));
  EXPECT_FALSE(kit::OAuthChallengeValid(challenge.substr(1)));
  EXPECT_FALSE(kit::OAuthChallengeValid(std::string(43, '*')));
  EXPECT_TRUE(oauthVerifierValid(std::string(43, 'a')));
  EXPECT_TRUE(oauthVerifierValid(std::string(128, '~')));
  EXPECT_FALSE(oauthVerifierValid(std::string(42, 'a')));
  EXPECT_FALSE(oauthVerifierValid(std::string(129, 'a')));
  EXPECT_FALSE(oauthVerifierValid(std::string(43, 'a') + "+"));
  EXPECT_TRUE(oauthNonce(std::string(64, 'A')));
  EXPECT_FALSE(oauthNonce(std::string(64, 'g')));
  EXPECT_FALSE(oauthNonce(std::string(63, 'a')));
  auto split = splitRefreshToken(std::string(64, 'a') + std::string(64, 'b'));
  ASSERT_TRUE(split);
  EXPECT_EQ(split->second, std::string(64, 'b'));
  EXPECT_FALSE(splitRefreshToken(std::string(127, 'a')));
  EXPECT_FALSE(splitRefreshToken(std::string(64, 'a') + std::string(64, 'z')));
}

// A signed-in browser, a registered client and the whole authorization in
// process: parking, consent, the code exchange and refresh.
class MCPOAuthFlowTest : public MCPOAuthTest {
 protected:
  void SetUp() override {
    MCPOAuthTest::SetUp();
    if (IsSkipped()) return;
    oauth = std::make_shared<MCPOAuth>(store, kit::NewACL(store), "https://files.example.test", false);
    ann = store->CreateUser(ctx, "ann@example.test", crypto::BcryptHash("correct horse", 4).value(), "admin", "", "")
              .value();
    session = auth::local::IssueSession(ctx, *store, ann.ID).value();
    auto w = reg(*oauth, R"({"client_name":"Desk <b>","redirect_uris":["http://127.0.0.1:7000/cb?app=1"],
                            "token_endpoint_auth_method":"none"})");
    ASSERT_EQ(w.code, 201) << w.body;
    clientID = json(w)["client_id"];
    challenge = base::Base64RawURLEncode(crypto::Sha256(verifier));
  }
  std::string authorizeQuery(const std::string& extra = "") const {
    return "/api/oauth/authorize?response_type=code&client_id=" + clientID +
           "&redirect_uri=http%3A%2F%2F127.0.0.1%3A51234%2Fcb%3Fapp%3D1&code_challenge=" + challenge +
           "&code_challenge_method=S256&state=xyz&scope=read" + extra;
  }
  // A browser request: the session cookie and the OAuth cookie, signed in
  // when signedIn.
  http::ResponseRecorder browse(std::string method, std::string target, std::string body, bool signedIn,
                                const std::string& nonce, const std::string& header = "") {
    auto r = req(method, target, body);
    std::string cookies;
    if (signedIn) {
      cookies = "tavmo_session=" + session;
      r.SetContext(auth::WithUser(r.Context(), store->GetUser(ctx, ann.ID).value()));
    }
    if (!nonce.empty()) cookies += (cookies.empty() ? "" : "; ") + std::string("tavmo_mcp_oauth=") + nonce;
    if (!cookies.empty()) r.header.Set("Cookie", cookies);
    if (!header.empty()) r.header.Set(std::string(base::Cut(header, ": ").before), std::string(base::Cut(header, ": ").after));
    if (method == "POST") r.header.Set("Content-Type", "application/x-www-form-urlencoded");
    http::ResponseRecorder w;
    oauth->Authorize(w, r);
    return w;
  }
  static std::string cookieOf(http::ResponseRecorder& w) {
    std::string c = w.Result().Get("Set-Cookie");
    auto v = base::Cut(base::Cut(c, "tavmo_mcp_oauth=").after, ";").before;
    return std::string(v);
  }
  static std::string field(const std::string& body, const std::string& name) {
    std::string marker = "name=\"" + name + "\" value=\"";
    auto at = body.find(marker);
    if (at == std::string::npos) return "";
    at += marker.size();
    return body.substr(at, body.find('"', at) - at);
  }
  // The consent page's nonce and CSRF secret for a fresh request.
  std::pair<std::string, std::string> shown() {
    auto w = browse("GET", authorizeQuery(), "", true, "");
    EXPECT_EQ(w.code, 200) << w.body;
    return {field(w.body, "request"), field(w.body, "csrf")};
  }
  http::ResponseRecorder token(const std::string& form) {
    auto r = req("POST", "/api/oauth/token", form);
    r.header.Set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
    http::ResponseRecorder w;
    oauth->Token(w, r);
    return w;
  }
  http::ResponseRecorder revoke(const std::string& form) {
    auto r = req("POST", "/api/oauth/revoke", form);
    r.header.Set("Content-Type", "application/x-www-form-urlencoded");
    http::ResponseRecorder w;
    oauth->Revoke(w, r);
    return w;
  }
  // Approves a fresh request: the code from the callback.
  std::string approvedCode() {
    auto [nonce, csrf] = shown();
    auto w = browse("POST", "/api/oauth/authorize", "request=" + nonce + "&csrf=" + csrf + "&decision=approve", true,
                    nonce);
    EXPECT_EQ(w.code, 303) << w.body;
    auto loc = base::ParseURL(w.Result().Get("Location"));
    return loc ? loc->Query().Get("code") : "";
  }
  std::string exchangeForm(const std::string& code) const {
    return "grant_type=authorization_code&client_id=" + clientID + "&code=" + code + "&code_verifier=" + verifier +
           "&redirect_uri=http%3A%2F%2F127.0.0.1%3A51234%2Fcb%3Fapp%3D1";
  }
  bool accessWorks(const std::string& access) {
    return bool(store->GetAPITokenByHash(ctx, auth::HashMCPOAuthToken("https://files.example.test/api/ai/mcp", access)));
  }

  std::shared_ptr<MCPOAuth> oauth;
  model::User ann;
  std::string session, clientID, challenge;
  std::string verifier = std::string(50, 'v');
};

TEST_F(MCPOAuthFlowTest, ParkingConsentAndTheCallback) {
  // Without a browser session the request parks and sends the browser to sign in.
  auto parked = browse("GET", authorizeQuery(), "", false, "");
  ASSERT_EQ(parked.code, 303) << parked.body;
  std::string nonce = cookieOf(parked);
  ASSERT_TRUE(oauthNonce(nonce));
  std::string cookie = parked.Result().Get("Set-Cookie");
  EXPECT_TRUE(base::Contains(cookie, "HttpOnly"));
  EXPECT_TRUE(base::Contains(cookie, "SameSite=Lax"));
  EXPECT_TRUE(base::Contains(cookie, "Max-Age=600"));
  EXPECT_EQ(parked.Result().Get("Location"),
            "/admin/login?redirect=" + base::QueryEscape("/api/oauth/authorize?request=" + nonce));
  auto pr = req("GET", "/");
  pr.header.Set("Cookie", "tavmo_mcp_oauth=" + nonce);
  EXPECT_EQ(oauth->resumeTarget(pr), "/api/oauth/authorize?request=" + nonce);
  EXPECT_EQ(oauth->pendingKey(pr), crypto::Sha256Hex(nonce));

  // A token or an Authorization header never counts as the browser's person.
  auto withToken = browse("GET", authorizeQuery(), "", true, "", "Authorization: Bearer x");
  EXPECT_EQ(withToken.code, 303);

  // A resume that does not match the cookie has expired; the right one shows the page once.
  EXPECT_EQ(browse("GET", "/api/oauth/authorize?request=" + std::string(64, 'a'), "", true, nonce).code, 400);
  auto page = browse("GET", "/api/oauth/authorize?request=" + nonce, "", true, nonce);
  ASSERT_EQ(page.code, 200) << page.body;
  EXPECT_TRUE(base::Contains(page.body, "Desk &lt;b&gt; asks to use your files at files.example.test as ann@example.test."));
  EXPECT_TRUE(base::Contains(page.Result().Get("Content-Security-Policy"), "form-action 'self' http://127.0.0.1:51234"));
  auto again = browse("GET", "/api/oauth/authorize?request=" + nonce, "", true, nonce);
  EXPECT_EQ(again.code, 400);
  EXPECT_TRUE(base::Contains(again.body, "This request has expired"));

  std::string shownNonce = field(page.body, "request"), csrf = field(page.body, "csrf");
  ASSERT_EQ(cookieOf(page), shownNonce);
  // A wrong CSRF secret or decision leaves the consent standing.
  EXPECT_EQ(browse("POST", "/api/oauth/authorize", "request=" + shownNonce + "&csrf=x&decision=approve", true,
                   shownNonce).code,
            403);
  EXPECT_EQ(browse("POST", "/api/oauth/authorize", "request=" + shownNonce + "&csrf=" + csrf + "&decision=maybe",
                   true, shownNonce).code,
            400);
  auto approved = browse("POST", "/api/oauth/authorize",
                         "request=" + shownNonce + "&csrf=" + csrf + "&decision=approve", true, shownNonce);
  ASSERT_EQ(approved.code, 303) << approved.body;
  auto loc = base::ParseURL(approved.Result().Get("Location"));
  ASSERT_TRUE(loc);
  EXPECT_EQ(loc->host, "127.0.0.1:51234");
  auto q = loc->Query();
  EXPECT_EQ(q.Get("app"), "1");
  EXPECT_EQ(q.Get("state"), "xyz");
  EXPECT_EQ(q.Get("iss"), "https://files.example.test");
  EXPECT_TRUE(oauthNonce(q.Get("code")));
  EXPECT_EQ(loc->raw_query, "app=1&code=" + q.Get("code") + "&iss=https%3A%2F%2Ffiles.example.test&state=xyz");
  EXPECT_TRUE(base::Contains(approved.Result().Get("Set-Cookie"), "Max-Age=0"));
  // The page is answered once.
  EXPECT_EQ(browse("POST", "/api/oauth/authorize", "request=" + shownNonce + "&csrf=" + csrf + "&decision=approve",
                   true, shownNonce).code,
            403);

  auto [n2, c2] = shown();
  auto denied = browse("POST", "/api/oauth/authorize", "request=" + n2 + "&csrf=" + c2 + "&decision=deny", true, n2);
  ASSERT_EQ(denied.code, 303);
  auto dq = base::ParseURL(denied.Result().Get("Location"))->Query();
  EXPECT_EQ(dq.Get("error"), "access_denied");
  EXPECT_FALSE(dq.Has("code"));
}

TEST_F(MCPOAuthFlowTest, NewRequestRefusals) {
  struct {
    std::string target;
    std::string detail;
  } cases[] = {
      {authorizeQuery("&client_id=" + clientID), "Duplicate authorization parameter"},
      {"/api/oauth/authorize?client_id=" + std::string(64, 'f'), "Unknown client"},
      {"/api/oauth/authorize?client_id=" + clientID + "&redirect_uri=http%3A%2F%2F127.0.0.1%2Fother",
       "Callback is not registered for this client"},
      {base::ReplaceAll(authorizeQuery(), "S256", "plain"), "Authorization Code with S256 PKCE is required"},
      {base::ReplaceAll(authorizeQuery(), challenge, challenge.substr(2)), "Authorization Code with S256 PKCE is required"},
      {authorizeQuery("&resource=https%3A%2F%2Fother.example%2Fapi%2Fai%2Fmcp"), "Unknown resource"},
      {base::ReplaceAll(authorizeQuery(), "scope=read", "scope=admin"),
       "Only read, write, delete, mcp and root scopes are supported"},
      {base::ReplaceAll(authorizeQuery(), "state=xyz", "state=" + std::string(1025, 's')),
       "Authorization parameters too long"},
  };
  for (const auto& c : cases) {
    auto w = browse("GET", c.target, "", true, "");
    EXPECT_EQ(w.code, 400) << c.detail;
    EXPECT_TRUE(base::Contains(w.body, "<code>" + c.detail + "</code>")) << c.detail << "\n" << w.body;
  }
  EXPECT_EQ(browse("GET", authorizeQuery("&resource="), "", true, "").code, 200);
  EXPECT_EQ(browse("GET", base::ReplaceAll(authorizeQuery(), "state=xyz", "state=" + std::string(1024, 's')), "", true,
                   "").code,
            200);
  EXPECT_EQ(browse("GET", "/api/oauth/authorize?" + std::string(8200, 'a'), "", true, "").code, 400);
}

TEST_F(MCPOAuthFlowTest, CodesRefreshReplayAndRevocation) {
  std::string code = approvedCode();
  ASSERT_TRUE(oauthNonce(code));
  // Client authentication comes before the grant type; a wrong verifier fails the grant.
  auto unknown = token("grant_type=password&client_id=" + std::string(64, 'e'));
  EXPECT_EQ(unknown.code, 401);
  EXPECT_EQ(unknown.Result().Get("WWW-Authenticate"), "Basic realm=\"tavmo OAuth\"");
  EXPECT_EQ(token("grant_type=password&client_id=" + clientID).code, 400);
  auto badVerifier = token(base::ReplaceAll(exchangeForm(code), verifier, std::string(50, 'w')));
  EXPECT_EQ(badVerifier.code, 400);
  EXPECT_EQ(json(badVerifier)["error"], "invalid_grant");
  EXPECT_EQ(token(exchangeForm(code) + "&x=1&x=2").code, 400);
  {
    auto r = req("POST", "/api/oauth/token?code=1", exchangeForm(code));
    r.header.Set("Content-Type", "application/x-www-form-urlencoded");
    http::ResponseRecorder w;
    oauth->Token(w, r);
    EXPECT_EQ(json(w)["error_description"], "Token parameters belong in the POST body");
  }

  auto first = token(exchangeForm(code));
  ASSERT_EQ(first.code, 200) << first.body;
  EXPECT_EQ(first.Result().Get("Cache-Control"), "no-store");
  auto t = json(first);
  std::string access = t["access_token"], refresh = t["refresh_token"];
  EXPECT_TRUE(std::regex_match(access, std::regex("^tvo_[0-9a-f]{64}$")));
  EXPECT_EQ(t["token_type"], "Bearer");
  EXPECT_EQ(t["expires_in"], 3600);
  EXPECT_EQ(t["scope"], "read mcp");
  EXPECT_TRUE(accessWorks(access));
  auto stored = store->GetAPITokenByHash(ctx, auth::HashMCPOAuthToken("https://files.example.test/api/ai/mcp", access));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Source, "mcp_oauth");
  EXPECT_EQ(stored->Label, "MCP OAuth: Desk <b>");
  EXPECT_FALSE(store->GetAPITokenByHash(ctx, crypto::Sha256Hex(access)));

  // The same code again fails and ends the family it started.
  EXPECT_EQ(token(exchangeForm(code)).code, 400);
  EXPECT_FALSE(accessWorks(access));
  EXPECT_EQ(token("grant_type=refresh_token&client_id=" + clientID + "&refresh_token=" + refresh).code, 400);

  // Rotation: the new pair works, the old refresh token ends the family.
  auto second = token(exchangeForm(approvedCode()));
  ASSERT_EQ(second.code, 200);
  std::string r1 = json(second)["refresh_token"], a1 = json(second)["access_token"];
  EXPECT_EQ(token("grant_type=refresh_token&client_id=" + clientID + "&refresh_token=" + r1 + "&scope=read").code,
            400);
  auto rotated = token("grant_type=refresh_token&client_id=" + clientID + "&refresh_token=" + r1 + "&scope=read+mcp");
  ASSERT_EQ(rotated.code, 200) << rotated.body;
  std::string r2 = json(rotated)["refresh_token"], a2 = json(rotated)["access_token"];
  EXPECT_FALSE(accessWorks(a1));
  EXPECT_TRUE(accessWorks(a2));
  EXPECT_EQ(r2.substr(0, 64), r1.substr(0, 64));
  EXPECT_EQ(token("grant_type=refresh_token&client_id=" + clientID + "&refresh_token=" + r1).code, 400);
  EXPECT_FALSE(accessWorks(a2));
  EXPECT_EQ(token("grant_type=refresh_token&client_id=" + clientID + "&refresh_token=" + r2).code, 400);

  // Revocation: another client's revocation changes nothing; the owner's ends the token.
  auto third = token(exchangeForm(approvedCode()));
  ASSERT_EQ(third.code, 200);
  std::string a3 = json(third)["access_token"], r3 = json(third)["refresh_token"];
  auto other = reg(*oauth, R"({"redirect_uris":["http://127.0.0.1:9/cb"],"token_endpoint_auth_method":"none"})");
  std::string otherID = json(other)["client_id"];
  EXPECT_EQ(revoke("client_id=" + otherID + "&token=" + a3).code, 200);
  EXPECT_EQ(revoke("client_id=" + otherID + "&token=" + r3).code, 200);
  EXPECT_TRUE(accessWorks(a3));
  EXPECT_EQ(revoke("client_id=" + clientID + "&token=" + a3).code, 200);
  EXPECT_FALSE(accessWorks(a3));
  EXPECT_EQ(revoke("client_id=" + clientID + "&token=" + r3).code, 200);
  EXPECT_EQ(token("grant_type=refresh_token&client_id=" + clientID + "&refresh_token=" + r3).code, 400);
  EXPECT_EQ(revoke("client_id=" + clientID + "&token=nothing").code, 200);
}

TEST_F(MCPOAuthFlowTest, ClientAuthenticationRules) {
  auto conf = reg(*oauth, R"({"redirect_uris":["https://app.example.test/cb"]})");
  std::string id = json(conf)["client_id"], secret = json(conf)["client_secret"];
  auto call = [&](const std::string& form, const std::string& basic) {
    auto r = req("POST", "/api/oauth/token", form);
    r.header.Set("Content-Type", "application/x-www-form-urlencoded");
    if (!basic.empty()) r.header.Set("Authorization", "Basic " + base::Base64Encode(basic));
    http::ResponseRecorder w;
    oauth->Token(w, r);
    return w.code;
  };
  // Authenticated clients reach the grant check (400); refusals are 401.
  EXPECT_EQ(call("grant_type=authorization_code&code=x", id + ":" + secret), 400);
  EXPECT_EQ(call("grant_type=authorization_code&client_id=" + id + "&client_secret=" + secret, ""), 401);
  EXPECT_EQ(call("grant_type=authorization_code&client_id=" + id, id + ":" + secret), 401);
  EXPECT_EQ(call("grant_type=authorization_code", id + ":wrong"), 401);
  EXPECT_EQ(call("grant_type=authorization_code&client_id=" + clientID + "&client_secret=", ""), 400);
  EXPECT_EQ(call("grant_type=authorization_code", clientID + ":x"), 401);
  EXPECT_EQ(call("grant_type=authorization_code&client_id=" + clientID + "&client_secret=x", ""), 401);
  auto json_body = req("POST", "/api/oauth/token", "{}");
  json_body.header.Set("Content-Type", "application/json");
  http::ResponseRecorder w;
  oauth->Token(w, json_body);
  EXPECT_EQ(w.code, 400);
  EXPECT_EQ(json(w)["error"], "invalid_request");
}

}  // namespace
}  // namespace tavmo::handlers::mcpoauth
