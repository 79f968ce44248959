// The route groups with guards that behave like the sign-in, token and
// permission services: who may reach which route, and the answers of the
// router around them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "httpapi/routes/router.h"
#include "httpapi/routes/routes.h"
#include "base/strings.h"
#include "lib/http/recorder.h"
#include "kit/tenant/tenant.h"

namespace tavmo::routes {
namespace {

// The caller of a test request, from its headers: X-Test-Role ("admin" or
// "user"; absent for anonymous), X-Test-Scopes (present when the request
// carries an API token: its comma-separated scopes), X-Test-Perms (held
// permission keys), X-Test-Tenant ("super" or a slug).
struct GuardCaller {
  std::string role;
  bool token = false;
  std::vector<std::string> scopes;
  std::vector<std::string> perms;

  static GuardCaller Of(const http::Request& r) {
    GuardCaller c;
    c.role = r.header.Get("X-Test-Role");
    c.token = r.header.Has("X-Test-Scopes");
    for (auto s : base::Split(r.header.Get("X-Test-Scopes"), ",")) c.scopes.emplace_back(s);
    for (auto p : base::Split(r.header.Get("X-Test-Perms"), ",")) c.perms.emplace_back(p);
    return c;
  }
  bool Has(const std::vector<std::string>& list, std::string_view v) const {
    for (const auto& x : list)
      if (x == v) return true;
    return false;
  }
  bool Confined() const {
    for (const auto& s : scopes)
      if (s.starts_with("root:")) return true;
    return false;
  }
  bool MayAdminister() const { return role == "admin" && (!token || (Has(scopes, "admin") && !Confined())); }
};

using GuardCheck = std::function<bool(http::ResponseWriter&, const GuardCaller&, http::Request&)>;

http::Middleware guardTestMW(GuardCheck check) {
  return [check](http::Handler next) -> http::Handler {
    return [check, next](http::ResponseWriter& w, http::Request& r) {
      if (check(w, GuardCaller::Of(r), r)) next(w, r);
    };
  };
}

bool guardTestRefuse(http::ResponseWriter& w, int status, std::string_view text) {
  WriteGuardRefusal(w, status, text);
  return false;
}

class CallerGuards final : public Guards {
 public:
  http::Middleware SignIn(bool required) override {
    return guardTestMW([required](auto& w, const GuardCaller& c, auto&) {
      return !required || !c.role.empty() || guardTestRefuse(w, 401, "unauthorized");
    });
  }
  http::Middleware APIToken(bool) override {
    return guardTestMW([](auto& w, const GuardCaller& c, auto&) {
      return c.token || guardTestRefuse(w, 401, "missing api token");
    });
  }
  http::Middleware AnnotateToken() override { return Pass(); }
  http::Middleware AnnotateUser() override { return Pass(); }
  http::Middleware RequireVerb(std::string_view verb) override {
    return guardTestMW([v = std::string(verb)](auto& w, const GuardCaller& c, auto&) {
      return !c.token || c.Has(c.scopes, v) || guardTestRefuse(w, 403, "token missing scope: " + v);
    });
  }
  http::Middleware RequireScope(std::string_view scope) override {
    return guardTestMW([s = std::string(scope)](auto& w, const GuardCaller& c, auto&) {
      return (c.token && c.Has(c.scopes, s)) || guardTestRefuse(w, 403, "token missing scope: " + s);
    });
  }
  http::Middleware RequirePermission(std::string_view key) override {
    return guardTestMW([k = std::string(key)](auto& w, const GuardCaller& c, auto&) {
      return c.Has(c.perms, k) || guardTestRefuse(w, 403, "forbidden");
    });
  }
  http::Middleware RequirePersonalCaller() override { return Pass(); }
  http::Middleware RequireAdmin() override {
    return guardTestMW([](auto& w, const GuardCaller& c, auto&) {
      if (c.MayAdminister()) return true;
      if (c.role == "admin" && c.Confined())
        return guardTestRefuse(w, 403, "a token confined to a folder (root: scope) cannot use account-wide admin routes");
      if (c.role == "admin") return guardTestRefuse(w, 403, "token missing scope: admin");
      return guardTestRefuse(w, 403, "forbidden");
    });
  }
  http::Middleware RequireAdminToken() override { return Pass(); }
  http::Middleware RequireAdminPermission(std::string_view key) override {
    return guardTestMW([k = std::string(key)](auto& w, const GuardCaller& c, auto&) {
      if (c.MayAdminister()) return true;
      if (c.role.empty()) return guardTestRefuse(w, 401, "unauthorized");
      if (c.token)
        return guardTestRefuse(w, 403,
                               "delegated administration is available to a signed-in session only, not to an API token");
      return c.Has(c.perms, k) || guardTestRefuse(w, 403, "forbidden");
    });
  }
  http::Middleware RequirePanel() override { return Pass(); }
  http::Middleware Confine() override { return Pass(); }
  http::Middleware TenantResolver() override {
    return guardTestMW([](auto&, const GuardCaller&, http::Request& r) {
      std::string t = r.header.Get("X-Test-Tenant");
      if (!t.empty()) {
        tenant::Scope s;
        s.Slug = t;
        s.IsSupertenant = t == "super";
        r.SetContext(tenant::WithScope(r.Context(), s));
      }
      return true;
    });
  }
  http::Middleware Audit() override { return Pass(); }

