// Request authentication: the driver chain (order, faults, refusal
// reasons, blocked accounts), the API token tried first and the rule that
// a bad token never falls back to the session cookie, the account
// annotation, tenant scopes and the guards that install them.
#include "httpapi/requestauth/requestauth.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "signin/auth/drivers/local/local.h"
#include "signin/auth/scope.h"
#include "signin/auth/token.h"
#include "signin/auth/token_admission.h"
#include "signin/auth/user.h"
#include "base/log.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "edge/httpx/httpx.h"
#include "lib/http/recorder.h"
#include "httpapi/routes/router.h"
#include "catalogue/db/store_forwarding.h"
#include "catalogue/model/apps.h"
#include "access/perm/loader.h"
#include "catalogue/db/store.h"
#include "httpapi/tokenguards/tokenguards.h"

namespace tavmo::requestauth {
namespace {

// A driver with a fixed answer.
class reqauthDriver : public auth::Driver {
 public:
  reqauthDriver(std::string name, base::Result<model::User> answer) : name_(std::move(name)), answer_(std::move(answer)) {}
  base::Result<model::User> Authenticate(const http::Request&) override { return answer_; }
  auth::Capabilities Capabilities() const override { return {}; }
  base::Status Init(const base::Context&, const auth::Settings&) override { return base::Ok(); }
  std::string Name() const override { return name_; }

 private:
  std::string name_;
  base::Result<model::User> answer_;
};

// A token driver: signs in with a fixed token.
class reqauthTokenDriver final : public reqauthDriver, public auth::TokenAuthenticator {
 public:
  reqauthTokenDriver(model::User u, model::APIToken t) : reqauthDriver("apitoken", u), user_(u), token_(t) {}
  base::Result<TokenAuth> AuthenticateToken(const http::Request&) override { return TokenAuth{user_, token_}; }

 private:
  model::User user_;
  model::APIToken token_;
};

struct reqauthSeen {
  int calls = 0;
  int64_t user = 0;
  int64_t token = 0;
  std::string tokenUser;
  std::optional<tenant::Scope> scope;
};

class RequestAuthTest : public db::sqlstore::StoreTest {
 protected:
  void TearDown() override {
    auth::SetEnabled({});
    StoreTest::TearDown();
  }
  http::Handler Next() {
    return [this](http::ResponseWriter& w, http::Request& r) {
      ++seen.calls;
      const model::User* u = auth::UserFrom(r.Context());
      seen.user = u ? u->ID : 0;
      const model::APIToken* t = auth::TokenFrom(r.Context());
      seen.token = t ? t->ID : 0;
      seen.tokenUser = auth::TokenUserFrom(r.Context());
      seen.scope = tenant::FromContext(r.Context());
      w.WriteHeader(200);
    };
  }
  http::ResponseRecorder Serve(const http::Middleware& mw, http::Request r) {
    seen = {};
    auto [ctx2, log] = httpx::WithRequestLog(ctx);
    lastLog = log;
    r.SetContext(ctx2);
    return http::Serve(mw(Next()), std::move(r));
  }
  model::User User(std::string email, bool enabled = true) {
    model::User u = store->CreateUser(ctx, email, "", "user", "en", "").value();
    if (!enabled) {
      EXPECT_TRUE(store->SetUserEnabled(ctx, u.ID, false));
    }
    return store->GetUser(ctx, u.ID).value();
  }
  std::string Token(const model::User& u, std::optional<base::Time> expires = std::nullopt) {
    std::string text = "tk-" + std::to_string(++tokens_);
    model::APIToken t;
    t.UserID = u.ID;
    t.Label = "test";
    t.TokenHash = auth::hashAPIToken(text);
    t.Scopes = "read,write";
    t.Kind = "user";
    t.ExpiresAt = expires;
    EXPECT_TRUE(store->CreateAPIToken(ctx, t));
    return text;
  }
  void EnableSessions() {
    auto local = auth::local::New(store);
    auth::SetEnabled({auth::local::NewSessionAuthenticator(local)});
  }

  reqauthSeen seen;
  std::shared_ptr<httpx::RequestLog> lastLog;
  int tokens_ = 0;
};

TEST_F(RequestAuthTest, DriverChainOrderFaultsAndReasons) {
  model::User ann = User("ann@example.test");
  http::Request r = http::NewRequest("GET", "/api/auth/me");

  auto none = Serve(middlewareWith(store, true), r);
  EXPECT_EQ(none.code, 401);
  EXPECT_EQ(none.body, "{\"error\":\"unauthorized\"}\n");
  EXPECT_EQ(none.Result().Get("Content-Type"), "application/json");
  EXPECT_EQ(Serve(middlewareWith(store, false), r).code, 200);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.user, 0);

