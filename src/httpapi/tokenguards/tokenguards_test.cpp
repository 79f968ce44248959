// The token guards inside the real route tables: token sign-in stands in
// for the session-or-token middleware, the permission guards pass.
#include "httpapi/tokenguards/tokenguards.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "httpapi/routes/router.h"
#include "signin/auth/drivers/apitoken/apitoken.h"
#include "base/io.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "lib/http/recorder.h"

namespace tavmo::tokenguards {
namespace {

class TokenGuardsBase final : public routes::Guards {
 public:
  TokenGuardsBase(std::shared_ptr<db::Store> store) : refusing_(routes::RefusingGuards(false)), store_(store) {}
  http::Middleware SignIn(bool required) override {
    return required ? auth::APITokenMiddleware(nullptr, store_) : refusing_->SignIn(false);
  }
  http::Middleware APIToken(bool d) override { return refusing_->APIToken(d); }
  http::Middleware AnnotateToken() override { return refusing_->AnnotateToken(); }
  http::Middleware AnnotateUser() override { return refusing_->AnnotateUser(); }
  http::Middleware RequireVerb(std::string_view v) override { return refusing_->RequireVerb(v); }
  http::Middleware RequireScope(std::string_view s) override { return refusing_->RequireScope(s); }
  http::Middleware RequirePermission(std::string_view) override { return pass(); }
  http::Middleware RequirePersonalCaller() override { return pass(); }
  http::Middleware RequireAdmin() override { return refusing_->RequireAdmin(); }
  http::Middleware RequireAdminToken() override { return refusing_->RequireAdminToken(); }
  http::Middleware RequireAdminPermission(std::string_view k) override { return refusing_->RequireAdminPermission(k); }
  http::Middleware RequirePanel() override { return refusing_->RequirePanel(); }
  http::Middleware Confine() override { return refusing_->Confine(); }
  http::Middleware TenantResolver() override { return pass(); }
  http::Middleware Audit() override { return pass(); }

 private:
  static http::Middleware pass() {
    return [](http::Handler next) { return next; };
  }
  std::shared_ptr<routes::Guards> refusing_;
  std::shared_ptr<db::Store> store_;
};

class TokenGuardsTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    db::sqlstore::StoreTest::SetUp();
    deps.Store = store;
    deps.RouteGuards = New(std::make_shared<TokenGuardsBase>(store), store, nullptr);
    auto echo = [](http::ResponseWriter& w, http::Request& r) {
      auto body = base::ReadAll(r.Body());
      w.WriteHeader(200);
      (void)w.Write("path=" + r.QueryValue("path") + " body=" + body.value_or("?"));
    };
    deps.Handlers.Set("Manager.List", echo);
    deps.Handlers.Set("Ops.SubmitMove", echo);
    deps.Handlers.Set("AuthSelf.Me", echo);
    deps.Handlers.Set("AI.List", echo);
    router = routes::BuildRouter(deps);
    auto u = store->CreateUser(ctx, "u@x.test", "", "user", "en", "UTC");
    ASSERT_TRUE(u);
    user = *u;
  }
  std::string Issue(const std::string& scopes, int64_t owner = 0) {
    std::string text = "tg-" + std::to_string(++serial);
    model::APIToken t;
    t.UserID = owner ? owner : user.ID;
    t.TokenHash = auth::apitoken::HashToken(text);
    t.Scopes = scopes;
    EXPECT_TRUE(store->CreateAPIToken(ctx, t));
    return text;
  }
  http::ResponseRecorder Call(std::string_view method, std::string_view target, const std::string& token,
                              std::string body = {}) {
    http::Request r = http::NewRequest(method, target, std::move(body));
    r.header.Set("X-Tavmo-Token", token);
    return http::Serve(router, std::move(r));
  }

  routes::Deps deps;
  http::Handler router;
  model::User user;
  int serial = 0;
};

// An answer without the sentence for people in an error's "message":
// these tests judge codes and fields.
std::string bare(const std::string& body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return body;
  j.erase("message");
  return j.dump() + (body.ends_with('\n') ? "\n" : "");
}

TEST_F(TokenGuardsTest, ConfinedTokenOnFileRoutes) {
  std::string tok = Issue("read,write,root:docs://team");
  struct Case {
    std::string method, target, body;
    int code;
    std::string want;
  } cases[] = {
      {"GET", "/api/files/manager?q=list&path=docs://other", "", 403, "{\"error\":\"path outside confined root\"}"},
      {"GET", "/api/files/manager?q=list&path=team/a", "", 200, "path=docs://team/a body="},
      {"GET", "/api/files/manager?path=team/..%5C..%5Cetc", "", 403, "{\"error\":\"path outside confined root\"}"},
      {"POST", "/api/files/move", R"({"dest":"docs://team/x","paths":["team/a"]})", 200,
       R"(path= body={"dest":"docs://team/x","paths":["docs://team/a"]})"},
      {"POST", "/api/files/move", "{\"a\":\"" + std::string(9 << 20, 'x') + "\"}", 413,
       "{\"error\":\"request body too large\"}"},
  };
  for (const auto& c : cases) {
    auto rec = Call(c.method, c.target, tok, c.body);
    EXPECT_EQ(rec.code, c.code) << c.target;
    EXPECT_EQ(bare(rec.body), bare(c.want)) << c.target;
  }
}

TEST_F(TokenGuardsTest, VerbsScopesAndBlockedOwners) {
  EXPECT_EQ(bare(Call("GET", "/api/auth/me", Issue("write")).body), "{\"error\":\"token missing scope: read\"}\n");
  EXPECT_EQ(Call("GET", "/api/auth/me", Issue("read")).code, 200);
  // The AI file API: token-only sign-in and per-route scopes.
  EXPECT_EQ(bare(Call("GET", "/api/ai/files", Issue("write")).body), "{\"error\":\"token missing scope: read\"}\n");
  auto off = store->CreateUser(ctx, "off@x.test", "", "user", "en", "UTC");
  ASSERT_TRUE(off);
  ASSERT_TRUE(store->SetUserEnabled(ctx, off->ID, false));
  auto rec = Call("GET", "/api/ai/files", Issue("read", off->ID));
  EXPECT_EQ(rec.code, 403);
  EXPECT_EQ(bare(rec.body), "{\"error\":\"this account is disabled\",\"reason\":\"account_disabled\"}\n");
  // A confined administrator token cannot use the administration group.
  auto admin = store->CreateUser(ctx, "a@x.test", "", "admin", "en", "UTC");
  ASSERT_TRUE(admin);
  EXPECT_EQ(bare(Call("GET", "/api/admin/storages", Issue("read,admin,root:docs://team", admin->ID)).body),
            "{\"error\":\"a token confined to a folder (root: scope) cannot use account-wide admin routes\"}\n");
}

}  // namespace
}  // namespace tavmo::tokenguards
