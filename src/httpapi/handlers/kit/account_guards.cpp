#include "httpapi/handlers/kit/account_guards.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "access/perm/catalogue.h"
#include "catalogue/db/store.h"
#include "httpapi/handlers/kit/tenant_gates.h"

#include "httpapi/handlers/kit/answers.h"
#include "lib/crypto/random.h"
#include "signin/auth/token_guards.h"
#include "signin/auth/user.h"

namespace tavmo::handlers::kit {

namespace {

constexpr std::string_view kTakeoverRefusal =
    "this account holds permissions you do not; only an administrator can change it";

void refuseKeys(http::ResponseWriter& w, std::string_view error, perm::Set keys) {
  WriteJSON(w, 403, nlohmann::ordered_json{{"error", std::string(error)}, {"permissions", keys.Keys()}});
}

// Role ranks for comparing account roles.
int roleRank(std::string_view role) {
  if (role == "viewer") return 1;
  if (role == "user") return 2;
  if (role == "admin") return 3;
  return 0;
}

// A target's current permissions; nullopt after answering 403.
std::optional<perm::Result> targetPerms(http::ResponseWriter& w, const http::Request& r, ACLResolver* resolver,
                                            const model::User* target) {
  auto res = resolver->Perms(r.Context(), target);
  if (!res || !res->has_value()) {
    WriteErrorText(w, 403, "forbidden");
    return std::nullopt;
  }
  return std::move(**res);
}

}  // namespace

bool RefuseAdminTarget(http::ResponseWriter& w, const http::Request& r, const model::User* target,
                       std::string_view role) {
  const base::Context& ctx = r.Context();
  if (auth::CallerMayAdminister(ctx)) return false;
  if (target != nullptr && target->Role == "admin") {
    WriteErrorText(w, 403, "only an administrator can change an administrator's account");
    return true;
  }
  if (role.empty()) return false;
  const model::User* caller = auth::UserFrom(ctx);
  if (caller != nullptr && role != "admin" && roleRank(caller->Role) >= roleRank(role)) return false;
  WriteErrorText(w, 403, "you cannot give an account a role above your own");
  return true;
}

delegated delegatedCaller(http::ResponseWriter& w, const http::Request& r, ACLResolver* resolver) {
  const model::User* caller = auth::UserFrom(r.Context());
  if (caller != nullptr && resolver != nullptr) {
    auto res = resolver->Perms(r.Context(), caller);
    if (res && res->has_value()) return {caller, std::move(**res)};
  }
  WriteErrorText(w, 403, "forbidden");
  return {};
}

bool RefuseGain(http::ResponseWriter& w, const http::Request& r, ACLResolver* resolver, const model::User* target,
                const PermEdit& change) {
  if (auth::CallerMayAdminister(r.Context())) return false;
  delegated caller = delegatedCaller(w, r, resolver);
  if (caller.user == nullptr) return true;
  perm::Result before;
  model::User created;
  if (target != nullptr) {
    auto held = targetPerms(w, r, resolver, target);
    if (!held) return true;
    before = std::move(*held);
  }
  auto after = resolver->PermsPreview(r.Context(), target != nullptr ? target : &created, change);
  if (!after || !after->has_value()) {
    WriteErrorText(w, 403, "forbidden");
    return true;
  }
  perm::Set gained = (((*after)->Allowed & ~before.Allowed) |
                      ((*after)->AllowedInFolders() & ~(before.AllowedInFolders() | before.Allowed))) &
                     ~caller.perms->Allowed;
  if (gained.Empty()) return false;
  refuseKeys(w, "you cannot leave an account holding a permission you do not hold", gained);
  return true;
}

bool RefuseTakeover(http::ResponseWriter& w, const http::Request& r, ACLResolver* resolver,
                    const model::User* target) {
  if (auth::CallerMayAdminister(r.Context())) return false;
  delegated caller = delegatedCaller(w, r, resolver);
  if (caller.user == nullptr) return true;
  if (target == nullptr || target->ID == caller.user->ID) return false;
  auto held = targetPerms(w, r, resolver, target);
  if (!held) return true;
  perm::Set extra = (held->AllowedInFolders() | held->Allowed) & ~caller.perms->Allowed;
  if (extra.Empty()) return false;
  refuseKeys(w, kTakeoverRefusal, extra);
  return true;
}

bool VisibleRule(const base::Context& ctx, const model::PermissionRule& rule) {
  auto scope = ConfinedScope(ctx);
  if (!scope) return true;
  return rule.ProviderID && *rule.ProviderID == scope->ProviderID;
}

bool RefuseRoleBeyondCaller(http::ResponseWriter& w, const http::Request& r, ACLResolver* resolver,
                            const model::PermissionRule& rule) {
  if (auth::CallerMayAdminister(r.Context())) return false;
  delegated caller = delegatedCaller(w, r, resolver);
  if (caller.user == nullptr) return true;
  std::vector<std::string> gives;
  if (rule.Permissions) {
    for (const auto& def : perm::catalogueRows()) {
      if (def.Key == "admin.full") continue;
      if (std::find(rule.Permissions->begin(), rule.Permissions->end(), def.Key) != rule.Permissions->end()) {
        gives.push_back(def.Key);
      }
    }
  }
  if (rule.Effects) {
    for (const auto& [key, effect] : *rule.Effects)
      if (effect == "allow") gives.push_back(key);
  }
  for (const auto& key : gives) {
    if (perm::Known(key) && caller.perms->Allowed.Has(key)) continue;
    WriteJSON(w, 403, nlohmann::ordered_json{{"error", "you cannot give a role that allows a permission you do not hold"},
                                             {"role", rule.Name},
                                             {"permission", key}});
    return true;
  }
  return false;
}

base::Result<PermEdit> GroupsPreview(const base::Context& ctx, db::Store& store, const model::User& account,
                                     std::optional<int64_t> tenant, GroupEdit regroup) {
  auto rules = TRY(store.ListPermissionRules(ctx));
  int64_t custom = TRY(store.GetUserCustomRole(ctx, account.ID));
  std::optional<std::string> saved = TRY(store.GetUserGroupLevel(ctx, account.ID));
  std::string role = account.Role;
  bool byGroup = account.AdminByGroup;
  std::string own = saved && !saved->empty() ? *saved : (byGroup ? "user" : account.Role);
  return PermEdit([rules = std::move(rules), custom, role, byGroup, own, tenant,
                   regroup = std::move(regroup)](perm::Input& in) {
    in.ProviderID = tenant;
    if (regroup) regroup(in.Groups);
    bool adminGroup = std::any_of(in.Groups.begin(), in.Groups.end(), [&](const model::Group& g) {
      return g.GivesAdmin && perm::GroupInScope(g, tenant);
    });
    if (adminGroup) {
      in.Role = "admin";
      return;
    }
    if (byGroup) in.Role = own;
    if (custom != 0 || in.Role == "admin") return;
    perm::EffectiveRoleResult eff = perm::EffectiveRole(0, in.Groups, rules, tenant);
    const model::PermissionRule* lent = nullptr;
    for (const auto& rule : rules)
      if (eff.RoleID != 0 && rule.ID == eff.RoleID) lent = &rule;
    in.Role = perm::LevelUnderGroups(own, lent, "");
  });
}

base::Result<bool> IsLastAdmin(const base::Context& ctx, db::UsersStore& store, int64_t account_id) {
  auto accounts = store.ListUsers(ctx);
  if (!accounts) return base::Fail(accounts.error());
  bool listed = false;
  int admins = 0;
  for (const auto& u : *accounts) {
    if (u.Role != "admin") continue;
    ++admins;
    if (u.ID == account_id) listed = true;
  }
  return listed && admins == 1;
}

base::Result<std::string> GenerateRandomPassword(size_t length) {
  static_assert(kPasswordAlphabet.size() == 62);
  // 248 is the largest multiple of 62 a byte reaches: bytes from it up are
  // drawn again, so every character has four byte values.
  constexpr unsigned kFair = 256 / kPasswordAlphabet.size() * kPasswordAlphabet.size();
  std::string out;
  out.reserve(length);
  while (out.size() < length) {
    auto bytes = crypto::RandomBytes(length - out.size() + 4);
    if (!bytes) return base::Fail(bytes.error());
    for (unsigned char b : *bytes) {
      if (b >= kFair) continue;
      out.push_back(kPasswordAlphabet[b % kPasswordAlphabet.size()]);
      if (out.size() == length) break;
    }
  }
  return out;
}

}  // namespace tavmo::handlers::kit
