// The admin tools driven through lib/mcp's client over the in-memory pair:
// which tokens see them, the administration request each tool replays
// (handlers that record what reached them), the answers as tool results,
// and the query the filters make.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "httpapi/aiadmin/aiadmin.h"
#include "httpapi/handlers/scopedops/ai_mcp.h"
#include "httpapi/handlers/scopedops/ai_mcp_testkit.h"
#include "httpapi/handlers/scopedops/ai_mcp_impl.h"
#include "lib/http/request.h"
#include "lib/http/response_writer.h"
#include "lib/mcp/client.h"
#include "signin/auth/token.h"
#include "signin/auth/user.h"

namespace tavmo::handlers::scopedops {
namespace {

using json = nlohmann::json;

TEST(AdminFiltersQuery, EachMemberIsOneValue) {
  struct Case {
    const char* filters;
    std::string want;
  } cases[] = {
      {R"({"status":"all"})", "status=all"},
      {R"({"limit":20,"active":true})", "active=true&limit=20"},
      {R"({"storage_id":null})", ""},
      {R"({"limit":20.0,"ratio":0.5,"tiny":0.0001,"neg":-3})", "limit=20&neg=-3&ratio=0.5&tiny=0.0001"},
      {R"({"ids":[1,2],"o":{"b":1,"a":"x"},"off":false})", "ids=%5B1+2%5D&o=map%5Ba%3Ax+b%3A1%5D&off=false"},
      {R"({"q":"a b&c"})", "q=a+b%26c"},
      {"{}", ""},
  };
  for (const auto& c : cases) {
    json f = json::parse(c.filters);
    EXPECT_EQ(adminFiltersQuery(&f).Encode(), c.want) << c.filters;
  }
  EXPECT_TRUE(adminFiltersQuery(nullptr).empty());
}

// What one replayed request brought to its handler.
struct adminSeen {
  std::string action, method, path, query, body;
  std::vector<std::pair<std::string, std::string>> params;
  bool hasBody = false;
};

class MCPAdminToolsTest : public ::testing::Test {
 protected:
  MCPAdminToolsTest() {
    owner.ID = 1;
    owner.Role = "admin";
    routes::HandlerSet set;
    for (const char* a : kActions) {
      std::string action = a;
      set.Set(action, [this, action](http::ResponseWriter& w, http::Request& r) {
        auto body = http::ReadBody(r, 1 << 20);
        adminSeen s{action, r.method, r.url.path, r.url.raw_query, body.value_or(""), r.PathValues(),
                    r.header.Has("Content-Type")};
        seen.push_back(std::move(s));
        w.WriteHeader(reply_status);
        if (!reply_body.empty()) (void)w.Write(reply_body);
      });
    }
    bridge = std::make_shared<aiadmin::AIAdmin>(std::move(set), nullptr, false);
    mcp.AttachAdmin(bridge);
  }

  base::Context as(const std::string& scopes, const model::User& u) {
    auto tok = std::make_shared<model::APIToken>();
    tok->ID = 5;
    tok->UserID = u.ID;
    tok->Scopes = scopes;
    return auth::WithToken(auth::WithUser(base::Background(), u), tok);
  }
  void WithClient(const base::Context& ctx, const std::function<void(mcp::Client&)>& fn) {
    auto server = mcp.ServerFor(ctx);
    ASSERT_TRUE(server.has_value());
    testkit::WithMCPClient(*server, ctx, fn);
  }
  std::vector<std::string> adminTools(const base::Context& ctx) {
    std::vector<std::string> names;
    WithClient(ctx, [&](mcp::Client& c) {
      json tools;
      ASSERT_TRUE(c.ListTools(base::Background(), tools));
      for (const auto& t : tools) {
        if (t["name"].get<std::string>().starts_with("admin_")) names.push_back(t["name"]);
        if (t["name"] == "admin_storages_order") order = t;
      }
    });
    return names;
  }

  static constexpr const char* kActions[] = {
      "Dashboard.Get",        "Settings.List",         "Settings.Update",      "Settings.Set",
      "Users.List",           "Users.Get",             "Users.Create",         "Users.Update",
      "Users.Delete",         "UsersAdmin.ResetPassword", "Storages.List",     "Storages.Get",
      "Storages.Create",      "Storages.Update",       "Storages.Delete",      "Storages.TriggerSync",
      "StoragesAdmin.SyncRuns", "StoragesAdmin.Drift", "StorageWatch.Status",  "StorageWatch.CreateKey",
      "StorageWatch.DeleteKey", "Storages.SetOrder",   "StoragesAdmin.Test",   "SyncAdmin.List",
      "SyncAdmin.Detail",     "SharesAdmin.List",      "SharesAdmin.Revoke",   "SharesAdmin.Delete",
  };

