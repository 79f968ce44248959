// One account's exceptions and roles, every account's exceptions, and the
// caller's own effective permissions.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/group/group.h"
#include "access/perm/catalogue.h"
#include "access/perm/loader.h"
#include "access/perm/rolelists.h"
#include "catalogue/db/not_found.h"
#include "catalogue/db/store.h"
#include "httpapi/handlers/kit/account_guards.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/path_values.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "httpapi/handlers/permsadmin/perms_common.h"
#include "httpapi/handlers/permsadmin/permsadmin.h"
#include "signin/audit/audit.h"
#include "signin/auth/token_guards.h"
#include "signin/auth/user.h"

namespace tavmo::handlers::permsadmin {

namespace {

constexpr std::string_view kUnresolved = "permissions could not be resolved";
constexpr std::string_view kBadRolesBody =
    "bad json: want {\"role_id\": n | null} or {\"role\": \"admin\" | \"user\" | \"viewer\"}";

// The account of the path's {id} as the caller may address it; nullopt
// after 400 or 404.
std::optional<model::User> userForPermissions(const PermissionsAdmin& h, http::ResponseWriter& w,
                                              const http::Request& r) {
  auto id = kit::PathInt(r, "id");
  if (!id) {
    kit::WriteErrorText(w, 400, "bad id");
    return std::nullopt;
  }
  if (!kit::OwnsUser(w, r, h.Store.get(), *id, "user")) return std::nullopt;
  auto account = h.Store->GetUser(r.Context(), *id);
  if (!account) {
    kit::WriteErrorText(w, 404, "user not found");
    return std::nullopt;
  }
  return std::move(*account);
}

std::optional<perm::Result> resolved(const PermissionsAdmin& h, const base::Context& ctx, const model::User& u) {
  if (!h.ACL) return std::nullopt;
  auto res = h.ACL->Perms(ctx, &u);
  if (!res || !res->has_value()) return std::nullopt;
  return std::move(**res);
}

nlohmann::ordered_json appEffectiveOf(const PermissionsAdmin& h, const base::Context& ctx, const perm::Result& res) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  if (!h.AppPermissions) return out;
  for (const auto& row : h.AppPermissions(ctx)) {
    auto [allowed, src] = res.AppAllowed(row.Key, row.Default);
    auto [inherited, from] = res.AppInherited(row.Key, row.Default);
    out.push_back({{"key", row.Key},
                   {"allowed", allowed},
                   {"source", sourceJSON(src)},
                   {"inherited", {{"allowed", inherited}, {"source", sourceJSON(from)}}}});
  }
  return out;
}

void writeUserPermissions(const PermissionsAdmin& h, http::ResponseWriter& w, const http::Request& r,
                          const model::User& account) {
  const base::Context& ctx = r.Context();
  auto overrides = h.Store->GetUserPermissionOverrides(ctx, account.ID);
  if (!overrides) return writeFailure(w, overrides.error());
  auto res = resolved(h, ctx, account);
  if (!res) return kit::WriteErrorText(w, 500, kUnresolved);
  nlohmann::ordered_json effective = effectiveOf(*res);
  if (auto apps = appEffectiveOf(h, ctx, *res); !apps.empty()) effective["apps"] = std::move(apps);
  kit::WriteJSON(w, 200,
                 nlohmann::ordered_json{{"user_id", account.ID},
                                        {"role", account.Role},
                                        {"overrides", nlohmann::ordered_json(*overrides)},
                                        {"effective", std::move(effective)}});
}

// The account's group-given role, when there is one the request may see.
nlohmann::ordered_json groupRoleOf(const PermissionsAdmin& h, const base::Context& ctx, const model::User& account) {
  auto given = group::EffectiveRoles(ctx, *h.Store, {account});
  if (!given) return nullptr;
  auto it = given->find(account.ID);
  if (it == given->end()) return nullptr;
  auto rule = h.Store->GetPermissionRule(ctx, it->second.RoleID);
  if (!rule || !kit::VisibleRule(ctx, *rule)) return nullptr;
  return {{"role_id", it->second.RoleID}, {"group_id", it->second.GroupID}, {"group_name", it->second.GroupName}};
}

// Whether the app permission entries of the two maps are the same.
bool sameAppKeys(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
  auto apps = [](const std::map<std::string, std::string>& m) {
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : m)
      if (perm::IsAppKey(k)) out.emplace(k, v);
    return out;
  };
  return apps(a) == apps(b);
}

nlohmann::ordered_json optID(int64_t id) { return id != 0 ? nlohmann::ordered_json(id) : nlohmann::ordered_json(); }

}  // namespace

void PermissionsAdmin::MyPermissions(http::ResponseWriter& w, http::Request& r) const {
  const model::User* caller = auth::UserFrom(r.Context());
  if (caller == nullptr) return kit::WriteErrorText(w, 401, "unauthenticated");
  auto res = resolved(*this, r.Context(), *caller);
  if (!res) return kit::WriteErrorText(w, 500, kUnresolved);
  std::string body = effectiveText(*res);
  body += '\n';
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(body);
}

