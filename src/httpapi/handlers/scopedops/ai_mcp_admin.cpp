// The admin tools of the MCP server: one row per tool (name, input record,
// the administration action and route it replays, and what the arguments
// add to the request beyond the route's own parameters), registered after
// the file tools and run through the administration bridge for the
// token's owner. The route's status and JSON answer are the tool's result.
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "signin/auth/user.h"
#include "httpapi/handlers/scopedops/ai_mcp.h"
#include "httpapi/handlers/scopedops/ai_mcp_impl.h"

namespace tavmo::handlers::scopedops {
namespace {

using json = nlohmann::json;
using mcp::Type;

constexpr std::string_view kRowID = "numeric id of the target row";
constexpr std::string_view kBodyObject = "JSON request body object";
constexpr std::string_view kStorageID = "numeric id of the storage";

constexpr std::span<const mcp::Field> kAdminVoidIn{};
constexpr mcp::Field kAdminIDIn[] = {{"id", Type::kInteger, kRowID}};
constexpr mcp::Field kAdminBodyIn[] = {{"body", Type::kObject, kBodyObject}};
constexpr mcp::Field kAdminIDBodyIn[] = {{"id", Type::kInteger, kRowID}, {"body", Type::kObject, kBodyObject}};
constexpr mcp::Field kAdminKeyBodyIn[] = {
    {"key", Type::kString, "setting key"},
    {"body", Type::kObject, "request body, e.g. {\"value\":\"\u2026\"}"},
};
constexpr mcp::Field kAdminFiltersIn[] = {
    {"filters", Type::kObject,
     "optional query filters (e.g. limit, offset, status, storage_id, unresolved, active, role, action, unread)",
     true},
};
constexpr mcp::Field kAdminIDFiltersIn[] = {
    {"id", Type::kInteger, kRowID},
    {"filters", Type::kObject, "optional query filters (e.g. limit, offset)", true},
};
constexpr mcp::Field kAdminStorageSyncIn[] = {
    {"id", Type::kInteger, kStorageID},
    {"path", Type::kString,
     "rescan only this folder (storage-relative, e.g. projects/2026); empty = the whole storage", true},
};
constexpr mcp::Field kAdminStorageOrderIn[] = {
    {.key = "ids",
     .type = Type::kIntegers,
     .description = "every storage id in the order they are listed; [] = the default order",
     .nullable = true},
};
constexpr mcp::Field kAdminWatchKeyIn[] = {
    {"id", Type::kInteger, kStorageID},
    {"key", Type::kInteger, "numeric id of the tavmo-watch key (admin_storages_watch lists them)"},
};

constexpr std::string_view kQueued = "run it as a job of the operations queue (202; follow it with op_get)";
constexpr std::string_view kTargetName = "name of the target (provider/external service)";
constexpr std::string_view kTenantID = "the tenant's numeric id";

constexpr mcp::Field kAdminStrIDIn[] = {{"id", Type::kString, "string id of the queue op"}};
constexpr mcp::Field kAdminNameBodyIn[] = {{"name", Type::kString, kTargetName}, {"body", Type::kObject, kBodyObject}};
constexpr mcp::Field kAdminNameOptBodyIn[] = {
    {"name", Type::kString, kTargetName},
    {"body", Type::kObject, "optional JSON request body object", true},
};
constexpr mcp::Field kAdminQueuedIDIn[] = {{"id", Type::kInteger, kRowID}, {"queued", Type::kBoolean, kQueued, true}};
constexpr mcp::Field kAdminQueuedBodyIn[] = {
    {"body", Type::kObject, kBodyObject},
    {"queued", Type::kBoolean, kQueued, true},
};
constexpr mcp::Field kAdminReplicaFixOneIn[] = {
    {"storage_id", Type::kInteger, "the failure's storage_id, as admin_replica_failures_list names it", true},
    {"path", Type::kString, "the failure's path, as admin_replica_failures_list names it"},
    {"op", Type::kString, "the failure's operation: write | delete | move | copy"},
};
constexpr mcp::Field kAdminAppLogsIn[] = {
    {"id", Type::kInteger, "the app's numeric id (from admin_app_plugins_list)"},
    {"after", Type::kInteger, "only lines after this sequence number (the previous answer's next)", true},
};
constexpr mcp::Field kAdminAppUnlockIn[] = {
    {"storage_id", Type::kInteger, "the lock's storage id"},
    {"path", Type::kString, "the locked file's storage-relative path"},
};
constexpr mcp::Field kPluginRequestIn[] = {
    {"kind", Type::kString,
     "app (a WebAssembly app: actions, screens, a language pack) or storage (a storage plugin: a driver process)"},
    {"name", Type::kString,
     "storage install: the name to install it under (default: the name its feed gives); upgrade: the installed "
     "plugin's name",
     true},
    {"plugin_id", Type::kInteger, "upgrade: the installed plugin's id, instead of name", true},
    {"github_repo", Type::kString, "app: owner/name of a public GitHub repository whose root holds tavmo-app.json",
     true},
    {"ref", Type::kString, "app: git tag or branch (default: main, then master)", true},
    {"manifest_url", Type::kString, "app: the https address of its tavmo-app.json", true},
    {"url", Type::kString, "app: the module's address (with manifest_url); storage: the plugin binary's https address",
     true},
    {"sha256", Type::kString,
     "the sha256 the bytes at url must have; optional - the server hashes what it finds and freezes that", true},
    {"source", Type::kString,
     "storage: owner/name of a GitHub repository whose latest release has tavmo-storage.json, or the https address "
     "of a tavmo-storage.json",
     true},
    {"reason", Type::kString,
     "why the plugin is needed, in a sentence or two - the administrator reads it before deciding (required)"},
};
constexpr mcp::Field kTenantStorageIn[] = {
    {"id", Type::kInteger, kTenantID},
    {"storage_id", Type::kInteger, "the storage's numeric id (admin_storages_list)"},
};
constexpr mcp::Field kTenantDeleteIn[] = {
    {"id", Type::kInteger, kTenantID},
    {"force", Type::kBoolean,
     "also delete the tenant's accounts (their public links close with them); storages and files are never deleted, "
     "only unlinked. With accounts to delete it needs an administrator signed in to the panel: a key is refused "
     "session_required",
     true},
};
constexpr mcp::Field kTenantSlugIn[] = {
    {"slug", Type::kString, "the slug (or the name) of the tenant about to be created"},
};

// A tenant field: absent or null leaves it alone, a value (the empty text
// too) is sent.
constexpr mcp::Field tenantField(std::string_view key, Type type, std::string_view description) {
  return {.key = key, .type = type, .description = description, .optional = true, .nullable = true};
}
constexpr mcp::Field kTenantFieldsIn[] = {
    tenantField("slug", Type::kString, "the tenant's short name (unique)"),
    tenantField("name", Type::kString, "display name"),
    tenantField("host", Type::kString,
                "the tenant's own address (e.g. files.example.com), empty for none: then its people sign in on the "
                "platform's address with the realm"),
    tenantField("cookie_domain", Type::kString,
                "session cookie Domain for the tenant's subdomains (e.g. .example.com); empty derives it from host"),
    tenantField("auth_type", Type::kString, "oidc or local"),
    tenantField("oidc_issuer", Type::kString, "the tenant's own OIDC issuer URL"),
    tenantField("oidc_client_id", Type::kString, ""),
    tenantField("oidc_client_secret", Type::kString, "stored, never sent back; empty keeps the stored one"),
    tenantField("oidc_redirect_url", Type::kString, "empty = https://<host>/api/auth/oidc/callback"),
    tenantField("role_claim", Type::kString, ""),
    tenantField("admin_group", Type::kString, ""),
    tenantField("enabled", Type::kBoolean,
                "false suspends the tenant (its people's sign-ins, sessions, keys and sockets stop; nothing is "
                "deleted), true resumes it. Changing it needs an administrator signed in to the panel: a key is "
                "refused session_required"),
    tenantField("oidc_trust_email", Type::kBoolean,
                "trust every email address the tenant's own OIDC sends as verified, email_verified or not (default "
                "off). Off, an address it does not mark verified signs in to no account not yet bound to the "
                "person's SSO identity, and opens a new account switched off"),
};
constexpr mcp::Field kTenantIDIn[] = {{"id", Type::kInteger, kTenantID}};
constexpr mcp::Field kTenantRealm[] = {
    {"realm", Type::kString,
     "the tenant's sign-in name; default: the slug. Lower-case letters, digits and dashes. It can NEVER be changed "
     "afterwards - ask admin_tenants_suggest_realm first",
     true},
};
constexpr auto kTenantUpdateIn = mcp::Join(kTenantIDIn, kTenantFieldsIn);
constexpr auto kTenantCreateIn = mcp::Join(kTenantFieldsIn, kTenantRealm);

constexpr mcp::Field kAdminOut[] = {
    {"status", Type::kInteger, ""},
    {"result", Type::kAny, "the handler's JSON answer (an object or a list)"},
};

// One administration request a tool replays.
struct adminRequest {
  aiadmin::Call call;
  json body;
  bool withBody = false;
};
// What a tool adds to the request its route and record give.
using adminExtraFunc = void (*)(const mcp::Args& a, adminRequest& req);

struct adminToolRow {
  adminToolInfo info;
  const char* action;
  const char* method;
  // Below "/api/ai/admin". {id}, {key}, {name}: the argument of that name,
  // also the route parameter; {param=arg}: the argument arg as route
  // parameter param.
  const char* path;
  adminExtraFunc extra = nullptr;
};

// A folder to rescan, only when one is named.
void syncPathQuery(const mcp::Args& a, adminRequest& req) {
  if (std::string path = a.text("path"); !path.empty()) req.call.query.Set("path", path);
}

// The body {"ids": ids} as given: order, repeats and null kept.
void storageOrderBody(const mcp::Args& a, adminRequest& req) {
  auto it = a.raw().find("ids");
  req.body = json{{"ids", it == a.raw().end() ? json(nullptr) : *it}};
  req.withBody = true;
}

// The body is only looked at: confirm_tenant_lockout=1 when it holds that
// member as true; nothing is sent.
void providerDeleteQuery(const mcp::Args& a, adminRequest& req) {
  const json* body = a.value("body");
  if (body != nullptr && body->is_object()) {
    auto it = body->find("confirm_tenant_lockout");
    if (it != body->end() && it->is_boolean() && it->get<bool>()) req.call.query.Set("confirm_tenant_lockout", "1");
  }
  req.body = nullptr;
  req.withBody = false;
}

void replicaFixOneBody(const mcp::Args& a, adminRequest& req) {
  req.body = json{{"path", a.text("path")}, {"op", a.text("op")}};
  if (int64_t id = a.number("storage_id"); id != 0) req.body["storage_id"] = id;
  req.withBody = true;
}

void appLogsQuery(const mcp::Args& a, adminRequest& req) {
  if (int64_t after = a.number("after"); after > 0) req.call.query.Set("after", std::to_string(after));
}

void appUnlockBody(const mcp::Args& a, adminRequest& req) {
  req.body = json{{"storage_id", a.number("storage_id")}, {"path", a.text("path")}};
  req.withBody = true;
}

// A plug-in request: kind, op and reason always; the other texts when not
// empty; plugin_id when above 0.
void pluginRequestBody(const mcp::Args& a, adminRequest& req, std::string_view op) {
  req.body = json{{"kind", a.text("kind")}, {"op", op}, {"reason", a.text("reason")}};
  for (const char* key : {"name", "github_repo", "ref", "manifest_url", "url", "sha256", "source"}) {
    if (std::string v = a.text(key); !v.empty()) req.body[key] = std::move(v);
  }
  if (int64_t id = a.number("plugin_id"); id > 0) req.body["plugin_id"] = id;
  req.withBody = true;
}
void pluginInstallBody(const mcp::Args& a, adminRequest& req) { pluginRequestBody(a, req, "install"); }
void pluginUpgradeBody(const mcp::Args& a, adminRequest& req) { pluginRequestBody(a, req, "upgrade"); }

// The tenant fields the client gave, the empty text included, so only
// those change.
void tenantBody(const mcp::Args& a, adminRequest& req) {
  req.body = json::object();
  for (const mcp::Field& f : kTenantFieldsIn) {
    if (const json* v = a.value(f.key)) req.body[std::string(f.key)] = *v;
  }
  req.withBody = true;
}
void tenantCreateBody(const mcp::Args& a, adminRequest& req) {
  tenantBody(a, req);
  if (std::string realm = a.text("realm"); !realm.empty()) req.body["realm"] = std::move(realm);
}

void realmSlugQuery(const mcp::Args& a, adminRequest& req) { req.call.query.Set("slug", a.text("slug")); }

void tenantForceQuery(const mcp::Args& a, adminRequest& req) {
  if (a.flag("force")) req.call.query.Set("force", "1");
}

void tenantLinkBody(const mcp::Args& a, adminRequest& req) {
  req.body = json{{"storage_id", a.number("storage_id")}};
  req.withBody = true;
}

constexpr adminToolRow kAdminTools[] = {
    {{"admin_dashboard", kAdminVoidIn}, "Dashboard.Get", "GET", "/dashboard"},
    {{"admin_settings_get", kAdminVoidIn}, "Settings.List", "GET", "/settings"},
    {{"admin_settings_update", kAdminBodyIn}, "Settings.Update", "PATCH", "/settings"},
    {{"admin_settings_set", kAdminKeyBodyIn}, "Settings.Set", "PUT", "/settings/{key}"},
    {{"admin_users_list", kAdminVoidIn}, "Users.List", "GET", "/users"},
    {{"admin_users_get", kAdminIDIn}, "Users.Get", "GET", "/users/{id}"},
    {{"admin_users_create", kAdminBodyIn}, "Users.Create", "POST", "/users"},
    {{"admin_users_update", kAdminIDBodyIn}, "Users.Update", "PATCH", "/users/{id}"},
    {{"admin_users_delete", kAdminIDIn}, "Users.Delete", "DELETE", "/users/{id}"},
    {{"admin_users_reset_password", kAdminIDIn}, "UsersAdmin.ResetPassword", "POST", "/users/{id}/reset-password"},
    {{"admin_storages_list", kAdminFiltersIn}, "Storages.List", "GET", "/storages"},
    {{"admin_storages_get", kAdminIDIn}, "Storages.Get", "GET", "/storages/{id}"},
    {{"admin_storages_create", kAdminBodyIn}, "Storages.Create", "POST", "/storages"},
    {{"admin_storages_update", kAdminIDBodyIn}, "Storages.Update", "PATCH", "/storages/{id}"},
    {{"admin_storages_delete", kAdminIDIn}, "Storages.Delete", "DELETE", "/storages/{id}"},
    {{"admin_storages_sync", kAdminStorageSyncIn}, "Storages.TriggerSync", "POST", "/storages/{id}/sync",
     syncPathQuery},
    {{"admin_storages_sync_runs", kAdminIDFiltersIn}, "StoragesAdmin.SyncRuns", "GET", "/storages/{id}/sync-runs"},
    {{"admin_storages_drift", kAdminIDFiltersIn}, "StoragesAdmin.Drift", "GET", "/storages/{id}/drift"},
    {{"admin_storages_watch", kAdminIDIn}, "StorageWatch.Status", "GET", "/storages/{id}/watch"},
    {{"admin_storages_watch_key_create", kAdminIDBodyIn}, "StorageWatch.CreateKey", "POST",
     "/storages/{id}/watch/keys"},
    {{"admin_storages_watch_key_delete", kAdminWatchKeyIn}, "StorageWatch.DeleteKey", "DELETE",
     "/storages/{id}/watch/keys/{key}"},
    {{"admin_storages_order", kAdminStorageOrderIn}, "Storages.SetOrder", "PUT", "/storages/order",
     storageOrderBody},
    {{"admin_storages_test", kAdminBodyIn}, "StoragesAdmin.Test", "POST", "/storages/test"},
    {{"admin_sync_runs_list", kAdminFiltersIn}, "SyncAdmin.List", "GET", "/sync-runs"},
    {{"admin_sync_runs_get", kAdminIDIn}, "SyncAdmin.Detail", "GET", "/sync-runs/{id}"},
    {{"admin_shares_list", kAdminFiltersIn}, "SharesAdmin.List", "GET", "/shares"},
    {{"admin_shares_revoke", kAdminIDIn}, "SharesAdmin.Revoke", "POST", "/shares/{id}/revoke"},
    {{"admin_shares_delete", kAdminIDIn}, "SharesAdmin.Delete", "DELETE", "/shares/{id}"},
    {{"admin_trash_list", kAdminFiltersIn}, "Trash.List", "GET", "/trash"},
    {{"admin_trash_restore", kAdminQueuedBodyIn}, "Trash.Restore", "POST", "/trash/restore"},
    {{"admin_trash_empty", kAdminBodyIn}, "Trash.AdminEmpty", "POST", "/trash/empty"},
    {{"admin_trash_empty_status", kAdminVoidIn}, "Trash.EmptyStatus", "GET", "/trash/empty"},
    {{"admin_trash_purge", kAdminQueuedIDIn}, "Trash.Purge", "DELETE", "/trash/{id}"},
    {{"admin_trash_purge_batch", kAdminQueuedBodyIn}, "Trash.PurgeBatch", "POST", "/trash/purge"},
    {{"admin_trash_empty_preview", kAdminFiltersIn}, "Trash.EmptyPreview", "GET", "/trash/empty/preview"},
    {{"admin_search_stats", kAdminVoidIn}, "SearchAdmin.Stats", "GET", "/search/stats"},
    {{"admin_search_rebuild", kAdminVoidIn}, "SearchAdmin.Rebuild", "POST", "/search/rebuild"},
    {{"admin_search_settings_get", kAdminVoidIn}, "SearchAdmin.Settings", "GET", "/search/settings"},
    {{"admin_search_settings_update", kAdminBodyIn}, "SearchAdmin.UpdateSettings", "PATCH", "/search/settings"},
    {{"admin_auth_providers_list", kAdminVoidIn}, "AuthProviders.List", "GET", "/auth-providers"},
    {{"admin_auth_providers_update", kAdminNameBodyIn}, "AuthProviders.Update", "PATCH", "/auth-providers/{name}"},
    {{"admin_auth_providers_create", kAdminBodyIn}, "AuthProviders.Create", "POST", "/auth-providers"},
    {{"admin_auth_providers_delete", kAdminNameOptBodyIn}, "AuthProviders.Delete", "DELETE",
     "/auth-providers/{name}", providerDeleteQuery},
    {{"admin_auth_providers_set_tenants", kAdminNameBodyIn}, "AuthProviders.SetTenants", "PUT",
     "/auth-providers/{name}/tenants"},
    {{"admin_auth_providers_test", kAdminNameOptBodyIn}, "AuthProviders.Test", "POST",
     "/auth-providers/{name}/test"},
    {{"admin_external_list", kAdminVoidIn}, "ExternalAdmin.List", "GET", "/external"},
    {{"admin_external_update", kAdminNameBodyIn}, "ExternalAdmin.Update", "PATCH", "/external/{name}"},
    {{"admin_external_test", kAdminNameOptBodyIn}, "ExternalAdmin.Test", "POST", "/external/{name}/test"},
    {{"admin_replica_rules_list", kAdminVoidIn}, "Replica.ListRules", "GET", "/replica/rules"},
    {{"admin_replica_rules_create", kAdminBodyIn}, "Replica.CreateRule", "POST", "/replica/rules"},
    {{"admin_replica_rules_update", kAdminIDBodyIn}, "Replica.UpdateRule", "PATCH", "/replica/rules/{id}"},
    {{"admin_replica_rules_delete", kAdminIDIn}, "Replica.DeleteRule", "DELETE", "/replica/rules/{id}"},
    {{"admin_replica_failures_list", kAdminFiltersIn}, "Replica.ListFailures", "GET", "/replica/failures"},
    {{"admin_replica_failures_count", kAdminVoidIn}, "Replica.CountFailures", "GET", "/replica/failures/count"},
    {{"admin_replica_fix", kAdminVoidIn}, "Replica.FixAll", "POST", "/replica/fix"},
    {{"admin_replica_fix_one", kAdminReplicaFixOneIn}, "Replica.FixOne", "POST", "/replica/fix-one",
     replicaFixOneBody},
    {{"admin_replica_links", kAdminVoidIn}, "Replica.ListLinks", "GET", "/replica/links"},
    {{"admin_replica_initial_copies", kAdminVoidIn}, "Replica.InitialCopies", "GET", "/replica/initial-copies"},
    {{"admin_replica_report_get", kAdminVoidIn}, "Replica.GetReport", "GET", "/replica/report"},
    {{"admin_replica_report_run", kAdminVoidIn}, "Replica.RunReportNow", "POST", "/replica/report/run-now"},
    {{"admin_replica_settings_get", kAdminVoidIn}, "Replica.GetSettings", "GET", "/replica/settings"},
    {{"admin_replica_settings_update", kAdminBodyIn}, "Replica.UpdateSettings", "PATCH", "/replica/settings"},
    {{"admin_replication_targets_list", kAdminVoidIn}, "ReplicationTargets.List", "GET", "/replication-targets"},
    {{"admin_replication_targets_get", kAdminIDIn}, "ReplicationTargets.Get", "GET", "/replication-targets/{id}"},
    {{"admin_replication_targets_create", kAdminBodyIn}, "ReplicationTargets.Create", "POST",
     "/replication-targets"},
    {{"admin_replication_targets_update", kAdminIDBodyIn}, "ReplicationTargets.Update", "PATCH",
     "/replication-targets/{id}"},
    {{"admin_replication_targets_delete", kAdminIDIn}, "ReplicationTargets.Delete", "DELETE",
     "/replication-targets/{id}"},
    {{"admin_queue_stats", kAdminVoidIn}, "Queue.Stats", "GET", "/queue/stats"},
    {{"admin_queue_list", kAdminFiltersIn}, "Queue.List", "GET", "/queue"},
    {{"admin_queue_get", kAdminStrIDIn}, "Queue.Get", "GET", "/queue/{id}"},
    {{"admin_queue_retry", kAdminStrIDIn}, "Queue.Retry", "POST", "/queue/{id}/retry"},
    {{"admin_queue_cancel", kAdminStrIDIn}, "Queue.Cancel", "DELETE", "/queue/{id}"},
    {{"admin_notifications_list", kAdminFiltersIn}, "Notifications.AdminList", "GET", "/notifications"},
    {{"admin_notifications_test", kAdminVoidIn}, "Notifications.AdminTest", "POST", "/notifications/test"},
    {{"admin_notifications_webhook_get", kAdminVoidIn}, "Notifications.AdminWebhookConfig", "GET",
     "/notifications/webhook-config"},
    {{"admin_notifications_webhook_update", kAdminBodyIn}, "Notifications.AdminUpdateWebhookConfig", "PATCH",
     "/notifications/webhook-config"},
    {{"admin_notifications_mark_read", kAdminIDIn}, "Notifications.MarkRead", "POST", "/notifications/{id}/read"},
    {{"admin_webhooks_list", kAdminVoidIn}, "WebhooksAdmin.List", "GET", "/webhooks"},
    {{"admin_webhooks_create", kAdminBodyIn}, "WebhooksAdmin.Create", "POST", "/webhooks"},
    {{"admin_webhooks_update", kAdminIDBodyIn}, "WebhooksAdmin.Update", "PATCH", "/webhooks/{id}"},
    {{"admin_webhooks_delete", kAdminIDIn}, "WebhooksAdmin.Delete", "DELETE", "/webhooks/{id}"},
    {{"admin_webhooks_test", kAdminIDIn}, "WebhooksAdmin.Test", "POST", "/webhooks/{id}/test"},
    {{"admin_audit_list", kAdminFiltersIn}, "Audit.List", "GET", "/audit"},
    {{"admin_login_security_get", kAdminVoidIn}, "LoginSecurity.Get", "GET", "/login-security"},
    {{"admin_login_security_update", kAdminBodyIn}, "LoginSecurity.Patch", "PATCH", "/login-security"},
    {{"admin_login_security_locks", kAdminFiltersIn}, "LoginSecurity.Locks", "GET", "/login-security/locks"},
    {{"admin_login_security_unlock", kAdminBodyIn}, "LoginSecurity.Unlock", "POST", "/login-security/unlock"},
    {{"admin_login_security_attempts", kAdminFiltersIn}, "LoginSecurity.Attempts", "GET",
     "/login-security/attempts"},
    {{"admin_grants_list", kAdminVoidIn}, "Grants.AdminList", "GET", "/grants"},
    {{"admin_grant_set", kAdminBodyIn}, "Grants.Create", "POST", "/grants"},
    {{"admin_grant_revoke", kAdminIDIn}, "Grants.AdminDelete", "DELETE", "/grants/{id}"},
    {{"admin_group_grant_revoke", kAdminIDIn}, "Grants.AdminDeleteGroup", "DELETE", "/grants/groups/{id}"},
    {{"admin_protection_get", kAdminVoidIn}, "Protection.Get", "GET", "/protection"},
    {{"admin_protection_update", kAdminBodyIn}, "Protection.Patch", "PATCH", "/protection"},
    {{"admin_archives_get", kAdminVoidIn}, "ArchiveAdmin.Get", "GET", "/archives"},
    {{"admin_archives_update", kAdminBodyIn}, "ArchiveAdmin.Patch", "PATCH", "/archives"},
    {{"admin_archives_test", kAdminVoidIn}, "ArchiveAdmin.Test", "POST", "/archives/test"},
    {{"admin_ai_assistant_get", kAdminVoidIn}, "AssistantAdmin.Get", "GET", "/assistant"},
    {{"admin_ai_assistant_update", kAdminBodyIn}, "AssistantAdmin.Patch", "PATCH", "/assistant"},
    {{"admin_ai_assistant_test", kAdminBodyIn}, "AssistantAdmin.Test", "POST", "/assistant/test"},
    // Plug-ins: read, and leave requests for an administrator.
    {{"admin_plugins_list", kAdminVoidIn}, "Plugins.List", "GET", "/plugins"},
    {{"admin_plugin_get", kAdminIDIn}, "Plugins.Get", "GET", "/plugins/{id}"},
    {{"admin_plugins_check_updates", kAdminVoidIn}, "Plugins.CheckUpdates", "POST", "/plugins/updates/check"},
    {{"admin_app_plugins_list", kAdminVoidIn}, "AppPluginsAdmin.List", "GET", "/app-plugins"},
    {{"admin_app_plugin_get", kAdminIDIn}, "AppPluginsAdmin.Get", "GET", "/app-plugins/{id}"},
    {{"admin_app_plugin_logs", kAdminAppLogsIn}, "AppPluginsAdmin.Logs", "GET", "/app-plugins/{id}/logs",
     appLogsQuery},
    {{"admin_app_locks_list", kAdminFiltersIn}, "AppPluginsAdmin.Locks", "GET", "/app-plugins/locks"},
    {{"admin_app_unlock", kAdminAppUnlockIn}, "AppPluginsAdmin.Unlock", "DELETE", "/app-plugins/locks",
     appUnlockBody},
    {{"admin_file_types_list", kAdminVoidIn}, "FileTypesAdmin.List", "GET", "/file-types"},
    {{"admin_app_plugins_check_updates", kAdminVoidIn}, "AppPluginsAdmin.CheckUpdates", "POST",
     "/app-plugins/updates/check"},
    {{"admin_plugin_request_install", kPluginRequestIn}, "PluginRequests.Create", "POST", "/plugin-requests",
     pluginInstallBody},
    {{"admin_plugin_request_upgrade", kPluginRequestIn}, "PluginRequests.Create", "POST", "/plugin-requests",
     pluginUpgradeBody},
    {{"admin_plugin_requests_list", kAdminFiltersIn}, "PluginRequests.List", "GET", "/plugin-requests"},
    {{"admin_plugin_request_get", kAdminIDIn}, "PluginRequests.Get", "GET", "/plugin-requests/{id}"},
    // Tenants (providers).
    {{"admin_tenants_list", kAdminVoidIn}, "Providers.List", "GET", "/providers"},
    {{"admin_tenants_get", kAdminIDIn}, "Providers.Get", "GET", "/providers/{id}"},
    {{"admin_tenants_suggest_realm", kTenantSlugIn}, "Providers.RealmSuggestion", "GET",
     "/providers/realm-suggestion", realmSlugQuery},
    {{"admin_tenants_create", kTenantCreateIn}, "Providers.Create", "POST", "/providers", tenantCreateBody},
    {{"admin_tenants_update", kTenantUpdateIn}, "Providers.Update", "PATCH", "/providers/{id}", tenantBody},
    {{"admin_tenants_delete", kTenantDeleteIn}, "Providers.Delete", "DELETE", "/providers/{id}", tenantForceQuery},
    {{"admin_tenants_link_storage", kTenantStorageIn}, "Providers.LinkStorage", "POST", "/providers/{id}/storages",
     tenantLinkBody},
    {{"admin_tenants_unlink_storage", kTenantStorageIn}, "Providers.UnlinkStorage", "DELETE",
     "/providers/{id}/storages/{storageID=storage_id}"},
};

const mcp::Field* fieldOf(std::span<const mcp::Field> record, std::string_view key) {
  for (const auto& f : record)
    if (f.key == key) return &f;
  return nullptr;
}

// The request of one call: the route's path with its parameters filled in
// (numbers in decimal, texts escaped as one path segment) and set as route
// parameters, the body, the filters and the queue flag.
adminRequest buildAdminRequest(const adminToolRow& row, const mcp::Args& a) {
  adminRequest req;
  req.call.action = row.action;
  req.call.method = row.method;
  std::string_view pattern = row.path;
  std::string path = "/api/ai/admin";
  while (!pattern.empty()) {
    size_t open = pattern.find('{');
    path += pattern.substr(0, open);
    if (open == std::string_view::npos) break;
    size_t close = pattern.find('}', open);
    std::string_view slot = pattern.substr(open + 1, close - open - 1);
    size_t eq = slot.find('=');
    std::string name(slot.substr(0, eq));
    std::string arg(eq == std::string_view::npos ? slot : slot.substr(eq + 1));
    const mcp::Field* f = fieldOf(row.info.input, arg);
    std::string value = f != nullptr && f->type == Type::kInteger ? std::to_string(a.number(arg)) : a.text(arg);
    path += base::PathEscape(value);
    req.call.params.emplace_back(name, std::move(value));
    pattern = pattern.substr(close + 1);
  }
  req.call.path = std::move(path);
  if (fieldOf(row.info.input, "body") != nullptr) {
    // An optional body left out is sent as null.
    const json* body = a.value("body");
    req.body = body != nullptr ? *body : json(nullptr);
    req.withBody = true;
  }
  if (fieldOf(row.info.input, "filters") != nullptr) req.call.query = adminFiltersQuery(a.value("filters"));
  if (fieldOf(row.info.input, "queued") != nullptr && a.flag("queued")) req.call.query.Set("queued", "1");
  if (row.extra != nullptr) row.extra(a, req);
  return req;
}

// A number as a query value: whole numbers in decimal, others in the
// fewest digits that read back the same, never with an exponent.
std::string filterNumber(const json& v) {
  if (v.is_number_integer()) return v.dump();
  double d = v.get<double>();
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) return std::to_string(static_cast<int64_t>(d));
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buf, end) : v.dump();
}