  model::User owner;
  std::shared_ptr<aiadmin::AIAdmin> bridge;
  AIMCP mcp;
  std::vector<adminSeen> seen;
  json order;  // admin_storages_order as the last listing gave it
  int reply_status = 200;
  std::string reply_body = R"({"ok":true})";
};

// Every admin tool, only for an unconfined admin token of an
// administrator; nobody else sees one.
TEST_F(MCPAdminToolsTest, OnlyAnAdministratorsAdminTokenSeesThem) {
  model::User viewer = owner;
  viewer.ID = 2;
  viewer.Role = "viewer";
  std::vector<std::string> all = adminTools(as("read,admin,mcp", owner));
  EXPECT_EQ(all.size(), 28u);
  EXPECT_EQ(all.size(), std::size(kActions));
  // The schemas clients see: a closed input record (a required list that
  // may be null) and the {status, result} output.
  EXPECT_EQ(order["description"],
            "Set the order storages are listed in for everyone: ids is every storage's id in the new order; [] goes "
            "back to the default. A person's own order (Settings) still comes first for them.");
  EXPECT_EQ(order["inputSchema"], json::parse(R"({"type":"object","additionalProperties":false,"required":["ids"],
      "properties":{"ids":{"type":["array","null"],"items":{"type":"integer"},
      "description":"every storage id in the order they are listed; [] = the default order"}}})"));
  EXPECT_EQ(order["outputSchema"], json::parse(R"j({"type":"object","required":["status","result"],
      "properties":{"status":{"type":"integer"},
      "result":{"description":"the handler's JSON answer (an object or a list)"}}})j"));
  EXPECT_FALSE(order.contains("annotations"));
  EXPECT_FALSE(order.contains("title"));
  struct Case {
    const char* what;
    base::Context ctx;
  } none[] = {
      {"no admin scope", as("read,mcp", owner)},
      {"confined", as("read,admin,mcp,root:docs://a", owner)},
      {"owner not an administrator", as("read,admin,mcp", viewer)},
      {"no token", auth::WithUser(base::Background(), owner)},
  };
  for (const auto& c : none) EXPECT_TRUE(adminTools(c.ctx).empty()) << c.what;
  // A call of a tool the server does not offer reaches nothing.
  WithClient(as("read,mcp", owner), [&](mcp::Client& c) {
    json r;
    EXPECT_FALSE(c.CallTool(base::Background(), "admin_users_list", json::object(), r)) << r.dump();
  });
  EXPECT_TRUE(seen.empty());
}

// Each tool replays its route: the method, the path with the ids filled
// in, the route parameters, the query and the body the Part's rows give.
TEST_F(MCPAdminToolsTest, EachToolReplaysItsRoute) {
  struct Case {
    const char* tool;
    const char* args;
    const char* action;
    const char* method;
    const char* path;
    std::vector<std::pair<std::string, std::string>> params;
    const char* query;
    const char* body;  // nullptr: no body
  } cases[] = {
      {"admin_dashboard", "{}", "Dashboard.Get", "GET", "/api/ai/admin/dashboard", {}, "", nullptr},
      {"admin_settings_get", "{}", "Settings.List", "GET", "/api/ai/admin/settings", {}, "", nullptr},
      {"admin_settings_update", R"({"body":{"site.name":"Ops"}})", "Settings.Update", "PATCH",
       "/api/ai/admin/settings", {}, "", R"({"site.name":"Ops"})"},
      {"admin_settings_set", R"({"key":"site.name","body":{}})", "Settings.Set", "PUT",
       "/api/ai/admin/settings/site.name", {{"key", "site.name"}}, "", "{}"},
      {"admin_settings_set", R"({"key":"a/b?c","body":{"value":"v"}})", "Settings.Set", "PUT",
       "/api/ai/admin/settings/a/b?c", {{"key", "a/b?c"}}, "", R"({"value":"v"})"},
      {"admin_users_list", "{}", "Users.List", "GET", "/api/ai/admin/users", {}, "", nullptr},
      {"admin_users_get", R"({"id":0})", "Users.Get", "GET", "/api/ai/admin/users/0", {{"id", "0"}}, "", nullptr},
      {"admin_users_create", R"({"body":{"email":"c@x.test"}})", "Users.Create", "POST", "/api/ai/admin/users", {},
       "", R"({"email":"c@x.test"})"},
      {"admin_users_update", R"({"id":7,"body":{"role":"user"}})", "Users.Update", "PATCH", "/api/ai/admin/users/7",
       {{"id", "7"}}, "", R"({"role":"user"})"},
      {"admin_users_delete", R"({"id":7})", "Users.Delete", "DELETE", "/api/ai/admin/users/7", {{"id", "7"}}, "",
       nullptr},
      {"admin_users_reset_password", R"({"id":7})", "UsersAdmin.ResetPassword", "POST",
       "/api/ai/admin/users/7/reset-password", {{"id", "7"}}, "", nullptr},
      {"admin_storages_list", "{}", "Storages.List", "GET", "/api/ai/admin/storages", {}, "", nullptr},
      {"admin_storages_list", R"({"filters":{"role":"replica"}})", "Storages.List", "GET", "/api/ai/admin/storages",
       {}, "role=replica", nullptr},
      {"admin_storages_get", R"({"id":3})", "Storages.Get", "GET", "/api/ai/admin/storages/3", {{"id", "3"}}, "",
       nullptr},
      {"admin_storages_create", R"({"body":{"name":"n"}})", "Storages.Create", "POST", "/api/ai/admin/storages", {},
       "", R"({"name":"n"})"},
      {"admin_storages_update", R"({"id":3,"body":{"name":"n"}})", "Storages.Update", "PATCH",
       "/api/ai/admin/storages/3", {{"id", "3"}}, "", R"({"name":"n"})"},
      {"admin_storages_delete", R"({"id":3})", "Storages.Delete", "DELETE", "/api/ai/admin/storages/3",
       {{"id", "3"}}, "", nullptr},
      {"admin_storages_sync", R"({"id":1})", "Storages.TriggerSync", "POST", "/api/ai/admin/storages/1/sync",
       {{"id", "1"}}, "", nullptr},
      {"admin_storages_sync", R"({"id":1,"path":""})", "Storages.TriggerSync", "POST",
       "/api/ai/admin/storages/1/sync", {{"id", "1"}}, "", nullptr},
      {"admin_storages_sync", R"({"id":1,"path":"projects/2026"})", "Storages.TriggerSync", "POST",
       "/api/ai/admin/storages/1/sync", {{"id", "1"}}, "path=projects%2F2026", nullptr},
      {"admin_storages_sync_runs", R"({"id":3,"filters":{"limit":5}})", "StoragesAdmin.SyncRuns", "GET",
       "/api/ai/admin/storages/3/sync-runs", {{"id", "3"}}, "limit=5", nullptr},
      {"admin_storages_drift", R"({"id":3})", "StoragesAdmin.Drift", "GET", "/api/ai/admin/storages/3/drift",
       {{"id", "3"}}, "", nullptr},
      {"admin_storages_watch", R"({"id":3})", "StorageWatch.Status", "GET", "/api/ai/admin/storages/3/watch",
       {{"id", "3"}}, "", nullptr},
      {"admin_storages_watch_key_create", R"({"id":3,"body":{"name":"nas"}})", "StorageWatch.CreateKey", "POST",
       "/api/ai/admin/storages/3/watch/keys", {{"id", "3"}}, "", R"({"name":"nas"})"},
      {"admin_storages_watch_key_delete", R"({"id":3,"key":17})", "StorageWatch.DeleteKey", "DELETE",
       "/api/ai/admin/storages/3/watch/keys/17", {{"id", "3"}, {"key", "17"}}, "", nullptr},
      {"admin_storages_order", R"({"ids":[3,1,2,1]})", "Storages.SetOrder", "PUT", "/api/ai/admin/storages/order",
       {}, "", R"({"ids":[3,1,2,1]})"},
      {"admin_storages_order", R"({"ids":[]})", "Storages.SetOrder", "PUT", "/api/ai/admin/storages/order", {}, "",
       R"({"ids":[]})"},
      {"admin_storages_order", R"({"ids":null})", "Storages.SetOrder", "PUT", "/api/ai/admin/storages/order", {},
       "", R"({"ids":null})"},
      {"admin_storages_test", R"({"body":{"driver":"local"}})", "StoragesAdmin.Test", "POST",
       "/api/ai/admin/storages/test", {}, "", R"({"driver":"local"})"},
      {"admin_sync_runs_list", R"({"filters":{"storage_id":2,"status":"failed"}})", "SyncAdmin.List", "GET",
       "/api/ai/admin/sync-runs", {}, "status=failed&storage_id=2", nullptr},
      {"admin_sync_runs_get", R"({"id":9})", "SyncAdmin.Detail", "GET", "/api/ai/admin/sync-runs/9", {{"id", "9"}},
       "", nullptr},
      {"admin_shares_list", R"({"filters":{"active":true}})", "SharesAdmin.List", "GET", "/api/ai/admin/shares", {},
       "active=true", nullptr},
      {"admin_shares_revoke", R"({"id":4})", "SharesAdmin.Revoke", "POST", "/api/ai/admin/shares/4/revoke",
       {{"id", "4"}}, "", nullptr},
      {"admin_shares_delete", R"({"id":4})", "SharesAdmin.Delete", "DELETE", "/api/ai/admin/shares/4", {{"id", "4"}},
       "", nullptr},
  };
  std::set<std::string> covered;
  WithClient(as("read,admin,mcp", owner), [&](mcp::Client& c) {
    for (const auto& k : cases) {
      seen.clear();
      json r;
      ASSERT_TRUE(c.CallTool(base::Background(), k.tool, json::parse(k.args), r)) << k.tool;
      EXPECT_FALSE(r.value("isError", false)) << k.tool << ": " << r.dump();
      ASSERT_EQ(seen.size(), 1u) << k.tool << " " << k.args;
      const adminSeen& s = seen[0];
      EXPECT_EQ(s.action, k.action) << k.tool;
      EXPECT_EQ(s.method, k.method) << k.tool;
      EXPECT_EQ(s.path, k.path) << k.tool << " " << k.args;
      EXPECT_EQ(s.params, k.params) << k.tool << " " << k.args;
      EXPECT_EQ(s.query, k.query) << k.tool << " " << k.args;
      EXPECT_EQ(s.hasBody, k.body != nullptr) << k.tool << " " << k.args;
      if (k.body != nullptr) {
        EXPECT_EQ(json::parse(s.body), json::parse(k.body)) << k.tool << " " << k.args;
      }
      EXPECT_EQ(r["structuredContent"], json({{"status", 200}, {"result", {{"ok", true}}}})) << k.tool;
      covered.insert(k.tool);
    }
  });
  EXPECT_EQ(covered.size(), 28u);
}

// The route's answer is the tool's: a refusal is an error result with the
// route's sentence and status beside its JSON; an empty answer is null; a
// call the record refuses replays nothing.
TEST_F(MCPAdminToolsTest, AnswersAndRefusalsReachTheClient) {
  WithClient(as("read,admin,mcp", owner), [&](mcp::Client& c) {
    auto call = [&](const char* tool, const char* args) {
      json r;
      EXPECT_TRUE(c.CallTool(base::Background(), tool, json::parse(args), r)) << tool;
      return r;
    };
    reply_status = 404;
    reply_body = R"({"error":"user not found"})";
    json missing = call("admin_users_get", R"({"id":999999})");
    EXPECT_TRUE(missing.value("isError", false)) << missing.dump();
    EXPECT_EQ(missing["content"][0]["text"], "user not found (HTTP 404)");
    EXPECT_EQ(missing["structuredContent"], json({{"status", 404}, {"result", {{"error", "user not found"}}}}));

    reply_status = 204;
    reply_body = "";
    EXPECT_EQ(call("admin_users_delete", R"({"id":3})")["structuredContent"], json({{"status", 204}, {"result", nullptr}}));
    reply_status = 200;
    reply_body = R"([1,2])";
    EXPECT_EQ(call("admin_users_list", "{}")["structuredContent"]["result"], json({1, 2}));

    seen.clear();
    for (auto [tool, args] : {std::pair{"admin_users_get", R"({"id":"7"})"}, {"admin_users_get", "{}"},
                              {"admin_users_list", R"({"x":1})"}, {"admin_storages_order", "{}"},
                              {"admin_settings_set", R"({"key":"k"})"}}) {
      json r = call(tool, args);
      EXPECT_TRUE(r.value("isError", false)) << tool << " " << args << ": " << r.dump();
    }
    EXPECT_TRUE(seen.empty());
  });

  // The owner demoted between listing and calling: the bridge refuses.
  model::User demoted = owner;
  demoted.Role = "user";
  base::Context ctx = as("read,admin,mcp", owner);
  auto server = mcp.ServerFor(ctx);
  ASSERT_TRUE(server);
  int status = 0;
  json answer = server->Handle(as("read,admin,mcp", demoted),
                               {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                                {"params", {{"name", "admin_users_list"}, {"arguments", json::object()}}}},
                               status);
  EXPECT_TRUE(answer["result"].value("isError", false)) << answer.dump();
  EXPECT_EQ(answer["result"]["content"][0]["text"], "the token's owner is no longer an administrator (HTTP 403)");
  EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace tavmo::handlers::scopedops