void PermissionsAdmin::ListOverrides(http::ResponseWriter& w, http::Request& r) const {
  const base::Context& ctx = r.Context();
  auto all = Store->ListUserPermissionOverrides(ctx);
  if (!all) return writeFailure(w, all.error());
  bool confined = kit::ConfinedScope(ctx).has_value();
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [id, overrides] : *all) {
    if (confined) {
      auto u = Store->GetUser(ctx, id);
      if (!u || !kit::UserInTenant(ctx, &*u)) continue;
    }
    out[std::to_string(id)] = overrides;
  }
  kit::WriteJSON(w, 200, nlohmann::ordered_json{{"overrides", std::move(out)}});
}

void PermissionsAdmin::GetUserPermissions(http::ResponseWriter& w, http::Request& r) const {
  auto account = userForPermissions(*this, w, r);
  if (!account) return;
  writeUserPermissions(*this, w, r, *account);
}

void PermissionsAdmin::PutUserPermissions(http::ResponseWriter& w, http::Request& r) const {
  const base::Context& ctx = r.Context();
  auto account = userForPermissions(*this, w, r);
  if (!account) return;
  std::optional<std::map<std::string, std::string>> submitted;
  if (auto body = kit::ReadJSONObject(r, 1 << 20)) {
    auto it = body->find("overrides");
    if (it != body->end() && it->is_object()) {
      try {
        submitted = it->get<std::map<std::string, std::string>>();
      } catch (const std::exception&) {
        // An effect that is not a text: answered below.
      }
    }
  }
  if (!submitted) return kit::WriteErrorText(w, 400, "bad json: want {\"overrides\":{…}}");
  auto stored = Store->GetUserPermissionOverrides(ctx, account->ID);
  if (!stored) return writeFailure(w, stored.error());
  if (auto st = perm::ValidateEffectsEdit(submitted, *stored); !st) return writePermInvalid(w, st.error());
  std::map<std::string, std::string> wanted = perm::WithoutForeign(submitted);

  bool grants = kit::allowsAdministration({}, wanted);
  if (grants || adminKeys({}, wanted) != adminKeys({}, *stored)) {
    if (!kit::SessionOnly(w, r, kit::SessionMessage(grants ? "Granting administration rights to an account"
                                                      : "Changing an account's administration rights"))) {
      return;
    }
  }
  if (kit::RefuseAdminTarget(w, r, &*account, "")) return;
  if (kit::RefuseTakeover(w, r, ACL.get(), &*account)) return;
  if (!auth::CallerMayAdminister(ctx)) {
    if (!sameAppKeys(*stored, wanted)) return kit::WriteErrorText(w, 403, "only an administrator changes app permissions");
    kit::delegated caller = kit::delegatedCaller(w, r, ACL.get());
    if (caller.user == nullptr) return;
    for (const auto& [key, effect] : wanted) {
      if (effect != "allow" || (perm::Known(key) && caller.perms->Can(key))) continue;
      return kit::WriteJSON(
          w, 403,
          nlohmann::ordered_json{{"error", "you cannot allow a permission you do not hold"}, {"permission", key}});
    }
  }
  if (kit::RefuseGain(w, r, ACL.get(), &*account, [&wanted](perm::Input& in) { in.Overrides = wanted; })) return;
  auto kept = perm::KeepForeignEffects(wanted, *stored);
  std::map<std::string, std::string> toStore = kept ? *kept : std::map<std::string, std::string>{};
  audit::AddAuditDetail(ctx, "before", *stored);
  audit::AddAuditDetail(ctx, "after", toStore);
  audit::SetAuditTarget(ctx, std::to_string(account->ID), account->Email);
  const model::User* caller = auth::UserFrom(ctx);
  db::OptID actor = caller != nullptr ? db::OptID(caller->ID) : std::nullopt;
  if (auto st = Store->SetUserPermissionOverrides(ctx, account->ID, toStore, actor); !st) {
    return writeFailure(w, st.error());
  }
  perm::InvalidateFor(ctx, {account->ID});
  writeUserPermissions(*this, w, r, *account);
}

void PermissionsAdmin::GetUserRoles(http::ResponseWriter& w, http::Request& r) const {
  const base::Context& ctx = r.Context();
  auto account = userForPermissions(*this, w, r);
  if (!account) return;
  auto own = Store->GetUserCustomRole(ctx, account->ID);
  if (!own) return writeFailure(w, own.error());
  int64_t id = *own;
  if (id != 0) {
    auto rule = Store->GetPermissionRule(ctx, id);
    if (!rule || !kit::VisibleRule(ctx, *rule)) id = 0;
  }
  kit::WriteJSON(w, 200,
                 nlohmann::ordered_json{{"role_id", optID(id)},
                                        {"group_role", id != 0 ? nlohmann::ordered_json() : groupRoleOf(*this, ctx, *account)}});
}

