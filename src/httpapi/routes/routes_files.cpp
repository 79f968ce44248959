#include "httpapi/routes/routes.h"

namespace tavmo::routes {
namespace {

constexpr RouteRow kManager[] = {
    {"POST", "/ws-ticket", "WS.Ticket"},
    {"GET", "/manager", "Manager.List"},
    {"POST", "/manager", "Manager.Mutate"},
    {"GET", "/pdf/{name}", "Manager.PDF"},
    {"GET", "/stat", "Manager.Stat"},
    {"GET", "/read", "Manager.Read"},
    {"GET", "/manager/trash", "Trash.List"},
    {"POST", "/manager/trash/same", "Trash.Same"},
    {"POST", "/manager/restore", "Trash.Restore", kW},
    {"GET", "/manager/shared-with-me", "Shared.SharedWithMe"},
    {"GET", "/search", "Search.Search"},
    {"POST", "/search", "Search.Search"},
    {"POST", "/search/match", "Search.MatchNames"},
    {"POST", "/save-text", "SaveText.Save", kW},
};

constexpr RouteRow kOps[] = {
    {"GET", "/ops", "Ops.List"},
    {"POST", "/ops", "Ops.Submit"},
    {"GET", "/ops/{id}", "Ops.Status"},
    {"POST", "/ops/{id}/cancel", "Ops.Cancel", kW},
    {"POST", "/copy", "Ops.SubmitCopy", kW},
    {"POST", "/move", "Ops.SubmitMove", kW},
    {"POST", "/delete", "Ops.SubmitDelete", kD},
    {"POST", "/upload/begin", "StagedUpload.Begin", kW},
    {"PUT", "/upload/{id}", "StagedUpload.Put", kW},
    {"GET", "/upload/{id}", "StagedUpload.Status"},
    {"POST", "/upload/{id}/commit", "StagedUpload.Commit", kW},
    {"DELETE", "/upload/{id}", "StagedUpload.Abort", kW},
    {"POST", "/archive/list", "Archive.List"},
    {"POST", "/archive/extract", "Archive.Extract", kW},
    {"POST", "/archive/create", "Archive.Create", kW},
    {"POST", "/archive/add", "Archive.Add", kW},
    {"POST", "/archive/download", "Archive.DownloadTicket"},
};

constexpr RouteRow kSharing[] = {
    {"GET", "/share", "Share.HandleList"},
    {"POST", "/share", "Share.HandleCreate", kW},
    {"DELETE", "/share/{id}", "Share.HandleDelete", kW},
    {"GET", "/short-links", "ShortLinks.Get"},
    {"POST", "/short-links", "ShortLinks.Post", kW},
    {"GET", "/permissions", "Grants.List"},
    {"POST", "/permissions", "Grants.Create", kW},
    {"PATCH", "/permissions/{id}", "Grants.Update", kW},
    {"DELETE", "/permissions/{id}", "Grants.Delete", kW},
    {"GET", "/permissions/resolve", "Grants.Resolve"},
    {"GET", "/permissions/users", "Grants.SearchUsers"},
    {"GET", "/permissions/groups", "Grants.SearchGroups"},
    {"PATCH", "/permissions/groups/{id}", "Grants.UpdateGroup", kW},
    {"DELETE", "/permissions/groups/{id}", "Grants.DeleteGroup", kW},
    {"POST", "/permissions/invite", "Grants.Invite", kW},
    {"POST", "/permissions/share-mail", "Grants.ShareMail", kW},
    {"GET", "/permissions/share-message", "Grants.ShareMessage"},
    {"GET", "/onlyoffice/config", "OnlyOffice.Config"},
    {"POST", "/onlyoffice/config", "OnlyOffice.Config"},
    {"GET", "/onlyoffice/diagnose", "OnlyOffice.Diagnose"},
    {"POST", "/onlyoffice/session", "OnlyOffice.Session"},
};

constexpr RouteRow kMeta[] = {
    {"GET", "/manager/tagged", "Meta.TaggedNodes"},
    {"GET", "/comments", "Comments.List"},
    {"POST", "/comments", "Comments.Create", Perm("comments.write")},
    {"DELETE", "/comments/{id}", "Comments.Delete"},
    {"GET", "/quota/me", "Quota.Me"},
    {"GET", "/quota/storages", "Quota.StorageUsage"},
};

constexpr RouteRow kTags[] = {
    {"GET", "/", "Meta.GetTags"},
    {"POST", "/", "Meta.SetTags", Perm("files.tag")},
    {"GET", "/all", "Meta.ListAllTags"},
};
constexpr RouteRow kStar[] = {
    {"POST", "/", "Meta.SetStar"},
    {"GET", "/list", "Meta.ListStarred"},
};
constexpr RouteRow kRecent[] = {
    {"GET", "/", "Meta.ListRecent"},
    {"POST", "/", "Meta.SetRecent"},
};
constexpr RouteRow kViewPrefs[] = {
    {"GET", "/", "ViewPrefs.Get"},
    {"PUT", "/", "ViewPrefs.Put"},
};
constexpr RouteRow kDrafts[] = {
    {"GET", "/", "Manager.ListDrafts"},
    {"POST", "/", "Manager.CreateDraft", kW},
    {"GET", "/count", "Manager.CountDrafts"},
    {"GET", "/{key}", "Manager.GetDraft"},
    {"POST", "/{key}/save", "Manager.SaveDraft", kW},
    {"DELETE", "/{key}", "Manager.DiscardDraft", kD},
};
constexpr RouteRow kVersions[] = {
    {"GET", "/", "Versions.List"},
    {"POST", "/restore", "Versions.Restore", kW},
    {"POST", "/snapshot", "Versions.Snapshot", kW},
};

constexpr RouteRow kE2E[] = {
    {"POST", "/e2e/escrow/challenge", "E2E.EscrowChallenge"},
    {"POST", "/e2e/escrow/used", "E2E.EscrowUsed"},
    {"POST", "/e2e/password-changed", "E2E.PasswordChanged", kW},
    {"POST", "/e2e/cleanup", "E2E.Cleanup", kW},
    {"GET", "/e2e/requests", "E2EPolicyFiles.MyRequests"},
    {"POST", "/e2e/requests", "E2EPolicyFiles.CreateRequest", kW},
    {"POST", "/e2e/allowed", "E2EPolicyFiles.Allowed"},
    {"POST", "/e2e/vault/create", "E2EVault.Create", kW},
    {"GET", "/e2e/vault/state", "E2EVault.State"},
    {"GET", "/e2e/vault/list", "E2EVault.List"},
    {"POST", "/e2e/vault/lock", "E2EVault.Lock", kW},
    {"POST", "/e2e/vault/lock/renew", "E2EVault.Renew", kW},
    {"POST", "/e2e/vault/lock/release", "E2EVault.Release", kW},
    {"POST", "/e2e/vault/lock/break", "E2EVault.Break", kW},
    {"PUT", "/e2e/vault/pack", "E2EVault.PutPack", kW},
    {"PUT", "/e2e/vault/index", "E2EVault.PutIndex", kW},
    {"POST", "/e2e/vault/delete", "E2EVault.Delete", kW, kD},
    {"GET", "/e2e/vault/prefs", "E2EVault.GetPrefs"},
    {"PUT", "/e2e/vault/prefs", "E2EVault.PutPrefs"},
};

constexpr RouteRow kPlugins[] = {
    {"GET", "/actions", "AppPlugins.Actions"},
    {"GET", "/users", "AppPlugins.Users"},
    {"POST", "/actions/{plugin}/{action}/run", "AppPlugins.Run", Perm("plugins.run")},
    {"GET", "/views/{plugin}/{view}", "AppPlugins.View"},
    {"POST", "/views/{plugin}/{view}/event", "AppPlugins.ViewEvent", Perm("plugins.run")},
    {"PUT", "/ui/{plugin}/{view}/save", "AppPlugins.UISave", kW, Perm("plugins.run")},
    {"POST", "/ui/{plugin}/{view}/call", "AppPlugins.UICall", Perm("plugins.run")},
    {"GET", "/ui/{plugin}/{view}/read", "AppPlugins.UIRead", Perm("plugins.run")},
};

constexpr RouteRow kCoEdit[] = {
    {"POST", "/join", "CoEdit.Join"},
    {"POST", "/{sid}/append", "CoEdit.Append", kW},
    {"POST", "/{sid}/lease", "CoEdit.Lease", kW},
    {"POST", "/{sid}/key", "CoEdit.Key", kW},
    {"POST", "/{sid}/ticket", "CoEdit.Ticket"},
    {"POST", "/{sid}/leave", "CoEdit.Leave"},
    {"PUT", "/{sid}/blob/{name}", "CoEdit.PutBlob", kW},
    {"GET", "/{sid}/blob/{name}", "CoEdit.GetBlob"},
};

constexpr RouteRow kAssistant[] = {
    {"GET", "/", "Assistant.Me"},
    {"PUT", "/prefs", "Assistant.SetPrefs"},
    {"GET", "/conversations", "Assistant.List"},
    {"DELETE", "/conversations", "Assistant.DeleteAll"},
    {"GET", "/conversations/{id}", "Assistant.Get"},
    {"DELETE", "/conversations/{id}", "Assistant.Delete"},
    {"POST", "/chat", "Assistant.Chat"},
    {"POST", "/conversations/{id}/decide", "Assistant.Decide"},
    {"POST", "/conversations/{id}/undo", "Assistant.Undo"},
};

}  // namespace

void FileRoutes(http::Router& files, const RouteEnv& env) {
  AddRows(files, env, kManager);
  AddRows(files, env, kOps);
  AddRows(files, env, kSharing);
  AddRows(files, env, kMeta);
  MountRows(files, env, "/manager/tags", kTags);
  MountRows(files, env, "/manager/star", kStar);
  MountRows(files, env, "/manager/recent", kRecent);
  MountRows(files, env, "/manager/view-prefs", kViewPrefs);
  MountRows(files, env, "/drafts", kDrafts);
  MountRows(files, env, "/versions", kVersions);
  AddRows(files, env, kE2E);
  files.Route("/plugins", [&](http::Router& plugins) {
    AddRows(plugins, env, kPlugins);
    http::Middleware run = env.guards.RequirePermission("plugins.run");
    plugins.With(run).Route("/ui/{plugin}/{view}/coedit", [&](http::Router& co) { AddRows(co, env, kCoEdit); });
  });
  MountRows(files, env, "/assistant", kAssistant);
}

}  // namespace tavmo::routes
