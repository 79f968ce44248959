// The door tools and the people tools: each one door operation of the
// core, its answer handed on as {status, result}; their error text.
#include <cctype>
#include <span>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "signin/audit/audit.h"
#include "httpapi/handlers/scopedops/ai_mcp.h"
#include "httpapi/handlers/scopedops/ai_mcp_impl.h"

namespace tavmo::handlers::scopedops {

namespace {

using mcp::Type;

constexpr mcp::Field kDoorOut[] = {
    {"status", Type::kInteger,
     "the HTTP status the operation answered (202 for a queued operation; 400 and more for a refusal)"},
    {"result", Type::kAny,
     "the operation's JSON answer - the body its REST twin under /api/ai answers (an object)"},
};

// ---- input records ----
constexpr mcp::Field kCopyIn[] = {
    {"src", Type::kString, "adapter:// path of the file or folder to copy"},
    {"dst", Type::kString, "adapter:// path the copy lands at (folder + new name), on this storage or another one"},
};
constexpr mcp::Field kDoorPathIn[] = {{"path", Type::kString, "adapter://path"}};
constexpr mcp::Field kAppRunIn[] = {
    {"plugin", Type::kString, "the app's name (the plugin field app_actions answers)"},
    {"action", Type::kString, "the action's id (the id field app_actions answers)"},
    {"paths", Type::kStrings, "adapter:// paths of the files the action runs on (one storage)"},
    {"params", Type::kObject,
     "the action's parameters. Omit it to get the action's form (surface) when it has one - its fields are what "
     "params takes; pass {} for an action without a form",
     true, {}, {}, true},
};
constexpr mcp::Field kConvertIn[] = {
    {"path", Type::kString, "adapter:// path of the file to convert"},
    {"target", Type::kString, "the format to convert to, as an extension: pdf, docx, xlsx, png, \u2026"},
};
constexpr mcp::Field kOpsListIn[] = {
    {"status", Type::kString,
     "only operations in this state: pending, running, ok, partial, failed, cancelled (empty = the most recent of "
     "every state)",
     true},
};
constexpr mcp::Field kOpIDIn[] = {
    {"id", Type::kInteger, "the operation's id (op.id from the tool that queued it, or ops_list)"},
};
constexpr mcp::Field kTrashListIn[] = {
    {"storage", Type::kString, "only this storage's trash (its adapter name); empty = every storage you can reach",
     true},
    {"limit", Type::kInteger, "page size (default 50, at most 500)", true},
    {"offset", Type::kInteger, "entries to skip (total says how many there are)", true},
};
constexpr mcp::Field kTrashRestoreIn[] = {
    {"node_ids", Type::kIntegers,
     "the trash entries to bring back: the id field of trash_list entries (at most 1000)"},
};
constexpr mcp::Field kVersionRestoreIn[] = {
    {"path", Type::kString, "adapter:// path of the file"},
    {"version_id", Type::kInteger, "the version to bring back (an id file_versions answers)"},
    {"snapshot_current", Type::kBoolean,
     "keep the current content as a version first (the server already does this when its overwrite guard is on, "
     "the default)",
     true},
};
constexpr mcp::Field kArchiveCreateIn[] = {
    {"sources", Type::kStrings, "adapter:// paths of the files and folders to pack (folders recurse)"},
    {"dest", Type::kString, "adapter:// path of the archive to create; it must not exist yet"},
    {"format", Type::kString,
     "zip, 7z, tar, tar.gz, tar.bz2 or tar.xz (default: from dest's extension, else the server's default); the "
     "administrator may allow fewer",
     true},
    {"password", Type::kString,
     "protect a zip or 7z with this password; it goes to the job in memory only and is never logged", true},
    {"encrypt_filenames", Type::kBoolean, "7z with a password: hide the member names too", true},
    {"compression", Type::kInteger, "compression level 0-9", true, {}, {}, true},
    {"allow_plaintext", Type::kBoolean,
     "only for a dest inside an end-to-end encrypted folder: store the archive there UNENCRYPTED on purpose", true},
};
constexpr mcp::Field kArchiveExtractIn[] = {
    {"path", Type::kString, "adapter:// path of the archive (zip, 7z, rar, tar, tar.gz, \u2026)"},
    {"dest", Type::kString,
     "adapter:// folder to extract into, on the archive's storage (default: the archive's own folder)", true},
    {"members", Type::kStrings, "only these entries, by their name inside the archive (default: all)", true},
    {"password", Type::kString, "the archive's password, if it has one; never logged", true},
    {"allow_plaintext", Type::kBoolean,
     "only when the destination is inside an end-to-end encrypted folder: extract there UNENCRYPTED on purpose",
     true},
};
constexpr mcp::Field kShareListIn[] = {
    {"active", Type::kBoolean, "only links that still work (not revoked, not expired)", true},
    {"limit", Type::kInteger, "page size", true},
    {"offset", Type::kInteger, "rows to skip", true},
};
constexpr mcp::Field kFileRequestIn[] = {
    {"path", Type::kString, "adapter:// path of the FOLDER the uploads land in"},
    {"max_uploads", Type::kInteger, "close the link after this many uploads (0 = no limit)", true},
    {"drop_settings", Type::kObject,
     "the link's upload limits, as the explorer's File request dialog sets them (SHARING.md)", true, {}, {}, true},
    {"expires_in_days", Type::kInteger, "the link expires after this many days (0 = the server's default)", true},
    {"pin", Type::kBoolean, "protect the link with a generated PIN (answered once)", true},
};
constexpr mcp::Field kNotificationsListIn[] = {
    {"unread", Type::kBoolean, "only the notices not read yet", true},
    {"limit", Type::kInteger, "page size", true},
    {"offset", Type::kInteger, "notices to skip", true},
};
constexpr mcp::Field kNotificationReadIn[] = {
    {"id", Type::kInteger, "the notice to mark read (an id notifications_list answers)", true},
    {"all", Type::kBoolean, "mark every notice you can see read instead", true},
};
constexpr mcp::Field kStarIn[] = {
    {"path", Type::kString, "adapter:// path of the file or folder"},
    {"star", Type::kBoolean, "true (default) stars it, false takes the star off", true, {}, {}, true},
};
constexpr mcp::Field kCommentAddIn[] = {
    {"path", Type::kString, "adapter:// path of the file or folder"},
    {"text", Type::kString, "the comment, plain text"},
};
constexpr mcp::Field kCommentIDIn[] = {{"id", Type::kInteger, "the comment's id (from file_comments)"}};
constexpr mcp::Field kPermissionUsersIn[] = {
    {"q", Type::kString, "part of a person's name or e-mail address"},
};
constexpr mcp::Field kPermissionSetIn[] = {
    {"path", Type::kString, "adapter:// path of the file or folder"},
    {"user_id", Type::kInteger, "the person to grant to (an id file_permission_users answers); or group_id", true},
    {"group_id", Type::kInteger, "the group to grant to (every member); or user_id", true},
    {"level", Type::kString, "viewer, editor or owner"},
};
constexpr mcp::Field kPermissionRevokeIn[] = {
    {"id", Type::kInteger, "the grant's id (a row of file_permissions)"},
    {"group", Type::kBoolean, "true for a group's grant (a row with kind: group) - the two are numbered apart",
     true},
};

using Ctx = const base::Context&;
using A = const mcp::Args&;

std::string idText(A a) { return std::to_string(a.number("id")); }

constexpr doorToolRow kDoorTools[] = {
    // ---- door tools ----
    {"file_copy", "write",
     "Copy a file or folder to dst, within a storage or to another one, on the server through the operations "
     "queue (the explorer's paste). dst is where the copy lands (its folder and its name), as for file_move. It "
     "never overwrites: a taken name lands beside it (rapor-copy.txt), so read the finished operation rather than "
     "assuming the name. Needs edit rights on the source and files.create in the destination folder; an encrypted "
     "file does not leave its encrypted folder (E2E_BOUNDARY).",
     kCopyIn, [](const AIOps& o, Ctx c, A a) { return o.Copy(c, a.text("src"), a.text("dst")); }},
    {"app_actions", "read",
     "List the app actions (installed apps: Convert, e-signature, \u2026) that apply to the file or folder at "
     "path, as the explorer's right-click menu offers them to you: {path, actions: [{plugin, id, label, view, "
     "output_mode, min_role, \u2026}]}. Start one with app_run; an action with view has a form, and app_run "
     "without params answers the form's fields first.",
     kDoorPathIn, [](const AIOps& o, Ctx c, A a) { return o.AppActions(c, a.text("path")); }},
    {"app_run", "write",
     "Run an app action on files (plugin and action from app_actions) as the explorer's menu action does, with "
     "its rules: your role and grants on each file, the app's own permissions, the actions an administrator "
     "restricted. Without params an action that has a form answers the form ({surface: \u2026}) instead of "
     "running: call again with params holding the fields' values; with params ({} for an action without a form) "
     "the job is queued. An action that an app starts itself (the second half of its own flow) cannot be run from "
     "here.",
     kAppRunIn,
     [](const AIOps& o, Ctx c, A a) {
       return o.AppRun(c, a.text("plugin"), a.text("action"), a.texts("paths"), a.value("params"));
     }},
    {"file_convert", "write",
     "Convert a file to another format (target: pdf, docx, xlsx, png, \u2026) on the server with the Convert app, "
     "as the explorer's Convert action does. Needs the Convert app installed by an administrator, else NOT_FOUND. "
     "The converted file lands beside the file it came from, under a free name.",
     kConvertIn, [](const AIOps& o, Ctx c, A a) { return o.Convert(c, a.text("path"), a.text("target")); }},
    {"ops_list", "read",
     "List your operations on the queue (copies, app jobs, archive jobs, trash restores), newest first: {ops: "
     "[{id, kind, status, total, done, failed, error, \u2026}]}. Only the ones you queued (an administrator's "
     "unconfined key sees everybody's).",
     kOpsListIn, [](const AIOps& o, Ctx c, A a) { return o.OpsList(c, a.text("status")); }},
    {"op_get", "read",
     "One operation's state: {id, kind, status (pending, running, ok, partial, failed, cancelled), total, done, "
     "failed, error, \u2026}. Someone else's operation answers NOT FOUND, as one that never existed.",
     kOpIDIn, [](const AIOps& o, Ctx c, A a) { return o.OpGet(c, a.number("id")); }},
    {"op_cancel", "write",
     "Stop one of your pending or running operations. FINISHED means it has already ended, NOT_CANCELLABLE that "
     "it is one that finishes what it starts (a rename, a restore, a permanent delete).",
     kOpIDIn, [](const AIOps& o, Ctx c, A a) { return o.OpCancel(c, a.number("id")); }, idText},
    {"trash_list", "read",
     "List what you can bring back from the trash: {entries: [{id, path (where it was), name, size, deleted_at, "
     "deleted_by_self, \u2026}], total, total_bytes, storages: [{storage_name, count, bytes, newest_deleted_at}], "
     "summary, limit, offset}. total and total_bytes count every entry, not the page; summary says it in your "
     "language. Only entries you could see where they were, inside your root.",
     kTrashListIn,
     [](const AIOps& o, Ctx c, A a) { return o.TrashList(c, a.text("storage"), a.number("limit"), a.number("offset")); }},
    {"trash_restore", "write",
     "Bring trash entries back to where they were (node_ids are the id of trash_list entries, at most 1000). "
     "Every entry is checked first (files.create where it came from, app locks) and nothing is queued unless all "
     "pass; a place taken meanwhile is reported on the operation. Answers 202 {ops: [\u2026], done, summary} (one "
     "operation per storage): follow them with op_get, whose summary says how each ended.",
     kTrashRestoreIn, [](const AIOps& o, Ctx c, A a) { return o.TrashRestore(c, a.numbers("node_ids")); }},
    {"file_versions", "read",
     "A file's version history: {versions: [{id, size, created_at, \u2026}], node}. Restore one with "
     "file_version_restore.",
     kDoorPathIn, [](const AIOps& o, Ctx c, A a) { return o.Versions(c, a.text("path")); }},
    {"file_version_restore", "write",
     "Replace a file's content with one of its versions (version_id from file_versions). Needs edit rights "
     "(files.modify); the content it replaces is kept as a version first; a file an app has locked answers "
     "LOCKED.",
     kVersionRestoreIn,
     [](const AIOps& o, Ctx c, A a) {
       return o.VersionRestore(c, a.text("path"), a.number("version_id"), a.flag("snapshot_current"));
     }},
    {"file_snapshot", "write",
     "Keep a file's current content as a version now (edit rights). Writes normally keep one by themselves; this "
     "is the explicit one before a risky change.",
     kDoorPathIn, [](const AIOps& o, Ctx c, A a) { return o.Snapshot(c, a.text("path")); }},
    {"archive_create", "write",
     "Pack files and folders into a new archive on the server: zip, 7z or the TAR family (by format, or from "
     "dest's extension), optionally with a password (zip, 7z). The bytes never travel over MCP: share dest to hand "
     "the archive out. An existing dest is refused (TARGET_EXISTS); needs files.download on every source; an "
     "encrypted file does not leave its encrypted folder inside an archive (E2E_BOUNDARY); into an encrypted "
     "folder only with allow_plaintext.",
     kArchiveCreateIn,
     [](const AIOps& o, Ctx c, A a) {
       aiArchiveCreate in;
       in.sources = a.texts("sources");
       in.dest = a.text("dest");
       in.format = a.text("format");
       in.password = a.text("password");
       in.encrypt_filenames = a.flag("encrypt_filenames");
       if (a.has("compression")) in.compression = a.number("compression");
       return o.ArchiveCreate(mcpConsent(c, a), in);
     }},
    {"archive_extract", "write",
     "Extract an archive already in storage (zip, 7z, rar, tar, tar.gz, tar.bz2, tar.xz, \u2026) into a folder on "
     "the server: the archive's own folder unless dest names another, with password for a protected one "
     "(PASSWORD_REQUIRED when it needs one); members picks entries; members under one of tavmo's own names are "
     "skipped; an encrypted archive cannot be opened (E2E_ENCRYPTED); into an encrypted folder only with "
     "allow_plaintext.",
     kArchiveExtractIn,
     [](const AIOps& o, Ctx c, A a) {
       aiArchiveExtract in;
       in.path = a.text("path");
       in.dest = a.text("dest");
       in.members = a.texts("members");
       in.password = a.text("password");
       return o.ArchiveExtract(mcpConsent(c, a), in);
     }},
    {"share_list", "read",
     "List the public links and file requests you made, newest first: {shares: [{token, url, kind (download | "
     "drop), node_path, expires_at, download_count, \u2026}], total}. Revoke one with file_unshare and its token; "
     "only links inside your root.",
     kShareListIn,
     [](const AIOps& o, Ctx c, A a) { return o.SharesList(c, a.flag("active"), a.number("limit"), a.number("offset")); }},
    {"file_request_create", "write",
     "Create a file request: a public upload link into a folder for people without a tavmo account to send files "
     "in (the explorer's File request). Needs edit rights on the folder and the account's share.upload_links; "
     "never into an encrypted folder (E2E_ENCRYPTED). Answers the link ({share: {url, token, \u2026}}); the PIN, "
     "when asked for, is answered once.",
     kFileRequestIn,
     [](const AIOps& o, Ctx c, A a) {
       aiFileRequest in;
       in.path = a.text("path");
       in.max_uploads = a.number("max_uploads");
       // An empty object sets nothing: as without the key.
       if (const nlohmann::json* d = a.value("drop_settings"); d != nullptr && !d->empty()) in.drop_settings = d->dump();
       in.expires_in_days = a.number("expires_in_days");
       in.pin = a.flag("pin");
       return o.FileRequest(c, in);
     }},
    // ---- people tools ----
    {"notifications_list", "read",
     "Your notification bell: {items: [{id, event, title, body, read_at, \u2026}], total, limit, offset}: your own "
     "notices and the broadcasts you may see, newest first. A token confined to a folder sees only the notices "
     "about files inside it (and the ones that name no file).",
     kNotificationsListIn,
     [](const AIOps& o, Ctx c, A a) {
       return o.NotificationsList(c, a.flag("unread"), a.number("limit"), a.number("offset"));
     }},
    {"notification_read", "read",
     "Mark a notice read ({id}), or every notice you can see ({all: true}). Your own bookkeeping: it needs read "
     "and is not audited, as in the bell.",
     kNotificationReadIn, [](const AIOps& o, Ctx c, A a) { return o.NotificationRead(c, a.number("id"), a.flag("all")); }},
    {"file_star", "write",
     "Star a file or folder for yourself (star: false takes it off) - the explorer's star; only you see it, and "
     "it is listed under Starred.",
     kStarIn,
     [](const AIOps& o, Ctx c, A a) {
       // Absent and null both star.
       return o.Star(c, a.text("path"), !a.has("star") || a.flag("star"));
     }},
    {"file_comments", "read",
     "The comments on a file or folder: {comments: [{id, user_id, body, created_at, \u2026}], node_id}. Everyone "
     "who can see the item reads them.",
     kDoorPathIn, [](const AIOps& o, Ctx c, A a) { return o.Comments(c, a.text("path")); }},
    {"file_comment_add", "read",
     "Comment on a file or folder. Everyone who can see the item reads it and its owner is told; needs the "
     "account's comments.write and the API key's comments:rw.",
     kCommentAddIn, [](const AIOps& o, Ctx c, A a) { return o.CommentAdd(c, a.text("path"), a.text("text")); }},
    {"file_comment_delete", "read",
     "Delete a comment by its id: your own, or - for an administrator - any on the tenant's files. Needs the API "
     "key's comments:rw.",
     kCommentIDIn, [](const AIOps& o, Ctx c, A a) { return o.CommentDelete(c, a.number("id")); }, idText},
    {"file_permissions", "read",
     "Who may open a file or folder, as its Share dialog shows the owner: {path, storage_rbac, direct: [grants on "
     "it], inherited: [grants from a folder above], effective (your own level)}. Each grant has an id, a kind "
     "(user or group), the person or group and the level. Needs owner level on the item.",
     kDoorPathIn, [](const AIOps& o, Ctx c, A a) { return o.Permissions(c, a.text("path")); }},
    {"file_permission_users", "read",
     "Find people to grant to, by part of a name or e-mail address, in your tenant: {users: [{id, email, "
     "display_name, username, role}]}.",
     kPermissionUsersIn, [](const AIOps& o, Ctx c, A a) { return o.PermissionUsers(c, a.text("q")); }},
    {"file_permission_set", "write",
     "Grant a person (user_id) or a group (group_id) a level on a file or folder: viewer, editor or owner; a "
     "folder's grant reaches what is inside it. Needs owner level on the item and the account's share.users, and "
     "works on a storage with access control (storage_rbac); a viewer account can only be given viewer.",
     kPermissionSetIn,
     [](const AIOps& o, Ctx c, A a) {
       return o.PermissionSet(c, a.text("path"), a.number("user_id"), a.number("group_id"), a.text("level"));
     }},
    {"file_permission_revoke", "write",
     "Take a grant away by its id (a row of file_permissions; group: true for a group's row - the two are "
     "numbered apart). Needs owner level on the item.",
     kPermissionRevokeIn,
     [](const AIOps& o, Ctx c, A a) {
       // User grant 5 and group grant 5 share the audit path: the row
       // says which one went.
       audit::AddAuditDetail(c, "group", a.flag("group"));
       return o.PermissionRevoke(c, a.number("id"), a.flag("group"));
     },
     idText},
};

bool machineCode(std::string_view s) {
  if (s.empty() || s[0] < 'a' || s[0] > 'z') return false;
  for (char ch : s) {
    if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_')) return false;
  }
  return true;
}

}  // namespace

std::span<const doorToolRow> doorToolRows() { return kDoorTools; }

std::string doorToolDescription(const doorToolRow& t) {
  static constexpr std::string_view kQueued[] = {"file_copy", "app_run", "file_convert", "archive_create",
                                                 "archive_extract"};
  std::string text = t.description;
  for (auto q : kQueued) {
    if (q == t.name) {
      text +=
          " It answers 202 with the queued operation ({op: {id, \u2026}}): follow it with op_get {id} until its "
          "status is ok (or partial, failed, cancelled), stop it with op_cancel.";
    }
  }
  return text;
}
std::span<const mcp::Field> doorOutRecord() { return kDoorOut; }

std::string DoorErrorText(int status, std::string_view body) {
  std::string text(base::TrimSpace(body));
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_object()) {
    auto str = [&j](const char* key) -> std::string {
      auto it = j.find(key);
      return it != j.end() && it->is_string() ? it->get<std::string>() : "";
    };
    std::string code = str("code"), error = str("error"), message = str("message");
    if (code.empty() && machineCode(error)) {
      code = std::move(error);
      error.clear();
    }
    if (!message.empty()) error = error.empty() ? message : error + ": " + message;
    for (char& ch : code) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (!code.empty() && !error.empty()) {
      text = code + ": " + error;
    } else if (!code.empty()) {
      text = code;
    } else if (!error.empty()) {
      text = error;
    }
  }
  return fmt::format("{} (HTTP {})", text, status);
}

}  // namespace tavmo::handlers::scopedops