void PermissionsAdmin::PutUserRoles(http::ResponseWriter& w, http::Request& r) const {
  const base::Context& ctx = r.Context();
  auto account = userForPermissions(*this, w, r);
  if (!account) return;
  std::string role;
  std::optional<int64_t> roleID;
  bool ok = false;
  if (auto body = kit::ReadJSONObject(r, 1 << 20)) {
    ok = true;
    if (auto it = body->find("role"); it != body->end() && !it->is_null()) {
      if (it->is_string()) role = it->get<std::string>();
      else ok = false;
    }
    if (auto it = body->find("role_id"); it != body->end() && !it->is_null()) {
      if (it->is_number_integer()) roleID = it->get<int64_t>();
      else ok = false;
    }
    if (!role.empty() && roleID) ok = false;
  }
  if (!ok) return kit::WriteErrorText(w, 400, kBadRolesBody);

  std::optional<std::string> wantedRole;
  std::optional<model::PermissionRule> custom;
  if (!role.empty()) {
    if (role != "admin" && role != "user" && role != "viewer") return kit::WriteErrorText(w, 400, "invalid role: " + role);
    wantedRole = role;
  } else if (roleID) {
    auto rule = Store->GetPermissionRule(ctx, *roleID);
    if (!rule || !kit::VisibleRule(ctx, *rule)) return kit::WriteErrorText(w, 400, "unknown role: " + std::to_string(*roleID));
    if (rule->ProviderID && (!account->ProviderID || *account->ProviderID != *rule->ProviderID)) {
      return kit::WriteErrorText(w, 400, "this role belongs to another tenant than the account");
    }
    wantedRole = perm::RoleHolder(&*rule);
    custom = std::move(*rule);
  }
  bool isAdmin = account->Role == "admin";
  std::string_view lead;
  if (wantedRole && *wantedRole == "admin" && !isAdmin) lead = "Promoting an account to administrator";
  else if (isAdmin && wantedRole && *wantedRole != account->Role) lead = "Changing an administrator's role";
  else if (custom && kit::allowsAdministration(permsOf(*custom), effectsOf(*custom)))
    lead = "Giving a role with administration rights";
  if (!lead.empty() && !kit::SessionOnly(w, r, kit::SessionMessage(lead))) return;
  if (kit::RefuseAdminTarget(w, r, &*account, wantedRole.value_or(""))) return;
  if (kit::RefuseTakeover(w, r, ACL.get(), &*account)) return;
  bool demotes = isAdmin && wantedRole && *wantedRole != "admin";
  if (demotes) {
    auto last = kit::IsLastAdmin(ctx, *Store, account->ID);
    if (last && *last) return kit::WriteErrorText(w, 409, "cannot demote the last admin");
  }
  if (custom && kit::RefuseRoleBeyondCaller(w, r, ACL.get(), *custom)) return;
  if (account->AdminByGroup && wantedRole && *wantedRole != account->Role) {
    return kit::WriteErrorText(w, 409,
                               "this person is an administrator through a group; take them out of the group (or its "
                               "LDAP / SSO group) instead");
  }
  int64_t newID = custom ? custom->ID : 0;
  if (kit::RefuseGain(w, r, ACL.get(), &*account, [&](perm::Input& in) {
        if (wantedRole) in.Role = *wantedRole;
        in.CustomRoleID = newID;
      })) {
    return;
  }
  auto current = Store->GetUserCustomRole(ctx, account->ID);
  if (!current) return writeFailure(w, current.error());
  bool roleChanges = wantedRole && *wantedRole != account->Role;
  if (roleChanges) {
    if (auto st = Store->UpdateUserRole(ctx, account->ID, *wantedRole); !st) return writeFailure(w, st.error());
  }
  if (auto st = Store->SetUserCustomRole(ctx, account->ID, newID); !st) return writeFailure(w, st.error());
  if (roleChanges || *current != newID) {
    if (auto st = Store->DeleteUserGroupLevel(ctx, account->ID); !st) return writeFailure(w, st.error());
  }
  std::string result = wantedRole.value_or(account->Role);
  nlohmann::ordered_json groupRole;
  if (!custom) {
    if (auto st = group::SyncLevels(ctx, *Store, {account->ID}); !st) return writeFailure(w, st.error());
    auto fresh = Store->GetUser(ctx, account->ID);
    if (!fresh) return writeFailure(w, fresh.error());
    result = fresh->Role;
    groupRole = groupRoleOf(*this, ctx, *fresh);
  }
  audit::AddAuditDetail(ctx, "before", {{"role", account->Role}, {"role_id", nlohmann::json(optID(*current))}});
  audit::AddAuditDetail(ctx, "after", {{"role", result}, {"role_id", nlohmann::json(optID(newID))}});
  audit::SetAuditTarget(ctx, std::to_string(account->ID), account->Email);
  perm::InvalidateFor(ctx, {account->ID});
  kit::WriteJSON(w, 200,
                 nlohmann::ordered_json{{"role_id", optID(newID)}, {"role", result}, {"group_role", std::move(groupRole)}});
}

}  // namespace tavmo::handlers::permsadmin
