#include "access/group/group.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "catalogue/db/not_found.h"
#include "catalogue/identity/identity.h"
#include "access/perm/loader.h"
#include "access/perm/resolve.h"
#include "catalogue/db/store.h"

namespace tavmo::group {
namespace {

constexpr size_t kMaxName = 100;
constexpr size_t kMaxDescription = 1000;
constexpr int64_t kMinPriority = -1000;
constexpr int64_t kMaxPriority = 1000;
constexpr size_t kMaxLinks = 50;

base::Error groupInvalid(std::string reason) {
  return base::Error(std::string(ErrInvalid.message()) + ": " + reason).WithSentinel(ErrInvalid);
}

size_t groupRunes(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += base::DecodeRune(s, i).width;
  return n;
}

bool groupAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string normalizedName(std::string_view source, std::string_view name) {
  return source == kSourceLDAP ? LDAPValue(name) : std::string(name);
}

// The directory an account signed in through, or "".
std::string accountDirectory(const model::User& u) {
  if (!u.AuthDirectory.empty()) return u.AuthDirectory;
  if (u.AuthSource == "ldap") return "ldap";
  return "";
}

// Whether a matching link of an administrator group counts for account.
bool adminLinkCounts(const model::GroupLink& link, const model::User& account, const model::Group& g,
                     std::string_view issuer) {
  if (link.Kind == kSourceSSO) return !issuer.empty() && !g.DirectoryID.empty() && GroupDirectory(g) == issuer;
  if (link.Value.find('=') == std::string::npos) return false;
  std::string dir = accountDirectory(account);
  return !dir.empty() && dir == GroupDirectory(g);
}

// What the linked sync reads once for many accounts.
struct linkedWorld {
  std::vector<model::Group> groups;
  std::optional<model::Provider> super;
};

base::Result<linkedWorld> readLinkedWorld(const base::Context& ctx, db::Store& store) {
  linkedWorld w;
  w.groups = TRY(store.ListGroups(ctx));
  w.super = TRY(store.GetSupertenant(ctx));
  return w;
}

// Steps 3 to 8 of the linked sync.
base::Result<bool> syncLinkedIn(const base::Context& ctx, db::Store& store, const linkedWorld& w,
                                const model::User& account, std::string_view source,
                                const std::vector<std::string>& names, std::string_view issuer,
                                const std::set<int64_t>& held = {}) {
  std::set<std::string> reported;
  for (const auto& n : names) {
    std::string v = normalizedName(source, n);
    if (!v.empty()) reported.insert(std::move(v));
  }
  bool main = !account.ProviderID || (w.super && *account.ProviderID == w.super->ID);
  db::IDs ids;
  for (const auto& g : w.groups) {
    bool eligible = g.ProviderID ? (account.ProviderID && *g.ProviderID == *account.ProviderID) : main;
    if (!eligible || !g.Links) continue;
    for (const auto& link : *g.Links) {
      if (link.Kind != source || !reported.contains(normalizedName(source, link.Value))) continue;
      // Without an issuer, an administrator group keeps only a membership
      // that a sign-in through its provider gave earlier.
      bool counts = !g.GivesAdmin || adminLinkCounts(link, account, g, issuer) ||
                    (issuer.empty() && link.Kind == kSourceSSO && held.contains(g.ID));
      if (!counts) continue;
      ids.push_back(g.ID);
      break;
    }
  }
  db::LinkedGroupsChange change = TRY(store.SetUserLinkedGroups(ctx, account.ID, source, ids));
  if (change.Added.empty() && change.Removed.empty()) return false;
  TRY(SyncLevels(ctx, store, {account.ID}));
  perm::InvalidateFor(ctx, {account.ID});
  return true;
}

const model::PermissionRule* findRule(const std::vector<model::PermissionRule>& rules, int64_t id) {
  for (const auto& r : rules)
    if (r.ID == id) return &r;
  return nullptr;
}

// The custom-role step of the level sync for one account; whether it
// changed the account's role.
base::Result<bool> syncCustomLevel(const base::Context& ctx, db::Store& store, const model::User& account,
                                   const std::vector<model::Group>& groups,
                                   const std::vector<model::PermissionRule>& rules) {
  int64_t own = TRY(store.GetUserCustomRole(ctx, account.ID));
  if (own != 0) {
    TRY(store.DeleteUserGroupLevel(ctx, account.ID));
    return false;
  }
  perm::EffectiveRoleResult eff = perm::EffectiveRole(0, groups, rules, account.ProviderID);
  const model::PermissionRule* role = eff.RoleID != 0 ? findRule(rules, eff.RoleID) : nullptr;
  if (role != nullptr) {
    std::string level = perm::LevelUnderGroups(account.Role, role, "");
    if (level == account.Role) return false;
    TRY(store.SetUserGroupLevel(ctx, account.ID, account.Role));
    TRY(store.UpdateUserRole(ctx, account.ID, level));
    return true;
  }
  std::optional<std::string> stored = TRY(store.GetUserGroupLevel(ctx, account.ID));
  if (!stored) return false;
  bool changed = false;
  std::string level = perm::LevelUnderGroups(account.Role, nullptr, *stored);
  if (level != account.Role) {
    TRY(store.UpdateUserRole(ctx, account.ID, level));
    changed = true;
  }
  TRY(store.DeleteUserGroupLevel(ctx, account.ID));
  return changed;
}

}  // namespace

void to_json(nlohmann::json& j, const Via& v) {
  j = nlohmann::json{{"role_id", v.RoleID}, {"group_id", v.GroupID}, {"group_name", v.GroupName}};
}

void from_json(const nlohmann::json& j, Via& v) {
  v.RoleID = j.value("role_id", int64_t{0});
  v.GroupID = j.value("group_id", int64_t{0});
  v.GroupName = j.value("group_name", std::string());
}

base::Status Normalize(model::Group& g) {
  std::string name(base::TrimUnicodeSpace(g.Name));
  if (name.empty()) return base::Fail(groupInvalid("group name is required"));
  if (groupRunes(name) > kMaxName) {
    return base::Fail(groupInvalid(fmt::format("group name is longer than {} characters", kMaxName)));
  }
  std::string description(base::TrimUnicodeSpace(g.Description));
  if (groupRunes(description) > kMaxDescription) {
    return base::Fail(groupInvalid(fmt::format("group description is longer than {} characters", kMaxDescription)));
  }
  if (g.RoleID && *g.RoleID <= 0) g.RoleID.reset();
  if (g.Priority < kMinPriority || g.Priority > kMaxPriority) {
    return base::Fail(groupInvalid(fmt::format("priority must be between {} and {}", kMinPriority, kMaxPriority)));
  }
  std::vector<model::GroupLink> links;
  std::set<std::pair<std::string, std::string>> seen;
  if (g.Links) {
    for (const auto& in : *g.Links) {
      model::GroupLink link{std::string(base::TrimUnicodeSpace(in.Kind)), std::string(base::TrimUnicodeSpace(in.Value))};
      if (link.Kind == kSourceLDAP) link.Value = LDAPValue(link.Value);
      if (link.Kind != kSourceSSO && link.Kind != kSourceLDAP) {
        return base::Fail(groupInvalid(fmt::format("unknown link kind {}", base::Quote(link.Kind))));
      }
      if (link.Value.empty()) return base::Fail(groupInvalid(fmt::format("a {} link needs a group name", link.Kind)));
      if (!seen.insert({link.Kind, link.Value}).second) continue;
      links.push_back(std::move(link));
    }
  }
  if (links.size() > kMaxLinks) {
    return base::Fail(groupInvalid(fmt::format("a group can name at most {} outside groups", kMaxLinks)));
  }
  g.Name = std::move(name);
  g.Description = std::move(description);
  g.Links = std::move(links);
  return base::Ok();
}

std::string LDAPValue(std::string_view v) {
  std::string lower = identity::Normalize(v);
  std::string out;
  out.reserve(lower.size());
  bool skipping = false;  // white space after a separator
  for (char c : lower) {
    if (c == ',' || c == '=' || c == '+') {
      while (!out.empty() && groupAsciiSpace(out.back())) out.pop_back();
      out.push_back(c);
      skipping = true;
      continue;
    }
    if (skipping && groupAsciiSpace(c)) continue;
    skipping = false;
    out.push_back(c);
  }
  return out;
}

std::string GroupDirectory(const model::Group& g) {
  std::string_view id = g.DirectoryID;
  std::string_view head = id.substr(0, id.find(':'));
  return head.empty() ? "ldap" : std::string(head);
}

base::Result<bool> SyncLinked(const base::Context& ctx, db::Store& store, const model::User* account,
                              std::string_view source, const std::vector<std::string>& names,
                              std::string_view issuer) {
  if (account == nullptr) return false;
  linkedWorld w = TRY(readLinkedWorld(ctx, store));
  return syncLinkedIn(ctx, store, w, *account, source, names, issuer);
}

base::Status SyncStored(const base::Context& ctx, db::Store& store, const std::vector<model::User>& accounts) {
  linkedWorld w = TRY(readLinkedWorld(ctx, store));
  for (const auto& account : accounts) {
    std::vector<model::GroupMember> memberships = TRY(store.ListUserGroupMemberships(ctx, account.ID));
    for (std::string_view source : {kSourceSSO, kSourceLDAP}) {
      db::Strings names = source == kSourceSSO ? TRY(store.ListUserSSOGroups(ctx, account.ID))
                                               : TRY(store.ListUserLDAPGroups(ctx, account.ID));
      bool holds = std::any_of(memberships.begin(), memberships.end(),
                               [&](const model::GroupMember& m) { return m.Source == source; });
      if (names.empty() && !holds) continue;
      std::set<int64_t> held;
      for (const auto& m : memberships)
        if (m.Source == source) held.insert(m.GroupID);
      TRY(syncLinkedIn(ctx, store, w, account, source, names, "", held));
    }
  }
  return base::Ok();
}

base::Status SyncLevels(const base::Context& ctx, db::Store& store, const std::vector<int64_t>& account_ids) {
  if (account_ids.empty()) return base::Ok();
  std::vector<model::Group> all = TRY(store.ListGroups(ctx));
  std::vector<model::PermissionRule> rules = TRY(store.ListPermissionRules(ctx));
  const base::Logger& log = base::DefaultLogger();
  bool changed = false;
  std::set<int64_t> done;
  for (int64_t id : account_ids) {
    if (!done.insert(id).second) continue;
    auto got = store.GetUser(ctx, id);
    if (!got) {
      if (db::IsNotFound(got.error())) continue;
      return base::Fail(got.error());
    }
    model::User account = std::move(*got);
    std::vector<model::GroupMember> memberships = TRY(store.ListUserGroupMemberships(ctx, id));
    std::vector<model::Group> groups;
    for (const auto& m : memberships) {
      auto it = std::find_if(all.begin(), all.end(), [&](const model::Group& g) { return g.ID == m.GroupID; });
      if (it != all.end()) groups.push_back(*it);
    }
    const model::Group* adminGroup = nullptr;
    for (const auto& g : groups) {
      if (g.GivesAdmin && perm::GroupInScope(g, account.ProviderID)) {
        adminGroup = &g;
        break;
      }
    }
    if (account.Role == "admin") {
      if (!account.AdminByGroup) {
        TRY(store.DeleteUserGroupLevel(ctx, id));
        continue;
      }
      if (adminGroup != nullptr) continue;
      if (TRY(LastAdmin(ctx, store, account))) {
        log.Warn("groups: no group makes this account an administrator any more, but it is the last one; it stays one",
                 {{"user_id", id}, {"email", account.Email}});
        continue;
      }
      std::optional<std::string> stored = TRY(store.GetUserGroupLevel(ctx, id));
      std::string role = stored && (*stored == "user" || *stored == "viewer") ? *stored : "user";
      TRY(store.UpdateUserRole(ctx, id, role));
      TRY(store.DeleteUserGroupLevel(ctx, id));
      log.Info("groups: no group makes this account an administrator any more",
               {{"user_id", id}, {"email", account.Email}, {"role", role}});
      changed = true;
      account.Role = role;
      account.AdminByGroup = false;
    } else if (adminGroup != nullptr) {
      TRY(store.SetUserGroupLevel(ctx, id, account.Role));
      TRY(store.SetUserAdminByGroup(ctx, id));
      log.Info("groups: a group made this account an administrator", {{"user_id", id}, {"email", account.Email}});
      changed = true;
      continue;
    }
    if (TRY(syncCustomLevel(ctx, store, account, groups, rules))) changed = true;
  }
  if (changed) perm::InvalidateFor(ctx, account_ids);
  return base::Ok();
}

base::Result<bool> LastAdmin(const base::Context& ctx, db::Store& store, const model::User& account) {
  std::vector<model::User> users = TRY(store.ListUsers(ctx));
  for (const auto& u : users) {
    if (u.ID == account.ID || u.Role != "admin" || !u.Enabled) continue;
    if (u.ProviderID == account.ProviderID) return false;
  }
  return true;
}

base::Result<std::map<int64_t, Via>> EffectiveRoles(const base::Context& ctx, db::Store& store,
                                                    const std::vector<model::User>& accounts) {
  std::map<int64_t, Via> out;
  std::vector<model::Group> all = TRY(store.ListGroups(ctx));
  if (all.empty()) return out;
  std::vector<model::PermissionRule> rules = TRY(store.ListPermissionRules(ctx));
  auto own = TRY(store.ListUserCustomRoles(ctx));
  std::vector<model::GroupMember> members = TRY(store.ListAllGroupMembers(ctx));
  std::map<int64_t, const model::Group*> byID;
  for (const auto& g : all) byID[g.ID] = &g;
  for (const auto& account : accounts) {
    if (account.IsAdmin() || own.contains(account.ID)) continue;
    std::vector<model::Group> groups;
    for (const auto& m : members) {
      if (m.UserID != account.ID) continue;
      if (auto it = byID.find(m.GroupID); it != byID.end()) groups.push_back(*it->second);
    }
    if (groups.empty()) continue;
    perm::EffectiveRoleResult eff = perm::EffectiveRole(0, groups, rules, account.ProviderID);
    if (eff.Group) out[account.ID] = Via{eff.RoleID, eff.Group->ID, eff.Group->Name};
  }
  return out;
}

base::Result<std::vector<int64_t>> MemberIDs(const base::Context& ctx, db::Store& store,
                                             const std::vector<int64_t>& group_ids) {
  std::vector<int64_t> out;
  for (int64_t gid : group_ids) {
    std::vector<model::GroupMember> members = TRY(store.ListGroupMembers(ctx, gid));
    for (const auto& m : members) out.push_back(m.UserID);
  }
  return out;
}

base::Result<std::vector<int64_t>> HoldingRole(const base::Context& ctx, db::Store& store, int64_t role_id) {
  std::vector<int64_t> out;
  std::vector<model::Group> groups = TRY(store.ListGroups(ctx));
  for (const auto& g : groups) {
    if (g.RoleID && *g.RoleID == role_id) out.push_back(g.ID);
  }
  return out;
}

}  // namespace tavmo::group
