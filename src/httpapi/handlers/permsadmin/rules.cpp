// Custom roles: listing with their holders, creating, editing, previewing
// and deleting, and keeping the accounts and groups that hold a role in
// step with it.
#include <algorithm>
#include <charconv>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/group/group.h"
#include "access/perm/catalogue.h"
#include "access/perm/gaps.h"
#include "access/perm/loader.h"
#include "access/perm/ruleedit.h"
#include "base/strings.h"
#include "catalogue/db/not_found.h"
#include "catalogue/db/store.h"
#include "catalogue/model/json.h"
#include "httpapi/handlers/kit/account_guards.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/path_values.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "httpapi/handlers/permsadmin/perms_common.h"
#include "httpapi/handlers/permsadmin/permsadmin.h"
#include "httpapi/handlers/permsadmin/rules_internal.h"
#include "signin/audit/audit.h"
#include "signin/auth/user.h"

namespace tavmo::handlers::permsadmin {

namespace {

constexpr std::string_view kBadTarget = "\"to\" must be user, viewer or another role's id";

std::string quotedName(std::string_view s) { return nlohmann::json(std::string(s)).dump(); }

std::optional<int64_t> parseID(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The decoded role body, with the fields the path, the handler and the
// catalogue own cleared.
std::optional<ruleRequest> decodeRule(const nlohmann::json& body) {
  ruleRequest req;
  try {
    model::from_json(body, req.rule);
    if (auto it = body.find("shown"); it != body.end() && !it->is_null()) {
      req.shown = it->get<std::vector<std::string>>();
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  req.rule.ID = 0;
  req.rule.CreatedBy.reset();
  req.rule.CreatedAt = {};
  req.rule.UpdatedAt = {};
  return req;
}

}  // namespace

std::optional<ruleRequest> ruleFromRequest(const PermissionsAdmin& h, http::ResponseWriter& w, http::Request& r,
                                           const model::PermissionRule* stored) {
  const base::Context& ctx = r.Context();
  auto body = kit::ReadJSONObject(r, 1 << 20);
  std::optional<ruleRequest> req = body ? decodeRule(*body) : std::nullopt;
  if (!req) {
    kit::WriteBadJSON(w, r);
    return std::nullopt;
  }
  if (auto st = perm::NormalizeRuleEdit(req->rule, stored); !st) {
    writePermInvalid(w, st.error());
    return std::nullopt;
  }
  auto scope = kit::ConfinedScope(ctx);
  if (scope) {
    req->rule.ProviderID = scope->ProviderID;
  } else if (req->rule.ProviderID && !h.Store->GetProvider(ctx, *req->rule.ProviderID)) {
    kit::WriteErrorText(w, 400, "unknown provider_id");
    return std::nullopt;
  }
  for (int64_t id : req->rule.Conditions.StorageIDs) {
    bool known = h.Store->GetStorage(ctx, id).has_value();
    if (!known || (scope && !scope->CanAccessStorage(id))) {
      kit::WriteErrorText(w, 400, "unknown storage in conditions: " + std::to_string(id));
      return std::nullopt;
    }
  }
  return req;
}

std::optional<model::PermissionRule> ruleByID(const PermissionsAdmin& h, http::ResponseWriter& w,
                                              const http::Request& r) {
  auto id = kit::PathInt(r, "id");
  if (!id) {
    kit::WriteErrorText(w, 400, "bad id");
    return std::nullopt;
  }
  auto rule = h.Store->GetPermissionRule(r.Context(), *id);
  if (!rule || !kit::VisibleRule(r.Context(), *rule)) {
    kit::WriteErrorText(w, 404, "rule not found");
    return std::nullopt;
  }
  return std::move(*rule);
}

base::Result<std::vector<int64_t>> personalHolders(const base::Context& ctx, db::Store& store, int64_t role_id) {
  auto assigned = store.ListUserCustomRoles(ctx);
  if (!assigned) return base::Fail(assigned.error());
  std::vector<int64_t> out;
  for (const auto& [user, role] : *assigned)
    if (role == role_id) out.push_back(user);
  return out;
}

base::Status syncHolders(const base::Context& ctx, db::Store& store, const model::PermissionRule& rule) {
  std::string holder = perm::RoleHolder(&rule);
  auto accounts = personalHolders(ctx, store, rule.ID);
  if (!accounts) return base::Fail(accounts.error());
  for (int64_t id : *accounts) {
    auto u = store.GetUser(ctx, id);
    if (!u) {
      if (db::IsNotFound(u.error())) continue;
      return base::Fail(u.error());
    }
    if (u->Role == "admin" || u->Role == holder) continue;
    if (auto st = store.UpdateUserRole(ctx, id, holder); !st) return st;
  }
  auto groups = group::HoldingRole(ctx, store, rule.ID);
  if (!groups) return base::Fail(groups.error());
  if (groups->empty()) return {};
  auto members = group::MemberIDs(ctx, store, *groups);
  if (!members) return base::Fail(members.error());
  return group::SyncLevels(ctx, store, *members);
}

namespace {

// The refusal text when a holder of role_id is outside tenant; "" when none.
base::Result<std::string> holdersOutside(const base::Context& ctx, db::Store& store, int64_t role_id, int64_t tenant) {
  auto groups = group::HoldingRole(ctx, store, role_id);
  if (!groups) return base::Fail(groups.error());
  for (int64_t gid : *groups) {
    auto g = store.GetGroup(ctx, gid);
    if (!g) return base::Fail(g.error());
    if (!g->ProviderID || *g->ProviderID != tenant) {
      return "the group " + quotedName(g->Name) + " of another tenant holds this role: give it another role first";
    }
  }
  auto accounts = personalHolders(ctx, store, role_id);
  if (!accounts) return base::Fail(accounts.error());
  for (int64_t id : *accounts) {
    auto u = store.GetUser(ctx, id);
    if (!u || u->Role == "admin") continue;
    if (!u->ProviderID || *u->ProviderID != tenant) {
      return std::string("people of another tenant hold this role: give them another role first");
    }
  }
  return std::string();
}

// The role a move names; nullopt for "user" and "viewer". The error is the
// refusal text.
base::Result<std::optional<model::PermissionRule>> moveTargetRole(const base::Context& ctx, db::Store& store,
                                                                  std::string_view to) {
  if (to == "user" || to == "viewer") return std::optional<model::PermissionRule>();
  auto id = parseID(to);
  if (!id) return base::Fail(std::string(kBadTarget));
  auto rule = store.GetPermissionRule(ctx, *id);
  if (!rule || !kit::VisibleRule(ctx, *rule)) return base::Fail(base::Error("unknown role: " + std::string(to)));
  return std::optional<model::PermissionRule>(std::move(*rule));
}

base::Status checkMoveTarget(const base::Context& ctx, db::Store& store, std::string_view to,
                             const std::vector<int64_t>& accounts, const std::vector<int64_t>& groups) {
  auto target = moveTargetRole(ctx, store, to);
  if (!target) return base::Fail(target.error());
  if (!*target || !(*target)->ProviderID) return {};
  int64_t tenant = *(*target)->ProviderID;
  for (int64_t gid : groups) {
    auto g = store.GetGroup(ctx, gid);
    if (!g) return base::Fail(g.error());
    if (!g->ProviderID || *g->ProviderID != tenant) {
      return base::Fail(base::Error("the role " + quotedName((*target)->Name) +
                                          " belongs to another tenant than the group " + quotedName(g->Name)));
    }
  }
  for (int64_t id : accounts) {
    auto u = store.GetUser(ctx, id);
    if (!u || u->Role == "admin") continue;
    if (!u->ProviderID || *u->ProviderID != tenant) {
      return base::Fail(base::Error("the role " + quotedName((*target)->Name) +
                                          " belongs to another tenant than some of the people who hold this one"));
    }
  }
  return {};
}

base::Status moveHolders(const base::Context& ctx, db::Store& store, const model::PermissionRule& deleted,
                         const std::vector<int64_t>& accounts, std::string_view to) {
  std::string builtin;
  int64_t target_id = 0;
  bool toBuiltin = to == "user" || to == "viewer";
  if (toBuiltin) {
    builtin = std::string(to);
  } else {
    auto id = parseID(to);
    if (!id || *id == deleted.ID) return base::Fail(std::string(kBadTarget));
    auto target = moveTargetRole(ctx, store, to);
    if (!target) return base::Fail(target.error());
    builtin = perm::RoleHolder(&**target);
    target_id = *id;
  }
  for (int64_t id : accounts) {
    auto u = store.GetUser(ctx, id);
    if (!u || u->Role == "admin") continue;
    if (u->Role != builtin) {
      if (auto st = store.UpdateUserRole(ctx, id, builtin); !st) return st;
    }
    if (auto st = store.SetUserCustomRole(ctx, id, target_id); !st) return st;
    if (auto st = store.DeleteUserGroupLevel(ctx, id); !st) return st;
  }
  if (toBuiltin) return group::SyncLevels(ctx, store, accounts);
  return {};
}

base::Status moveGroups(const base::Context& ctx, db::Store& store, const model::PermissionRule& deleted,
                        const std::vector<int64_t>& groups, std::string_view to) {
  if (groups.empty()) return {};
  bool toBuiltin = to == "user" || to == "viewer";
  int64_t target_id = 0;
  if (!toBuiltin) {
    auto id = parseID(to);
    if (!id) return base::Fail(std::string(kBadTarget));
    target_id = *id;
  }
  auto members = group::MemberIDs(ctx, store, groups);
  if (!members) return base::Fail(members.error());
  std::vector<model::User> accounts;
  for (int64_t id : *members) {
    auto u = store.GetUser(ctx, id);
    if (u) accounts.push_back(std::move(*u));
  }
  auto given = group::EffectiveRoles(ctx, store, accounts);
  if (!given) return base::Fail(given.error());
  if (auto st = store.ReassignGroupRole(ctx, deleted.ID, target_id); !st) return st;
  if (toBuiltin) {
    std::set<int64_t> done;
    for (const auto& u : accounts) {
      auto it = given->find(u.ID);
      if (it == given->end() || it->second.RoleID != deleted.ID || !done.insert(u.ID).second) continue;
      if (u.Role != to && u.Role != "admin") {
        if (auto st = store.UpdateUserRole(ctx, u.ID, to); !st) return st;
      }
      if (auto st = store.DeleteUserGroupLevel(ctx, u.ID); !st) return st;
    }
  }
  return group::SyncLevels(ctx, store, *members);
}

}  // namespace

void PermissionsAdmin::ListRules(http::ResponseWriter& w, http::Request& r) const {
  const base::Context& ctx = r.Context();
  auto rules = Store->ListPermissionRules(ctx);
  if (!rules) return writeFailure(w, rules.error());
  std::set<int64_t> visible;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& rule : *rules) {
    if (!kit::VisibleRule(ctx, rule)) continue;
    visible.insert(rule.ID);
    nlohmann::ordered_json j;
    model::to_json(j, rule);
    list.push_back(std::move(j));
  }
  auto assigned = Store->ListUserCustomRoles(ctx);
  if (!assigned) return writeFailure(w, assigned.error());
  nlohmann::ordered_json assignments = nlohmann::ordered_json::object();
  for (const auto& [user, role] : *assigned)
    if (visible.contains(role)) assignments[std::to_string(user)] = role;
  auto users = Store->ListUsers(ctx);
  if (!users) return writeFailure(w, users.error());
  auto given = group::EffectiveRoles(ctx, *Store, *users);
  if (!given) return writeFailure(w, given.error());
  nlohmann::ordered_json groupAssignments = nlohmann::ordered_json::object();
  for (const auto& [user, via] : *given) {
    if (!visible.contains(via.RoleID)) continue;
    groupAssignments[std::to_string(user)] = {
        {"role_id", via.RoleID}, {"group_id", via.GroupID}, {"group_name", via.GroupName}};
  }
  nlohmann::ordered_json members{{"admin", 0}, {"user", 0}, {"viewer", 0}};
  for (const auto& u : *users) {
    if (!members.contains(u.Role)) continue;
    if (given->contains(u.ID)) continue;
    auto own = assigned->find(u.ID);
    if (own != assigned->end() && visible.contains(own->second) && u.Role != "admin") continue;
    members[u.Role] = members[u.Role].get<int64_t>() + 1;
  }
  kit::WriteJSON(w, 200,
                 nlohmann::ordered_json{{"rules", std::move(list)},
                                        {"assignments", std::move(assignments)},
                                        {"group_assignments", std::move(groupAssignments)},
                                        {"builtin_members", std::move(members)}});
}

void PermissionsAdmin::CreateRule(http::ResponseWriter& w, http::Request& r) const {
  const base::Context& ctx = r.Context();
  auto req = ruleFromRequest(*this, w, r, nullptr);
  if (!req) return;
  model::PermissionRule& rule = req->rule;
  if (kit::allowsAdministration(permsOf(rule), effectsOf(rule)) &&
      !kit::SessionOnly(w, r, kit::SessionMessage("A role with administration rights"))) {
    return;
  }
  if (const model::User* caller = auth::UserFrom(ctx)) rule.CreatedBy = caller->ID;
  auto stored = Store->CreatePermissionRule(ctx, rule);
  if (!stored) return writeFailure(w, stored.error());
  perm::InvalidateFor(ctx, {});
  auditRule(ctx, "rule", *stored);
  audit::SetAuditTarget(ctx, std::to_string(stored->ID), stored->Name);
  noteGapsSaved(ctx, {}, perm::RuleGaps(&*stored), req->shown);
  nlohmann::ordered_json out;
  model::to_json(out, *stored);
  kit::WriteJSON(w, 201, out);
}

void PermissionsAdmin::UpdateRule(http::ResponseWriter& w, http::Request& r) const {
  const base::Context& ctx = r.Context();
  auto stored = ruleByID(*this, w, r);
  if (!stored) return;
  auto req = ruleFromRequest(*this, w, r, &*stored);
  if (!req) return;
  model::PermissionRule& rule = req->rule;
  auto before = adminKeys(permsOf(*stored), effectsOf(*stored));
  auto after = adminKeys(permsOf(rule), effectsOf(rule));
  if (before != after) {
    bool gives = kit::allowsAdministration(permsOf(rule), effectsOf(rule)) &&
                 !kit::allowsAdministration(permsOf(*stored), effectsOf(*stored));
    if (!kit::SessionOnly(w, r, kit::SessionMessage(gives ? "Giving a role administration rights"
                                                     : "Changing a role's administration rights"))) {
      return;
    }
  }
  rule.ID = stored->ID;
  if (rule.ProviderID && (!stored->ProviderID || *stored->ProviderID != *rule.ProviderID)) {
    auto refusal = holdersOutside(ctx, *Store, rule.ID, *rule.ProviderID);
    if (!refusal) return writeFailure(w, refusal.error());
    if (!refusal->empty()) return kit::WriteErrorText(w, 400, *refusal);
  }
  auditRule(ctx, "before", *stored);
  auditRule(ctx, "after", rule);
  audit::SetAuditTarget(ctx, std::to_string(rule.ID), rule.Name);
  if (auto st = Store->UpdatePermissionRule(ctx, rule); !st) {
    if (db::IsNotFound(st.error())) return kit::WriteErrorText(w, 404, "rule not found");
    return writeFailure(w, st.error());
  }
  if (auto st = syncHolders(ctx, *Store, rule); !st) return writeFailure(w, st.error());
  perm::InvalidateFor(ctx, {});
  auto fresh = Store->GetPermissionRule(ctx, rule.ID);
  if (!fresh) return writeFailure(w, fresh.error());
  noteGapsSaved(ctx, perm::RuleGaps(&*stored), perm::RuleGaps(&*fresh), req->shown);
  nlohmann::ordered_json out;
  model::to_json(out, *fresh);
  kit::WriteJSON(w, 200, out);
}

void PermissionsAdmin::PreviewRole(http::ResponseWriter& w, http::Request& r) const {
  auto body = kit::ReadJSONObject(r, 1 << 20);
  std::optional<ruleRequest> req = body ? decodeRule(*body) : std::nullopt;
  if (!req) return kit::WriteBadJSON(w, r);
  kit::WriteJSON(w, 200, nlohmann::ordered_json{{"holder_role", perm::PreviewHolderRole(req->rule)}});
}

void PermissionsAdmin::DeleteRule(http::ResponseWriter& w, http::Request& r) const {
  const base::Context& ctx = r.Context();
  auto rule = ruleByID(*this, w, r);
  if (!rule) return;
  auto accounts = personalHolders(ctx, *Store, rule->ID);
  if (!accounts) return writeFailure(w, accounts.error());
  auto groups = group::HoldingRole(ctx, *Store, rule->ID);
  if (!groups) return writeFailure(w, groups.error());
  if (!accounts->empty() || !groups->empty()) {
    std::string to = r.QueryValue("to");
    if (to.empty()) {
      return kit::WriteJSON(
          w, 409,
          nlohmann::ordered_json{
              {"error",
               "people or groups hold this role: say what they become (?to=user, ?to=viewer or ?to=<role id>)"},
              {"holders", accounts->size()},
              {"groups", groups->size()}});
    }
    if (auto st = checkMoveTarget(ctx, *Store, to, *accounts, *groups); !st) {
      return kit::WriteErrorText(w, 400, st.error().message());
    }
    if (auto target = moveTargetRole(ctx, *Store, to); target && *target &&
        kit::allowsAdministration(permsOf(**target), effectsOf(**target)) &&
        !kit::SessionOnly(w, r, kit::SessionMessage("Moving people into a role with administration rights"))) {
      return;
    }
    if (auto st = moveHolders(ctx, *Store, *rule, *accounts, to); !st) {
      return kit::WriteErrorText(w, 400, st.error().message());
    }
    if (auto st = moveGroups(ctx, *Store, *rule, *groups, to); !st) return writeFailure(w, st.error());
    audit::AddAuditDetail(ctx, "moved_to", to);
    audit::AddAuditDetail(ctx, "holders", accounts->size());
    audit::AddAuditDetail(ctx, "groups", groups->size());
  }
  auditRule(ctx, "rule", *rule);
  audit::SetAuditTarget(ctx, std::to_string(rule->ID), rule->Name);
  if (auto st = Store->DeletePermissionRule(ctx, rule->ID); !st) return writeFailure(w, st.error());
  perm::InvalidateFor(ctx, {});
  announce(ctx);
  w.WriteHeader(204);
}

}  // namespace tavmo::handlers::permsadmin
