#include "httpapi/routes/routes.h"
#include "lib/http/answers.h"
#include "kit/tenant/tenant.h"

namespace tavmo::routes {
namespace {

constexpr GuardSpec kUsers = AdminPerm("admin.users");
constexpr GuardSpec kGrants = AdminPerm("admin.grants");
constexpr GuardSpec kShares = AdminPerm("admin.shares");
constexpr GuardSpec kAudit = AdminPerm("admin.audit");
constexpr GuardSpec kMonitor = AdminPerm("admin.monitor");

constexpr RouteRow kDelegatedUsers[] = {
    {"GET", "/users", "Users.List", kUsers},
    {"GET", "/users/", "Users.List", kUsers},
    {"POST", "/users", "Users.Create", kUsers},
    {"POST", "/users/", "Users.Create", kUsers},
    {"GET", "/users/suggest", "Users.Suggest", kUsers},
    {"GET", "/users/{id}", "Users.Get", kUsers},
    {"PATCH", "/users/{id}", "Users.Update", kUsers},
    {"DELETE", "/users/{id}", "Users.Delete", kUsers},
    {"POST", "/users/{id}/reset-password", "UsersAdmin.ResetPassword", kUsers},
    {"GET", "/roles/catalogue", "PermissionsAdmin.Catalogue", kUsers},
    {"GET", "/roles/exceptions", "PermissionsAdmin.ListOverrides", kUsers},
    {"GET", "/users/{id}/exceptions", "PermissionsAdmin.GetUserPermissions", kUsers},
    {"PUT", "/users/{id}/exceptions", "PermissionsAdmin.PutUserPermissions", kUsers},
    {"GET", "/users/{id}/roles", "PermissionsAdmin.GetUserRoles", kUsers},
    {"PUT", "/users/{id}/roles", "PermissionsAdmin.PutUserRoles", kUsers},
    {"GET", "/roles", "PermissionsAdmin.ListRules", kUsers},
    {"GET", "/roles/", "PermissionsAdmin.ListRules", kUsers},
    {"GET", "/roles/builtin", "PermissionsAdmin.GetDefaults", kUsers},
    {"GET", "/groups", "GroupsAdmin.List", kUsers},
    {"GET", "/groups/", "GroupsAdmin.List", kUsers},
    {"POST", "/groups", "GroupsAdmin.Create", kUsers},
    {"POST", "/groups/", "GroupsAdmin.Create", kUsers},
    {"GET", "/groups/memberships", "GroupsAdmin.Memberships", kUsers},
    {"GET", "/groups/{id}", "GroupsAdmin.Get", kUsers},
    {"PUT", "/groups/{id}", "GroupsAdmin.Update", kUsers},
    {"DELETE", "/groups/{id}", "GroupsAdmin.Delete", kUsers},
    {"POST", "/groups/{id}/detach", "GroupsAdmin.Detach", kUsers},
    {"POST", "/groups/{id}/members", "GroupsAdmin.AddMembers", kUsers},
    {"DELETE", "/groups/{id}/members/{user_id}", "GroupsAdmin.RemoveMember", kUsers},
    {"GET", "/users/{id}/groups", "GroupsAdmin.UserGroups", kUsers},
};

constexpr RouteRow kDelegatedRest[] = {
    {"GET", "/users/{id}/quota", "Quota.AdminGet", kUsers},
    {"POST", "/users/{id}/quota", "Quota.AdminSet", kUsers},
    {"PATCH", "/users/{id}/quota", "Quota.AdminSet", kUsers},
    {"POST", "/users/{id}/quota/recompute", "Quota.AdminRecompute", kUsers},
    {"GET", "/quota/{user_id}", "Quota.AdminGet", kUsers},
    {"POST", "/quota/{user_id}", "Quota.AdminSet", kUsers},
    {"POST", "/quota/{user_id}/recompute", "Quota.AdminRecompute", kUsers},
    {"GET", "/grants", "Grants.AdminList", kGrants},
    {"DELETE", "/grants/{id}", "Grants.AdminDelete", kGrants},
    {"DELETE", "/grants/groups/{id}", "Grants.AdminDeleteGroup", kGrants},
    {"GET", "/shares", "SharesAdmin.List", kShares},
    {"GET", "/shares/", "SharesAdmin.List", kShares},
    {"POST", "/shares/{id}/revoke", "SharesAdmin.Revoke", kShares},
    {"DELETE", "/shares/{id}", "SharesAdmin.Delete", kShares},
    {"GET", "/audit", "Audit.List", kAudit},
    {"GET", "/audit/", "Audit.List", kAudit},
    {"GET", "/dashboard", "Dashboard.Get", kMonitor},
    {"GET", "/usage", "Usage.Report", kMonitor},
    {"GET", "/sync-runs", "SyncAdmin.List", kMonitor},
    {"GET", "/sync-runs/", "SyncAdmin.List", kMonitor},
    {"GET", "/sync-runs/{id}", "SyncAdmin.Detail", kMonitor},
    {"GET", "/queue/stats", "Queue.Stats", kMonitor},
    {"GET", "/queue", "Queue.List", kMonitor},
    {"GET", "/queue/", "Queue.List", kMonitor},
    {"GET", "/queue/{id}", "Queue.Get", kMonitor},
    {"GET", "/panel-search", "PanelSearch.Search", kPanel},
    {"GET", "/panel-search/recent", "PanelSearch.Recent", kPanel},
    {"POST", "/panel-search/recent", "PanelSearch.Remember", kPanel},
    {"DELETE", "/panel-search/recent", "PanelSearch.Clear", kPanel},
    {"DELETE", "/panel-search/recent/{id}", "PanelSearch.Forget", kPanel},
};

// Administrator group tables, in their order of registration.
constexpr RouteRow kRoles[] = {
    {"PUT", "/roles/builtin", "PermissionsAdmin.PutDefaults"},
    {"GET", "/roles/gaps", "PermissionsAdmin.ListGaps"},
    {"POST", "/roles/gaps/restore", "PermissionsAdmin.RestoreGap"},
    {"POST", "/roles/gaps/dismiss", "PermissionsAdmin.DismissGap"},
    {"POST", "/roles", "PermissionsAdmin.CreateRule"},
    {"POST", "/roles/", "PermissionsAdmin.CreateRule"},
    {"POST", "/roles/preview", "PermissionsAdmin.PreviewRole"},
    {"PUT", "/roles/{id}", "PermissionsAdmin.UpdateRule"},
    {"DELETE", "/roles/{id}", "PermissionsAdmin.DeleteRule"},
    {"GET", "/duplicates", "Duplicates.Report"},
    {"GET", "/storage-drivers", "StorageDrivers.List"},
};

constexpr RouteRow kPlugins[] = {
    {"GET", "/", "Plugins.List"},
    {"POST", "/", "Plugins.Install"},
    {"POST", "/updates/check", "Plugins.CheckUpdates"},
    {"GET", "/{id}", "Plugins.Get"},
    {"GET", "/{id}/logs", "Plugins.Logs"},
    {"PATCH", "/{id}", "Plugins.Patch"},
    {"POST", "/{id}/restart", "Plugins.Restart"},
    {"POST", "/{id}/upgrade", "Plugins.Upgrade"},
    {"DELETE", "/{id}", "Plugins.Delete"},
};

constexpr RouteRow kPluginRequests[] = {
    {"GET", "/", "PluginRequests.List"},
    {"POST", "/", "PluginRequests.Create"},
    {"GET", "/{id}", "PluginRequests.Get"},
    {"POST", "/{id}/approve", "PluginRequests.Approve"},
    {"POST", "/{id}/reject", "PluginRequests.Reject"},
};

constexpr RouteRow kAppPlugins[] = {
    // The app store's administration routes (its MountAdmin).
    {"GET", "/stores", "AppStore.ListStores"},
    {"POST", "/stores", "AppStore.TrustStore"},
    {"DELETE", "/stores", "AppStore.UntrustStore"},
    {"GET", "/stores/connection", "AppStore.GetConnection"},
    {"POST", "/stores/connection", "AppStore.Connect"},
    {"DELETE", "/stores/connection", "AppStore.Disconnect"},
    {"GET", "/store-view", "AppStore.GetView"},
    {"PUT", "/store-view", "AppStore.PutView"},
    {"POST", "/store-intent", "AppStore.Intent"},
    {"POST", "/store-intent/install", "AppStore.Install"},
    {"POST", "/store-intent/cancel", "AppStore.Cancel"},
    {"GET", "/", "AppPluginsAdmin.List"},
    {"POST", "/", "AppPluginsAdmin.Install"},
    {"POST", "/updates/check", "AppPluginsAdmin.CheckUpdates"},
    {"GET", "/{id}", "AppPluginsAdmin.Get"},
    {"PATCH", "/{id}", "AppPluginsAdmin.Patch"},
    {"POST", "/{id}/upgrade", "AppPluginsAdmin.Upgrade"},
    {"POST", "/{id}/rollback", "AppPluginsAdmin.Rollback"},
    {"DELETE", "/{id}", "AppPluginsAdmin.Delete"},
    {"GET", "/{id}/settings", "AppPluginsAdmin.GetSettings"},
    {"PUT", "/{id}/settings", "AppPluginsAdmin.PutSettings"},
    {"GET", "/{id}/overrides", "AppPluginsAdmin.GetOverrides"},
    {"PUT", "/{id}/overrides", "AppPluginsAdmin.PutOverrides"},
    {"GET", "/{id}/logs", "AppPluginsAdmin.Logs"},
    {"GET", "/{id}/setup", "AppPluginsAdmin.Setup"},
    {"GET", "/{id}/setup/view", "AppPluginsAdmin.SetupView"},
    {"POST", "/{id}/setup/view", "AppPluginsAdmin.SetupView"},
    {"POST", "/{id}/setup/routes/{route}/bases", "AppPluginsAdmin.AddRouteBase"},
    {"PATCH", "/{id}/setup/bases/{base}", "AppPluginsAdmin.PatchRouteBase"},
    {"DELETE", "/{id}/setup/bases/{base}", "AppPluginsAdmin.DeleteRouteBase"},
    {"POST", "/{id}/setup/complete", "AppPluginsAdmin.CompleteSetup"},
    {"GET", "/{id}/erase", "AppPluginsAdmin.Erase"},
    {"POST", "/{id}/reconfigure", "AppPluginsAdmin.Reconfigure"},
    {"GET", "/{id}/thumbnails", "AppPluginsAdmin.ThumbLimits"},
    {"PUT", "/{id}/thumbnails", "AppPluginsAdmin.PutThumbLimits"},
    {"GET", "/{id}/extras", "AppPluginsAdmin.Extras"},
    {"PUT", "/{id}/extras/*", "AppPluginsAdmin.PutExtra"},
    {"DELETE", "/{id}/extras/*", "AppPluginsAdmin.DeleteExtra"},
    {"GET", "/{id}/extras-catalog/{kind}", "AppPluginsAdmin.ExtraCatalog"},
    {"POST", "/{id}/extras-catalog/{kind}/{item}", "AppPluginsAdmin.InstallExtraItem"},
    {"GET", "/signing/ca.pem", "AppPluginsAdmin.SigningCA"},
    {"GET", "/signing/cas", "AppPluginsAdmin.SigningCAs"},
    {"POST", "/signing/ca/import", "AppPluginsAdmin.ImportSigningCA"},
    {"POST", "/signing/ca/rotate", "AppPluginsAdmin.RotateSigningCA"},
    {"GET", "/locks", "AppPluginsAdmin.Locks"},
    {"DELETE", "/locks", "AppPluginsAdmin.Unlock"},
    {"GET", "/shares", "SharesAdmin.ListAppPluginShares"},
};

constexpr RouteRow kFileTypes[] = {
    {"GET", "/", "FileTypesAdmin.List"},
    {"PUT", "/engines/{engine}", "FileTypesAdmin.PutEngine"},
    {"DELETE", "/engines/{engine}", "FileTypesAdmin.ResetEngine"},
    {"PUT", "/{ext}", "FileTypesAdmin.Put"},
    {"DELETE", "/{ext}", "FileTypesAdmin.Reset"},
};

constexpr RouteRow kStorages[] = {
    {"GET", "/", "Storages.List"},
    {"POST", "/", "Storages.Create"},
    {"POST", "/test", "StoragesAdmin.Test"},
    {"POST", "/discover", "StoragesAdmin.Discover"},
    {"PUT", "/order", "Storages.SetOrder"},
    {"GET", "/interval-advice", "Storages.IntervalAdvice"},
    {"GET", "/{id}/interval-advice", "Storages.IntervalAdvice"},
    {"GET", "/{id}", "Storages.Get"},
    {"PATCH", "/{id}", "Storages.Update"},
    {"DELETE", "/{id}", "Storages.Delete"},
    {"POST", "/{id}/sync", "Storages.TriggerSync"},
    {"GET", "/{id}/sync-runs", "StoragesAdmin.SyncRuns"},
    {"GET", "/{id}/drift", "StoragesAdmin.Drift"},
    {"GET", "/{id}/watch", "StorageWatch.Status"},
    {"POST", "/{id}/watch/keys", "StorageWatch.CreateKey"},
    {"DELETE", "/{id}/watch/keys/{key}", "StorageWatch.DeleteKey"},
};

constexpr RouteRow kReplicationTargets[] = {
    {"GET", "/", "ReplicationTargets.List"},
    {"POST", "/", "ReplicationTargets.Create"},
    {"GET", "/{id}", "ReplicationTargets.Get"},
    {"PATCH", "/{id}", "ReplicationTargets.Update"},
    {"DELETE", "/{id}", "ReplicationTargets.Delete"},
};

constexpr RouteRow kSettings[] = {
    {"GET", "/", "Settings.List"},
    {"PATCH", "/", "Settings.Update"},
    {"POST", "/smtp-test", "Settings.SMTPTest"},
    {"PUT", "/{key}", "Settings.Set"},
};

constexpr RouteRow kTemplates[] = {
    {"GET", "/", "TemplatesAdmin.List"},
    {"GET", "/{key}", "TemplatesAdmin.Get"},
    {"PUT", "/{key}", "TemplatesAdmin.Put"},
    {"DELETE", "/{key}", "TemplatesAdmin.Delete"},
    {"POST", "/{key}/preview", "TemplatesAdmin.Preview"},
    {"POST", "/{key}/test", "TemplatesAdmin.TestMail"},
};

constexpr RouteRow kThemes[] = {
    {"GET", "/", "Themes.List"},
    {"PUT", "/{key}", "Themes.Put"},
    {"DELETE", "/{key}", "Themes.Delete"},
};

constexpr RouteRow kInstance[] = {
    {"GET", "/protection", "Protection.Get"},
    {"PATCH", "/protection", "Protection.Patch"},
    {"GET", "/instance-settings", "InstanceSettings.Get"},
    {"PATCH", "/instance-settings", "InstanceSettings.Patch"},
};

constexpr RouteRow kLoginSecurity[] = {
    {"GET", "/", "LoginSecurity.Get"},
    {"PATCH", "/", "LoginSecurity.Patch"},
    {"GET", "/locks", "LoginSecurity.Locks"},
    {"POST", "/unlock", "LoginSecurity.Unlock"},
    {"GET", "/attempts", "LoginSecurity.Attempts"},
};

constexpr RouteRow kArchivesAssistant[] = {
    {"GET", "/archives", "ArchiveAdmin.Get"},
    {"PATCH", "/archives", "ArchiveAdmin.Patch"},
    {"POST", "/archives/test", "ArchiveAdmin.Test"},
    {"GET", "/assistant", "AssistantAdmin.Get"},
    {"PATCH", "/assistant", "AssistantAdmin.Patch"},
    {"POST", "/assistant/test", "AssistantAdmin.Test"},
};

constexpr RouteRow kCaptchaAdmin[] = {
    {"GET", "/captcha", "CaptchaAdmin.Get"},
    {"PATCH", "/captcha", "CaptchaAdmin.Patch"},
    {"POST", "/captcha/test", "CaptchaAdmin.Test"},
};

constexpr RouteRow kTenantSelf[] = {
    {"GET", "/", "TenantSelf.Get"},
    {"POST", "/auth-providers", "TenantSelf.CreateProvider"},
    {"PATCH", "/auth-providers/{name}", "TenantSelf.UpdateProvider"},
    {"DELETE", "/auth-providers/{name}", "TenantSelf.DeleteProvider"},
    {"POST", "/auth-providers/{name}/test", "TenantSelf.TestProvider"},
    {"POST", "/domains", "TenantSelf.AddDomain"},
    {"POST", "/domains/{id}/check", "TenantSelf.CheckDomain"},
    {"PUT", "/domains/{id}/certificate", "TenantSelf.SetCertificate"},
    {"DELETE", "/domains/{id}/certificate", "TenantSelf.DeleteCertificate"},
    {"DELETE", "/domains/{id}", "TenantSelf.DeleteDomain"},
    {"PUT", "/insecure", "TenantSelf.SetInsecure"},
};

constexpr RouteRow kProviders[] = {
    {"GET", "/", "Providers.List"},
    {"POST", "/", "Providers.Create"},
    {"GET", "/realm-suggestion", "Providers.RealmSuggestion"},
    {"GET", "/{id}", "Providers.Get"},
    {"PATCH", "/{id}", "Providers.Update"},
    {"DELETE", "/{id}", "Providers.Delete"},
    {"POST", "/{id}/storages", "Providers.LinkStorage"},
    {"DELETE", "/{id}/storages/{storageID}", "Providers.UnlinkStorage"},
};

constexpr RouteRow kTenancy[] = {
    {"GET", "/tenancy", "TenancyAdmin.Get"},
    {"PUT", "/tenancy", "TenancyAdmin.Put"},
};

constexpr RouteRow kE2EPolicy[] = {
    {"GET", "/", "E2EPolicyAdmin.Get"},
    {"PATCH", "/", "E2EPolicyAdmin.Patch"},
    {"GET", "/tenants", "E2EPolicyAdmin.Tenants"},
    {"PATCH", "/tenants/{id}", "E2EPolicyAdmin.PatchTenant"},
    {"GET", "/requests", "E2EPolicyAdmin.ListRequests"},
    {"POST", "/requests/{id}/approve", "E2EPolicyAdmin.ApproveRequest"},
    {"POST", "/requests/{id}/reject", "E2EPolicyAdmin.RejectRequest"},
};

constexpr RouteRow kAITokens[] = {
    {"GET", "/", "AITokens.List"},
    {"POST", "/", "AITokens.Create"},
    {"PATCH", "/{id}", "AITokens.Update"},
    {"DELETE", "/{id}", "AITokens.Delete"},
};

constexpr RouteRow kUpdate[] = {
    {"GET", "/update", "Update.Status"},
    {"POST", "/update/check", "Update.Check"},
    {"POST", "/update/apply", "Update.Apply"},
};

constexpr RouteRow kTools[] = {
    {"GET", "/thumbnails/repair", "ThumbRepair.Status"},
    {"POST", "/thumbnails/repair", "ThumbRepair.Start"},
    {"GET", "/thumbnails/problems", "ThumbRepair.Problems"},
    {"GET", "/thumbnails/generators", "ThumbRepair.Generators"},
    {"GET", "/thumbnails/settings", "ThumbRepair.Settings"},
    {"PATCH", "/thumbnails/settings", "ThumbRepair.UpdateSettings"},
};

constexpr RouteRow kTrash[] = {
    {"POST", "/empty", "Trash.AdminEmpty"},
    {"GET", "/empty", "Trash.EmptyStatus"},
    {"GET", "/empty/preview", "Trash.EmptyPreview"},
    {"POST", "/purge", "Trash.PurgeBatch"},
    {"DELETE", "/{id}", "Trash.Purge"},
};

constexpr RouteRow kVersions[] = {
    {"DELETE", "/{id}", "Versions.HardDelete"},
};

constexpr RouteRow kExternal[] = {
    {"GET", "/", "ExternalAdmin.List"},
    {"PATCH", "/{name}", "ExternalAdmin.Update"},
    {"POST", "/{name}/test", "ExternalAdmin.Test"},
};

constexpr RouteRow kAuthProviders[] = {
    {"GET", "/", "AuthProviders.List"},
    {"POST", "/", "AuthProviders.Create"},
    {"PATCH", "/{name}", "AuthProviders.Update"},
    {"DELETE", "/{name}", "AuthProviders.Delete"},
    {"PUT", "/{name}/tenants", "AuthProviders.SetTenants"},
    {"POST", "/{name}/test", "AuthProviders.Test"},
    {"GET", "/{name}/sync", "AuthProviders.SyncStatus"},
    {"POST", "/{name}/sync", "AuthProviders.SyncStart"},
};

constexpr RouteRow kSearch[] = {
    {"GET", "/stats", "SearchAdmin.Stats"},
    {"POST", "/rebuild", "SearchAdmin.Rebuild"},
    {"GET", "/settings", "SearchAdmin.Settings"},
    {"PATCH", "/settings", "SearchAdmin.UpdateSettings"},
};

constexpr RouteRow kQueue[] = {
    {"POST", "/queue/{id}/retry", "Queue.Retry"},
    {"DELETE", "/queue/{id}", "Queue.Cancel"},
};

constexpr RouteRow kNotifications[] = {
    {"GET", "/", "Notifications.AdminList"},
    {"POST", "/test", "Notifications.AdminTest"},
    {"GET", "/webhook-config", "Notifications.AdminWebhookConfig"},
    {"PATCH", "/webhook-config", "Notifications.AdminUpdateWebhookConfig"},
    {"GET", "/digest", "Notifications.AdminDigest"},
    {"PATCH", "/digest", "Notifications.AdminUpdateDigest"},
    {"GET", "/push", "Notifications.AdminPush"},
    {"POST", "/push/rotate", "Notifications.AdminPushRotate"},
};

constexpr RouteRow kWebhooks[] = {
    {"GET", "/", "WebhooksAdmin.List"},
    {"POST", "/", "WebhooksAdmin.Create"},
    {"PATCH", "/{id}", "WebhooksAdmin.Update"},
    {"DELETE", "/{id}", "WebhooksAdmin.Delete"},
    {"POST", "/{id}/test", "WebhooksAdmin.Test"},
};

constexpr RouteRow kReplicaRules[] = {
    {"GET", "/", "Replica.ListRules"},
    {"POST", "/", "Replica.CreateRule"},
    {"PATCH", "/{id}", "Replica.UpdateRule"},
    {"DELETE", "/{id}", "Replica.DeleteRule"},
};

constexpr RouteRow kReplicaFailures[] = {
    {"GET", "/", "Replica.ListFailures"},
    {"GET", "/count", "Replica.CountFailures"},
};

constexpr RouteRow kReplica[] = {
    {"POST", "/fix", "Replica.FixAll"},
    {"POST", "/fix-one", "Replica.FixOne"},
    {"GET", "/initial-copies", "Replica.InitialCopies"},
    {"POST", "/initial-copies/{storage_id}/restart", "Replica.RestartInitialCopy"},
    {"GET", "/links", "Replica.ListLinks"},
    {"PUT", "/links/{storage_id}", "Replica.SetLinkFolder"},
    {"GET", "/report", "Replica.GetReport"},
    {"POST", "/report/run-now", "Replica.RunReportNow"},
    {"GET", "/settings", "Replica.GetSettings"},
    {"PATCH", "/settings", "Replica.UpdateSettings"},
};

// The administrator group, on the "/api/admin" sub-router.
void administratorRoutes(http::Router& admin, const RouteEnv& env) {
  http::Middleware confine = env.guards.Confine();
  AddRows(admin, env, kRoles);
  MountRows(admin, env, "/plugins", kPlugins);
  MountRows(admin, env, "/plugin-requests", kPluginRequests);
  MountRows(admin, env, "/app-plugins", kAppPlugins);
  MountRows(admin, env, "/file-types", kFileTypes, &confine);
  MountRows(admin, env, "/storages", kStorages);
  MountRows(admin, env, "/replication-targets", kReplicationTargets);
  MountRows(admin, env, "/settings", kSettings);
  MountRows(admin, env, "/templates", kTemplates);
  MountRows(admin, env, "/themes", kThemes);
  AddRows(admin, env, kInstance);
  MountRows(admin, env, "/login-security", kLoginSecurity);
  AddRows(admin, env, kArchivesAssistant);
  AddRows(admin, env, kCaptchaAdmin);
  MountRows(admin, env, "/tenant", kTenantSelf);
  MountRows(admin, env, "/providers", kProviders);
  AddRows(admin, env, kTenancy);
  MountRows(admin, env, "/e2e", kE2EPolicy);
  MountRows(admin, env, "/ai-tokens", kAITokens);
  AddRows(admin, env, kUpdate);
  MountRows(admin, env, "/tools", kTools, &confine);
  MountRows(admin, env, "/trash", kTrash);
  MountRows(admin, env, "/versions", kVersions);
  MountRows(admin, env, "/external", kExternal);
  MountRows(admin, env, "/auth-providers", kAuthProviders);
  MountRows(admin, env, "/search", kSearch);
  AddRows(admin, env, kQueue);
  MountRows(admin, env, "/notifications", kNotifications);
  MountRows(admin, env, "/webhooks", kWebhooks);
  admin.Route("/replica", [&](http::Router& replica) {
    MountRows(replica, env, "/rules", kReplicaRules);
    MountRows(replica, env, "/failures", kReplicaFailures);
    AddRows(replica, env, kReplica);
  });
}

}  // namespace

http::Middleware metricsSupertenantOnly() {
  return [](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      auto scope = tenant::FromContext(r.Context());
      if (scope && !scope->IsSupertenant) {
        http::NotFound(w, r);
        return;
      }
      next(w, r);
    };
  };
}

void AdminGroup(http::Router& r, const RouteEnv& env, const http::Middleware& tenant) {
  Guards& g = env.guards;
  r.Group([&](http::Router& group) {
    group.Use(g.SignIn(true));
    group.Use(tenant);
    group.Use(g.Audit());
    group.With({g.RequireAdmin(), metricsSupertenantOnly()}).Handle("/metrics", env.H("metrics.Handler"));
    group.Route("/api/admin", [&](http::Router& admin) {
      admin.Group([&](http::Router& delegated) {
        AddRows(delegated, env, kDelegatedUsers);
        AddRows(delegated, env, kDelegatedRest);
      });
      admin.Group([&](http::Router& administrator) {
        administrator.Use(g.RequireAdmin());
        administratorRoutes(administrator, env);
      });
    });
  });
}

}  // namespace tavmo::routes
