#include "httpapi/routes/routes.h"

namespace tavmo::routes {
namespace {

constexpr RouteRow kAccount[] = {
    {"GET", "/api/auth/me", "AuthSelf.Me"},
    {"GET", "/api/auth/me/permissions", "PermissionsAdmin.MyPermissions"},
    {"GET", "/api/me/custom-css", "CustomCSS.Get"},
    {"PATCH", "/api/auth/profile", "AuthSelf.UpdateProfile", kW, Perm("account.edit")},
    {"POST", "/api/auth/password", "AuthSelf.ChangePassword", kW, Perm("account.edit")},
    {"POST", "/api/auth/totp/enroll", "AuthSelf.TotpEnroll", kW},
    {"POST", "/api/auth/totp/verify", "AuthSelf.TotpVerify", kW},
    {"POST", "/api/auth/totp/disable", "AuthSelf.TotpDisable", kW},
    {"POST", "/api/auth/account/check", "AuthSelf.CheckAccount"},
};

// Behind the personal-caller guard of their inner group.
constexpr RouteRow kCredentials[] = {
    {"GET", "/api/auth/s3-keys", "S3Keys.List"},
    {"POST", "/api/auth/s3-keys", "S3Keys.Create", Perm("access.s3")},
    {"POST", "/api/auth/s3-keys/{id}/state", "S3Keys.SetState", Perm("access.s3")},
    {"DELETE", "/api/auth/s3-keys/{id}", "S3Keys.Delete"},
    {"GET", "/api/auth/ssh-keys", "SSHKeys.List"},
    {"POST", "/api/auth/ssh-keys", "SSHKeys.Create", Perm("access.sftp")},
    {"POST", "/api/auth/ssh-keys/{id}/state", "SSHKeys.SetState", Perm("access.sftp")},
    {"DELETE", "/api/auth/ssh-keys/{id}", "SSHKeys.Delete"},
    {"GET", "/api/auth/nfs-exports", "NFSExports.List"},
    {"POST", "/api/auth/nfs-exports", "NFSExports.Create", Perm("access.nfs")},
    {"POST", "/api/auth/nfs-exports/{id}/state", "NFSExports.SetState", Perm("access.nfs")},
    {"DELETE", "/api/auth/nfs-exports/{id}", "NFSExports.Delete"},
    {"GET", "/api/tokens", "SelfTokens.List"},
    {"POST", "/api/tokens", "SelfTokens.Create", Perm("access.api")},
    {"PATCH", "/api/tokens/{id}", "SelfTokens.Update", Perm("access.api")},
    {"DELETE", "/api/tokens/{id}", "SelfTokens.Delete"},
    {"GET", "/api/auth/uploaders", "Uploaders.List"},
    {"POST", "/api/auth/uploaders", "Uploaders.Create", Perm("access.api")},
    {"PATCH", "/api/auth/uploaders/{id}", "Uploaders.Update", Perm("access.api")},
    {"POST", "/api/auth/uploaders/{id}/key", "Uploaders.RotateKey", Perm("access.api")},
    {"DELETE", "/api/auth/uploaders/{id}", "Uploaders.Delete"},
};

constexpr RouteRow kDesktop[] = {
    {"POST", "/api/auth/desktop/complete", "DesktopAuth.Complete", Perm("access.desktop")},
    {"POST", "/api/auth/connect/check", "DesktopAuth.Check"},
    {"POST", "/api/auth/connect/complete", "DesktopAuth.Complete"},
};

constexpr RouteRow kPrefs[] = {
    {"GET", "/", "UserPrefs.Get"},
    {"PUT", "/", "UserPrefs.Put"},
};

constexpr RouteRow kOpenWith[] = {
    {"GET", "/", "OpenWith.Get"},
    {"DELETE", "/", "OpenWith.Clear"},
    {"PUT", "/{ext}", "OpenWith.Put"},
    {"DELETE", "/{ext}", "OpenWith.Forget"},
};

constexpr RouteRow kShares[] = {
    {"GET", "/", "SharesMine.List"},
    {"GET", "/{id}/pin", "SharesMine.Pin", kPersonal},
};

// The user side of the app store (its MountUser routes).
constexpr RouteRow kAppStoreUser[] = {
    {"GET", "/", "AppStore.Status"},
    {"GET", "/catalog", "AppStore.UserCatalog"},
    {"GET", "/media", "AppStore.UserMedia"},
    {"GET", "/requests", "AppStore.MyRequests"},
    {"POST", "/requests", "AppStore.LeaveRequest"},
};

constexpr RouteRow kNotifications[] = {
    {"GET", "/", "Notifications.List"},
    {"GET", "/unread-count", "Notifications.UnreadCount"},
    {"POST", "/{id}/read", "Notifications.MarkRead"},
    {"POST", "/read-all", "Notifications.MarkAllRead"},
    {"GET", "/settings", "Notifications.GetSettings"},
    {"PATCH", "/settings", "Notifications.UpdateSettings"},
    {"GET", "/push", "Notifications.PushStatus"},
    {"POST", "/push/subscriptions", "Notifications.PushSubscribe"},
    {"DELETE", "/push/subscriptions/{id}", "Notifications.PushRemove"},
    {"POST", "/push/forget", "Notifications.PushForget"},
    {"POST", "/push/test", "Notifications.PushTest"},
};

}  // namespace

void UserAPIGroup(http::Router& r, const RouteEnv& env, const http::Middleware& tenant) {
  Guards& g = env.guards;
  r.Group([&](http::Router& user) {
    user.Use(g.SignIn(true));
    user.Use(g.RequireVerb("read"));
    user.Use(tenant);
    user.Use(g.Audit());
    AddRows(user, env, kAccount);
    user.Group([&](http::Router& own) {
      own.Use(g.RequirePersonalCaller());
      AddRows(own, env, kCredentials);
    });
    AddRows(user, env, kDesktop);
    MountRows(user, env, "/api/me/prefs", kPrefs);
    http::Middleware confine = g.Confine();
    MountRows(user, env, "/api/me/open-with", kOpenWith, &confine);
    MountRows(user, env, "/api/shares", kShares, &confine);
    MountRows(user, env, "/api/app-store", kAppStoreUser);
    MountRows(user, env, "/api/notifications", kNotifications, &confine);
    user.Route("/api/files", [&](http::Router& files) {
      files.Use(confine);
      FileRoutes(files, env);
    });
  });
}

}  // namespace tavmo::routes
