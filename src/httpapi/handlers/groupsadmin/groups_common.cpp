// The group answer, the group guards and the registration of the package's
// handlers.
#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "access/group/group.h"
#include "access/perm/loader.h"
#include "base/time.h"
#include "catalogue/db/not_found.h"
#include "catalogue/db/store.h"
#include "httpapi/handlers/accountrules/accountrules.h"
#include "httpapi/handlers/groupsadmin/groups_common.h"
#include "httpapi/handlers/wire/groups.h"
#include "httpapi/handlers/groupsadmin/groupsadmin.h"
#include "httpapi/handlers/kit/account_guards.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/path_values.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "signin/audit/audit.h"
#include "signin/auth/token_guards.h"
#include "signin/auth/user.h"

namespace tavmo::handlers::groupsadmin {

bool visibleGroup(const base::Context& ctx, const model::Group& g) {
  auto scope = kit::ConfinedScope(ctx);
  return !scope || (g.ProviderID && *g.ProviderID == scope->ProviderID);
}

void writeFailure(http::ResponseWriter& w, const base::Error& err) { kit::WriteErrorText(w, 500, err.message()); }

void writeGroupStoreError(http::ResponseWriter& w, const base::Error& err) {
  if (accountrules::IsUniqueViolation(err)) return kit::WriteErrorText(w, 409, "a group with this name already exists");
  writeFailure(w, err);
}

std::optional<model::Group> GroupsAdmin::groupByID(http::ResponseWriter& w, const http::Request& r) const {
  auto id = kit::PathInt(r, "id");
  if (!id) {
    kit::WriteErrorText(w, 400, "bad id");
    return std::nullopt;
  }
  auto g = Store->GetGroup(r.Context(), *id);
  if (!g || !visibleGroup(r.Context(), *g)) {
    kit::WriteErrorText(w, 404, "group not found");
    return std::nullopt;
  }
  return std::move(*g);
}

void GroupsAdmin::writeGroup(http::ResponseWriter& w, const http::Request& r, int status,
                             const model::Group& g) const {
  const base::Context& ctx = r.Context();
  auto members = Store->ListGroupMembers(ctx, g.ID);
  if (!members) return writeFailure(w, members.error());
  wire::GroupAnswer answer;
  answer.Group = g;
  for (const auto& m : *members) {
    auto u = Store->GetUser(ctx, m.UserID);
    if (!u) continue;
    if (g.ProviderID && (!u->ProviderID || *u->ProviderID != *g.ProviderID)) continue;
    answer.Members.push_back({u->ID, u->Email, model::PersonLabel(u->DisplayName, u->Username, u->Email), u->Role,
                              m.Source, u->AuthSource, m.AddedAt});
  }
  std::stable_sort(answer.Members.begin(), answer.Members.end(),
                   [](const wire::MemberEntry& a, const wire::MemberEntry& b) { return a.Name < b.Name; });

  auto grants = Store->ListGroupFileGrantsByGroup(ctx, g.ID);
  if (!grants) return writeFailure(w, grants.error());
  std::map<int64_t, std::string> storageNames;
  for (const auto& gr : *grants) {
    if (!kit::OwnsStorageQuiet(r, gr.StorageID)) continue;
    auto named = storageNames.find(gr.StorageID);
    if (named == storageNames.end()) {
      auto st = Store->GetStorage(ctx, gr.StorageID);
      named = storageNames.emplace(gr.StorageID, st ? st->Name : std::string()).first;
    }
    answer.Grants.push_back({gr.ID, gr.StorageID, named->second, gr.PathPrefix, gr.IsDir, gr.Level});
  }
  wire::WriteGroupAnswer(w, status, answer);
}

bool GroupsAdmin::refuseOwnGroup(http::ResponseWriter& w, const http::Request& r, const model::Group& g) const {
  const base::Context& ctx = r.Context();
  if (auth::CallerMayAdminister(ctx)) return false;
  const model::User* caller = auth::UserFrom(ctx);
  if (caller == nullptr) {
    kit::WriteErrorText(w, 403, "forbidden");
    return true;
  }
  auto mine = Store->ListUserGroupMemberships(ctx, caller->ID);
  if (!mine) {
    writeFailure(w, mine.error());
    return true;
  }
  for (const auto& m : *mine) {
    if (m.GroupID != g.ID) continue;
    kit::WriteErrorText(w, 403, "you cannot delete a group you are in, or change its role or priority");
    return true;
  }
  return false;
}

bool GroupsAdmin::refuseGroupGain(http::ResponseWriter& w, const http::Request& r, const model::Group& g,
                                  const std::vector<int64_t>& account_ids, const model::Group* replacement) const {
  const base::Context& ctx = r.Context();
  if (auth::CallerMayAdminister(ctx) || account_ids.empty()) return false;
  std::optional<model::Group> instead;
  if (replacement != nullptr) instead = *replacement;
  for (int64_t id : account_ids) {
    auto account = Store->GetUser(ctx, id);
    if (!account) continue;
    auto regroup = [gid = g.ID, instead](std::vector<model::Group>& groups) {
      std::erase_if(groups, [gid](const model::Group& x) { return x.ID == gid; });
      if (instead) groups.push_back(*instead);
    };
    auto preview = kit::GroupsPreview(ctx, *Store, *account, account->ProviderID, regroup);
    if (!preview) {
      writeFailure(w, preview.error());
      return true;
    }
    if (kit::RefuseGain(w, r, ACL.get(), &*account, *preview)) return true;
  }
  return false;
}

bool GroupsAdmin::refuseMember(http::ResponseWriter& w, const http::Request& r, const model::Group& g,
                               int64_t account_id) const {
  const base::Context& ctx = r.Context();
  auto account = Store->GetUser(ctx, account_id);
  if (!account || !kit::UserInTenant(ctx, &*account)) {
    if (!account && !db::IsNotFound(account.error())) {
      writeFailure(w, account.error());
      return true;
    }
    kit::WriteErrorText(w, 404, "user not found: " + std::to_string(account_id));
    return true;
  }
  if (g.ProviderID && (!account->ProviderID || *account->ProviderID != *g.ProviderID)) {
    kit::WriteErrorText(w, 400, "this person belongs to another tenant than the group");
    return true;
  }
  if (auth::CallerMayAdminister(ctx)) return false;
  if (g.GivesAdmin) {
    kit::WriteErrorText(w, 403, "only an administrator can change who is in a group that makes its members administrators");
    return true;
  }
  const model::User* caller = auth::UserFrom(ctx);
  if (caller == nullptr || caller->ID == account_id) {
    kit::WriteErrorText(w, 403, "you cannot change which groups you are in");
    return true;
  }
  return false;
}

bool GroupsAdmin::syncLinks(http::ResponseWriter& w, const http::Request& r) const {
  const base::Context& ctx = r.Context();
  auto accounts = Store->ListUsers(ctx);
  if (!accounts) {
    writeFailure(w, accounts.error());
    return false;
  }
  if (auto st = group::SyncStored(ctx, *Store, *accounts); !st) {
    writeFailure(w, st.error());
    return false;
  }
  perm::InvalidateFor(ctx, {});
  return true;
}

bool GroupsAdmin::syncMembers(http::ResponseWriter& w, const http::Request& r, int64_t group_id) const {
  const base::Context& ctx = r.Context();
  auto ids = group::MemberIDs(ctx, *Store, {group_id});
  if (!ids) {
    writeFailure(w, ids.error());
    return false;
  }
  if (auto st = group::SyncLevels(ctx, *Store, *ids); !st) {
    writeFailure(w, st.error());
    return false;
  }
  return true;
}

void RegisterGroupsAdmin(routes::HandlerSet& set, std::shared_ptr<const GroupsAdmin> groups) {
  using Op = void (GroupsAdmin::*)(http::ResponseWriter&, http::Request&) const;
  const std::pair<const char*, Op> ops[] = {
      {"GroupsAdmin.List", &GroupsAdmin::List},          {"GroupsAdmin.Memberships", &GroupsAdmin::Memberships},
      {"GroupsAdmin.UserGroups", &GroupsAdmin::UserGroups}, {"GroupsAdmin.Get", &GroupsAdmin::Get},
      {"GroupsAdmin.Create", &GroupsAdmin::Create},      {"GroupsAdmin.Update", &GroupsAdmin::Update},
      {"GroupsAdmin.Delete", &GroupsAdmin::Delete},      {"GroupsAdmin.Detach", &GroupsAdmin::Detach},
      {"GroupsAdmin.AddMembers", &GroupsAdmin::AddMembers}, {"GroupsAdmin.RemoveMember", &GroupsAdmin::RemoveMember}};
  for (const auto& [action, op] : ops) {
    set.Set(action, [groups, op](http::ResponseWriter& w, http::Request& r) { ((*groups).*op)(w, r); });
  }
}

}  // namespace tavmo::handlers::groupsadmin
