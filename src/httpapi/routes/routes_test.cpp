// The route table against the router: every method, path and guard chain
// the router holds, walked and served, compared with the table below.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "httpapi/routes/route_testkit.h"
#include "httpapi/routes/router.h"
#include "httpapi/routes/routes.h"
#include "lib/http/recorder.h"
#include "lib/http/router.h"

namespace tavmo::routes {
namespace {

// "METHOD PATH | route guards | Action" rows under "[group guards]" lines.
// An action "=NNN" is a route answered by the router itself with NNN.
const char* const kRouteTable = R"TABLE(
[]
GET /api/files/share/{token} | | Share.HandleMetadata
GET /api/public/branding | | PublicAPI.Branding
GET /api/public/ui-locales/{code} | | PublicAPI.UILocale
GET /api/public/strings | | PublicAPI.Strings
GET /api/public/s/{token}/ | | PublicAPI.Share
POST /api/public/s/{token}/pin | | PublicAPI.SharePIN
POST /api/public/s/{token}/event | | PublicAPI.Event
GET /api/public/s/{token}/file/{ref} | | PublicAPI.File
GET /api/public/s/{token}/entries | | PublicAPI.Entries
GET /api/public/s/{token}/slots | | PublicAPI.ShareSlots
GET /api/public/s/{token}/branding | | PublicAPI.ShareBranding
GET /api/public/d/{token}/ | | PublicAPI.DropState
POST /api/public/d/{token}/pin | | PublicAPI.DropPIN
POST /api/public/d/{token}/captcha | | Captcha.DropPass
POST /api/public/d/{token}/upload | | PublicAPI.DropUpload
GET /api/public/d/{token}/slots | | PublicAPI.DropSlots
GET /api/public/d/{token}/branding | | PublicAPI.DropBranding
GET /api/captcha/config | | Captcha.Config
POST /api/captcha/local/challenge | | Captcha.LocalChallenge
* /p/{token} | | =301
* /p/{token}/* | | =301
* /api/p/{token} | | =301
* /api/p/{token}/* | | =301
GET /s/{token} | | Share.HandleDownload
POST /s/{token} | | Share.HandleDownload
GET /s/{token}/f/* | | Share.HandleBrowseFile
GET /s/{token}/* | | Share.HandleFolderPage
GET /d/{token} | | Drop.Page
POST /d/{token} | | Drop.Upload
PUT /u/{ticket} | | TicketUpload.Upload
POST /u/{ticket} | | TicketUpload.Upload
POST /api/uploads | | Uploads.Upload
POST /api/storages/{id}/watch/events | | StorageWatch.Events
GET /x/{token} | | UploadDelete.Page
POST /x/{token} | | UploadDelete.Delete
GET /z/{ticket} | | Archive.DownloadArchive
GET /_print/ | | printframe.Handler
HEAD /_print/ | | printframe.Handler
GET /api/files/onlyoffice/fetch | | OnlyOffice.Fetch
POST /api/files/onlyoffice/callback | | OnlyOffice.Callback
GET /api/tls/ask | | TLSHooks.Ask
GET /api/tls/certificate | | TLSHooks.Certificate
POST /api/auth/login | | Auth.Login
POST /api/auth/handoff | | Auth.Handoff
POST /api/auth/logout | | Auth.Logout
GET /api/auth/methods | | Auth.Methods
GET /api/auth/oidc/start | | Auth.OIDCStart
GET /api/auth/oidc/callback | | Auth.OIDCCallback
GET /api/auth/oidc/done | | Auth.OIDCDone
GET /api/auth/whoami | | Auth.WhoAmI
POST /api/auth/desktop/exchange | | DesktopAuth.Exchange
POST /api/auth/connect/exchange | | DesktopAuth.ConnectExchange
POST /api/oauth/register | | MCPOAuth.Register
POST /api/oauth/token | | MCPOAuth.Token
POST /api/oauth/revoke | | MCPOAuth.Revoke
GET /api/branding | | Branding.Get
GET /api/appearance | | Appearance.Get
* /s3/* | | s3api.Handler
* /dav/* | | dav.Handler
GET /healthz | | =200
GET / | | =302
GET /admin/* | | =404
GET /embed.js | | =404
[signin? tenant]
GET /api/oauth/authorize | | MCPOAuth.Authorize
POST /api/oauth/authorize | | MCPOAuth.Authorize
[signin? verb:read tenant confine]
GET /api/files/thumb/{id} | | Thumb.Serve
[annotate-token annotate-user]
GET /api/capabilities | | Capabilities.Get
GET /api/files/capabilities | | Capabilities.Get
[signin? verb:read tenant]
GET /api/ws | | WS.Handle
GET /api/coedit/ws | | CoEdit.Socket
[signin verb:read tenant audit]
GET /api/auth/me | | AuthSelf.Me
GET /api/auth/me/permissions | | PermissionsAdmin.MyPermissions
GET /api/me/custom-css | | CustomCSS.Get
PATCH /api/auth/profile | verb:write perm:account.edit | AuthSelf.UpdateProfile
POST /api/auth/password | verb:write perm:account.edit | AuthSelf.ChangePassword
POST /api/auth/totp/enroll | verb:write | AuthSelf.TotpEnroll
POST /api/auth/totp/verify | verb:write | AuthSelf.TotpVerify
POST /api/auth/totp/disable | verb:write | AuthSelf.TotpDisable
POST /api/auth/account/check | | AuthSelf.CheckAccount
GET /api/auth/s3-keys | personal | S3Keys.List
POST /api/auth/s3-keys | personal perm:access.s3 | S3Keys.Create
POST /api/auth/s3-keys/{id}/state | personal perm:access.s3 | S3Keys.SetState
DELETE /api/auth/s3-keys/{id} | personal | S3Keys.Delete
GET /api/auth/ssh-keys | personal | SSHKeys.List
POST /api/auth/ssh-keys | personal perm:access.sftp | SSHKeys.Create
POST /api/auth/ssh-keys/{id}/state | personal perm:access.sftp | SSHKeys.SetState
DELETE /api/auth/ssh-keys/{id} | personal | SSHKeys.Delete
GET /api/auth/nfs-exports | personal | NFSExports.List
POST /api/auth/nfs-exports | personal perm:access.nfs | NFSExports.Create
POST /api/auth/nfs-exports/{id}/state | personal perm:access.nfs | NFSExports.SetState
DELETE /api/auth/nfs-exports/{id} | personal | NFSExports.Delete
GET /api/tokens | personal | SelfTokens.List
POST /api/tokens | personal perm:access.api | SelfTokens.Create
PATCH /api/tokens/{id} | personal perm:access.api | SelfTokens.Update
DELETE /api/tokens/{id} | personal | SelfTokens.Delete
GET /api/auth/uploaders | personal | Uploaders.List
POST /api/auth/uploaders | personal perm:access.api | Uploaders.Create
PATCH /api/auth/uploaders/{id} | personal perm:access.api | Uploaders.Update
POST /api/auth/uploaders/{id}/key | personal perm:access.api | Uploaders.RotateKey
DELETE /api/auth/uploaders/{id} | personal | Uploaders.Delete
POST /api/auth/desktop/complete | perm:access.desktop | DesktopAuth.Complete
POST /api/auth/connect/check | | DesktopAuth.Check
POST /api/auth/connect/complete | | DesktopAuth.Complete
GET /api/me/prefs/ | | UserPrefs.Get
PUT /api/me/prefs/ | | UserPrefs.Put
GET /api/me/open-with/ | confine | OpenWith.Get
DELETE /api/me/open-with/ | confine | OpenWith.Clear
PUT /api/me/open-with/{ext} | confine | OpenWith.Put
DELETE /api/me/open-with/{ext} | confine | OpenWith.Forget
GET /api/shares/ | confine | SharesMine.List
GET /api/shares/{id}/pin | confine personal | SharesMine.Pin
GET /api/app-store/ | | AppStore.Status
GET /api/app-store/catalog | | AppStore.UserCatalog
GET /api/app-store/media | | AppStore.UserMedia
GET /api/app-store/requests | | AppStore.MyRequests
POST /api/app-store/requests | | AppStore.LeaveRequest
GET /api/notifications/ | confine | Notifications.List
GET /api/notifications/unread-count | confine | Notifications.UnreadCount
POST /api/notifications/{id}/read | confine | Notifications.MarkRead
POST /api/notifications/read-all | confine | Notifications.MarkAllRead
GET /api/notifications/settings | confine | Notifications.GetSettings
PATCH /api/notifications/settings | confine | Notifications.UpdateSettings
GET /api/notifications/push | confine | Notifications.PushStatus
POST /api/notifications/push/subscriptions | confine | Notifications.PushSubscribe
DELETE /api/notifications/push/subscriptions/{id} | confine | Notifications.PushRemove
POST /api/notifications/push/forget | confine | Notifications.PushForget
POST /api/notifications/push/test | confine | Notifications.PushTest
[signin verb:read tenant audit confine]
POST /api/files/ws-ticket | | WS.Ticket
GET /api/files/manager | | Manager.List
POST /api/files/manager | | Manager.Mutate
GET /api/files/pdf/{name} | | Manager.PDF
GET /api/files/stat | | Manager.Stat
GET /api/files/read | | Manager.Read
GET /api/files/manager/trash | | Trash.List
POST /api/files/manager/trash/same | | Trash.Same
POST /api/files/manager/restore | verb:write | Trash.Restore
GET /api/files/manager/shared-with-me | | Shared.SharedWithMe
GET /api/files/search | | Search.Search
POST /api/files/search | | Search.Search
POST /api/files/search/match | | Search.MatchNames
POST /api/files/save-text | verb:write | SaveText.Save
GET /api/files/ops | | Ops.List
POST /api/files/ops | | Ops.Submit
GET /api/files/ops/{id} | | Ops.Status
POST /api/files/ops/{id}/cancel | verb:write | Ops.Cancel
POST /api/files/copy | verb:write | Ops.SubmitCopy
POST /api/files/move | verb:write | Ops.SubmitMove
POST /api/files/delete | verb:delete | Ops.SubmitDelete
POST /api/files/upload/begin | verb:write | StagedUpload.Begin
PUT /api/files/upload/{id} | verb:write | StagedUpload.Put
GET /api/files/upload/{id} | | StagedUpload.Status
POST /api/files/upload/{id}/commit | verb:write | StagedUpload.Commit
DELETE /api/files/upload/{id} | verb:write | StagedUpload.Abort
POST /api/files/archive/list | | Archive.List
POST /api/files/archive/extract | verb:write | Archive.Extract
POST /api/files/archive/create | verb:write | Archive.Create
POST /api/files/archive/add | verb:write | Archive.Add
POST /api/files/archive/download | | Archive.DownloadTicket
GET /api/files/share | | Share.HandleList
POST /api/files/share | verb:write | Share.HandleCreate
DELETE /api/files/share/{id} | verb:write | Share.HandleDelete
GET /api/files/short-links | | ShortLinks.Get
POST /api/files/short-links | verb:write | ShortLinks.Post
GET /api/files/permissions | | Grants.List
POST /api/files/permissions | verb:write | Grants.Create
PATCH /api/files/permissions/{id} | verb:write | Grants.Update
DELETE /api/files/permissions/{id} | verb:write | Grants.Delete
GET /api/files/permissions/resolve | | Grants.Resolve
GET /api/files/permissions/users | | Grants.SearchUsers
GET /api/files/permissions/groups | | Grants.SearchGroups
PATCH /api/files/permissions/groups/{id} | verb:write | Grants.UpdateGroup
DELETE /api/files/permissions/groups/{id} | verb:write | Grants.DeleteGroup
POST /api/files/permissions/invite | verb:write | Grants.Invite
POST /api/files/permissions/share-mail | verb:write | Grants.ShareMail
GET /api/files/permissions/share-message | | Grants.ShareMessage
GET /api/files/onlyoffice/config | | OnlyOffice.Config
POST /api/files/onlyoffice/config | | OnlyOffice.Config
GET /api/files/onlyoffice/diagnose | | OnlyOffice.Diagnose
POST /api/files/onlyoffice/session | | OnlyOffice.Session
GET /api/files/manager/tagged | | Meta.TaggedNodes
GET /api/files/comments | | Comments.List
POST /api/files/comments | perm:comments.write | Comments.Create
DELETE /api/files/comments/{id} | | Comments.Delete
GET /api/files/quota/me | | Quota.Me
GET /api/files/quota/storages | | Quota.StorageUsage
GET /api/files/manager/tags/ | | Meta.GetTags
POST /api/files/manager/tags/ | perm:files.tag | Meta.SetTags
GET /api/files/manager/tags/all | | Meta.ListAllTags
POST /api/files/manager/star/ | | Meta.SetStar
GET /api/files/manager/star/list | | Meta.ListStarred
GET /api/files/manager/recent/ | | Meta.ListRecent
POST /api/files/manager/recent/ | | Meta.SetRecent
GET /api/files/manager/view-prefs/ | | ViewPrefs.Get
PUT /api/files/manager/view-prefs/ | | ViewPrefs.Put
GET /api/files/drafts/ | | Manager.ListDrafts
POST /api/files/drafts/ | verb:write | Manager.CreateDraft
GET /api/files/drafts/count | | Manager.CountDrafts
GET /api/files/drafts/{key} | | Manager.GetDraft
POST /api/files/drafts/{key}/save | verb:write | Manager.SaveDraft
DELETE /api/files/drafts/{key} | verb:delete | Manager.DiscardDraft
GET /api/files/versions/ | | Versions.List
POST /api/files/versions/restore | verb:write | Versions.Restore
POST /api/files/versions/snapshot | verb:write | Versions.Snapshot
POST /api/files/e2e/escrow/challenge | | E2E.EscrowChallenge
POST /api/files/e2e/escrow/used | | E2E.EscrowUsed
POST /api/files/e2e/password-changed | verb:write | E2E.PasswordChanged
POST /api/files/e2e/cleanup | verb:write | E2E.Cleanup
GET /api/files/e2e/requests | | E2EPolicyFiles.MyRequests
POST /api/files/e2e/requests | verb:write | E2EPolicyFiles.CreateRequest
POST /api/files/e2e/allowed | | E2EPolicyFiles.Allowed
POST /api/files/e2e/vault/create | verb:write | E2EVault.Create
GET /api/files/e2e/vault/state | | E2EVault.State
GET /api/files/e2e/vault/list | | E2EVault.List
POST /api/files/e2e/vault/lock | verb:write | E2EVault.Lock
POST /api/files/e2e/vault/lock/renew | verb:write | E2EVault.Renew
POST /api/files/e2e/vault/lock/release | verb:write | E2EVault.Release
POST /api/files/e2e/vault/lock/break | verb:write | E2EVault.Break
PUT /api/files/e2e/vault/pack | verb:write | E2EVault.PutPack
PUT /api/files/e2e/vault/index | verb:write | E2EVault.PutIndex
POST /api/files/e2e/vault/delete | verb:write verb:delete | E2EVault.Delete
GET /api/files/e2e/vault/prefs | | E2EVault.GetPrefs
PUT /api/files/e2e/vault/prefs | | E2EVault.PutPrefs
GET /api/files/plugins/actions | | AppPlugins.Actions
GET /api/files/plugins/users | | AppPlugins.Users
POST /api/files/plugins/actions/{plugin}/{action}/run | perm:plugins.run | AppPlugins.Run
GET /api/files/plugins/views/{plugin}/{view} | | AppPlugins.View
POST /api/files/plugins/views/{plugin}/{view}/event | perm:plugins.run | AppPlugins.ViewEvent
PUT /api/files/plugins/ui/{plugin}/{view}/save | verb:write perm:plugins.run | AppPlugins.UISave
POST /api/files/plugins/ui/{plugin}/{view}/call | perm:plugins.run | AppPlugins.UICall
GET /api/files/plugins/ui/{plugin}/{view}/read | perm:plugins.run | AppPlugins.UIRead
POST /api/files/plugins/ui/{plugin}/{view}/coedit/join | perm:plugins.run | CoEdit.Join
POST /api/files/plugins/ui/{plugin}/{view}/coedit/{sid}/append | perm:plugins.run verb:write | CoEdit.Append
POST /api/files/plugins/ui/{plugin}/{view}/coedit/{sid}/lease | perm:plugins.run verb:write | CoEdit.Lease
POST /api/files/plugins/ui/{plugin}/{view}/coedit/{sid}/key | perm:plugins.run verb:write | CoEdit.Key
POST /api/files/plugins/ui/{plugin}/{view}/coedit/{sid}/ticket | perm:plugins.run | CoEdit.Ticket
POST /api/files/plugins/ui/{plugin}/{view}/coedit/{sid}/leave | perm:plugins.run | CoEdit.Leave
PUT /api/files/plugins/ui/{plugin}/{view}/coedit/{sid}/blob/{name} | perm:plugins.run verb:write | CoEdit.PutBlob
GET /api/files/plugins/ui/{plugin}/{view}/coedit/{sid}/blob/{name} | perm:plugins.run | CoEdit.GetBlob
GET /api/files/assistant/ | | Assistant.Me
PUT /api/files/assistant/prefs | | Assistant.SetPrefs
GET /api/files/assistant/conversations | | Assistant.List
DELETE /api/files/assistant/conversations | | Assistant.DeleteAll
GET /api/files/assistant/conversations/{id} | | Assistant.Get
DELETE /api/files/assistant/conversations/{id} | | Assistant.Delete
POST /api/files/assistant/chat | | Assistant.Chat
POST /api/files/assistant/conversations/{id}/decide | | Assistant.Decide
POST /api/files/assistant/conversations/{id}/undo | | Assistant.Undo
[signin tenant audit]
* /metrics | admin | metrics.Handler
GET /api/admin/users | adminperm:admin.users | Users.List
GET /api/admin/users/ | adminperm:admin.users | Users.List
POST /api/admin/users | adminperm:admin.users | Users.Create
POST /api/admin/users/ | adminperm:admin.users | Users.Create
GET /api/admin/users/suggest | adminperm:admin.users | Users.Suggest
GET /api/admin/users/{id} | adminperm:admin.users | Users.Get
PATCH /api/admin/users/{id} | adminperm:admin.users | Users.Update
DELETE /api/admin/users/{id} | adminperm:admin.users | Users.Delete
POST /api/admin/users/{id}/reset-password | adminperm:admin.users | UsersAdmin.ResetPassword
GET /api/admin/roles/catalogue | adminperm:admin.users | PermissionsAdmin.Catalogue
GET /api/admin/roles/exceptions | adminperm:admin.users | PermissionsAdmin.ListOverrides
GET /api/admin/users/{id}/exceptions | adminperm:admin.users | PermissionsAdmin.GetUserPermissions
PUT /api/admin/users/{id}/exceptions | adminperm:admin.users | PermissionsAdmin.PutUserPermissions
GET /api/admin/users/{id}/roles | adminperm:admin.users | PermissionsAdmin.GetUserRoles
PUT /api/admin/users/{id}/roles | adminperm:admin.users | PermissionsAdmin.PutUserRoles
GET /api/admin/roles | adminperm:admin.users | PermissionsAdmin.ListRules
GET /api/admin/roles/ | adminperm:admin.users | PermissionsAdmin.ListRules
GET /api/admin/roles/builtin | adminperm:admin.users | PermissionsAdmin.GetDefaults
GET /api/admin/groups | adminperm:admin.users | GroupsAdmin.List
GET /api/admin/groups/ | adminperm:admin.users | GroupsAdmin.List
POST /api/admin/groups | adminperm:admin.users | GroupsAdmin.Create
POST /api/admin/groups/ | adminperm:admin.users | GroupsAdmin.Create
GET /api/admin/groups/memberships | adminperm:admin.users | GroupsAdmin.Memberships
GET /api/admin/groups/{id} | adminperm:admin.users | GroupsAdmin.Get
PUT /api/admin/groups/{id} | adminperm:admin.users | GroupsAdmin.Update
DELETE /api/admin/groups/{id} | adminperm:admin.users | GroupsAdmin.Delete
POST /api/admin/groups/{id}/detach | adminperm:admin.users | GroupsAdmin.Detach
POST /api/admin/groups/{id}/members | adminperm:admin.users | GroupsAdmin.AddMembers
DELETE /api/admin/groups/{id}/members/{user_id} | adminperm:admin.users | GroupsAdmin.RemoveMember
GET /api/admin/users/{id}/groups | adminperm:admin.users | GroupsAdmin.UserGroups
GET /api/admin/users/{id}/quota | adminperm:admin.users | Quota.AdminGet
POST /api/admin/users/{id}/quota | adminperm:admin.users | Quota.AdminSet
PATCH /api/admin/users/{id}/quota | adminperm:admin.users | Quota.AdminSet
POST /api/admin/users/{id}/quota/recompute | adminperm:admin.users | Quota.AdminRecompute
GET /api/admin/quota/{user_id} | adminperm:admin.users | Quota.AdminGet
POST /api/admin/quota/{user_id} | adminperm:admin.users | Quota.AdminSet
POST /api/admin/quota/{user_id}/recompute | adminperm:admin.users | Quota.AdminRecompute
GET /api/admin/grants | adminperm:admin.grants | Grants.AdminList
DELETE /api/admin/grants/{id} | adminperm:admin.grants | Grants.AdminDelete
DELETE /api/admin/grants/groups/{id} | adminperm:admin.grants | Grants.AdminDeleteGroup
GET /api/admin/shares | adminperm:admin.shares | SharesAdmin.List
GET /api/admin/shares/ | adminperm:admin.shares | SharesAdmin.List
POST /api/admin/shares/{id}/revoke | adminperm:admin.shares | SharesAdmin.Revoke
DELETE /api/admin/shares/{id} | adminperm:admin.shares | SharesAdmin.Delete
GET /api/admin/audit | adminperm:admin.audit | Audit.List
GET /api/admin/audit/ | adminperm:admin.audit | Audit.List
GET /api/admin/dashboard | adminperm:admin.monitor | Dashboard.Get
GET /api/admin/usage | adminperm:admin.monitor | Usage.Report
GET /api/admin/sync-runs | adminperm:admin.monitor | SyncAdmin.List
GET /api/admin/sync-runs/ | adminperm:admin.monitor | SyncAdmin.List
GET /api/admin/sync-runs/{id} | adminperm:admin.monitor | SyncAdmin.Detail
GET /api/admin/queue/stats | adminperm:admin.monitor | Queue.Stats
GET /api/admin/queue | adminperm:admin.monitor | Queue.List
GET /api/admin/queue/ | adminperm:admin.monitor | Queue.List
GET /api/admin/queue/{id} | adminperm:admin.monitor | Queue.Get
GET /api/admin/panel-search | panel | PanelSearch.Search
GET /api/admin/panel-search/recent | panel | PanelSearch.Recent
POST /api/admin/panel-search/recent | panel | PanelSearch.Remember
DELETE /api/admin/panel-search/recent | panel | PanelSearch.Clear
DELETE /api/admin/panel-search/recent/{id} | panel | PanelSearch.Forget
[signin tenant audit admin]
PUT /api/admin/roles/builtin | | PermissionsAdmin.PutDefaults
GET /api/admin/roles/gaps | | PermissionsAdmin.ListGaps
POST /api/admin/roles/gaps/restore | | PermissionsAdmin.RestoreGap
POST /api/admin/roles/gaps/dismiss | | PermissionsAdmin.DismissGap
POST /api/admin/roles | | PermissionsAdmin.CreateRule
POST /api/admin/roles/ | | PermissionsAdmin.CreateRule
POST /api/admin/roles/preview | | PermissionsAdmin.PreviewRole
PUT /api/admin/roles/{id} | | PermissionsAdmin.UpdateRule
DELETE /api/admin/roles/{id} | | PermissionsAdmin.DeleteRule
GET /api/admin/duplicates | | Duplicates.Report
GET /api/admin/storage-drivers | | StorageDrivers.List
GET /api/admin/plugins/ | | Plugins.List
POST /api/admin/plugins/ | | Plugins.Install
POST /api/admin/plugins/updates/check | | Plugins.CheckUpdates
GET /api/admin/plugins/{id} | | Plugins.Get
GET /api/admin/plugins/{id}/logs | | Plugins.Logs
PATCH /api/admin/plugins/{id} | | Plugins.Patch
POST /api/admin/plugins/{id}/restart | | Plugins.Restart
POST /api/admin/plugins/{id}/upgrade | | Plugins.Upgrade
DELETE /api/admin/plugins/{id} | | Plugins.Delete
GET /api/admin/plugin-requests/ | | PluginRequests.List
POST /api/admin/plugin-requests/ | | PluginRequests.Create
GET /api/admin/plugin-requests/{id} | | PluginRequests.Get
POST /api/admin/plugin-requests/{id}/approve | | PluginRequests.Approve
POST /api/admin/plugin-requests/{id}/reject | | PluginRequests.Reject
GET /api/admin/app-plugins/stores | | AppStore.ListStores
POST /api/admin/app-plugins/stores | | AppStore.TrustStore
DELETE /api/admin/app-plugins/stores | | AppStore.UntrustStore
GET /api/admin/app-plugins/stores/connection | | AppStore.GetConnection
POST /api/admin/app-plugins/stores/connection | | AppStore.Connect
DELETE /api/admin/app-plugins/stores/connection | | AppStore.Disconnect
GET /api/admin/app-plugins/store-view | | AppStore.GetView
PUT /api/admin/app-plugins/store-view | | AppStore.PutView
POST /api/admin/app-plugins/store-intent | | AppStore.Intent
POST /api/admin/app-plugins/store-intent/install | | AppStore.Install
POST /api/admin/app-plugins/store-intent/cancel | | AppStore.Cancel
GET /api/admin/app-plugins/ | | AppPluginsAdmin.List
POST /api/admin/app-plugins/ | | AppPluginsAdmin.Install
POST /api/admin/app-plugins/updates/check | | AppPluginsAdmin.CheckUpdates
GET /api/admin/app-plugins/{id} | | AppPluginsAdmin.Get
PATCH /api/admin/app-plugins/{id} | | AppPluginsAdmin.Patch
POST /api/admin/app-plugins/{id}/upgrade | | AppPluginsAdmin.Upgrade
POST /api/admin/app-plugins/{id}/rollback | | AppPluginsAdmin.Rollback
DELETE /api/admin/app-plugins/{id} | | AppPluginsAdmin.Delete
GET /api/admin/app-plugins/{id}/settings | | AppPluginsAdmin.GetSettings
PUT /api/admin/app-plugins/{id}/settings | | AppPluginsAdmin.PutSettings
GET /api/admin/app-plugins/{id}/overrides | | AppPluginsAdmin.GetOverrides
PUT /api/admin/app-plugins/{id}/overrides | | AppPluginsAdmin.PutOverrides
GET /api/admin/app-plugins/{id}/logs | | AppPluginsAdmin.Logs
GET /api/admin/app-plugins/{id}/setup | | AppPluginsAdmin.Setup
GET /api/admin/app-plugins/{id}/setup/view | | AppPluginsAdmin.SetupView
POST /api/admin/app-plugins/{id}/setup/view | | AppPluginsAdmin.SetupView
POST /api/admin/app-plugins/{id}/setup/routes/{route}/bases | | AppPluginsAdmin.AddRouteBase
PATCH /api/admin/app-plugins/{id}/setup/bases/{base} | | AppPluginsAdmin.PatchRouteBase
DELETE /api/admin/app-plugins/{id}/setup/bases/{base} | | AppPluginsAdmin.DeleteRouteBase
POST /api/admin/app-plugins/{id}/setup/complete | | AppPluginsAdmin.CompleteSetup
GET /api/admin/app-plugins/{id}/erase | | AppPluginsAdmin.Erase
POST /api/admin/app-plugins/{id}/reconfigure | | AppPluginsAdmin.Reconfigure
GET /api/admin/app-plugins/{id}/thumbnails | | AppPluginsAdmin.ThumbLimits
PUT /api/admin/app-plugins/{id}/thumbnails | | AppPluginsAdmin.PutThumbLimits
GET /api/admin/app-plugins/{id}/extras | | AppPluginsAdmin.Extras
PUT /api/admin/app-plugins/{id}/extras/* | | AppPluginsAdmin.PutExtra
DELETE /api/admin/app-plugins/{id}/extras/* | | AppPluginsAdmin.DeleteExtra
GET /api/admin/app-plugins/{id}/extras-catalog/{kind} | | AppPluginsAdmin.ExtraCatalog
POST /api/admin/app-plugins/{id}/extras-catalog/{kind}/{item} | | AppPluginsAdmin.InstallExtraItem
GET /api/admin/app-plugins/signing/ca.pem | | AppPluginsAdmin.SigningCA
GET /api/admin/app-plugins/signing/cas | | AppPluginsAdmin.SigningCAs
POST /api/admin/app-plugins/signing/ca/import | | AppPluginsAdmin.ImportSigningCA
POST /api/admin/app-plugins/signing/ca/rotate | | AppPluginsAdmin.RotateSigningCA
GET /api/admin/app-plugins/locks | | AppPluginsAdmin.Locks
DELETE /api/admin/app-plugins/locks | | AppPluginsAdmin.Unlock
GET /api/admin/app-plugins/shares | | SharesAdmin.ListAppPluginShares
GET /api/admin/file-types/ | confine | FileTypesAdmin.List
PUT /api/admin/file-types/engines/{engine} | confine | FileTypesAdmin.PutEngine
DELETE /api/admin/file-types/engines/{engine} | confine | FileTypesAdmin.ResetEngine
PUT /api/admin/file-types/{ext} | confine | FileTypesAdmin.Put
DELETE /api/admin/file-types/{ext} | confine | FileTypesAdmin.Reset
GET /api/admin/storages/ | | Storages.List
POST /api/admin/storages/ | | Storages.Create
POST /api/admin/storages/test | | StoragesAdmin.Test
POST /api/admin/storages/discover | | StoragesAdmin.Discover
PUT /api/admin/storages/order | | Storages.SetOrder
GET /api/admin/storages/interval-advice | | Storages.IntervalAdvice
GET /api/admin/storages/{id}/interval-advice | | Storages.IntervalAdvice
GET /api/admin/storages/{id} | | Storages.Get
PATCH /api/admin/storages/{id} | | Storages.Update
DELETE /api/admin/storages/{id} | | Storages.Delete
POST /api/admin/storages/{id}/sync | | Storages.TriggerSync
GET /api/admin/storages/{id}/sync-runs | | StoragesAdmin.SyncRuns
GET /api/admin/storages/{id}/drift | | StoragesAdmin.Drift
GET /api/admin/storages/{id}/watch | | StorageWatch.Status
POST /api/admin/storages/{id}/watch/keys | | StorageWatch.CreateKey
DELETE /api/admin/storages/{id}/watch/keys/{key} | | StorageWatch.DeleteKey
GET /api/admin/replication-targets/ | | ReplicationTargets.List
POST /api/admin/replication-targets/ | | ReplicationTargets.Create
GET /api/admin/replication-targets/{id} | | ReplicationTargets.Get
PATCH /api/admin/replication-targets/{id} | | ReplicationTargets.Update
DELETE /api/admin/replication-targets/{id} | | ReplicationTargets.Delete
GET /api/admin/settings/ | | Settings.List
PATCH /api/admin/settings/ | | Settings.Update
POST /api/admin/settings/smtp-test | | Settings.SMTPTest
PUT /api/admin/settings/{key} | | Settings.Set
GET /api/admin/templates/ | | TemplatesAdmin.List
GET /api/admin/templates/{key} | | TemplatesAdmin.Get
PUT /api/admin/templates/{key} | | TemplatesAdmin.Put
DELETE /api/admin/templates/{key} | | TemplatesAdmin.Delete
POST /api/admin/templates/{key}/preview | | TemplatesAdmin.Preview
POST /api/admin/templates/{key}/test | | TemplatesAdmin.TestMail
GET /api/admin/themes/ | | Themes.List
PUT /api/admin/themes/{key} | | Themes.Put
DELETE /api/admin/themes/{key} | | Themes.Delete
GET /api/admin/protection | | Protection.Get
PATCH /api/admin/protection | | Protection.Patch
GET /api/admin/instance-settings | | InstanceSettings.Get
PATCH /api/admin/instance-settings | | InstanceSettings.Patch
GET /api/admin/login-security/ | | LoginSecurity.Get
PATCH /api/admin/login-security/ | | LoginSecurity.Patch
GET /api/admin/login-security/locks | | LoginSecurity.Locks
POST /api/admin/login-security/unlock | | LoginSecurity.Unlock
GET /api/admin/login-security/attempts | | LoginSecurity.Attempts
GET /api/admin/archives | | ArchiveAdmin.Get
PATCH /api/admin/archives | | ArchiveAdmin.Patch
POST /api/admin/archives/test | | ArchiveAdmin.Test
GET /api/admin/assistant | | AssistantAdmin.Get
PATCH /api/admin/assistant | | AssistantAdmin.Patch
POST /api/admin/assistant/test | | AssistantAdmin.Test
GET /api/admin/captcha | | CaptchaAdmin.Get
PATCH /api/admin/captcha | | CaptchaAdmin.Patch
POST /api/admin/captcha/test | | CaptchaAdmin.Test
GET /api/admin/tenant/ | | TenantSelf.Get
POST /api/admin/tenant/auth-providers | | TenantSelf.CreateProvider
PATCH /api/admin/tenant/auth-providers/{name} | | TenantSelf.UpdateProvider
DELETE /api/admin/tenant/auth-providers/{name} | | TenantSelf.DeleteProvider
POST /api/admin/tenant/auth-providers/{name}/test | | TenantSelf.TestProvider
POST /api/admin/tenant/domains | | TenantSelf.AddDomain
POST /api/admin/tenant/domains/{id}/check | | TenantSelf.CheckDomain
PUT /api/admin/tenant/domains/{id}/certificate | | TenantSelf.SetCertificate
DELETE /api/admin/tenant/domains/{id}/certificate | | TenantSelf.DeleteCertificate
DELETE /api/admin/tenant/domains/{id} | | TenantSelf.DeleteDomain
PUT /api/admin/tenant/insecure | | TenantSelf.SetInsecure
GET /api/admin/providers/ | | Providers.List
POST /api/admin/providers/ | | Providers.Create
GET /api/admin/providers/realm-suggestion | | Providers.RealmSuggestion
GET /api/admin/providers/{id} | | Providers.Get
PATCH /api/admin/providers/{id} | | Providers.Update
DELETE /api/admin/providers/{id} | | Providers.Delete
POST /api/admin/providers/{id}/storages | | Providers.LinkStorage
DELETE /api/admin/providers/{id}/storages/{storageID} | | Providers.UnlinkStorage
GET /api/admin/tenancy | | TenancyAdmin.Get
PUT /api/admin/tenancy | | TenancyAdmin.Put
GET /api/admin/e2e/ | | E2EPolicyAdmin.Get
PATCH /api/admin/e2e/ | | E2EPolicyAdmin.Patch
GET /api/admin/e2e/tenants | | E2EPolicyAdmin.Tenants
PATCH /api/admin/e2e/tenants/{id} | | E2EPolicyAdmin.PatchTenant
GET /api/admin/e2e/requests | | E2EPolicyAdmin.ListRequests
POST /api/admin/e2e/requests/{id}/approve | | E2EPolicyAdmin.ApproveRequest
POST /api/admin/e2e/requests/{id}/reject | | E2EPolicyAdmin.RejectRequest
GET /api/admin/ai-tokens/ | | AITokens.List
POST /api/admin/ai-tokens/ | | AITokens.Create
PATCH /api/admin/ai-tokens/{id} | | AITokens.Update
DELETE /api/admin/ai-tokens/{id} | | AITokens.Delete
GET /api/admin/update | | Update.Status
POST /api/admin/update/check | | Update.Check
POST /api/admin/update/apply | | Update.Apply
GET /api/admin/tools/thumbnails/repair | confine | ThumbRepair.Status
POST /api/admin/tools/thumbnails/repair | confine | ThumbRepair.Start
GET /api/admin/tools/thumbnails/problems | confine | ThumbRepair.Problems
GET /api/admin/tools/thumbnails/generators | confine | ThumbRepair.Generators
GET /api/admin/tools/thumbnails/settings | confine | ThumbRepair.Settings
PATCH /api/admin/tools/thumbnails/settings | confine | ThumbRepair.UpdateSettings
POST /api/admin/trash/empty | | Trash.AdminEmpty
GET /api/admin/trash/empty | | Trash.EmptyStatus
GET /api/admin/trash/empty/preview | | Trash.EmptyPreview
POST /api/admin/trash/purge | | Trash.PurgeBatch
DELETE /api/admin/trash/{id} | | Trash.Purge
DELETE /api/admin/versions/{id} | | Versions.HardDelete
GET /api/admin/external/ | | ExternalAdmin.List
PATCH /api/admin/external/{name} | | ExternalAdmin.Update
POST /api/admin/external/{name}/test | | ExternalAdmin.Test
GET /api/admin/auth-providers/ | | AuthProviders.List
POST /api/admin/auth-providers/ | | AuthProviders.Create
PATCH /api/admin/auth-providers/{name} | | AuthProviders.Update
DELETE /api/admin/auth-providers/{name} | | AuthProviders.Delete
PUT /api/admin/auth-providers/{name}/tenants | | AuthProviders.SetTenants
POST /api/admin/auth-providers/{name}/test | | AuthProviders.Test
GET /api/admin/auth-providers/{name}/sync | | AuthProviders.SyncStatus
POST /api/admin/auth-providers/{name}/sync | | AuthProviders.SyncStart
GET /api/admin/search/stats | | SearchAdmin.Stats
POST /api/admin/search/rebuild | | SearchAdmin.Rebuild
GET /api/admin/search/settings | | SearchAdmin.Settings
PATCH /api/admin/search/settings | | SearchAdmin.UpdateSettings
POST /api/admin/queue/{id}/retry | | Queue.Retry
DELETE /api/admin/queue/{id} | | Queue.Cancel
GET /api/admin/notifications/ | | Notifications.AdminList
POST /api/admin/notifications/test | | Notifications.AdminTest
GET /api/admin/notifications/webhook-config | | Notifications.AdminWebhookConfig
PATCH /api/admin/notifications/webhook-config | | Notifications.AdminUpdateWebhookConfig
GET /api/admin/notifications/digest | | Notifications.AdminDigest
PATCH /api/admin/notifications/digest | | Notifications.AdminUpdateDigest
GET /api/admin/notifications/push | | Notifications.AdminPush
POST /api/admin/notifications/push/rotate | | Notifications.AdminPushRotate
GET /api/admin/webhooks/ | | WebhooksAdmin.List
POST /api/admin/webhooks/ | | WebhooksAdmin.Create
PATCH /api/admin/webhooks/{id} | | WebhooksAdmin.Update
DELETE /api/admin/webhooks/{id} | | WebhooksAdmin.Delete
POST /api/admin/webhooks/{id}/test | | WebhooksAdmin.Test
GET /api/admin/replica/rules/ | | Replica.ListRules
POST /api/admin/replica/rules/ | | Replica.CreateRule
PATCH /api/admin/replica/rules/{id} | | Replica.UpdateRule
DELETE /api/admin/replica/rules/{id} | | Replica.DeleteRule
GET /api/admin/replica/failures/ | | Replica.ListFailures
GET /api/admin/replica/failures/count | | Replica.CountFailures
POST /api/admin/replica/fix | | Replica.FixAll
POST /api/admin/replica/fix-one | | Replica.FixOne
GET /api/admin/replica/initial-copies | | Replica.InitialCopies
POST /api/admin/replica/initial-copies/{storage_id}/restart | | Replica.RestartInitialCopy
GET /api/admin/replica/links | | Replica.ListLinks
PUT /api/admin/replica/links/{storage_id} | | Replica.SetLinkFolder
GET /api/admin/replica/report | | Replica.GetReport
POST /api/admin/replica/report/run-now | | Replica.RunReportNow
GET /api/admin/replica/settings | | Replica.GetSettings
PATCH /api/admin/replica/settings | | Replica.UpdateSettings
[apitoken+door tenant audit perm:ai.use]
GET /api/ai/root | | AI.Root
GET /api/ai/files | scope:read | AI.List
GET /api/ai/info | scope:read | AI.Info
GET /api/ai/download | scope:read | AI.Download
GET /api/ai/search | scope:read | AI.Search
GET /api/ai/tags | scope:read | AI.TagsGet
POST /api/ai/upload | scope:write | AI.Upload
POST /api/ai/upload/ticket | scope:write | AI.UploadTicket
POST /api/ai/mkdir | scope:write | AI.Mkdir
POST /api/ai/move | scope:write | AI.Move
POST /api/ai/tags | scope:write perm:files.tag | AI.TagsSet
POST /api/ai/delete | scope:delete | AI.Delete
POST /api/ai/share | scope:write | AI.Share
POST /api/ai/unshare | scope:write | AI.Unshare
POST /api/ai/zip | scope:write | AI.Zip
POST /api/ai/unzip | scope:write | AI.Unzip
POST /api/ai/copy | scope:write | AI.Copy
GET /api/ai/apps/actions | scope:read | AI.AppActions
POST /api/ai/apps/run | scope:write | AI.AppRun
POST /api/ai/convert | scope:write | AI.Convert
GET /api/ai/ops | scope:read | AI.OpsList
GET /api/ai/ops/{id} | scope:read | AI.OpGet
POST /api/ai/ops/{id}/cancel | scope:write | AI.OpCancel
GET /api/ai/trash | scope:read | AI.TrashList
POST /api/ai/trash/restore | scope:write | AI.TrashRestore
GET /api/ai/versions | scope:read | AI.VersionsList
POST /api/ai/versions/restore | scope:write | AI.VersionRestore
POST /api/ai/versions/snapshot | scope:write | AI.VersionSnapshot
POST /api/ai/archive/create | scope:write | AI.ArchiveCreate
POST /api/ai/archive/extract | scope:write | AI.ArchiveExtract
GET /api/ai/shares | scope:read | AI.SharesList
POST /api/ai/share/request | scope:write | AI.FileRequest
GET /api/ai/notifications | scope:read | AI.NotificationsList
POST /api/ai/notifications/read | scope:read | AI.NotificationRead
POST /api/ai/star | scope:write | AI.Star
GET /api/ai/comments | scope:read | AI.CommentsList
POST /api/ai/comments | scope:read | AI.CommentAdd
POST /api/ai/comments/{id}/delete | scope:read | AI.CommentDelete
GET /api/ai/permissions | scope:read | AI.PermissionsList
GET /api/ai/permissions/users | scope:read | AI.PermissionUsers
POST /api/ai/permissions | scope:write | AI.PermissionSet
POST /api/ai/permissions/{id}/revoke | scope:write | AI.PermissionRevoke
* /api/ai/mcp | scope:mcp | AIMCP
GET /api/ai/admin/dashboard | admintoken | Dashboard.Get
GET /api/ai/admin/settings | admintoken | Settings.List
PATCH /api/ai/admin/settings | admintoken | Settings.Update
PUT /api/ai/admin/settings/{key} | admintoken | Settings.Set
GET /api/ai/admin/users | admintoken | Users.List
POST /api/ai/admin/users | admintoken | Users.Create
GET /api/ai/admin/users/{id} | admintoken | Users.Get
PATCH /api/ai/admin/users/{id} | admintoken | Users.Update
DELETE /api/ai/admin/users/{id} | admintoken | Users.Delete
POST /api/ai/admin/users/{id}/reset-password | admintoken | UsersAdmin.ResetPassword
GET /api/ai/admin/storages | admintoken | Storages.List
POST /api/ai/admin/storages | admintoken | Storages.Create
POST /api/ai/admin/storages/test | admintoken | StoragesAdmin.Test
PUT /api/ai/admin/storages/order | admintoken | Storages.SetOrder
GET /api/ai/admin/storages/{id} | admintoken | Storages.Get
PATCH /api/ai/admin/storages/{id} | admintoken | Storages.Update
DELETE /api/ai/admin/storages/{id} | admintoken | Storages.Delete
POST /api/ai/admin/storages/{id}/sync | admintoken | Storages.TriggerSync
GET /api/ai/admin/storages/{id}/sync-runs | admintoken | StoragesAdmin.SyncRuns
GET /api/ai/admin/storages/{id}/drift | admintoken | StoragesAdmin.Drift
GET /api/ai/admin/storages/{id}/watch | admintoken | StorageWatch.Status
POST /api/ai/admin/storages/{id}/watch/keys | admintoken | StorageWatch.CreateKey
DELETE /api/ai/admin/storages/{id}/watch/keys/{key} | admintoken | StorageWatch.DeleteKey
GET /api/ai/admin/sync-runs | admintoken | SyncAdmin.List
GET /api/ai/admin/sync-runs/{id} | admintoken | SyncAdmin.Detail
GET /api/ai/admin/shares | admintoken | SharesAdmin.List
POST /api/ai/admin/shares/{id}/revoke | admintoken | SharesAdmin.Revoke
DELETE /api/ai/admin/shares/{id} | admintoken | SharesAdmin.Delete
GET /api/ai/admin/trash | admintoken | Trash.List
POST /api/ai/admin/trash/restore | admintoken | Trash.Restore
POST /api/ai/admin/trash/empty | admintoken | Trash.AdminEmpty
GET /api/ai/admin/trash/empty | admintoken | Trash.EmptyStatus
DELETE /api/ai/admin/trash/{id} | admintoken | Trash.Purge
GET /api/ai/admin/search/stats | admintoken | SearchAdmin.Stats
POST /api/ai/admin/search/rebuild | admintoken | SearchAdmin.Rebuild
GET /api/ai/admin/search/settings | admintoken | SearchAdmin.Settings
PATCH /api/ai/admin/search/settings | admintoken | SearchAdmin.UpdateSettings
GET /api/ai/admin/auth-providers | admintoken | AuthProviders.List
POST /api/ai/admin/auth-providers | admintoken | AuthProviders.Create
PATCH /api/ai/admin/auth-providers/{name} | admintoken | AuthProviders.Update
DELETE /api/ai/admin/auth-providers/{name} | admintoken | AuthProviders.Delete
PUT /api/ai/admin/auth-providers/{name}/tenants | admintoken | AuthProviders.SetTenants
POST /api/ai/admin/auth-providers/{name}/test | admintoken | AuthProviders.Test
GET /api/ai/admin/external | admintoken | ExternalAdmin.List
PATCH /api/ai/admin/external/{name} | admintoken | ExternalAdmin.Update
POST /api/ai/admin/external/{name}/test | admintoken | ExternalAdmin.Test
GET /api/ai/admin/replica/rules | admintoken | Replica.ListRules
POST /api/ai/admin/replica/rules | admintoken | Replica.CreateRule
PATCH /api/ai/admin/replica/rules/{id} | admintoken | Replica.UpdateRule
DELETE /api/ai/admin/replica/rules/{id} | admintoken | Replica.DeleteRule
GET /api/ai/admin/replica/failures | admintoken | Replica.ListFailures
GET /api/ai/admin/replica/failures/count | admintoken | Replica.CountFailures
POST /api/ai/admin/replica/fix | admintoken | Replica.FixAll
POST /api/ai/admin/replica/fix-one | admintoken | Replica.FixOne
GET /api/ai/admin/replica/initial-copies | admintoken | Replica.InitialCopies
POST /api/ai/admin/replica/initial-copies/{storage_id}/restart | admintoken | Replica.RestartInitialCopy
GET /api/ai/admin/replica/links | admintoken | Replica.ListLinks
PUT /api/ai/admin/replica/links/{storage_id} | admintoken | Replica.SetLinkFolder
GET /api/ai/admin/replica/report | admintoken | Replica.GetReport
POST /api/ai/admin/replica/report/run-now | admintoken | Replica.RunReportNow
GET /api/ai/admin/replica/settings | admintoken | Replica.GetSettings
PATCH /api/ai/admin/replica/settings | admintoken | Replica.UpdateSettings
GET /api/ai/admin/replication-targets | admintoken | ReplicationTargets.List
POST /api/ai/admin/replication-targets | admintoken | ReplicationTargets.Create
GET /api/ai/admin/replication-targets/{id} | admintoken | ReplicationTargets.Get
PATCH /api/ai/admin/replication-targets/{id} | admintoken | ReplicationTargets.Update
DELETE /api/ai/admin/replication-targets/{id} | admintoken | ReplicationTargets.Delete
GET /api/ai/admin/queue/stats | admintoken | Queue.Stats
GET /api/ai/admin/queue | admintoken | Queue.List
GET /api/ai/admin/queue/{id} | admintoken | Queue.Get
POST /api/ai/admin/queue/{id}/retry | admintoken | Queue.Retry
DELETE /api/ai/admin/queue/{id} | admintoken | Queue.Cancel
GET /api/ai/admin/notifications | admintoken | Notifications.AdminList
POST /api/ai/admin/notifications/test | admintoken | Notifications.AdminTest
GET /api/ai/admin/notifications/webhook-config | admintoken | Notifications.AdminWebhookConfig
PATCH /api/ai/admin/notifications/webhook-config | admintoken | Notifications.AdminUpdateWebhookConfig
POST /api/ai/admin/notifications/{id}/read | admintoken | Notifications.MarkRead
GET /api/ai/admin/webhooks | admintoken | WebhooksAdmin.List
POST /api/ai/admin/webhooks | admintoken | WebhooksAdmin.Create
PATCH /api/ai/admin/webhooks/{id} | admintoken | WebhooksAdmin.Update
DELETE /api/ai/admin/webhooks/{id} | admintoken | WebhooksAdmin.Delete
POST /api/ai/admin/webhooks/{id}/test | admintoken | WebhooksAdmin.Test
GET /api/ai/admin/protection | admintoken | Protection.Get
PATCH /api/ai/admin/protection | admintoken | Protection.Patch
GET /api/ai/admin/archives | admintoken | ArchiveAdmin.Get
PATCH /api/ai/admin/archives | admintoken | ArchiveAdmin.Patch
POST /api/ai/admin/archives/test | admintoken | ArchiveAdmin.Test
GET /api/ai/admin/assistant | admintoken | AssistantAdmin.Get
PATCH /api/ai/admin/assistant | admintoken | AssistantAdmin.Patch
POST /api/ai/admin/assistant/test | admintoken | AssistantAdmin.Test
GET /api/ai/admin/audit | admintoken | Audit.List
GET /api/ai/admin/login-security | admintoken | LoginSecurity.Get
PATCH /api/ai/admin/login-security | admintoken | LoginSecurity.Patch
GET /api/ai/admin/login-security/locks | admintoken | LoginSecurity.Locks
POST /api/ai/admin/login-security/unlock | admintoken | LoginSecurity.Unlock
GET /api/ai/admin/login-security/attempts | admintoken | LoginSecurity.Attempts
GET /api/ai/admin/grants | admintoken | Grants.AdminList
POST /api/ai/admin/grants | admintoken | Grants.Create
DELETE /api/ai/admin/grants/{id} | admintoken | Grants.AdminDelete
DELETE /api/ai/admin/grants/groups/{id} | admintoken | Grants.AdminDeleteGroup
GET /api/ai/admin/plugins | admintoken | Plugins.List
POST /api/ai/admin/plugins/updates/check | admintoken | Plugins.CheckUpdates
GET /api/ai/admin/plugins/{id} | admintoken | Plugins.Get
GET /api/ai/admin/plugins/{id}/logs | admintoken | Plugins.Logs
GET /api/ai/admin/app-plugins | admintoken | AppPluginsAdmin.List
POST /api/ai/admin/app-plugins/updates/check | admintoken | AppPluginsAdmin.CheckUpdates
GET /api/ai/admin/app-plugins/locks | admintoken | AppPluginsAdmin.Locks
DELETE /api/ai/admin/app-plugins/locks | admintoken | AppPluginsAdmin.Unlock
GET /api/ai/admin/app-plugins/{id} | admintoken | AppPluginsAdmin.Get
GET /api/ai/admin/app-plugins/{id}/logs | admintoken | AppPluginsAdmin.Logs
GET /api/ai/admin/plugin-requests | admintoken | PluginRequests.List
POST /api/ai/admin/plugin-requests | admintoken | PluginRequests.Create
GET /api/ai/admin/plugin-requests/{id} | admintoken | PluginRequests.Get
GET /api/ai/admin/providers | admintoken | Providers.List
POST /api/ai/admin/providers | admintoken | Providers.Create
GET /api/ai/admin/providers/realm-suggestion | admintoken | Providers.RealmSuggestion
GET /api/ai/admin/providers/{id} | admintoken | Providers.Get
PATCH /api/ai/admin/providers/{id} | admintoken | Providers.Update
DELETE /api/ai/admin/providers/{id} | admintoken | Providers.Delete
POST /api/ai/admin/providers/{id}/storages | admintoken | Providers.LinkStorage
DELETE /api/ai/admin/providers/{id}/storages/{storageID} | admintoken | Providers.UnlinkStorage
GET /api/ai/admin/file-types | admintoken | FileTypesAdmin.List
[apitoken tenant audit]
POST /api/sharex/upload | scope:write | ShareX.Upload
)TABLE";

struct TableRoute {
  std::string method, path;
  std::vector<std::string> guards;  // group guards, then the route's own
  std::string action;
};

std::vector<std::string> routesWords(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string routesTrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  while (!s.empty() && s.front() == ' ') s.erase(0, 1);
  return s;
}

std::vector<TableRoute> routesParseTable() {
  std::vector<TableRoute> out;
  std::vector<std::string> group;
  std::istringstream in(kRouteTable);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    if (line.front() == '[') {
      group = routesWords(line.substr(1, line.size() - 2));
      continue;
    }
    size_t bar1 = line.find('|'), bar2 = line.rfind('|');
    auto head = routesWords(line.substr(0, bar1));
    TableRoute r{head.at(0), head.at(1), group, routesTrim(line.substr(bar2 + 1))};
    for (auto& g : routesWords(line.substr(bar1 + 1, bar2 - bar1 - 1))) r.guards.push_back(g);
    out.push_back(std::move(r));
  }
  return out;
}

// Guards that only note their name in the trace of the current request.
thread_local std::vector<std::string>* routesTrace = nullptr;

http::Middleware routesTag(std::string name) {
  return [name](http::Handler next) -> http::Handler {
    return [name, next](http::ResponseWriter& w, http::Request& r) {
      if (routesTrace) routesTrace->push_back(name);
      next(w, r);
    };
  };
}

class TraceGuards final : public Guards {
 public:
  http::Middleware SignIn(bool required) override { return routesTag(required ? "signin" : "signin?"); }
  http::Middleware APIToken(bool door) override { return routesTag(door ? "apitoken+door" : "apitoken"); }
  http::Middleware AnnotateToken() override { return routesTag("annotate-token"); }
  http::Middleware AnnotateUser() override { return routesTag("annotate-user"); }
  http::Middleware RequireVerb(std::string_view v) override { return routesTag("verb:" + std::string(v)); }
  http::Middleware RequireScope(std::string_view s) override { return routesTag("scope:" + std::string(s)); }
  http::Middleware RequirePermission(std::string_view k) override { return routesTag("perm:" + std::string(k)); }
  http::Middleware RequirePersonalCaller() override { return routesTag("personal"); }
  http::Middleware RequireAdmin() override { return routesTag("admin"); }
  http::Middleware RequireAdminToken() override { return routesTag("admintoken"); }
  http::Middleware RequireAdminPermission(std::string_view k) override {
    return routesTag("adminperm:" + std::string(k));
  }
  http::Middleware RequirePanel() override { return routesTag("panel"); }
  http::Middleware Confine() override { return routesTag("confine"); }
  http::Middleware TenantResolver() override { return routesTag("tenant"); }
  http::Middleware Audit() override { return routesTag("audit"); }
};

std::string routesAction(const http::ResponseRecorder& rec) {
  auto body = nlohmann::json::parse(rec.body, nullptr, false);
  if (body.is_discarded() || !body.contains("params")) return "";
  return body["params"].value("action", "");
}

TEST(RouteTable, EveryRouteHasTheMethodPathGuardsAndHandlerOfTheTable) {
  auto table = routesParseTable();
  std::map<std::string, const TableRoute*> want;
  for (const auto& r : table) {
    auto [it, fresh] = want.emplace(r.method + " " + r.path, &r);
    EXPECT_TRUE(fresh) << "listed twice: " << it->first;
  }
  EXPECT_GT(want.size(), 550u);

  // The router's own list: every (method, pattern) it holds.
  Deps deps;
  deps.RouteGuards = std::make_shared<TraceGuards>();
  http::Router rt = BuildRouterTree(deps);
  std::set<std::string> walked;
  ASSERT_TRUE(rt.Walk([&](std::string_view m, std::string_view p) {
    walked.insert(std::string(m) + " " + std::string(p));
    return base::Ok();
  }));
  for (const auto& w : walked) EXPECT_TRUE(want.count(w)) << "route not in the table: " << w;
  for (const auto& [k, r] : want) EXPECT_TRUE(walked.count(k)) << "route missing from the router: " << k;

  // Each route served through the whole router runs exactly its guards, in
  // order, and reaches its handler.
  http::Handler served = rt.AsHandler();
  for (const auto& [key, r] : want) {
    std::string method = r->method == "*" ? "GET" : r->method;
    std::vector<std::string> trace;
    routesTrace = &trace;
    auto rec = http::Serve(served, http::NewRequest(method, SampleTarget(r->path)));
    routesTrace = nullptr;
    EXPECT_EQ(trace, r->guards) << key;
    if (r->action.starts_with("=")) {
      EXPECT_EQ(std::to_string(rec.code), r->action.substr(1)) << key;
    } else {
      EXPECT_EQ(rec.code, 501) << key;
      EXPECT_EQ(routesAction(rec), r->action) << key;
    }
  }
}

// Without the sign-in, token and permission services every guarded route
// is refused (401 or 403) before its handler; none answers 501.
TEST(RouteTable, DefaultGuardsFailClosed) {
  Deps deps;
  http::Handler h = BuildRouter(deps);
  const std::set<std::string> passing = {"signin?", "annotate-token", "annotate-user", "tenant", "audit"};
  size_t guarded = 0;
  for (const auto& r : routesParseTable()) {
    bool refusing = false;
    for (const auto& g : r.guards) refusing = refusing || !passing.count(g);
    if (!refusing) continue;
    guarded++;
    std::string method = r.method == "*" ? "GET" : r.method;
    auto rec = http::Serve(h, http::NewRequest(method, SampleTarget(r.path)));
    EXPECT_TRUE(rec.code == 401 || rec.code == 403) << r.method << " " << r.path << ": " << rec.code;
  }
  EXPECT_GT(guarded, 450u);
}

}  // namespace
}  // namespace tavmo::routes
