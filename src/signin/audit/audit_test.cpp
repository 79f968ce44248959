// Audit rows: which requests are audited, the action catalogue, the
// handler's scratch record, token stamping and the middleware's one row per
// successful request.
#include "signin/audit/audit.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "signin/auth/token.h"
#include "signin/auth/user.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "lib/http/recorder.h"
#include "catalogue/model/apps.h"

namespace tavmo::audit {
namespace {

TEST(AuditCatalogue, ShouldAudit) {
  struct Case {
    const char* method;
    const char* path;
    bool audited;
  } cases[] = {
      {"GET", "/api/admin/users", false},        {"HEAD", "/api/admin/users", false},
      {"POST", "/api/admin/users", true},        {"POST", "/api/ai/admin/storages", true},
      {"POST", "/api/ai/mcp", false},            {"POST", "/api/ai/mcp/x", false},
      {"POST", "/api/ai/mcpx", true},            {"POST", "/api/sharex/upload", true},
      {"POST", "/api/auth/login", false},        {"POST", "/api/auth/logout", false},
      {"POST", "/api/auth/account/check", false}, {"POST", "/api/auth/password", true},
      {"PATCH", "/api/auth/profile", true},      {"POST", "/api/files/upload", false},
      {"DELETE", "/api/files/manager", true},    {"POST", "/api/files/archive/list", false},
      {"POST", "/api/files/archive/add", true},  {"POST", "/api/me/prefs", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ShouldAudit(c.method, c.path), c.audited) << c.method << " " << c.path;
}

TEST(AuditCatalogue, ActionForPath) {
  struct Case {
    const char* method;
    const char* path;
    const char* id;
    const char* name;
    const char* action;
    const char* type;
    const char* target;
  } cases[] = {
      {"PUT", "/api/admin/users/7/exceptions", "7", "", "user.permissions_set", "user", "7"},
      {"PUT", "/api/admin/roles/builtin", "", "", "permissions.defaults_set", "permissions", ""},
      {"POST", "/api/admin/roles/", "", "", "permission_rule.create", "permission_rule", ""},
      {"DELETE", "/api/admin/roles/5", "5", "", "permission_rule.delete", "permission_rule", "5"},
      {"POST", "/api/admin/plugin-requests/3/approve", "3", "", "", "", ""},
      {"DELETE", "/api/admin/e2e", "", "", "", "", ""},
      {"POST", "/api/admin/e2ex", "", "", "e2ex.create", "e2ex", ""},
      {"DELETE", "/api/admin/groups/4/members/9", "4", "", "group.member_remove", "group", "4"},
      {"POST", "/api/admin/groups", "", "", "group.create", "group", ""},
      {"PUT", "/api/admin/groups/4", "4", "", "group.update", "group", "4"},
      {"PATCH", "/api/admin/users/3", "3", "", "user.update", "user", "3"},
      {"PATCH", "/api/admin/users/3/quota", "3", "", "user.quota_set", "user", "3"},
      {"PATCH", "/api/auth/profile", "", "", "profile.update", "profile", ""},
      {"POST", "/api/auth/password", "", "", "profile.password_change", "profile", ""},
      {"DELETE", "/api/files/share/12", "12", "", "share.delete", "share", "12"},
      {"PUT", "/api/admin/login-security/", "", "", "login_security.update", "login_security", ""},
      {"PUT", "/api/admin/settings/site.name", "", "", "settings.update", "setting", ""},
      {"PUT", "/api/admin/settings", "", "", "settings.update", "settings", ""},
      {"PATCH", "/api/admin/external/office", "", "office", "external.update", "external", "office"},
      {"POST", "/api/admin/tenant/auth-providers/x/test", "", "x", "auth_provider.test", "auth_provider", "x"},
      {"POST", "/api/admin/tenant/auth-providers", "", "", "auth_provider.create", "auth_provider", ""},
      {"POST", "/api/ai/apps/run", "", "", "ai.file.action_run", "node", ""},
      {"POST", "/api/ai/notifications/read", "", "", "", "", ""},
      {"POST", "/api/ai/upload", "", "", "ai.file.upload", "node", ""},
      {"POST", "/api/ai/share", "", "", "ai.share.create", "share", ""},
      {"POST", "/api/ai/unshare", "", "", "ai.share.delete", "share", ""},
      {"POST", "/api/sharex/upload", "", "", "sharex.upload", "node", ""},
      {"PATCH", "/api/admin/protection", "", "", "protection.update", "protection", ""},
      {"OPTIONS", "/api/admin/protection/9", "9", "", "protection.action", "protection", "9"},
      {"POST", "/api/files/upload", "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    PathAction pa = ActionForPath(c.method, c.path, c.id, c.name);
    EXPECT_EQ(pa.Action, c.action) << c.method << " " << c.path;
    EXPECT_EQ(pa.TargetType, c.type) << c.method << " " << c.path;
    EXPECT_EQ(pa.TargetID, c.target) << c.method << " " << c.path;
  }
  EXPECT_EQ(AIAdminAction("PATCH", "/api/ai/admin/protection", "", "").Action, "ai.protection.update");
  EXPECT_EQ(AIAdminAction("POST", "/api/ai/admin/login-security/unlock", "", "").Action, "login.unlocked");
  EXPECT_EQ(DoorAction("storage.update", true), "ai.storage.update");
  EXPECT_EQ(DoorAction("login_security.update", true), "login_security.update");
  EXPECT_EQ(DoorAction("storage.update", false), "storage.update");
  EXPECT_EQ(DoorAction("", true), "");
}

TEST(AuditDetailOps, SettersTargetAndSecrets) {
  base::Context plain;
  AddAuditDetail(plain, "k", 1);  // not audited: nothing happens
  EXPECT_EQ(DetailFrom(plain), nullptr);
  EXPECT_EQ(Into(nullptr, nullptr), nullptr);
  EXPECT_EQ(ApplyTarget(nullptr, "3", nullptr).first, "3");

  auto [ctx, d] = WithAuditDetail(plain);
  EXPECT_EQ(Into(d.get(), nullptr), nullptr);  // nothing added: stays absent
  AddAuditDetail(ctx, "count", 1);
  AddAuditDetail(ctx, "count", 2);
  AddAuditDetail(ctx, "password", "hunter2");
  AddAuditDetail(ctx, "new_api_token", "tk");
  AddAuditDetail(ctx, "token_id", 5);
  AddAuditDetail(ctx, "settings", {{"smtp_password", "x"}, {"host", "mail"}, {"private_key", "k"}});
  // Plain values and codec-written text are stored and scrubbed alike.
  AddAuditValue(ctx, "changed", std::vector<std::string>{"a", "b"});
  AddAuditValue(ctx, "api_key", "k2");
  AddAuditValue(ctx, "provider", json::PlainValue::JSONText(R"({"slug":"s","client_secret":"x"})"));
  SetAuditTarget(ctx, "11", "");
  SetAuditTarget(ctx, "", "Report");
  Metadata meta = Into(d.get(), nullptr);
  EXPECT_EQ(meta["count"], 2);
  EXPECT_EQ(meta["token_id"], 5);
  EXPECT_FALSE(meta.contains("password"));
  EXPECT_FALSE(meta.contains("new_api_token"));
  EXPECT_EQ(meta["settings"], nlohmann::json({{"host", "mail"}}));
  EXPECT_EQ(meta["changed"], nlohmann::json({"a", "b"}));
  EXPECT_FALSE(meta.contains("api_key"));
  EXPECT_EQ(meta["provider"], nlohmann::json({{"slug", "s"}}));

  // A path-derived id stays; only the name is added.
  auto [kept, m1] = ApplyTarget(d.get(), "7", meta);
  EXPECT_EQ(kept, "7");
  EXPECT_EQ(m1["target_name"], "Report");
  EXPECT_EQ(ApplyTarget(d.get(), "", nullptr).first, "11");

  SetAuditAction(ctx, "storage.update", "storage");
  EXPECT_EQ(Action(d.get()), std::make_pair(std::string("storage.update"), std::string("storage")));
  EXPECT_FALSE(Skipped(d.get()));
  SkipAuditRow(ctx);
  EXPECT_TRUE(Skipped(d.get()));
}

TEST(AuditDetailOps, StampTokenDoor) {
  base::Context plain;
  EXPECT_EQ(StampTokenDoor(plain, nullptr, "api"), nullptr);
  auto tok = std::make_shared<model::APIToken>();
  tok->ID = 42;
  base::Context ctx = auth::WithToken(plain, tok);
  Metadata m = StampTokenDoor(ctx, nullptr, "api");
  EXPECT_EQ(m, nlohmann::json({{"token_id", 42}, {"via", "api"}}));
  m = StampTokenDoor(auth::WithTokenUser(ctx, "bot"), nlohmann::json{{"a", 1}}, "");
  EXPECT_EQ(m, nlohmann::json({{"a", 1}, {"token_id", 42}, {"token_username", "bot"}}));
}

class AuditMiddlewareTest : public db::sqlstore::StoreTest {
 protected:
  // Serves method path through the middleware (twice when nested) around
  // handler, with route parameters set as the router would.
  int Serve(std::string method, std::string path, const http::Handler& handler, base::Context base = {},
            bool nested = false, std::string id = "") {
    http::Middleware mw = AuditMiddleware(store);
    http::Handler h = mw(handler);
    if (nested) h = mw(h);
    http::Request r = http::NewRequest(method, path);
    r.remote_addr = "192.0.2.7:5000";
    r.SetContext(base);
    if (!id.empty()) r.SetPathValue("id", id);
    return http::Serve(h, r).code;
  }
  std::vector<model::AuditEntry> Rows() { return store->ListAuditRecent(ctx, 100).value(); }
};

http::Handler auditAnswer(int status) {
  return [status](http::ResponseWriter& w, http::Request&) { w.WriteHeader(status); };
}

TEST_F(AuditMiddlewareTest, OneRowPerSuccessfulAuditedRequest) {
  model::User u = store->CreateUser(ctx, "ann@example.test", "", "user", "en", "").value();
  base::Context signedIn = auth::WithUser(ctx, u);
  EXPECT_EQ(Serve("GET", "/api/admin/users", auditAnswer(200), signedIn), 200);
  EXPECT_EQ(Serve("PATCH", "/api/auth/profile", auditAnswer(400), signedIn), 400);
  EXPECT_EQ(Serve("PATCH", "/api/auth/profile", auditAnswer(302), signedIn), 302);
  EXPECT_EQ(Serve("POST", "/api/files/upload", auditAnswer(200), signedIn), 200);
  EXPECT_TRUE(Rows().empty());

  // A 204 is audited; nested middleware writes one row.
  EXPECT_EQ(Serve("PATCH", "/api/auth/profile", auditAnswer(204), signedIn, true), 204);
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Action, "profile.update");
  EXPECT_EQ(rows[0].TargetType, "profile");
  EXPECT_EQ(rows[0].UserID, u.ID);
  EXPECT_EQ(rows[0].IP, "192.0.2.7");
  EXPECT_TRUE(rows[0].Metadata.text.empty() || rows[0].Metadata.text == "null");  // session: no token keys
}

TEST_F(AuditMiddlewareTest, HandlerDetailsTokenAndDoor) {
  model::User u = store->CreateUser(ctx, "bob@example.test", "", "admin", "en", "").value();
  auto tok = std::make_shared<model::APIToken>();
  tok->ID = 9;
  base::Context withToken = auth::WithTokenUser(auth::WithToken(auth::WithUser(ctx, u), tok), "deploy");

  // A body write before any header counts as 200; the handler names the target.
  EXPECT_EQ(Serve("DELETE", "/api/files/share/12",
                  [](http::ResponseWriter& w, http::Request& r) {
                    SetAuditTarget(r.Context(), "99", "Holiday");
                    AddAuditDetail(r.Context(), "secret", "s3");
                    (void)w.Write("{}");
                  },
                  withToken, false, "12"),
            200);
  // A handler's own action through the AI administration door.
  EXPECT_EQ(Serve("PATCH", "/api/ai/admin/storages/3",
                  [](http::ResponseWriter& w, http::Request& r) {
                    SetAuditAction(r.Context(), "storage.update", "storage");
                    w.WriteHeader(200);
                  },
                  withToken),
            200);
  // A handler that writes its own row.
  EXPECT_EQ(Serve("POST", "/api/admin/groups",
                  [](http::ResponseWriter& w, http::Request& r) {
                    SkipAuditRow(r.Context());
                    w.WriteHeader(201);
                  },
                  withToken),
            201);
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  std::map<std::string, model::AuditEntry> by;
  for (auto& r : rows) by[r.Action] = r;
  ASSERT_TRUE(by.contains("share.delete"));
  EXPECT_EQ(by["share.delete"].TargetID, "12");
  auto meta = nlohmann::json::parse(by["share.delete"].Metadata.text);
  EXPECT_EQ(meta, nlohmann::json({{"target_name", "Holiday"}, {"token_id", 9}, {"token_username", "deploy"}, {"via", "api"}}));
  ASSERT_TRUE(by.contains("ai.storage.update"));
  EXPECT_EQ(by["ai.storage.update"].TargetType, "storage");
}

}  // namespace
}  // namespace tavmo::audit
