#include <gtest/gtest.h>

#include <atomic>

#include "signin/auth/token_admission.h"
#include "signin/auth/token.h"
#include "signin/auth/token_guards.h"
#include "signin/auth/user.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store_forwarding.h"
#include "lib/http/recorder.h"
#include "access/perm/loader.h"
#include "catalogue/db/store.h"

namespace tavmo::auth {
namespace {

// Counts use-time writes and can fail the permission snapshot.
class TokenTestStore : public db::ForwardingStore {
 public:
  using db::ForwardingStore::ForwardingStore;
  std::atomic<int> touches{0};
  std::atomic<bool> failRules{false};
  base::Result<void> TouchAPIToken(const base::Context& ctx, int64_t id) override {
    ++touches;
    return inner().TouchAPIToken(ctx, id);
  }
  base::Result<std::vector<model::PermissionRule>> ListPermissionRules(const base::Context& ctx) override {
    if (failRules) return base::Fail("catalogue unavailable");
    return inner().ListPermissionRules(ctx);
  }
};

struct TokenTestSeen {
  bool called = false;
  int64_t user = 0, token = 0;
  std::string acting;
};

class TokenTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    db::sqlstore::StoreTest::SetUp();
    counting = std::make_shared<TokenTestStore>(store);
    owner = MakeUser("owner@x.test", "user");
  }
  model::User MakeUser(const std::string& email, const std::string& role) {
    auto u = store->CreateUser(ctx, email, "", role, "en", "UTC");
    EXPECT_TRUE(u) << u.error().message();
    return u.value_or(model::User{});
  }
  // Issues a token for user and returns its text.
  std::string Issue(const model::User& u, std::string scopes, std::string source = "",
                    std::optional<base::Time> expires = std::nullopt, std::string usernames = "") {
    std::string text = "tok-" + std::to_string(++serial) + "-" + scopes;
    model::APIToken t;
    t.UserID = u.ID;
    t.Label = "t";
    t.TokenHash = hashAPIToken(text);
    t.Scopes = std::move(scopes);
    t.Source = std::move(source);
    t.ExpiresAt = expires;
    t.Usernames = std::move(usernames);
    auto made = store->CreateAPIToken(ctx, t);
    EXPECT_TRUE(made) << made.error().message();
    return text;
  }
  http::Handler Recording(TokenTestSeen& seen) {
    return [&seen](http::ResponseWriter& w, http::Request& r) {
      seen.called = true;
      if (const model::User* u = UserFrom(r.Context())) seen.user = u->ID;
      if (const model::APIToken* t = TokenFrom(r.Context())) seen.token = t->ID;
      seen.acting = TokenUserFrom(r.Context());
      w.WriteHeader(204);
    };
  }
  http::ResponseRecorder Serve(const http::Middleware& mw, http::Request r, TokenTestSeen& seen) {
    return http::Serve(mw(Recording(seen)), std::move(r));
  }
  static http::Request WithTokenHeader(std::string_view target, const std::string& token) {
    http::Request r = http::NewRequest("GET", target);
    r.header.Set("X-Tavmo-Token", token);
    return r;
  }

  std::shared_ptr<TokenTestStore> counting;
  model::User owner;
  int serial = 0;
};