std::string filterText(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return v.get<std::string>();
    case json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return filterNumber(v);
    case json::value_t::array: {
      std::string out = "[";
      for (const auto& e : v) out += (out.size() > 1 ? " " : "") + filterText(e);
      return out + "]";
    }
    case json::value_t::object: {
      // nlohmann's objects iterate in key order.
      std::string out = "map[";
      for (const auto& [k, e] : v.items()) out += (out.size() > 4 ? " " : "") + k + ":" + filterText(e);
      return out + "]";
    }
    default: return "null";
  }
}

}  // namespace

base::Values adminFiltersQuery(const json* filters) {
  base::Values q;
  if (filters == nullptr || !filters->is_object()) return q;
  for (const auto& [k, v] : filters->items()) {
    if (!v.is_null()) q.Set(k, filterText(v));
  }
  return q;
}

void AIMCP::AttachAdmin(std::shared_ptr<const aiadmin::AIAdmin> admin) {
  admin_ = std::move(admin);
  for (const adminToolRow& row : kAdminTools) {
    const adminToolRow* t = &row;
    size_t at = tools_.Add({std::string(t->info.name), adminToolDescription(t->info.name),
                            t->info.input, kAdminOut,
                            [this, t](const base::Context& ctx, const mcp::Args& a, json& out) -> mcp::Outcome {
                              adminRequest req = buildAdminRequest(*t, a);
                              if (req.withBody) req.call.body = &req.body;
                              adminCallOrigin(ctx, req.call);
                              aiadmin::Answer got = admin_->Invoke(ctx, auth::UserFrom(ctx), req.call);
                              return doorToolOutcome(got.status, got.body, out);
                            }});
    rules_.push_back({"admin", "", ""});
    adminTools_[at] = true;
  }
}

}  // namespace tavmo::handlers::scopedops