 private:
  static http::Middleware Pass() {
    return [](http::Handler next) { return next; };
  }
};

http::Handler guardTestSay(std::string text) {
  return [text](http::ResponseWriter& w, http::Request&) { (void)w.Write(text); };
}

struct GuardTestServer {
  Deps deps;
  http::Handler h;

  explicit GuardTestServer(std::shared_ptr<Guards> guards, config::Config cfg = {}) {
    deps.Cfg = std::move(cfg);
    deps.RouteGuards = std::move(guards);
    deps.Handlers.Set("UserPrefs.Get", guardTestSay("prefs"));
    deps.Handlers.Set("metrics.Handler", guardTestSay("metrics"));
    deps.Handlers.Set("Users.List", guardTestSay("users"));
    h = BuildRouter(deps);
  }

  http::ResponseRecorder Call(std::string_view method, std::string_view target,
                              std::vector<std::pair<std::string, std::string>> headers = {}) const {
    auto r = http::NewRequest(method, target);
    for (auto& [k, v] : headers) {
      r.header.Set(k, v);
      if (k == "Host") r.host = v;
    }
    return http::Serve(h, std::move(r));
  }
};

std::string guardTestError(const http::ResponseRecorder& rec) {
  auto j = nlohmann::json::parse(rec.body, nullptr, false);
  return j.is_object() ? j.value("error", "") : "";
}

std::string guardTestAction(const http::ResponseRecorder& rec) {
  auto j = nlohmann::json::parse(rec.body, nullptr, false);
  if (rec.code != 501 || !j.is_object() || !j.contains("params")) return "";
  return j["params"].value("action", "");
}

TEST(RouteGuards, DefaultGuardsRefuseWithTheGroupsTexts) {
  GuardTestServer s(nullptr);
  auto me = s.Call("GET", "/api/auth/me");
  EXPECT_EQ(me.code, 401);
  EXPECT_EQ(me.body, "{\"error\":\"unauthorized\",\"message\":\"Sign in to continue.\"}\n");
  EXPECT_EQ(me.Result().Get("Content-Type"), "application/json");
  // A session cookie is no API token.
  auto ai = s.Call("GET", "/api/ai/root", {{"Cookie", "tavmo_session=abc"}});
  EXPECT_EQ(ai.code, 401);
  EXPECT_EQ(guardTestError(ai), "missing api token");
  EXPECT_EQ(guardTestError(s.Call("GET", "/api/ai/root", {{"X-Tavmo-Token", "tvo_x"}})), "invalid api token");
  // Public routes without handlers answer the coded 501.
  auto pub = s.Call("GET", "/api/public/branding");
  EXPECT_EQ(pub.code, 501);
  auto env = nlohmann::json::parse(pub.body);
  EXPECT_EQ(env["error"], "not_implemented");
  EXPECT_EQ(env["params"]["action"], "PublicAPI.Branding");
  EXPECT_FALSE(env.value("message", "").empty());
}

TEST(RouteGuards, UserGroupVerbsAndSubRouterPrefixes) {
  GuardTestServer s(std::make_shared<CallerGuards>());
  using H = std::vector<std::pair<std::string, std::string>>;
  const H readToken = {{"X-Test-Role", "user"}, {"X-Test-Scopes", "read"}, {"X-Test-Perms", "account.edit"}};
  const H session = {{"X-Test-Role", "user"}, {"X-Test-Perms", "account.edit"}};
  const std::vector<std::pair<std::string, std::string>> writes = {{"PATCH", "/api/auth/profile"},
                                                                    {"POST", "/api/auth/totp/enroll"},
                                                                    {"POST", "/api/auth/totp/verify"},
                                                                    {"POST", "/api/auth/totp/disable"}};
  for (const auto& [method, path] : writes) {
    auto rec = s.Call(method, path, readToken);
    EXPECT_EQ(rec.code, 403) << path;
    EXPECT_EQ(guardTestError(rec), "token missing scope: write") << path;
    EXPECT_EQ(s.Call(method, path, session).code, 501) << path;
  }
  // Bare prefix and trailing slash reach the same handler; POST has none.
  EXPECT_EQ(s.Call("GET", "/api/me/prefs", session).body, "prefs");
  EXPECT_EQ(s.Call("GET", "/api/me/prefs/", session).body, "prefs");
  auto post = s.Call("POST", "/api/me/prefs", session);
  EXPECT_EQ(post.code, 405);
  EXPECT_EQ(post.Result().Values("Allow"), (std::vector<std::string>{"GET", "HEAD", "PUT"}));
  // A method the user group lacks under /api/auth/ goes to the public
  // sign-in sub-router, without the group's sign-in.
  EXPECT_EQ(s.Call("POST", "/api/auth/me").code, 404);
  EXPECT_EQ(s.Call("GET", "/api/auth/me").code, 401);
  // The public share route keeps GET; DELETE with an id is the file API's.
  EXPECT_EQ(guardTestAction(s.Call("GET", "/api/files/share/abc")), "Share.HandleMetadata");
  EXPECT_EQ(s.Call("DELETE", "/api/files/share/5", readToken).code, 403);
  EXPECT_EQ(guardTestAction(s.Call("DELETE", "/api/files/share/5", session)), "Share.HandleDelete");
}

TEST(RouteGuards, AdministrationGroup) {
  GuardTestServer s(std::make_shared<CallerGuards>());
  using H = std::vector<std::pair<std::string, std::string>>;
  const H admin = {{"X-Test-Role", "admin"}};
  const H delegate = {{"X-Test-Role", "user"}, {"X-Test-Perms", "admin.users"}};
  const H delegateToken = {{"X-Test-Role", "user"}, {"X-Test-Perms", "admin.users"}, {"X-Test-Scopes", "read,admin"}};
  const H confinedAdmin = {{"X-Test-Role", "admin"}, {"X-Test-Scopes", "admin,root:1://docs"}};

  // /metrics: any method, administrators only, the supertenant's only.
  EXPECT_EQ(s.Call("GET", "/metrics").code, 401);
  EXPECT_EQ(s.Call("GET", "/metrics", admin).body, "metrics");
  EXPECT_EQ(s.Call("POST", "/metrics", admin).body, "metrics");
  EXPECT_EQ(s.Call("GET", "/metrics", delegate).code, 403);
  H otherTenant = admin;
  otherTenant.push_back({"X-Test-Tenant", "acme"});
  auto nf = s.Call("GET", "/metrics", otherTenant);
  EXPECT_EQ(nf.code, 404);
  EXPECT_EQ(nf.body, "404 page not found\n");
  H superTenant = admin;
  superTenant.push_back({"X-Test-Tenant", "super"});
  EXPECT_EQ(s.Call("GET", "/metrics", superTenant).body, "metrics");

  // Delegated and administrator routes side by side.
  EXPECT_EQ(s.Call("GET", "/api/admin/users", delegate).body, "users");
  EXPECT_EQ(s.Call("GET", "/api/admin/users/", delegate).body, "users");
  auto put = s.Call("PUT", "/api/admin/roles/builtin", delegate);
  EXPECT_EQ(put.code, 403);
  EXPECT_EQ(guardTestError(put), "forbidden");
  EXPECT_EQ(guardTestAction(s.Call("GET", "/api/admin/roles/builtin", delegate)), "PermissionsAdmin.GetDefaults");
  EXPECT_EQ(guardTestError(s.Call("GET", "/api/admin/users", delegateToken)),
            "delegated administration is available to a signed-in session only, not to an API token");
  EXPECT_EQ(guardTestError(s.Call("GET", "/api/admin/audit", delegate)), "forbidden");

  // A path without the method: 405 with its Allow lines.
  auto roles = s.Call("GET", "/api/admin/roles/5", admin);
  EXPECT_EQ(roles.code, 405);
  EXPECT_EQ(roles.Result().Values("Allow"), (std::vector<std::string>{"PUT", "DELETE"}));
  EXPECT_EQ(roles.body, "");
  EXPECT_EQ(s.Call("GET", "/api/admin/ai-tokens/5", admin).Result().Values("Allow"),
            (std::vector<std::string>{"PATCH", "DELETE"}));

  // An administrator's token confined to a folder.
  auto conf = s.Call("PUT", "/api/admin/roles/builtin", confinedAdmin);
  EXPECT_EQ(conf.code, 403);
  EXPECT_EQ(guardTestError(conf), "a token confined to a folder (root: scope) cannot use account-wide admin routes");
  EXPECT_EQ(s.Call("GET", "/metrics", confinedAdmin).code, 403);
  EXPECT_EQ(guardTestError(s.Call("GET", "/api/admin/users", confinedAdmin)),
            "delegated administration is available to a signed-in session only, not to an API token");
}

TEST(RouteGuards, AIGroupTakesTokensAndScopes) {
  GuardTestServer s(std::make_shared<CallerGuards>());
  auto cookie = s.Call("GET", "/api/ai/root", {{"X-Test-Role", "user"}, {"X-Test-Perms", "ai.use"}});
  EXPECT_EQ(guardTestError(cookie), "missing api token");
  const std::vector<std::pair<std::string, std::string>> readToken = {
      {"X-Test-Role", "user"}, {"X-Test-Scopes", "read"}, {"X-Test-Perms", "ai.use"}};
  EXPECT_EQ(guardTestAction(s.Call("GET", "/api/ai/root", readToken)), "AI.Root");
  EXPECT_EQ(guardTestAction(s.Call("POST", "/api/ai/comments", readToken)), "AI.CommentAdd");
  EXPECT_EQ(guardTestError(s.Call("POST", "/api/ai/delete", readToken)), "token missing scope: delete");
  EXPECT_EQ(guardTestError(s.Call("POST", "/api/ai/mcp", readToken)), "token missing scope: mcp");
  // Without ai.use nothing passes, before any scope.
  auto noUse = s.Call("GET", "/api/ai/files", {{"X-Test-Role", "user"}, {"X-Test-Scopes", "read"}});
  EXPECT_EQ(guardTestError(noUse), "forbidden");
}

TEST(RouteGuards, ConditionalRoutesAndRetiredAddresses) {
  GuardTestServer plain(std::make_shared<CallerGuards>());
  EXPECT_EQ(plain.Call("GET", "/_appui/_onlyoffice/editor").code, 404);
  EXPECT_EQ(plain.Call("GET", "/api/cloud/signup").code, 404);
  config::Config cfg;
  cfg.AppUIOrigin = "https://apps.example.com";
  cfg.Cloud.Enabled = true;
  GuardTestServer with(std::make_shared<CallerGuards>(), cfg);
  // App interfaces answer only on the interface origin's host.
  EXPECT_EQ(guardTestAction(with.Call("HEAD", "/_appui/_onlyoffice/editor", {{"Host", "apps.example.com"}})),
            "OnlyOffice.Frame");
  EXPECT_EQ(with.Call("HEAD", "/_appui/_onlyoffice/editor").code, 404);
  EXPECT_EQ(guardTestAction(with.Call("POST", "/api/cloud/signup")), "Cloud.Register");

  config::Config based;
  based.BasePath = "/drive";
  GuardTestServer b(std::make_shared<CallerGuards>(), based);
  struct Case {
    std::string method, target, location;
  } cases[] = {
      {"GET", "/drive/p/tok", "/drive/s/tok"},
      {"POST", "/drive/p/tok/more/deep", "/drive/s/tok"},
      {"GET", "/drive/api/p/tok", "/drive/api/public/s/tok"},
      {"GET", "/drive/api/p/tok/view", "/drive/api/public/s/tok"},
      {"GET", "/drive/api/p/tok/entries", "/drive/api/public/s/tok/entries"},
  };
  for (const auto& c : cases) {
    auto rec = b.Call(c.method, c.target);
    EXPECT_EQ(rec.code, 301) << c.target;
    EXPECT_EQ(rec.Result().Get("Location"), c.location) << c.target;
  }
  EXPECT_EQ(b.Call("GET", "/healthz").body, R"({"status":"ok"})");
  EXPECT_EQ(b.Call("GET", "/drive/").Result().Get("Location"), "/drive/admin/");
}

}  // namespace
}  // namespace tavmo::routes