TEST(TokenExtract, Headers) {
  struct Case {
    std::string token, authorization, want;
  } cases[] = {
      {"abc", "Bearer other", "abc"}, {"   ", "Bearer xyz ", "xyz"}, {"", "bearer xyz", ""},
      {"", "Bearer", ""},             {"", "Bearer ", ""},          {"", "Basic abc", ""},
  };
  for (const auto& c : cases) {
    http::Request r = http::NewRequest("GET", "/");
    if (!c.token.empty()) r.header.Set("X-Tavmo-Token", c.token);
    if (!c.authorization.empty()) r.header.Set("Authorization", c.authorization);
    EXPECT_EQ(extractAPIToken(r), c.want) << c.token << " | " << c.authorization;
  }
  EXPECT_EQ(hashAPIToken("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_NE(HashMCPOAuthToken("https://a/", "tvo_x"), HashMCPOAuthToken("https://b/", "tvo_x"));
}

TEST_F(TokenTest, MiddlewareAdmission) {
  model::User disabled = MakeUser("off@x.test", "user");
  ASSERT_TRUE(store->SetUserEnabled(ctx, disabled.ID, false));
  base::Time now = base::Now();
  struct Case {
    std::string token;
    int code;
    std::string body;
    std::string actAs = "";
  } cases[] = {
      {"", 401, "{\"error\":\"missing api token\"}\n"},
      {"nonsense", 401, "{\"error\":\"invalid api token\"}\n"},
      {Issue(owner, "read", "", now - std::chrono::seconds(1)), 401, "{\"error\":\"token expired\"}\n"},
      {Issue(owner, "read", "", now + std::chrono::hours(1)), 204, ""},
      {Issue(disabled, "read"), 403, "{\"error\":\"this account is disabled\",\"reason\":\"account_disabled\"}\n"},
      {Issue(owner, "read", "watch"), 401, "{\"error\":\"this account may not use API tokens\"}\n"},
      {Issue(owner, "read", "mcp_oauth"), 401, "{\"error\":\"invalid api token\"}\n"},
      {Issue(owner, "read", "", std::nullopt, "bot,helper"), 403, "{\"error\":\"unknown token username\"}\n", "other"},
      {Issue(owner, "read", "", std::nullopt, "bot,helper"), 204, "", "helper"},
  };
  http::Middleware mw = APITokenMiddleware(nullptr, counting);
  for (const auto& c : cases) {
    http::Request r = WithTokenHeader("/api/ai/files", c.token);
    if (c.token.empty()) r.header.Del("X-Tavmo-Token");
    if (!c.actAs.empty()) r.header.Set("X-Tavmo-Token-User", c.actAs);
    TokenTestSeen seen;
    auto rec = Serve(mw, r, seen);
    EXPECT_EQ(rec.code, c.code) << c.token;
    EXPECT_EQ(seen.called, c.code == 204) << c.token;
    if (c.code != 204) {
      EXPECT_EQ(rec.body, c.body) << c.token;
      EXPECT_EQ(rec.Result().Get("Content-Type"), "application/json");
    } else {
      EXPECT_EQ(seen.user, owner.ID);
      EXPECT_GT(seen.token, 0);
      if (!c.actAs.empty()) {
        EXPECT_EQ(seen.acting, c.actAs);
      }
    }
  }
}

TEST_F(TokenTest, SuspendedTenantGetsTheMaintenanceAnswer) {
  model::Provider p;
  p.Slug = "acme";
  p.Name = "Acme";
  p.Realm = "acme";
  p.Enabled = false;
  auto tenant = store->CreateProvider(ctx, p);
  ASSERT_TRUE(tenant) << tenant.error().message();
  tenant->Enabled = false;
  ASSERT_TRUE(store->UpdateProvider(ctx, *tenant));
  ASSERT_TRUE(store->SetUserProvider(ctx, owner.ID, tenant->ID, ""));
  TokenTestSeen seen;
  auto rec = Serve(APITokenMiddleware(nullptr, counting), WithTokenHeader("/api/ai/files", Issue(owner, "read")), seen);
  EXPECT_EQ(rec.code, 403);
  EXPECT_EQ(rec.body,
            "{\"error\":\"sign-in is temporarily limited to the platform operator\",\"maintenance\":true,"
            "\"reason\":\"tenant_suspended\"}\n");
}

TEST_F(TokenTest, UseIsWrittenAtMostOncePerMinute) {
  std::string tok = Issue(owner, "read");
  http::Middleware mw = APITokenMiddleware(nullptr, counting);
  for (int i = 0; i < 5; ++i) {
    TokenTestSeen seen;
    EXPECT_EQ(Serve(mw, WithTokenHeader("/api/ai/files", tok), seen).code, 204);
  }
  EXPECT_EQ(counting->touches.load(), 1);
  auto rec = store->GetAPITokenByHash(ctx, hashAPIToken(tok));
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->LastUsedAt.has_value());
}

// An MCP OAuth site that admits one account.
class TokenTestDoor : public MCPOAuthDoor {
 public:
  int64_t admits = 0;
  bool AdmitsOAuthOwner(const http::Request&, const model::User& a) override { return a.ID == admits; }
  std::pair<std::string, std::string> MCPResource(const http::Request&) override {
    return {"https://files.test/api/ai/mcp", "https://files.test/.well-known/oauth-protected-resource"};
  }
};

TEST_F(TokenTest, MCPChallengeAndOAuthTokens) {
  auto door = std::make_shared<TokenTestDoor>();
  door->admits = owner.ID;
  http::Middleware mw = APITokenMiddleware(door, counting);
  std::string meta = "resource_metadata=\"https://files.test/.well-known/oauth-protected-resource\"";
  TokenTestSeen seen;
  auto none = Serve(mw, http::NewRequest("POST", "/api/ai/mcp"), seen);
  EXPECT_EQ(none.code, 401);
  EXPECT_EQ(none.Result().Get("WWW-Authenticate"), "Bearer " + meta + ", scope=\"read mcp\"");
  auto wrong = Serve(mw, WithTokenHeader("/api/ai/mcp", "nope"), seen);
  EXPECT_EQ(wrong.body, "{\"error\":\"invalid api token\"}\n");
  EXPECT_EQ(wrong.Result().Get("WWW-Authenticate"),
            "Bearer " + meta + ", scope=\"read mcp\", error=\"invalid_token\"");

  // An OAuth token is stored under its resource-bound key.
  model::APIToken t;
  t.UserID = owner.ID;
  t.Scopes = "read,mcp";
  t.Source = "mcp_oauth";
  t.TokenHash = HashMCPOAuthToken("https://files.test/api/ai/mcp", "tvo_secret");
  ASSERT_TRUE(store->CreateAPIToken(ctx, t));
  auto ok = Serve(mw, WithTokenHeader("/api/ai/mcp", "tvo_secret"), seen);
  EXPECT_EQ(ok.code, 204);
  EXPECT_EQ(ok.Result().Get("WWW-Authenticate"), "");
  // Elsewhere it is looked up by the plain hash and not found.
  EXPECT_EQ(Serve(mw, WithTokenHeader("/api/ai/files", "tvo_secret"), seen).code, 401);
  // The site must admit the account.
  door->admits = 0;
  EXPECT_EQ(Serve(mw, WithTokenHeader("/api/ai/mcp", "tvo_secret"), seen).body, "{\"error\":\"invalid api token\"}\n");
}

TEST_F(TokenTest, ScopeGuardAndAnnotation) {
  struct Case {
    std::string scopes, want;
    bool pass;
  } cases[] = {
      {"read, write", "write", true}, {"read,Write", "write", false}, {"admin", "read", false}, {"", "read", false},
  };
  for (const auto& c : cases) {
    http::Request r = http::NewRequest("GET", "/api/ai/files");
    if (!c.scopes.empty()) {
      model::APIToken t;
      t.Scopes = c.scopes;
      r.SetContext(WithToken(r.Context(), std::make_shared<const model::APIToken>(t)));
    }
    TokenTestSeen seen;
    auto rec = Serve(RequireScope(c.want), r, seen);
    EXPECT_EQ(seen.called, c.pass) << c.scopes;
    if (!c.pass) {
      EXPECT_EQ(rec.body, "{\"error\":\"token missing scope: " + c.want + "\"}\n");
    }
  }

  http::Middleware annotate = AnnotateToken(counting);
  std::string live = Issue(owner, "read");
  std::string expired = Issue(owner, "read", "", base::Now() - std::chrono::seconds(5));
  for (auto [tok, found] : {std::pair{live, true}, std::pair{expired, false}, std::pair{std::string("x"), false}}) {
    TokenTestSeen seen;
    EXPECT_EQ(Serve(annotate, WithTokenHeader("/api/capabilities", tok), seen).code, 204);
    EXPECT_EQ(seen.token > 0, found) << tok;
    EXPECT_EQ(seen.user, 0);  // never signs in
  }
}

TEST_F(TokenTest, VerbAndLevelGuards) {
  struct Case {
    std::string scopes;  // "-" for a session
    std::string verb;
    bool pass;
  } verbs[] = {{"-", "read", true}, {"write", "read", false}, {"read,write", "write", true}, {"admin", "read", false}};
  for (const auto& c : verbs) {
    http::Request r = http::NewRequest("GET", "/api/auth/me");
    if (c.scopes != "-") {
      model::APIToken t;
      t.Scopes = c.scopes;
      r.SetContext(WithToken(r.Context(), std::make_shared<const model::APIToken>(t)));
    }
    TokenTestSeen seen;
    auto rec = Serve(RequireVerb(c.verb), r, seen);
    EXPECT_EQ(seen.called, c.pass) << c.scopes;
    if (!c.pass) {
      EXPECT_EQ(rec.body, "{\"error\":\"token missing scope: " + c.verb + "\"}\n");
    }
  }

  model::APIToken plain, rw;
  plain.Scopes = "read";
  rw.Scopes = "read,comments:rw";
  EXPECT_TRUE(TokenHolds(&plain, "comments", "read"));
  EXPECT_FALSE(TokenHolds(&plain, "comments", "rw"));
  EXPECT_TRUE(TokenHolds(&rw, "comments", "rw"));
  EXPECT_FALSE(TokenHolds(nullptr, "comments", "read"));
  EXPECT_TRUE(TokenAllowsPerm(base::Background(), "comments", "rw"));
  http::ResponseRecorder w;
  http::Request r = http::NewRequest("POST", "/api/files/comments");
  r.SetContext(WithToken(r.Context(), std::make_shared<const model::APIToken>(plain)));
  EXPECT_FALSE(AllowTokenPerm(w, r, "comments", "rw"));
  EXPECT_EQ(w.code, 403);
  EXPECT_EQ(w.body, "{\"error\":\"token missing scope: comments:write\"}\n");
}

TEST_F(TokenTest, AdministrationGuards) {
  model::User admin = MakeUser("admin@x.test", "admin");
  struct Case {
    const model::User* who;
    std::string scopes;  // "-" for a session
    bool may;
    std::string adminText, tokenText;
  } cases[] = {
      {&admin, "read,admin", true, "", ""},
      {&admin, "read,admin,root:docs://team", false,
       "a token confined to a folder (root: scope) cannot use account-wide admin routes",
       "a token confined to a folder (root: scope) cannot use account-wide admin routes"},
      {&admin, "read", false, "token missing scope: admin", "token missing scope: admin"},
      {&admin, "-", true, "", "token missing scope: admin"},
      {&owner, "-", false, "forbidden", "token missing scope: admin"},
      // An admin scope lapses with its owner's role.
      {&owner, "read,admin", false, "forbidden", "the token's owner is no longer an administrator"},
  };
  for (const auto& c : cases) {
    http::Request r = http::NewRequest("GET", "/api/admin/users");
    base::Context cx = WithUser(r.Context(), *c.who);
    if (c.scopes != "-") {
      model::APIToken t;
      t.Scopes = c.scopes;
      cx = WithToken(cx, std::make_shared<const model::APIToken>(t));
    }
    r.SetContext(cx);
    EXPECT_EQ(CallerMayAdminister(cx), c.may) << c.who->Role << " " << c.scopes;
    TokenTestSeen seen;
    auto rec = http::Serve(RequireAdmin(Recording(seen)), r);
    EXPECT_EQ(seen.called, c.may) << c.scopes;
    if (!c.may) {
      EXPECT_EQ(rec.body, "{\"error\":\"" + c.adminText + "\"}\n") << c.scopes;
    }
    TokenTestSeen viaToken;
    auto tok = http::Serve(RequireAdminToken(Recording(viaToken)), r);
    EXPECT_EQ(viaToken.called, c.tokenText.empty()) << c.scopes;
    if (!c.tokenText.empty()) {
      EXPECT_EQ(tok.body, "{\"error\":\"" + c.tokenText + "\"}\n") << c.scopes;
    }
  }
}

TEST_F(TokenTest, TokenUseRights) {
  model::APIToken plain, desktop, watch, oauth;
  desktop.Source = "desktop";
  watch.Source = "watch";
  oauth.Source = "mcp_oauth";
  EXPECT_TRUE(TokenMayBeUsed(ctx, counting, &owner, &plain));
  EXPECT_TRUE(TokenMayBeUsed(ctx, nullptr, &owner, &plain));
  EXPECT_FALSE(TokenMayBeUsed(ctx, nullptr, &owner, &watch));
  EXPECT_FALSE(TokenMayBeUsed(ctx, counting, &owner, &oauth));
  ASSERT_TRUE(store->SetUserPermissionOverrides(ctx, owner.ID, {{"access.desktop", "deny"}}, std::nullopt));
  perm::Invalidate();
  EXPECT_FALSE(TokenMayBeUsed(ctx, counting, &owner, &desktop));
  EXPECT_TRUE(TokenMayBeUsed(ctx, counting, &owner, &plain));
  counting->failRules = true;
  perm::Invalidate();
  EXPECT_FALSE(TokenMayBeUsed(ctx, counting, &owner, &plain));
}

TEST_F(TokenTest, TwoFactorHold) {
  model::PermissionRule role;
  role.Name = "needs codes";
  role.Enabled = true;
  role.Permissions = std::vector<std::string>{"files.download"};
  role.Settings.Require2FA = true;
  auto made = store->CreatePermissionRule(ctx, role);
  ASSERT_TRUE(made) << made.error().message();
  model::User held = MakeUser("held@x.test", "user");
  model::User admin = MakeUser("root@x.test", "admin");
  ASSERT_TRUE(store->SetUserCustomRole(ctx, held.ID, made->ID));
  model::User withCodes = held;
  withCodes.TOTPEnabled = true;
  model::User viaOIDC = held;
  viaOIDC.OIDCSubject = "sub-1";
  perm::Invalidate();
  SetPermissionStore(counting);
  struct Case {
    const model::User* who;
    std::string path;
    int code;  // 0: not refused
  } cases[] = {
      {&held, "/api/auth/totp/enroll", 0}, {&held, "/api/files", 403},        {&held, "/api/me/prefs", 403},
      {&held, "/api/me/prefs/", 0},        {&admin, "/api/files", 0},          {&withCodes, "/api/files", 0},
      {&viaOIDC, "/api/files", 0},         {&owner, "/api/files", 0},
  };
  for (const auto& c : cases) {
    http::ResponseRecorder w;
    bool refused = refuseTwoFactorPending(w, http::NewRequest("GET", c.path), c.who);
    EXPECT_EQ(refused, c.code != 0) << c.who->Email << " " << c.path;
    if (c.code) {
      EXPECT_EQ(w.code, c.code);
      EXPECT_EQ(w.body, "{\"error\":\"2fa_required\"}\n");
    }
  }
  // Rules that cannot be read hold the request with 503, never pass it.
  counting->failRules = true;
  perm::Invalidate();
  http::ResponseRecorder w;
  EXPECT_TRUE(refuseTwoFactorPending(w, http::NewRequest("GET", "/api/files"), &held));
  EXPECT_EQ(w.code, 503);
  SetPermissionStore(nullptr);
}

}  // namespace
}  // namespace tavmo::auth
