#include "httpapi/routes/routes.h"

namespace tavmo::routes {
namespace {

constexpr GuardSpec kR = Scope("read");
constexpr GuardSpec kSW = Scope("write");

constexpr RouteRow kAIFiles[] = {
    {"GET", "/root", "AI.Root"},
    {"GET", "/files", "AI.List", kR},
    {"GET", "/info", "AI.Info", kR},
    {"GET", "/download", "AI.Download", kR},
    {"GET", "/search", "AI.Search", kR},
    {"GET", "/tags", "AI.TagsGet", kR},
    {"POST", "/upload", "AI.Upload", kSW},
    {"POST", "/upload/ticket", "AI.UploadTicket", kSW},
    {"POST", "/mkdir", "AI.Mkdir", kSW},
    {"POST", "/move", "AI.Move", kSW},
    {"POST", "/tags", "AI.TagsSet", kSW, Perm("files.tag")},
    {"POST", "/delete", "AI.Delete", Scope("delete")},
    {"POST", "/share", "AI.Share", kSW},
    {"POST", "/unshare", "AI.Unshare", kSW},
    {"POST", "/zip", "AI.Zip", kSW},
    {"POST", "/unzip", "AI.Unzip", kSW},
    {"POST", "/copy", "AI.Copy", kSW},
    {"GET", "/apps/actions", "AI.AppActions", kR},
    {"POST", "/apps/run", "AI.AppRun", kSW},
    {"POST", "/convert", "AI.Convert", kSW},
    {"GET", "/ops", "AI.OpsList", kR},
    {"GET", "/ops/{id}", "AI.OpGet", kR},
    {"POST", "/ops/{id}/cancel", "AI.OpCancel", kSW},
    {"GET", "/trash", "AI.TrashList", kR},
    {"POST", "/trash/restore", "AI.TrashRestore", kSW},
    {"GET", "/versions", "AI.VersionsList", kR},
    {"POST", "/versions/restore", "AI.VersionRestore", kSW},
    {"POST", "/versions/snapshot", "AI.VersionSnapshot", kSW},
    {"POST", "/archive/create", "AI.ArchiveCreate", kSW},
    {"POST", "/archive/extract", "AI.ArchiveExtract", kSW},
    {"GET", "/shares", "AI.SharesList", kR},
    {"POST", "/share/request", "AI.FileRequest", kSW},
    {"GET", "/notifications", "AI.NotificationsList", kR},
    {"POST", "/notifications/read", "AI.NotificationRead", kR},
    {"POST", "/star", "AI.Star", kSW},
    {"GET", "/comments", "AI.CommentsList", kR},
    {"POST", "/comments", "AI.CommentAdd", kR},
    {"POST", "/comments/{id}/delete", "AI.CommentDelete", kR},
    {"GET", "/permissions", "AI.PermissionsList", kR},
    {"GET", "/permissions/users", "AI.PermissionUsers", kR},
    {"POST", "/permissions", "AI.PermissionSet", kSW},
    {"POST", "/permissions/{id}/revoke", "AI.PermissionRevoke", kSW},
    {"*", "/mcp", "AIMCP", Scope("mcp")},
};

}  // namespace

void AIRoutes(http::Router& r, const RouteEnv& env, const http::Middleware& tenant) {
  Guards& g = env.guards;
  r.Route("/api/ai", [&](http::Router& ai) {
    ai.Use(g.APIToken(true));
    ai.Use(tenant);
    ai.Use(g.Audit());
    ai.Use(g.RequirePermission("ai.use"));
    AddRows(ai, env, kAIFiles);
    // The AI administration registers its own routes below "/admin".
    ai.With(g.RequireAdminToken()).Mount("/admin", env.H("AIAdmin.Register"));
  });
}

}  // namespace tavmo::routes