  base::CapturedLog logs;
  base::Logger saved = base::DefaultLogger();
  base::SetDefaultLogger(logs.TextLogger());
  auth::SetEnabled({std::make_shared<reqauthDriver>("ldap", base::Fail("ldap: connection refused")),
                    std::make_shared<reqauthDriver>("oidc", ann)});
  EXPECT_EQ(Serve(middlewareWith(store, true), r).code, 200);
  base::SetDefaultLogger(saved);
  EXPECT_EQ(seen.user, ann.ID);
  EXPECT_EQ(lastLog->UserID(), ann.ID);
  int warnings = 0;
  for (const auto& line : logs.Lines()) warnings += line.find("auth driver error") != std::string::npos;
  EXPECT_EQ(warnings, 1);

  auth::SetEnabled({std::make_shared<reqauthDriver>("a", base::Fail(auth::ErrUnauthorized)),
                    std::make_shared<reqauthDriver>(
                        "b", base::Fail(auth::SSORefused("group_not_allowed", base::Error(auth::ErrUnauthorized))))});
  auto reasoned = Serve(middlewareWith(store, true), r);
  EXPECT_EQ(reasoned.code, 401);
  EXPECT_EQ(reasoned.body, "{\"error\":\"unauthorized\",\"reason\":\"group_not_allowed\"}\n");
}

TEST_F(RequestAuthTest, BlockedAccountsAndTokenUsernames) {
  model::User off = User("off@example.test", false);
  auth::SetEnabled({std::make_shared<reqauthDriver>("session", off)});
  auto blocked = Serve(MiddlewareWithToken(store, false), http::NewRequest("GET", "/api/ws"));
  EXPECT_EQ(blocked.code, 403);  // not an anonymous pass
  EXPECT_EQ(seen.calls, 0);
  EXPECT_EQ(nlohmann::json::parse(blocked.body)["error"], "this account is disabled");

  // A token driver in the chain: the acting username must be allowed; the
  // user id stays on the log record even when it is refused.
  model::User bot = User("bot@example.test");
  model::APIToken t;
  t.ID = 77;
  t.UserID = bot.ID;
  t.Usernames = "deploy";
  auth::SetEnabled({std::make_shared<reqauthTokenDriver>(bot, t)});
  http::Request r = http::NewRequest("GET", "/api/auth/me");
  r.header.Set("X-Tavmo-Token-User", "someone");
  auto refused = Serve(middlewareWith(store, true), r);
  EXPECT_EQ(refused.code, 403);
  EXPECT_EQ(nlohmann::json::parse(refused.body)["error"], "unknown token username");
  EXPECT_EQ(lastLog->UserID(), bot.ID);
  r.header.Set("X-Tavmo-Token-User", "deploy");
  EXPECT_EQ(Serve(middlewareWith(store, true), r).code, 200);
  EXPECT_EQ(seen.token, 77);
  EXPECT_EQ(seen.tokenUser, "deploy");
  EXPECT_EQ(lastLog->TokenID(), 77);
}

TEST_F(RequestAuthTest, TokenFirstAndNoCookieFallback) {
  EnableSessions();
  model::User ann = User("ann@example.test");
  std::string session = auth::local::IssueSession(ctx, *store, ann.ID).value();
  std::string token = Token(ann);
  auto mw = MiddlewareWithToken(store, true);

  http::Request withToken = http::NewRequest("PATCH", "/api/auth/profile");
  withToken.header.Set("X-Tavmo-Token", " " + token + " ");
  EXPECT_EQ(Serve(mw, withToken).code, 200);
  EXPECT_EQ(seen.user, ann.ID);
  EXPECT_GT(seen.token, 0);
  EXPECT_EQ(lastLog->TokenID(), seen.token);

  http::Request cookie = http::NewRequest("GET", "/api/auth/me");
  cookie.header.Set("Cookie", "tavmo_session=" + session);
  EXPECT_EQ(Serve(mw, cookie).code, 200);
  EXPECT_EQ(seen.token, 0);

  http::Request bearerSession = http::NewRequest("GET", "/api/auth/me");
  bearerSession.header.Set("Authorization", "Bearer " + session);
  EXPECT_EQ(Serve(mw, bearerSession).code, 200);
  EXPECT_EQ(seen.user, ann.ID);

  // A bad or expired token beside a good cookie: refused, never the cookie's account.
  std::string expired = Token(ann, base::Now() - std::chrono::minutes(1));
  for (const std::string& bad : {std::string("nope"), expired}) {
    for (const char* header : {"X-Tavmo-Token", "Authorization"}) {
      http::Request r = cookie;
      r.header.Set(header, std::string(header) == "Authorization" ? "Bearer " + bad : bad);
      auto got = Serve(mw, r);
      EXPECT_EQ(got.code, 401) << header << " " << bad;
      EXPECT_EQ(got.body, "{\"error\":\"unauthorized\"}\n");
      EXPECT_EQ(seen.calls, 0);
    }
  }
}

// The session and the token road read the account and its tenant (and the
// token road the owner's permission overrides) with the credential: a
// block written between two requests refuses the next one, and lifting it
// lets the one after through.
TEST_F(RequestAuthTest, BlocksApplyFromTheNextRequestOnBothRoads) {
  EnableSessions();
  model::Provider acme;
  acme.Slug = acme.Name = "acme";
  acme.Enabled = true;
  acme = store->CreateProvider(ctx, acme).value();
  model::User ann = User("ann@acme.test");
  ASSERT_TRUE(store->SetUserProvider(ctx, ann.ID, acme.ID, ""));
  std::string session = auth::local::IssueSession(ctx, *store, ann.ID).value();
  std::string token = Token(ann);
  auto mw = MiddlewareWithToken(store, true);
  auto setTenant = [&](bool enabled) {
    model::Provider p = store->GetProvider(ctx, acme.ID).value();
    p.Enabled = enabled;
    ASSERT_TRUE(store->UpdateProvider(ctx, p));
  };

  struct Road {
    const char* name;
    const char* header;
    std::string value;
  };
  for (const Road& road : {Road{"session", "Cookie", "tavmo_session=" + session}, Road{"token", "X-Tavmo-Token", token}}) {
    SCOPED_TRACE(road.name);
    http::Request r = http::NewRequest("GET", "/api/files");
    r.header.Set(road.header, road.value);
    EXPECT_EQ(Serve(mw, r).code, 200);
    EXPECT_EQ(seen.user, ann.ID);

    setTenant(false);
    auto suspended = Serve(mw, r);
    EXPECT_EQ(suspended.code, 403);
    EXPECT_EQ(seen.calls, 0);
    EXPECT_EQ(nlohmann::json::parse(suspended.body)["reason"], "tenant_suspended");
    setTenant(true);
    EXPECT_EQ(Serve(mw, r).code, 200);

    ASSERT_TRUE(store->SetUserEnabled(ctx, ann.ID, false));
    auto disabled = Serve(mw, r);
    EXPECT_EQ(disabled.code, 403);
    EXPECT_EQ(nlohmann::json::parse(disabled.body)["reason"], "account_disabled");
    ASSERT_TRUE(store->SetUserEnabled(ctx, ann.ID, true));
    EXPECT_EQ(Serve(mw, r).code, 200);

    // An override that takes API access away refuses the token at once.
    ASSERT_TRUE(store->SetUserPermissionOverrides(ctx, ann.ID, {{"access.api", "deny"}}, std::nullopt));
    auto denied = Serve(mw, r);
    EXPECT_EQ(denied.code, std::string(road.name) == "token" ? 401 : 200) << denied.body;
    ASSERT_TRUE(store->SetUserPermissionOverrides(ctx, ann.ID, {}, std::nullopt));
    EXPECT_EQ(Serve(mw, r).code, 200);

    // The platform's own tenant never blocks its accounts.
    ASSERT_TRUE(store->SetUserProvider(ctx, ann.ID, store->GetSupertenant(ctx).value().value().ID, ""));
    Exec("UPDATE providers SET enabled=0 WHERE is_supertenant=1");
    EXPECT_EQ(Serve(mw, r).code, 200);
    Exec("UPDATE providers SET enabled=1 WHERE is_supertenant=1");
    ASSERT_TRUE(store->SetUserProvider(ctx, ann.ID, acme.ID, ""));
  }
}

// Counts the permission loader's own overrides reads.
class reqauthOverrideReads final : public db::ForwardingStore {
 public:
  using db::ForwardingStore::ForwardingStore;
  int reads = 0;
  base::Result<db::StringMap> GetUserPermissionOverrides(const base::Context& ctx, int64_t user_id) override {
    ++reads;
    return inner().GetUserPermissionOverrides(ctx, user_id);
  }
};

TEST_F(RequestAuthTest, SessionOverridesComeWithTheAccountAndApplyAtOnce) {
  EnableSessions();
  model::User ann = User("ann@x.test");
  std::string session = auth::local::IssueSession(ctx, *store, ann.ID).value();
  auto counted = std::make_shared<reqauthOverrideReads>(store);
  perm::Loader loader(counted);
  std::optional<bool> canDownload;
  http::Handler next = [&](http::ResponseWriter& w, http::Request& r) {
    auto res = loader.Load(r.Context(), auth::UserFrom(r.Context()));
    canDownload = res ? std::optional<bool>((*res)->Can("files.download")) : std::nullopt;
    w.WriteHeader(200);
  };
  auto serve = [&] {
    canDownload.reset();
    http::Request r = http::NewRequest("GET", "/api/files");
    r.header.Set("Cookie", "tavmo_session=" + session);
    r.SetContext(ctx);
    return http::Serve(MiddlewareWithToken(store, true)(next), std::move(r)).code;
  };

  // Each request's load takes the overrides as the sign-in read found
  // them, so a change (from any writer) applies to the next request.
  EXPECT_EQ(serve(), 200);
  EXPECT_EQ(canDownload, true);
  ASSERT_TRUE(store->SetUserPermissionOverrides(ctx, ann.ID, {{"files.download", "deny"}}, std::nullopt));
  EXPECT_EQ(serve(), 200);
  EXPECT_EQ(canDownload, false);
  ASSERT_TRUE(store->SetUserPermissionOverrides(ctx, ann.ID, {}, std::nullopt));
  EXPECT_EQ(serve(), 200);
  EXPECT_EQ(canDownload, true);
  EXPECT_EQ(counted->reads, 0);

  // A stored document that does not decode still signs in; the load reads
  // it itself and reports the fault instead of granting anything.
  Exec("INSERT INTO user_permissions (user_id, overrides_json) VALUES (?, '[')", ann.ID);
  EXPECT_EQ(serve(), 200);
  EXPECT_EQ(canDownload, std::nullopt);
  EXPECT_EQ(counted->reads, 1);
}

TEST_F(RequestAuthTest, AnnotateUserSkipsDisabledAndNeverRefuses) {
  model::User off = User("off@example.test", false);
  model::User on = User("on@example.test");
  auth::SetEnabled({std::make_shared<reqauthDriver>("x", base::Fail("down")),
                    std::make_shared<reqauthDriver>("y", off), std::make_shared<reqauthDriver>("z", on)});
  EXPECT_EQ(Serve(AnnotateUser(), http::NewRequest("GET", "/api/capabilities")).code, 200);
  EXPECT_EQ(seen.user, on.ID);
  auth::SetEnabled({std::make_shared<reqauthDriver>("y", off)});
  EXPECT_EQ(Serve(AnnotateUser(), http::NewRequest("GET", "/api/capabilities")).code, 200);
  EXPECT_EQ(seen.user, 0);
}

TEST_F(RequestAuthTest, TenantScopes) {
  model::Provider acme;
  acme.Slug = acme.Name = "acme";
  acme.Enabled = true;
  acme = store->CreateProvider(ctx, acme).value();
  model::Storage docs = MakeStorage("docs");
  ASSERT_TRUE(store->LinkProviderStorage(ctx, acme.ID, docs.ID));
  model::User a = User("a@acme.test");
  ASSERT_TRUE(store->SetUserProvider(ctx, a.ID, acme.ID, ""));
  a = store->GetUser(ctx, a.ID).value();
  model::User p = User("p@example.test");

  tenant::Scope s = auth::ScopeForUser(ctx, *store, &a);
  EXPECT_EQ(s.Slug, "acme");
  EXPECT_EQ(s.StorageIDs, std::vector<int64_t>{docs.ID});
  EXPECT_FALSE(s.IsSupertenant);
  tenant::Scope platform = auth::ScopeForUser(ctx, *store, &p);
  if (p.ProviderID) {
    EXPECT_TRUE(platform.IsSupertenant);
  }
  EXPECT_TRUE(platform.StorageIDs.empty());
  EXPECT_EQ(auth::ScopeForUser(ctx, *store, nullptr).ProviderID, 0);
  model::User gone = a;
  gone.ProviderID = 999999;
  EXPECT_EQ(auth::ScopeForUser(ctx, *store, &gone).ProviderID, 0);

  auth::SetEnabled({std::make_shared<reqauthDriver>("session", a)});
  auto chain = [&](bool multi) {
    return [multi, this](http::Handler next) {
      return MiddlewareWithToken(store, true)(TenantResolver(multi, store)(std::move(next)));
    };
  };
  EXPECT_EQ(Serve(chain(false), http::NewRequest("GET", "/api/me")).code, 200);
  EXPECT_FALSE(seen.scope);
  EXPECT_EQ(lastLog->Tenant(), "");
  EXPECT_EQ(Serve(chain(true), http::NewRequest("GET", "/api/me")).code, 200);
  ASSERT_TRUE(seen.scope);
  EXPECT_EQ(seen.scope->ProviderID, acme.ID);
  EXPECT_EQ(lastLog->Tenant(), "acme");
  // Without an account nothing is added.
  EXPECT_EQ(Serve(TenantResolver(true, store), http::NewRequest("GET", "/api/me")).code, 200);
  EXPECT_FALSE(seen.scope);
}

TEST_F(RequestAuthTest, GuardsInstallSignInAndKeepTheRest) {
  auto guards = NewGuards(routes::RefusingGuards(false), store, false);
  auto unknown = Serve(guards->SignIn(true), http::NewRequest("GET", "/api/auth/me"));
  EXPECT_EQ(unknown.code, 401);
  EXPECT_EQ(Serve(guards->SignIn(false), http::NewRequest("GET", "/api/ws")).code, 200);
  EXPECT_EQ(Serve(guards->RequireAdminToken(), http::NewRequest("GET", "/api/ai/admin/x")).code, 403);
}

// The permission check of the handler guards belongs to another service;
// this stand-in lets every key through so the route's own handler runs.
class reqauthPermissive final : public routes::Guards {
 public:
  std::shared_ptr<routes::Guards> base = routes::RefusingGuards(false);
  http::Middleware SignIn(bool r) override { return base->SignIn(r); }
  http::Middleware APIToken(bool d) override { return base->APIToken(d); }
  http::Middleware AnnotateToken() override { return base->AnnotateToken(); }
  http::Middleware AnnotateUser() override { return base->AnnotateUser(); }
  http::Middleware RequireVerb(std::string_view v) override { return base->RequireVerb(v); }
  http::Middleware RequireScope(std::string_view s) override { return base->RequireScope(s); }
  http::Middleware RequirePermission(std::string_view) override { return [](http::Handler n) { return n; }; }
  http::Middleware RequirePersonalCaller() override { return base->RequirePersonalCaller(); }
  http::Middleware RequireAdmin() override { return base->RequireAdmin(); }
  http::Middleware RequireAdminToken() override { return base->RequireAdminToken(); }
  http::Middleware RequireAdminPermission(std::string_view k) override { return base->RequireAdminPermission(k); }
  http::Middleware RequirePanel() override { return base->RequirePanel(); }
  http::Middleware Confine() override { return base->Confine(); }
  http::Middleware TenantResolver() override { return base->TenantResolver(); }
  http::Middleware Audit() override { return base->Audit(); }
};

// The whole router with these guards: a token's profile change leaves one
// row naming the token; a GET and a refused change leave none.
TEST_F(RequestAuthTest, ProfileChangeThroughTheRouterIsAuditedOnce) {
  model::User ann = User("ann@example.test");
  std::string token = Token(ann);
  routes::Deps deps;
  deps.Store = store;
  deps.RouteGuards = NewGuards(tokenguards::New(std::make_shared<reqauthPermissive>(), store, nullptr), store, false);
  deps.Handlers.Set("AuthSelf.UpdateProfile", [](http::ResponseWriter& w, http::Request& r) {
    std::string body;
    char buf[256];
    for (;;) {
      auto n = r.Body().Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      body.append(buf, *n);
    }
    w.WriteHeader(nlohmann::json::accept(body) ? 200 : 400);
  });
  deps.Handlers.Set("AuthSelf.Me", [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(200); });
  http::Handler router = routes::BuildRouter(deps);
  auto call = [&](std::string method, std::string path, std::string body) {
    http::Request r = http::NewRequest(method, path, std::move(body));
    r.remote_addr = "127.0.0.1:4000";
    r.header.Set("X-Tavmo-Token", token);
    r.header.Set("Content-Type", "application/json");
    return http::Serve(router, std::move(r)).code;
  };
  auto rows = [&] { return store->ListAuditRecent(ctx, 50).value(); };

  EXPECT_EQ(call("GET", "/api/auth/me", ""), 200);
  EXPECT_EQ(call("PATCH", "/api/auth/profile", "{not json"), 400);
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(call("PATCH", "/api/auth/profile", R"({"display_name":"Ann"})"), 200);
  auto written = rows();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].Action, "profile.update");
  EXPECT_EQ(written[0].UserID, ann.ID);
  auto meta = nlohmann::json::parse(written[0].Metadata.text);
  EXPECT_GT(meta["token_id"].get<int64_t>(), 0);
  EXPECT_EQ(meta["via"], "api");
}

}  // namespace
}  // namespace tavmo::requestauth
