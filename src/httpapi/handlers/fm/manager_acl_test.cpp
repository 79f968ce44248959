// The access-set and confinement packages behind the file manager's hooks:
// a resolver without a permission loader refuses, a token's root reaches
// the guards (an untrustworthy one as a root nothing lies within), and a
// confined caller's JSON body is rewritten by the strict rewriter once the
// manager is registered.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "access/acl/acl.h"
#include "base/defer.h"
#include "httpapi/routes/handler_set.h"
#include "signin/auth/token.h"
#include "signin/auth/user.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "httpapi/handlers/fm/manager.h"
#include "httpapi/handlers/fm/manager_access.h"
#include "httpapi/handlers/fm/manager_guards.h"
#include "lib/http/recorder.h"
#include "lib/http/request.h"

namespace tavmo::handlers::fm {
namespace {

base::Context aclTestTokenCtx(std::string scopes) {
  model::APIToken t;
  t.ID = 5;
  t.UserID = 7;
  t.Scopes = std::move(scopes);
  model::User u;
  u.ID = 7;
  u.Role = "user";
  u.Enabled = true;
  base::Context ctx = auth::WithUser(base::Background(), u);
  return auth::WithToken(ctx, std::make_shared<const model::APIToken>(std::move(t)));
}

class ManagerACLTest : public db::sqlstore::StoreTest {};

TEST_F(ManagerACLTest, AResolverWithoutAPermissionLoaderRefuses) {
  auto acl = kit::NewACLOver(std::make_shared<acl::Resolver>(store, nullptr));
  model::User u;
  u.ID = 7;
  u.Role = "user";
  EXPECT_FALSE(acl->Perms(ctx, &u));
  EXPECT_FALSE(acl->LoadSet(ctx, &u, MakeStorage("docs")));

  http::Request r = http::NewRequest("GET", "/api/files/manager");
  r.SetContext(auth::WithUser(r.Context(), u));
  auto rec = http::Serve([&](http::ResponseWriter& w, http::Request& rq) {
    if (kit::RequirePerm(w, rq, acl.get(), "files.read")) w.WriteHeader(200);
  }, r);
  EXPECT_EQ(rec.code, 403);

  // Guards handed no resolver at all refuse as well.
  auto st = store->GetStorageByName(ctx, "docs");
  ASSERT_TRUE(st) << st.error().message();
  base::Context as = auth::WithUser(ctx, u);
  EXPECT_FALSE(ACLAllowID(as, nullptr, store.get(), st->ID, "a.txt", 0));
  EXPECT_FALSE(ACLAllowForPluginAs(as, nullptr, store.get(), &u, st->ID, "a.txt", 0, 0));
  ACLByName memo{as, nullptr, store.get(), {}};
  EXPECT_FALSE(memo.allow("docs", "a.txt", 0));
  http::Request bare = http::NewRequest("GET", "/api/files/manager");
  bare.SetContext(auth::WithUser(bare.Context(), u));
  auto none = http::Serve([&](http::ResponseWriter& w, http::Request& rq) {
    if (kit::RequirePerm(w, rq, nullptr, "files.read")) w.WriteHeader(200);
  }, bare);
  EXPECT_EQ(none.code, 403);

  // With the loader the same question is answered.
  auto full = kit::NewACL(store);
  auto perms = full->Perms(ctx, &u);
  ASSERT_TRUE(perms) << perms.error().message();
  EXPECT_TRUE(perms->has_value());
}

TEST_F(ManagerACLTest, TokenRootsReachTheGuards) {
  EXPECT_FALSE(confineRootOf(aclTestTokenCtx("read,write")));
  auto root = confineRootOf(aclTestTokenCtx("read,root:docs://team"));
  ASSERT_TRUE(root);
  EXPECT_FALSE(root->Nothing);
  EXPECT_TRUE(root->Within("docs", "team/a"));
  EXPECT_FALSE(root->Within("docs", "other"));
  EXPECT_FALSE(root->Within("docs", "team/..\\..\\etc"));
  // Two roots, or one that does not parse: confined to nothing at all.
  for (const char* scopes : {"read,root:docs://team,root:docs://other", "read,root:nowhere"}) {
    auto nothing = confineRootOf(aclTestTokenCtx(scopes));
    ASSERT_TRUE(nothing) << scopes;
    EXPECT_TRUE(nothing->Nothing) << scopes;
    EXPECT_FALSE(nothing->Within("docs", "team")) << scopes;
    EXPECT_FALSE(nothing->Within("", "")) << scopes;
  }
}

TEST_F(ManagerACLTest, RegisteredManagerRewritesConfinedBodies) {
  routes::HandlerSet set;
  RegisterManager(set, NewManager(store, nullptr, nullptr));
  // The hooks are process-wide: the other tests of this binary expect the
  // defaults back.
  base::Defer reset{[] {
    setCallerRootSource(nullptr);
    setConfineBody(nullptr);
  }};
  auto post = [](const base::Context& c, std::string body, int64_t limit = 1 << 20) {
    http::Request r = http::NewRequest("POST", "/api/files/comments", body);
    r.SetContext(c);
    std::string seen;
    auto rec = http::Serve([&](http::ResponseWriter& w, http::Request& rq) {
      auto [out, ok] = ConfinedBody(w, rq, limit);
      if (!ok) return;
      seen = out;
      w.WriteHeader(200);
    }, r);
    return std::pair{rec, seen};
  };
  base::Context rooted = aclTestTokenCtx("read,write,root:docs://team");

  auto [inside, body] = post(rooted, R"({"path":"team/a","node_id":3})");
  EXPECT_EQ(inside.code, 200) << inside.body;
  auto j = nlohmann::json::parse(body);
  EXPECT_EQ(j["path"], "docs://team/a");
  EXPECT_EQ(j["node_id"], 3);

  struct Case {
    const char* name;
    base::Context ctx;
    std::string body;
    int code;
    std::string error;
  };
  const Case cases[] = {
      {"outside", rooted, R"({"path":"docs://other"})", 403, "path outside confined root"},
      {"climb", rooted, R"({"path":"team/..\\..\\etc"})", 403, "path outside confined root"},
      {"duplicate names", rooted, R"({"path":"team/a","path":"docs://other"})", 400, "bad json"},
      {"nothing root", aclTestTokenCtx("read,root:docs://a,root:docs://b"), R"({"path":"docs://a"})", 403,
       "path outside confined root"},
  };
  for (const Case& c : cases) {
    auto [rec, _] = post(c.ctx, c.body);
    EXPECT_EQ(rec.code, c.code) << c.name << ": " << rec.body;
    EXPECT_EQ(nlohmann::json::parse(rec.body)["error"], c.error) << c.name;
  }
  // Unconfined callers' bodies pass as sent.
  auto [plain, kept] = post(aclTestTokenCtx("read,write"), R"({"path":"docs://other", "b":1})");
  EXPECT_EQ(plain.code, 200);
  EXPECT_EQ(kept, R"({"path":"docs://other", "b":1})");
  // The rewriter refuses a body over the confinement cap by itself.
  auto big = confineBodyFor(ConfineRoot{"docs", "team", false}, std::string(9 << 20, ' ') + "{}");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "request body too large");
}

}  // namespace
}  // namespace tavmo::handlers::fm
