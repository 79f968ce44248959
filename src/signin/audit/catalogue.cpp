#include "signin/audit/audit.h"

namespace tavmo::audit {
namespace {

enum class Tgt { None, Id, Name };

// One rule of the catalogue. Every condition given must hold: the method
// is one of methods ("*" any), the path equals is or is_alt, begins with
// starts, ends with ends, holds has, lacks lacks; need_id / need_name ask
// for a non-empty route parameter. A stop rule ends the search with no
// action.
struct auditRule {
  const char* methods;
  const char* is = nullptr;
  const char* is_alt = nullptr;
  const char* starts = nullptr;
  const char* ends = nullptr;
  const char* has = nullptr;
  const char* lacks = nullptr;
  bool need_id = false;
  bool need_name = false;
  const char* action = nullptr;  // null: stop
  const char* type = "";
  Tgt target = Tgt::None;
};

constexpr const char* kU = "/api/admin/users/";
constexpr const char* kR = "/api/admin/roles/";
constexpr const char* kG = "/api/admin/groups/";
constexpr const char* kS = "/api/admin/storages/";
constexpr const char* kAP = "/api/admin/app-plugins/";
constexpr const char* kAuthP = "/api/admin/auth-providers/";
constexpr const char* kTAP = "/api/admin/tenant/auth-providers";
constexpr const char* kTD = "/api/admin/tenant/domains";

// The rules in the order they are tried (the two path families follow
// them in ActionForPath).
const auditRule kAuditRules[] = {
    {.methods = "PUT", .starts = kU, .ends = "/exceptions", .action = "user.permissions_set", .type = "user", .target = Tgt::Id},
    {.methods = "PUT", .starts = kU, .ends = "/roles", .action = "user.roles_set", .type = "user", .target = Tgt::Id},
    {.methods = "PUT", .is = "/api/admin/roles/builtin", .action = "permissions.defaults_set", .type = "permissions"},
    {.methods = "POST", .is = "/api/admin/roles/gaps/restore", .action = "permission_gap.restore", .type = "permission_gap"},
    {.methods = "POST", .is = "/api/admin/roles/gaps/dismiss", .action = "permission_gap.dismiss", .type = "permission_gap"},
    {.methods = "POST", .is = "/api/admin/roles", .is_alt = "/api/admin/roles/", .action = "permission_rule.create", .type = "permission_rule"},
    {.methods = "PUT", .starts = kR, .need_id = true, .action = "permission_rule.update", .type = "permission_rule", .target = Tgt::Id},
    {.methods = "DELETE", .starts = kR, .need_id = true, .action = "permission_rule.delete", .type = "permission_rule", .target = Tgt::Id},
    {.methods = "*", .starts = "/api/admin/plugin-requests"},
    {.methods = "*", .is = "/api/admin/e2e", .is_alt = nullptr},
    {.methods = "*", .starts = "/api/admin/e2e/"},
    {.methods = "*", .is = "/api/admin/panel-search"},
    {.methods = "*", .starts = "/api/admin/panel-search/"},
    {.methods = "POST", .starts = kG, .ends = "/members", .action = "group.members_add", .type = "group", .target = Tgt::Id},
    {.methods = "DELETE", .starts = kG, .has = "/members/", .action = "group.member_remove", .type = "group", .target = Tgt::Id},
    {.methods = "POST", .starts = kG, .ends = "/detach", .action = "group.detach", .type = "group", .target = Tgt::Id},
    {.methods = "POST", .is = "/api/admin/groups", .is_alt = "/api/admin/groups/", .action = "group.create", .type = "group"},
    {.methods = "PUT", .starts = kG, .need_id = true, .action = "group.update", .type = "group", .target = Tgt::Id},
    {.methods = "DELETE", .starts = kG, .need_id = true, .action = "group.delete", .type = "group", .target = Tgt::Id},
    {.methods = "DELETE", .starts = "/api/admin/grants/groups/", .need_id = true, .action = "group_grant.delete", .type = "group_grant", .target = Tgt::Id},
    {.methods = "POST", .starts = kS, .ends = "/watch/keys", .action = "storage.watch_key_create", .type = "storage", .target = Tgt::Id},
    {.methods = "DELETE", .starts = kS, .has = "/watch/keys/", .action = "storage.watch_key_delete", .type = "storage", .target = Tgt::Id},
    {.methods = "POST", .is = "/api/admin/storages", .is_alt = "/api/admin/storages/", .action = "storage.create", .type = "storage"},
    {.methods = "PATCH", .starts = kS, .need_id = true, .action = "storage.update", .type = "storage", .target = Tgt::Id},
    {.methods = "DELETE", .starts = kS, .need_id = true, .action = "storage.delete", .type = "storage", .target = Tgt::Id},
    {.methods = "POST", .starts = kS, .ends = "/sync", .action = "storage.sync_trigger", .type = "storage", .target = Tgt::Id},
    {.methods = "POST", .is = "/api/admin/storages/test", .action = "storage.test", .type = "storage"},
    {.methods = "POST", .is = "/api/admin/tools/thumbnails/repair", .action = "thumbnail.repair", .type = "storage"},
    {.methods = "PATCH", .is = "/api/admin/tools/thumbnails/settings", .action = "thumbnail.settings_update", .type = "settings"},
    {.methods = "PUT", .starts = "/api/admin/file-types/", .action = "file_association.update", .type = "file_type"},
    {.methods = "DELETE", .starts = "/api/admin/file-types/", .action = "file_association.reset", .type = "file_type"},
    {.methods = "PUT", .starts = kAP, .ends = "/thumbnails", .action = "app_plugin.thumbnail_limits", .type = "app_plugin", .target = Tgt::Id},
    {.methods = "PUT", .starts = kAP, .has = "/extras/", .action = "app_plugin.extra_add", .type = "app_plugin", .target = Tgt::Id},
    {.methods = "DELETE", .starts = kAP, .has = "/extras/", .action = "app_plugin.extra_remove", .type = "app_plugin", .target = Tgt::Id},
    {.methods = "POST", .starts = kAP, .has = "/extras-catalog/", .action = "app_plugin.extra_add", .type = "app_plugin", .target = Tgt::Id},
    {.methods = "POST", .is = "/api/admin/users", .is_alt = "/api/admin/users/", .action = "user.create", .type = "user"},
    {.methods = "PATCH", .starts = kU, .lacks = "/quota", .need_id = true, .action = "user.update", .type = "user", .target = Tgt::Id},
    {.methods = "DELETE", .starts = kU, .need_id = true, .action = "user.delete", .type = "user", .target = Tgt::Id},
    {.methods = "POST", .starts = kU, .ends = "/reset-password", .action = "user.password_reset", .type = "user", .target = Tgt::Id},
    {.methods = "PATCH", .starts = kU, .ends = "/quota", .action = "user.quota_set", .type = "user", .target = Tgt::Id},
    {.methods = "POST", .starts = kU, .ends = "/quota/recompute", .action = "user.quota_recompute", .type = "user", .target = Tgt::Id},
    {.methods = "PATCH", .is = "/api/auth/profile", .action = "profile.update", .type = "profile"},
    {.methods = "POST", .is = "/api/auth/password", .action = "profile.password_change", .type = "profile"},
    {.methods = "POST", .is = "/api/auth/totp/enroll", .action = "totp.enroll", .type = "profile"},
    {.methods = "POST", .is = "/api/auth/totp/verify", .action = "totp.verify", .type = "profile"},
    {.methods = "POST", .is = "/api/auth/totp/disable", .action = "totp.disable", .type = "profile"},
    {.methods = "POST", .is = "/api/auth/uploaders", .action = "uploader.create", .type = "uploader"},
    {.methods = "POST", .starts = "/api/auth/uploaders/", .ends = "/key", .action = "uploader.key_rotate", .type = "uploader", .target = Tgt::Id},
    {.methods = "PATCH", .starts = "/api/auth/uploaders/", .action = "uploader.update", .type = "uploader", .target = Tgt::Id},
    {.methods = "DELETE", .starts = "/api/auth/uploaders/", .action = "uploader.delete", .type = "uploader", .target = Tgt::Id},
    {.methods = "POST", .is = "/api/files/share", .action = "share.create", .type = "share"},
    {.methods = "DELETE", .starts = "/api/files/share/", .need_id = true, .action = "share.delete", .type = "share", .target = Tgt::Id},
    {.methods = "POST", .starts = "/api/admin/shares/", .ends = "/revoke", .action = "share.revoke", .type = "share", .target = Tgt::Id},
    {.methods = "DELETE", .starts = "/api/admin/shares/", .need_id = true, .action = "share.delete", .type = "share", .target = Tgt::Id},
    {.methods = "DELETE", .is = "/api/files/manager", .action = "file.delete", .type = "node"},
    {.methods = "POST", .is = "/api/files/manager/restore", .action = "file.restore", .type = "node"},
    {.methods = "POST", .is = "/api/files/archive/extract", .action = "file.archive_extract", .type = "node"},
    {.methods = "POST", .is = "/api/files/archive/create", .action = "file.archive_create", .type = "node"},
    {.methods = "POST", .is = "/api/files/archive/add", .action = "file.archive_add", .type = "node"},
    {.methods = "POST", .is = "/api/files/manager/tags", .action = "file.tags_set", .type = "node"},
    {.methods = "POST", .is = "/api/files/manager/star", .action = "file.star", .type = "node"},
    {.methods = "POST", .is = "/api/files/versions/restore", .action = "version.restore", .type = "version"},
    {.methods = "DELETE", .starts = "/api/files/versions/", .need_id = true, .action = "version.delete", .type = "version", .target = Tgt::Id},
    {.methods = "POST", .is = "/api/admin/login-security/unlock", .action = "login.unlocked", .type = "login"},
    {.methods = "PATCH,PUT", .is = "/api/admin/login-security", .is_alt = "/api/admin/login-security/", .action = "login_security.update", .type = "login_security"},
    {.methods = "PUT", .starts = "/api/admin/templates/", .action = "template.update", .type = "template"},
    {.methods = "DELETE", .starts = "/api/admin/templates/", .action = "template.reset", .type = "template"},
    {.methods = "POST", .starts = "/api/admin/templates/", .ends = "/test", .action = "template.test", .type = "template"},
    {.methods = "PATCH", .is = "/api/admin/settings", .action = "settings.update", .type = "setting"},
    {.methods = "PUT", .starts = "/api/admin/settings/", .action = "settings.update", .type = "setting"},
    {.methods = "PATCH", .starts = "/api/admin/external/", .need_name = true, .action = "external.update", .type = "external", .target = Tgt::Name},
    {.methods = "POST", .starts = "/api/admin/external/", .ends = "/test", .action = "external.test", .type = "external", .target = Tgt::Name},
    {.methods = "POST", .is = "/api/admin/auth-providers", .is_alt = "/api/admin/auth-providers/", .action = "auth_provider.create", .type = "auth_provider"},
    {.methods = "DELETE", .starts = kAuthP, .need_name = true, .action = "auth_provider.delete", .type = "auth_provider", .target = Tgt::Name},
    {.methods = "PATCH", .starts = kAuthP, .need_name = true, .action = "auth_provider.update", .type = "auth_provider", .target = Tgt::Name},
    {.methods = "PUT", .starts = kAuthP, .ends = "/tenants", .action = "auth_provider.tenants_set", .type = "auth_provider", .target = Tgt::Name},
    {.methods = "POST", .starts = kAuthP, .ends = "/test", .action = "auth_provider.test", .type = "auth_provider", .target = Tgt::Name},
    {.methods = "POST", .starts = kAuthP, .ends = "/sync", .action = "auth_provider.sync", .type = "auth_provider", .target = Tgt::Name},
    {.methods = "POST", .starts = kTAP, .ends = "/test", .action = "auth_provider.test", .type = "auth_provider", .target = Tgt::Name},
    {.methods = "POST", .starts = kTAP, .action = "auth_provider.create", .type = "auth_provider"},
    {.methods = "PATCH", .starts = kTAP, .action = "auth_provider.update", .type = "auth_provider", .target = Tgt::Name},
    {.methods = "DELETE", .starts = kTAP, .action = "auth_provider.delete", .type = "auth_provider", .target = Tgt::Name},
    {.methods = "POST", .starts = kTD, .ends = "/check", .action = "tenant_domain.check", .type = "tenant_domain", .target = Tgt::Id},
    {.methods = "PUT", .starts = kTD, .ends = "/certificate", .action = "tenant_domain.certificate_set", .type = "tenant_domain", .target = Tgt::Id},
    {.methods = "DELETE", .starts = kTD, .ends = "/certificate", .action = "tenant_domain.certificate_delete", .type = "tenant_domain", .target = Tgt::Id},
    {.methods = "POST", .starts = kTD, .action = "tenant_domain.create", .type = "tenant_domain"},
    {.methods = "DELETE", .starts = kTD, .action = "tenant_domain.delete", .type = "tenant_domain", .target = Tgt::Id},
    {.methods = "PUT", .is = "/api/admin/tenant/insecure", .action = "tenant.insecure_auth_set", .type = "providers"},
    {.methods = "POST", .starts = "/api/admin/providers/", .ends = "/storages", .action = "providers.storage_link", .type = "providers", .target = Tgt::Id},
    {.methods = "DELETE", .starts = "/api/admin/providers/", .has = "/storages/", .action = "providers.storage_unlink", .type = "providers", .target = Tgt::Id},
    {.methods = "POST", .starts = "/api/ai/ops/", .ends = "/cancel", .action = "ai.file.op_cancel", .type = "op", .target = Tgt::Id},
    {.methods = "POST", .is = "/api/ai/trash/restore", .action = "ai.file.restore", .type = "node"},
    {.methods = "POST", .is = "/api/ai/versions/restore", .action = "ai.file.version_restore", .type = "node"},
    {.methods = "POST", .is = "/api/ai/versions/snapshot", .action = "ai.file.version_snapshot", .type = "node"},
    {.methods = "POST", .is = "/api/ai/archive/create", .action = "ai.file.archive_create", .type = "node"},
    {.methods = "POST", .is = "/api/ai/archive/extract", .action = "ai.file.archive_extract", .type = "node"},
    {.methods = "POST", .is = "/api/ai/apps/run", .is_alt = "/api/ai/convert", .action = "ai.file.action_run", .type = "node"},
    {.methods = "*", .starts = "/api/ai/notifications"},
    {.methods = "POST", .is = "/api/ai/comments", .action = "ai.file.comment_add", .type = "node"},
    {.methods = "POST", .starts = "/api/ai/comments/", .ends = "/delete", .action = "ai.file.comment_delete", .type = "comment", .target = Tgt::Id},
    {.methods = "POST", .is = "/api/ai/permissions", .action = "ai.file.grant_set", .type = "node"},
    {.methods = "POST", .starts = "/api/ai/permissions/", .ends = "/revoke", .action = "ai.file.grant_revoke", .type = "grant", .target = Tgt::Id},
    {.methods = "POST", .is = "/api/admin/trash/empty", .action = "trash.empty", .type = "trash"},
    {.methods = "POST", .is = "/api/admin/search/rebuild", .action = "search.rebuild", .type = "search"},
    {.methods = "POST", .starts = "/api/admin/sync-runs/", .action = "sync.action", .type = "sync_run", .target = Tgt::Id},
};

bool auditMethodIn(std::string_view methods, std::string_view method) {
  if (methods == "*") return true;
  while (!methods.empty()) {
    size_t comma = methods.find(',');
    if (methods.substr(0, comma) == method) return true;
    if (comma == std::string_view::npos) break;
    methods.remove_prefix(comma + 1);
  }
  return false;
}

bool auditRuleMatches(const auditRule& rule, std::string_view method, std::string_view path, std::string_view id,
                      std::string_view name) {
  if (!auditMethodIn(rule.methods, method)) return false;
  if (rule.is != nullptr && path != rule.is && (rule.is_alt == nullptr || path != rule.is_alt)) return false;
  if (rule.starts != nullptr && !path.starts_with(rule.starts)) return false;
  if (rule.ends != nullptr && !path.ends_with(rule.ends)) return false;
  if (rule.has != nullptr && path.find(rule.has) == std::string_view::npos) return false;
  if (rule.lacks != nullptr && path.find(rule.lacks) != std::string_view::npos) return false;
  if (rule.need_id && id.empty()) return false;
  if (rule.need_name && name.empty()) return false;
  return true;
}

// The first path segment after prefix, up to the next slash.
std::string_view auditFirstSegment(std::string_view path, std::string_view prefix) {
  std::string_view rest = path.substr(prefix.size());
  return rest.substr(0, rest.find('/'));
}

std::string_view auditVerb(std::string_view method) {
  if (method == "PUT" || method == "PATCH") return "update";
  if (method == "POST") return "create";
  if (method == "DELETE") return "delete";
  return "action";
}

bool auditKeepsLoginPrefix(std::string_view action) {
  return action.starts_with("login.") || action.starts_with("login_security.");
}

}  // namespace

PathAction ActionForPath(std::string_view method, std::string_view path, std::string_view id,
                         std::string_view name) {
  for (const auditRule& rule : kAuditRules) {
    if (!auditRuleMatches(rule, method, path, id, name)) continue;
    if (rule.action == nullptr) return {};
    std::string target = rule.target == Tgt::Id ? std::string(id) : rule.target == Tgt::Name ? std::string(name) : "";
    return {rule.action, rule.type, std::move(target)};
  }
  if (path.starts_with("/api/ai/") && !path.starts_with("/api/ai/admin")) {
    std::string_view seg = auditFirstSegment(path, "/api/ai/");
    if (!seg.empty()) {
      if (seg == "share") return {"ai.share.create", "share", ""};
      if (seg == "unshare") return {"ai.share.delete", "share", ""};
      return {"ai.file." + std::string(seg), "node", ""};
    }
  }
  if (method == "POST" && path.starts_with("/api/sharex/")) return {"sharex.upload", "node", ""};
  if (path.starts_with("/api/admin/")) {
    std::string_view seg = auditFirstSegment(path, "/api/admin/");
    if (!seg.empty()) {
      std::string s(seg);
      return {s + "." + std::string(auditVerb(method)), s, std::string(id)};
    }
  }
  return {};
}

PathAction AIAdminAction(std::string_view method, std::string_view path, std::string_view id,
                         std::string_view name) {
  constexpr std::string_view kDoor = "/api/ai/admin";
  if (!path.starts_with(kDoor)) return ActionForPath(method, path, id, name);
  std::string mapped = "/api/admin" + std::string(path.substr(kDoor.size()));
  PathAction pa = ActionForPath(method, mapped, id, name);
  pa.Action = DoorAction(pa.Action, true);
  return pa;
}

std::string DoorAction(std::string_view action, bool through_ai_admin) {
  if (action.empty() || !through_ai_admin || auditKeepsLoginPrefix(action)) return std::string(action);
  return "ai." + std::string(action);
}

bool ShouldAudit(std::string_view method, std::string_view path) {
  if (method != "PUT" && method != "POST" && method != "PATCH" && method != "DELETE") return false;
  if (path.starts_with("/api/admin/") || path.starts_with("/api/ai/admin/")) return true;
  if (path == "/api/ai/mcp" || path.starts_with("/api/ai/mcp/")) return false;
  if (path.starts_with("/api/ai/") || path.starts_with("/api/sharex/")) return true;
  if (path.starts_with("/api/auth/")) {
    return path != "/api/auth/login" && path != "/api/auth/logout" && path != "/api/auth/account/check";
  }
  if (path.starts_with("/api/files/")) {
    for (std::string_view p : {"/api/files/share", "/api/files/manager", "/api/files/versions",
                               "/api/files/archive/extract", "/api/files/archive/create", "/api/files/archive/add"}) {
      if (path.starts_with(p)) return true;
    }
  }
  return false;
}

}  // namespace tavmo::audit
