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

// What one replayed request brought to its handler (the path as it was
// sent, escapes kept).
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
        adminSeen s{action, r.method, r.url.EscapedPath(), r.url.raw_query, body.value_or(""), r.PathValues(),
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
      "Trash.List", "Trash.Restore", "Trash.AdminEmpty", "Trash.EmptyStatus", "Trash.Purge", "Trash.PurgeBatch",
      "Trash.EmptyPreview", "SearchAdmin.Stats", "SearchAdmin.Rebuild", "SearchAdmin.Settings",
      "SearchAdmin.UpdateSettings", "AuthProviders.List", "AuthProviders.Update", "AuthProviders.Create",
      "AuthProviders.Delete", "AuthProviders.SetTenants", "AuthProviders.Test", "ExternalAdmin.List",
      "ExternalAdmin.Update", "ExternalAdmin.Test", "Replica.ListRules", "Replica.CreateRule", "Replica.UpdateRule",
      "Replica.DeleteRule", "Replica.ListFailures", "Replica.CountFailures", "Replica.FixAll", "Replica.FixOne",
      "Replica.ListLinks", "Replica.InitialCopies", "Replica.GetReport", "Replica.RunReportNow",
      "Replica.GetSettings", "Replica.UpdateSettings", "ReplicationTargets.List", "ReplicationTargets.Get",
      "ReplicationTargets.Create", "ReplicationTargets.Update", "ReplicationTargets.Delete", "Queue.Stats",
      "Queue.List", "Queue.Get", "Queue.Retry", "Queue.Cancel", "Notifications.AdminList", "Notifications.AdminTest",
      "Notifications.AdminWebhookConfig", "Notifications.AdminUpdateWebhookConfig", "Notifications.MarkRead",
      "WebhooksAdmin.List", "WebhooksAdmin.Create", "WebhooksAdmin.Update", "WebhooksAdmin.Delete",
      "WebhooksAdmin.Test", "Audit.List", "LoginSecurity.Get", "LoginSecurity.Patch", "LoginSecurity.Locks",
      "LoginSecurity.Unlock", "LoginSecurity.Attempts", "Grants.AdminList", "Grants.Create", "Grants.AdminDelete",
      "Grants.AdminDeleteGroup", "Protection.Get", "Protection.Patch", "ArchiveAdmin.Get", "ArchiveAdmin.Patch",
      "ArchiveAdmin.Test", "AssistantAdmin.Get", "AssistantAdmin.Patch", "AssistantAdmin.Test", "Plugins.List",
      "Plugins.Get", "Plugins.CheckUpdates", "AppPluginsAdmin.List", "AppPluginsAdmin.Get", "AppPluginsAdmin.Logs",
      "AppPluginsAdmin.Locks", "AppPluginsAdmin.Unlock", "FileTypesAdmin.List", "AppPluginsAdmin.CheckUpdates",
      "PluginRequests.Create", "PluginRequests.List", "PluginRequests.Get", "Providers.List", "Providers.Get",
      "Providers.RealmSuggestion", "Providers.Create", "Providers.Update", "Providers.Delete",
      "Providers.LinkStorage", "Providers.UnlinkStorage",
  };
  // Every tool; admin_plugin_request_install and _upgrade share an action.
  static constexpr size_t kTools = 122;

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
  EXPECT_EQ(all.size(), kTools);
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), kTools);
  EXPECT_EQ(std::size(kActions), kTools - 1);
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
       "/api/ai/admin/settings/a%2Fb%3Fc", {{"key", "a/b?c"}}, "", R"({"value":"v"})"},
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
      // Trash, search, sign-in providers, replication.
      {"admin_trash_list", R"({"filters":{"storage_id":2,"limit":10}})", "Trash.List", "GET", "/api/ai/admin/trash",
       {}, "limit=10&storage_id=2", nullptr},
      {"admin_trash_restore", R"({"body":{"node_id":5}})", "Trash.Restore", "POST", "/api/ai/admin/trash/restore", {},
       "", R"({"node_id":5})"},
      {"admin_trash_restore", R"({"body":{"node_ids":[5,6]},"queued":true})", "Trash.Restore", "POST",
       "/api/ai/admin/trash/restore", {}, "queued=1", R"({"node_ids":[5,6]})"},
      {"admin_trash_empty", R"({"body":{"older_than_days":30}})", "Trash.AdminEmpty", "POST",
       "/api/ai/admin/trash/empty", {}, "", R"({"older_than_days":30})"},
      {"admin_trash_empty_status", "{}", "Trash.EmptyStatus", "GET", "/api/ai/admin/trash/empty", {}, "", nullptr},
      {"admin_trash_purge", R"({"id":42,"queued":true})", "Trash.Purge", "DELETE", "/api/ai/admin/trash/42",
       {{"id", "42"}}, "queued=1", nullptr},
      {"admin_trash_purge", R"({"id":42,"queued":false})", "Trash.Purge", "DELETE", "/api/ai/admin/trash/42",
       {{"id", "42"}}, "", nullptr},
      {"admin_trash_purge_batch", R"({"body":{"node_ids":[1,2]}})", "Trash.PurgeBatch", "POST",
       "/api/ai/admin/trash/purge", {}, "", R"({"node_ids":[1,2]})"},
      {"admin_trash_empty_preview", R"({"filters":{"older_than_days":7}})", "Trash.EmptyPreview", "GET",
       "/api/ai/admin/trash/empty/preview", {}, "older_than_days=7", nullptr},
      {"admin_search_stats", "{}", "SearchAdmin.Stats", "GET", "/api/ai/admin/search/stats", {}, "", nullptr},
      {"admin_search_rebuild", "{}", "SearchAdmin.Rebuild", "POST", "/api/ai/admin/search/rebuild", {}, "", nullptr},
      {"admin_search_settings_get", "{}", "SearchAdmin.Settings", "GET", "/api/ai/admin/search/settings", {}, "",
       nullptr},
      {"admin_search_settings_update", R"({"body":{"content":true}})", "SearchAdmin.UpdateSettings", "PATCH",
       "/api/ai/admin/search/settings", {}, "", R"({"content":true})"},
      {"admin_auth_providers_list", "{}", "AuthProviders.List", "GET", "/api/ai/admin/auth-providers", {}, "",
       nullptr},
      {"admin_auth_providers_update", R"({"name":"oidc","body":{"enabled":true}})", "AuthProviders.Update", "PATCH",
       "/api/ai/admin/auth-providers/oidc", {{"name", "oidc"}}, "", R"({"enabled":true})"},
      {"admin_auth_providers_update", R"({"name":"a/b","body":{}})", "AuthProviders.Update", "PATCH",
       "/api/ai/admin/auth-providers/a%2Fb", {{"name", "a/b"}}, "", "{}"},
      {"admin_auth_providers_create", R"({"body":{"driver":"ldap"}})", "AuthProviders.Create", "POST",
       "/api/ai/admin/auth-providers", {}, "", R"({"driver":"ldap"})"},
      {"admin_auth_providers_delete", R"({"name":"ldap-2","body":{"confirm_tenant_lockout":true,"x":1}})",
       "AuthProviders.Delete", "DELETE", "/api/ai/admin/auth-providers/ldap-2", {{"name", "ldap-2"}},
       "confirm_tenant_lockout=1", nullptr},
      {"admin_auth_providers_delete", R"({"name":"ldap-2","body":{"confirm_tenant_lockout":"true"}})",
       "AuthProviders.Delete", "DELETE", "/api/ai/admin/auth-providers/ldap-2", {{"name", "ldap-2"}}, "", nullptr},
      {"admin_auth_providers_delete", R"({"name":"ldap-2"})", "AuthProviders.Delete", "DELETE",
       "/api/ai/admin/auth-providers/ldap-2", {{"name", "ldap-2"}}, "", nullptr},
      {"admin_auth_providers_set_tenants", R"({"name":"oidc","body":{"tenants":[2]}})", "AuthProviders.SetTenants",
       "PUT", "/api/ai/admin/auth-providers/oidc/tenants", {{"name", "oidc"}}, "", R"({"tenants":[2]})"},
      {"admin_auth_providers_test", R"({"name":"ldap"})", "AuthProviders.Test", "POST",
       "/api/ai/admin/auth-providers/ldap/test", {{"name", "ldap"}}, "", "null"},
      {"admin_external_list", "{}", "ExternalAdmin.List", "GET", "/api/ai/admin/external", {}, "", nullptr},
      {"admin_external_update", R"({"name":"onlyoffice","body":{"url":"https://o"}})", "ExternalAdmin.Update",
       "PATCH", "/api/ai/admin/external/onlyoffice", {{"name", "onlyoffice"}}, "", R"({"url":"https://o"})"},
      {"admin_external_test", R"({"name":"drawio"})", "ExternalAdmin.Test", "POST",
       "/api/ai/admin/external/drawio/test", {{"name", "drawio"}}, "", "null"},
      {"admin_external_test", R"({"name":"drawio","body":{}})", "ExternalAdmin.Test", "POST",
       "/api/ai/admin/external/drawio/test", {{"name", "drawio"}}, "", "{}"},
      {"admin_replica_rules_list", "{}", "Replica.ListRules", "GET", "/api/ai/admin/replica/rules", {}, "", nullptr},
      {"admin_replica_rules_create", R"({"body":{"source_id":1}})", "Replica.CreateRule", "POST",
       "/api/ai/admin/replica/rules", {}, "", R"({"source_id":1})"},
      {"admin_replica_rules_update", R"({"id":3,"body":{"enabled":false}})", "Replica.UpdateRule", "PATCH",
       "/api/ai/admin/replica/rules/3", {{"id", "3"}}, "", R"({"enabled":false})"},
      {"admin_replica_rules_delete", R"({"id":3})", "Replica.DeleteRule", "DELETE", "/api/ai/admin/replica/rules/3",
       {{"id", "3"}}, "", nullptr},
      {"admin_replica_failures_list", R"({"filters":{"unresolved":true}})", "Replica.ListFailures", "GET",
       "/api/ai/admin/replica/failures", {}, "unresolved=true", nullptr},
      {"admin_replica_failures_count", "{}", "Replica.CountFailures", "GET", "/api/ai/admin/replica/failures/count",
       {}, "", nullptr},
      {"admin_replica_fix", "{}", "Replica.FixAll", "POST", "/api/ai/admin/replica/fix", {}, "", nullptr},
      {"admin_replica_fix_one", R"({"path":"a/b.txt","op":"write"})", "Replica.FixOne", "POST",
       "/api/ai/admin/replica/fix-one", {}, "", R"({"op":"write","path":"a/b.txt"})"},
      {"admin_replica_fix_one", R"({"path":"a","op":"move","storage_id":0})", "Replica.FixOne", "POST",
       "/api/ai/admin/replica/fix-one", {}, "", R"({"op":"move","path":"a"})"},
      {"admin_replica_fix_one", R"({"path":"a","op":"delete","storage_id":5})", "Replica.FixOne", "POST",
       "/api/ai/admin/replica/fix-one", {}, "", R"({"op":"delete","path":"a","storage_id":5})"},
      {"admin_replica_links", "{}", "Replica.ListLinks", "GET", "/api/ai/admin/replica/links", {}, "", nullptr},
      {"admin_replica_initial_copies", "{}", "Replica.InitialCopies", "GET", "/api/ai/admin/replica/initial-copies",
       {}, "", nullptr},
      {"admin_replica_report_get", "{}", "Replica.GetReport", "GET", "/api/ai/admin/replica/report", {}, "", nullptr},
      {"admin_replica_report_run", "{}", "Replica.RunReportNow", "POST", "/api/ai/admin/replica/report/run-now", {},
       "", nullptr},
      {"admin_replica_settings_get", "{}", "Replica.GetSettings", "GET", "/api/ai/admin/replica/settings", {}, "",
       nullptr},
      {"admin_replica_settings_update", R"({"body":{"report_enabled":true}})", "Replica.UpdateSettings", "PATCH",
       "/api/ai/admin/replica/settings", {}, "", R"({"report_enabled":true})"},
      {"admin_replication_targets_list", "{}", "ReplicationTargets.List", "GET", "/api/ai/admin/replication-targets",
       {}, "", nullptr},
      {"admin_replication_targets_get", R"({"id":2})", "ReplicationTargets.Get", "GET",
       "/api/ai/admin/replication-targets/2", {{"id", "2"}}, "", nullptr},
      {"admin_replication_targets_create", R"({"body":{"name":"b"}})", "ReplicationTargets.Create", "POST",
       "/api/ai/admin/replication-targets", {}, "", R"({"name":"b"})"},
      {"admin_replication_targets_update", R"({"id":2,"body":{"name":"b"}})", "ReplicationTargets.Update", "PATCH",
       "/api/ai/admin/replication-targets/2", {{"id", "2"}}, "", R"({"name":"b"})"},
      {"admin_replication_targets_delete", R"({"id":2})", "ReplicationTargets.Delete", "DELETE",
       "/api/ai/admin/replication-targets/2", {{"id", "2"}}, "", nullptr},
      // Queue, notifications, webhooks, audit, sign-in limits, grants,
      // protection, archives, the assistant.
      {"admin_queue_stats", "{}", "Queue.Stats", "GET", "/api/ai/admin/queue/stats", {}, "", nullptr},
      {"admin_queue_list", R"({"filters":{"status":"failed"}})", "Queue.List", "GET", "/api/ai/admin/queue", {},
       "status=failed", nullptr},
      {"admin_queue_get", R"({"id":"op-7"})", "Queue.Get", "GET", "/api/ai/admin/queue/op-7", {{"id", "op-7"}}, "",
       nullptr},
      {"admin_queue_get", R"({"id":"../../users"})", "Queue.Get", "GET", "/api/ai/admin/queue/..%2F..%2Fusers",
       {{"id", "../../users"}}, "", nullptr},
      {"admin_queue_retry", R"({"id":"op-7"})", "Queue.Retry", "POST", "/api/ai/admin/queue/op-7/retry",
       {{"id", "op-7"}}, "", nullptr},
      {"admin_queue_cancel", R"({"id":"op-7"})", "Queue.Cancel", "DELETE", "/api/ai/admin/queue/op-7",
       {{"id", "op-7"}}, "", nullptr},
      {"admin_notifications_list", R"({"filters":{"unread":true,"limit":5}})", "Notifications.AdminList", "GET",
       "/api/ai/admin/notifications", {}, "limit=5&unread=true", nullptr},
      {"admin_notifications_test", "{}", "Notifications.AdminTest", "POST", "/api/ai/admin/notifications/test", {},
       "", nullptr},
      {"admin_notifications_webhook_get", "{}", "Notifications.AdminWebhookConfig", "GET",
       "/api/ai/admin/notifications/webhook-config", {}, "", nullptr},
      {"admin_notifications_webhook_update", R"({"body":{"url":"https://h"}})",
       "Notifications.AdminUpdateWebhookConfig", "PATCH", "/api/ai/admin/notifications/webhook-config", {}, "",
       R"({"url":"https://h"})"},
      {"admin_notifications_mark_read", R"({"id":8})", "Notifications.MarkRead", "POST",
       "/api/ai/admin/notifications/8/read", {{"id", "8"}}, "", nullptr},
      {"admin_webhooks_list", "{}", "WebhooksAdmin.List", "GET", "/api/ai/admin/webhooks", {}, "", nullptr},
      {"admin_webhooks_create", R"({"body":{"name":"w"}})", "WebhooksAdmin.Create", "POST", "/api/ai/admin/webhooks",
       {}, "", R"({"name":"w"})"},
      {"admin_webhooks_update", R"({"id":6,"body":{"enabled":false}})", "WebhooksAdmin.Update", "PATCH",
       "/api/ai/admin/webhooks/6", {{"id", "6"}}, "", R"({"enabled":false})"},
      {"admin_webhooks_delete", R"({"id":6})", "WebhooksAdmin.Delete", "DELETE", "/api/ai/admin/webhooks/6",
       {{"id", "6"}}, "", nullptr},
      {"admin_webhooks_test", R"({"id":6})", "WebhooksAdmin.Test", "POST", "/api/ai/admin/webhooks/6/test",
       {{"id", "6"}}, "", nullptr},
      {"admin_audit_list", R"({"filters":{"offset":10,"limit":50}})", "Audit.List", "GET", "/api/ai/admin/audit", {},
       "limit=50&offset=10", nullptr},
      {"admin_login_security_get", "{}", "LoginSecurity.Get", "GET", "/api/ai/admin/login-security", {}, "",
       nullptr},
      {"admin_login_security_update", R"({"body":{"enabled":true}})", "LoginSecurity.Patch", "PATCH",
       "/api/ai/admin/login-security", {}, "", R"({"enabled":true})"},
      {"admin_login_security_locks", R"({"filters":{"locked":1}})", "LoginSecurity.Locks", "GET",
       "/api/ai/admin/login-security/locks", {}, "locked=1", nullptr},
      {"admin_login_security_unlock", R"({"body":{"all":true}})", "LoginSecurity.Unlock", "POST",
       "/api/ai/admin/login-security/unlock", {}, "", R"({"all":true})"},
      {"admin_login_security_attempts", R"({"filters":{"action":"login.failed"}})", "LoginSecurity.Attempts", "GET",
       "/api/ai/admin/login-security/attempts", {}, "action=login.failed", nullptr},
      {"admin_grants_list", "{}", "Grants.AdminList", "GET", "/api/ai/admin/grants", {}, "", nullptr},
      {"admin_grant_set", R"({"body":{"level":"viewer"}})", "Grants.Create", "POST", "/api/ai/admin/grants", {}, "",
       R"({"level":"viewer"})"},
      {"admin_grant_revoke", R"({"id":11})", "Grants.AdminDelete", "DELETE", "/api/ai/admin/grants/11",
       {{"id", "11"}}, "", nullptr},
      {"admin_group_grant_revoke", R"({"id":11})", "Grants.AdminDeleteGroup", "DELETE",
       "/api/ai/admin/grants/groups/11", {{"id", "11"}}, "", nullptr},
      {"admin_protection_get", "{}", "Protection.Get", "GET", "/api/ai/admin/protection", {}, "", nullptr},
      {"admin_protection_update", R"({"body":{"versions_keep_n":5}})", "Protection.Patch", "PATCH",
       "/api/ai/admin/protection", {}, "", R"({"versions_keep_n":5})"},
      {"admin_archives_get", "{}", "ArchiveAdmin.Get", "GET", "/api/ai/admin/archives", {}, "", nullptr},
      {"admin_archives_update", R"({"body":{"enabled":true}})", "ArchiveAdmin.Patch", "PATCH",
       "/api/ai/admin/archives", {}, "", R"({"enabled":true})"},
      {"admin_archives_test", "{}", "ArchiveAdmin.Test", "POST", "/api/ai/admin/archives/test", {}, "", nullptr},
      {"admin_ai_assistant_get", "{}", "AssistantAdmin.Get", "GET", "/api/ai/admin/assistant", {}, "", nullptr},
      {"admin_ai_assistant_update", R"({"body":{"enabled":false}})", "AssistantAdmin.Patch", "PATCH",
       "/api/ai/admin/assistant", {}, "", R"({"enabled":false})"},
      {"admin_ai_assistant_test", R"({"body":{}})", "AssistantAdmin.Test", "POST", "/api/ai/admin/assistant/test", {},
       "", "{}"},
      // Plug-ins.
      {"admin_plugins_list", "{}", "Plugins.List", "GET", "/api/ai/admin/plugins", {}, "", nullptr},
      {"admin_plugin_get", R"({"id":2})", "Plugins.Get", "GET", "/api/ai/admin/plugins/2", {{"id", "2"}}, "",
       nullptr},
      {"admin_plugins_check_updates", "{}", "Plugins.CheckUpdates", "POST", "/api/ai/admin/plugins/updates/check",
       {}, "", nullptr},
      {"admin_app_plugins_list", "{}", "AppPluginsAdmin.List", "GET", "/api/ai/admin/app-plugins", {}, "", nullptr},
      {"admin_app_plugin_get", R"({"id":4})", "AppPluginsAdmin.Get", "GET", "/api/ai/admin/app-plugins/4",
       {{"id", "4"}}, "", nullptr},
      {"admin_app_plugin_logs", R"({"id":4,"after":0})", "AppPluginsAdmin.Logs", "GET",
       "/api/ai/admin/app-plugins/4/logs", {{"id", "4"}}, "", nullptr},
      {"admin_app_plugin_logs", R"({"id":4,"after":41})", "AppPluginsAdmin.Logs", "GET",
       "/api/ai/admin/app-plugins/4/logs", {{"id", "4"}}, "after=41", nullptr},
      {"admin_app_locks_list", R"({"filters":{"storage_id":3}})", "AppPluginsAdmin.Locks", "GET",
       "/api/ai/admin/app-plugins/locks", {}, "storage_id=3", nullptr},
      {"admin_app_unlock", R"({"storage_id":3,"path":"docs/contract.pdf"})", "AppPluginsAdmin.Unlock", "DELETE",
       "/api/ai/admin/app-plugins/locks", {}, "", R"({"path":"docs/contract.pdf","storage_id":3})"},
      {"admin_file_types_list", "{}", "FileTypesAdmin.List", "GET", "/api/ai/admin/file-types", {}, "", nullptr},
      {"admin_app_plugins_check_updates", "{}", "AppPluginsAdmin.CheckUpdates", "POST",
       "/api/ai/admin/app-plugins/updates/check", {}, "", nullptr},
      {"admin_plugin_request_install", R"({"kind":"app","reason":"r","github_repo":"o/grid","plugin_id":0,"ref":""})",
       "PluginRequests.Create", "POST", "/api/ai/admin/plugin-requests", {}, "",
       R"({"github_repo":"o/grid","kind":"app","op":"install","reason":"r"})"},
      {"admin_plugin_request_upgrade", R"({"kind":"storage","reason":"r","plugin_id":9,"name":"s3x"})",
       "PluginRequests.Create", "POST", "/api/ai/admin/plugin-requests", {}, "",
       R"({"kind":"storage","op":"upgrade","reason":"r","plugin_id":9,"name":"s3x"})"},
      {"admin_plugin_requests_list", R"({"filters":{"status":"all"}})", "PluginRequests.List", "GET",
       "/api/ai/admin/plugin-requests", {}, "status=all", nullptr},
      {"admin_plugin_request_get", R"({"id":12})", "PluginRequests.Get", "GET", "/api/ai/admin/plugin-requests/12",
       {{"id", "12"}}, "", nullptr},
      // Tenants.
      {"admin_tenants_list", "{}", "Providers.List", "GET", "/api/ai/admin/providers", {}, "", nullptr},
      {"admin_tenants_get", R"({"id":2})", "Providers.Get", "GET", "/api/ai/admin/providers/2", {{"id", "2"}}, "",
       nullptr},
      {"admin_tenants_suggest_realm", R"({"slug":""})", "Providers.RealmSuggestion", "GET",
       "/api/ai/admin/providers/realm-suggestion", {}, "slug=", nullptr},
      {"admin_tenants_suggest_realm", R"({"slug":"Açme Ltd"})", "Providers.RealmSuggestion", "GET",
       "/api/ai/admin/providers/realm-suggestion", {}, "slug=A%C3%A7me+Ltd", nullptr},
      {"admin_tenants_create", R"({"slug":"acme","realm":"","host":null,"enabled":true})", "Providers.Create", "POST",
       "/api/ai/admin/providers", {}, "", R"({"slug":"acme","enabled":true})"},
      {"admin_tenants_create", R"({"slug":"acme","realm":"acme-2","cookie_domain":""})", "Providers.Create", "POST",
       "/api/ai/admin/providers", {}, "", R"({"slug":"acme","realm":"acme-2","cookie_domain":""})"},
      {"admin_tenants_update", R"({"id":2,"host":""})", "Providers.Update", "PATCH", "/api/ai/admin/providers/2",
       {{"id", "2"}}, "", R"({"host":""})"},
      {"admin_tenants_update", R"({"id":2})", "Providers.Update", "PATCH", "/api/ai/admin/providers/2", {{"id", "2"}},
       "", "{}"},
      {"admin_tenants_update", R"({"id":2,"enabled":false,"oidc_trust_email":null})", "Providers.Update", "PATCH",
       "/api/ai/admin/providers/2", {{"id", "2"}}, "", R"({"enabled":false})"},
      {"admin_tenants_delete", R"({"id":2,"force":true})", "Providers.Delete", "DELETE", "/api/ai/admin/providers/2",
       {{"id", "2"}}, "force=1", nullptr},
      {"admin_tenants_delete", R"({"id":2,"force":false})", "Providers.Delete", "DELETE", "/api/ai/admin/providers/2",
       {{"id", "2"}}, "", nullptr},
      {"admin_tenants_link_storage", R"({"id":4,"storage_id":9})", "Providers.LinkStorage", "POST",
       "/api/ai/admin/providers/4/storages", {{"id", "4"}}, "", R"({"storage_id":9})"},
      {"admin_tenants_unlink_storage", R"({"id":4,"storage_id":9})", "Providers.UnlinkStorage", "DELETE",
       "/api/ai/admin/providers/4/storages/9", {{"id", "4"}, {"storageID", "9"}}, "", nullptr},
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
  EXPECT_EQ(covered.size(), kTools);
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
                              {"admin_settings_set", R"({"key":"k"})"},
                              {"admin_replica_fix_one", R"({"path":"a"})"}, {"admin_ai_assistant_test", "{}"},
                              {"admin_queue_get", R"({"id":7})"}, {"admin_tenants_update", R"({"id":2,"realm":"r"})"},
                              {"admin_tenants_update", R"({"id":2,"enabled":"no"})"},
                              {"admin_plugin_request_install", R"({"kind":"app"})"},
                              {"admin_tenants_unlink_storage", R"({"id":4})"}}) {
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

// A server without the archive service or the assistant answers those
// tools with its fixed 503s, and an action no handler serves yet with the
// route's 501: tool errors, never a success.
TEST(MCPAdminToolsAbsent, ToolsOfMissingServicesAnswerWhatTheirRoutesAnswer) {
  model::User owner;
  owner.ID = 1;
  owner.Role = "admin";
  AIMCP mcp;
  mcp.AttachAdmin(std::make_shared<aiadmin::AIAdmin>(routes::HandlerSet{}, nullptr, false));
  auto tok = std::make_shared<model::APIToken>();
  tok->ID = 5;
  tok->UserID = owner.ID;
  tok->Scopes = "read,admin,mcp";
  base::Context ctx = auth::WithToken(auth::WithUser(base::Background(), owner), tok);
  auto server = mcp.ServerFor(ctx);
  ASSERT_TRUE(server);
  struct Case {
    const char* tool;
    const char* args;
    int status;
    const char* text;  // the start of the error text
  } cases[] = {
      {"admin_archives_get", "{}", 503, "archive settings are not available on this server (HTTP 503)"},
      {"admin_archives_update", R"({"body":{"enabled":"not looked at"}})", 503,
       "archive settings are not available on this server (HTTP 503)"},
      {"admin_ai_assistant_get", "{}", 503, ""},
      {"admin_ai_assistant_test", R"({"body":{}})", 503, ""},
      {"admin_trash_purge_batch", R"({"body":{"node_ids":[1]}})", 501, ""},
      {"admin_tenants_list", "{}", 501, ""},
  };
  for (const auto& c : cases) {
    int status = 0;
    json a = server->Handle(ctx,
                            {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                             {"params", {{"name", c.tool}, {"arguments", json::parse(c.args)}}}},
                            status);
    const json& r = a["result"];
    EXPECT_TRUE(r.value("isError", false)) << c.tool << ": " << a.dump();
    EXPECT_EQ(r["structuredContent"]["status"], c.status) << c.tool << ": " << a.dump();
    const std::string text = r["content"][0].value("text", "");
    EXPECT_TRUE(text.starts_with(c.text)) << c.tool << ": " << text;
    EXPECT_NE(text.find("(HTTP " + std::to_string(c.status) + ")"), std::string::npos) << c.tool << ": " << text;
    const json& result = r["structuredContent"]["result"];
    if (c.status == 501) {
      EXPECT_EQ(result["error"], "not_implemented") << c.tool << ": " << a.dump();
    }
    if (c.status == 503 && std::string_view(c.tool).starts_with("admin_ai_")) {
      EXPECT_EQ(result["error"], "assistant_not_configured") << c.tool << ": " << a.dump();
    }
  }
}

}  // namespace
}  // namespace tavmo::handlers::scopedops
