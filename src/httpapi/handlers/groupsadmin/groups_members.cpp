// Listing groups, the groups of each account, and adding and removing
// members.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "access/group/group.h"
#include "access/perm/loader.h"
#include "access/perm/resolve.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "httpapi/handlers/groupsadmin/groups_common.h"
#include "httpapi/handlers/wire/groups.h"
#include "httpapi/handlers/groupsadmin/groupsadmin.h"
#include "httpapi/handlers/kit/account_guards.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/names.h"
#include "httpapi/handlers/kit/path_values.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "lib/http/request.h"
#include "signin/audit/audit.h"
#include "signin/auth/token_guards.h"

namespace tavmo::handlers::groupsadmin {

namespace {

// Every group, membership and group grant, read once.
struct groupWorld {
  std::vector<model::Group> groups;
  std::vector<model::GroupMember> members;
  std::map<int64_t, int64_t> memberCount;
  std::map<int64_t, int64_t> grantCount;
};

base::Result<groupWorld> readGroupWorld(const base::Context& ctx, db::Store& store) {
  groupWorld w;
  w.groups = TRY(store.ListGroups(ctx));
  w.members = TRY(store.ListAllGroupMembers(ctx));
  auto grants = TRY(store.ListAllGroupFileGrants(ctx));
  for (const auto& m : w.members) ++w.memberCount[m.GroupID];
  for (const auto& g : grants) ++w.grantCount[g.GroupID];
  return w;
}

// Whether another group than except that the account is in makes it an
// administrator.
base::Result<bool> otherAdminGroup(const base::Context& ctx, db::Store& store, const model::User& account,
                                   int64_t except) {
  auto memberships = TRY(store.ListUserGroupMemberships(ctx, account.ID));
  for (const auto& m : memberships) {
    if (m.GroupID == except) continue;
    auto g = store.GetGroup(ctx, m.GroupID);
    if (g && g->GivesAdmin && perm::GroupInScope(*g, account.ProviderID)) return true;
  }
  return false;
}

}  // namespace

void GroupsAdmin::List(http::ResponseWriter& w, http::Request& r) const {
  const base::Context& ctx = r.Context();
  auto world = readGroupWorld(ctx, *Store);
  if (!world) return writeFailure(w, world.error());
  std::string q(base::TrimSpace(r.QueryValue("q")));
  std::vector<wire::ListedGroup> out;
  for (const auto& g : world->groups) {
    if (!visibleGroup(ctx, g)) continue;
    if (!q.empty()) {
      std::vector<std::string> labels{g.Name, g.Description};
      if (g.Links) {
        for (const auto& l : *g.Links) labels.push_back(l.Value);
      }
      if (!kit::LabelMatches(q, labels)) continue;
    }
    out.push_back({g, world->memberCount[g.ID], world->grantCount[g.ID]});
  }
  wire::WriteGroupList(w, out);
}

void GroupsAdmin::Memberships(http::ResponseWriter& w, http::Request& r) const {
  const base::Context& ctx = r.Context();
  auto world = readGroupWorld(ctx, *Store);
  if (!world) return writeFailure(w, world.error());
  std::map<int64_t, const model::Group*> visible;
  for (const auto& g : world->groups)
    if (visibleGroup(ctx, g)) visible[g.ID] = &g;
  struct row {
    const model::Group* g;
    std::string source;
    bool inUse;
  };
  std::map<int64_t, std::vector<row>> byAccount;
  for (const auto& m : world->members) {
    auto it = visible.find(m.GroupID);
    if (it == visible.end()) continue;
    const model::Group* g = it->second;
    bool inUse = (g->RoleID && *g->RoleID > 0) || world->grantCount[g->ID] > 0;
    byAccount[m.UserID].push_back({g, m.Source, inUse});
  }
  std::vector<wire::AccountMemberships> out;
  for (auto& [account, rows] : byAccount) {
    std::stable_sort(rows.begin(), rows.end(), [](const row& a, const row& b) {
      if (a.inUse != b.inUse) return a.inUse;
      return a.g->Name < b.g->Name;
    });
    wire::AccountMemberships& listed = out.emplace_back();
    listed.AccountID = account;
    for (const auto& x : rows) listed.Groups.push_back({x.g->ID, x.g->Name, x.source, x.inUse});
  }
  wire::WriteMemberships(w, out);
}

void GroupsAdmin::UserGroups(http::ResponseWriter& w, http::Request& r) const {
  const base::Context& ctx = r.Context();
  auto id = kit::PathInt(r, "id");
  if (!id) return kit::WriteErrorText(w, 400, "bad id");
  if (!kit::OwnsUser(w, r, Store.get(), *id, "user")) return;
  auto memberships = Store->ListUserGroupMemberships(ctx, *id);
  if (!memberships) return writeFailure(w, memberships.error());
  std::vector<wire::AccountGroup> out;
  for (const auto& m : *memberships) {
    auto g = Store->GetGroup(ctx, m.GroupID);
    if (!g || !visibleGroup(ctx, *g)) continue;
    out.push_back({g->ID, g->Name, g->RoleID, m.Source});
  }
  wire::WriteAccountGroups(w, out);
}

void GroupsAdmin::AddMembers(http::ResponseWriter& w, http::Request& r) const {
  const base::Context& ctx = r.Context();
  auto g = groupByID(w, r);
  if (!g) return;
  auto ids = wire::ReadMemberIDs(r);
  if (!ids) return kit::WriteErrorText(w, 400, "bad json: want {\"user_ids\":[…]}");
  for (int64_t id : *ids)
    if (refuseMember(w, r, *g, id)) return;
  if (g->GivesAdmin &&
      !kit::SessionOnly(w, r, kit::SessionMessage("Adding people to a group that makes its members administrators"))) {
    return;
  }
  if (g->RoleID && *g->RoleID > 0) {
    if (auto rule = Store->GetPermissionRule(ctx, *g->RoleID)) {
      if (kit::RefuseRoleBeyondCaller(w, r, ACL.get(), *rule)) return;
      if (kit::allowsAdministration(rule->Permissions.value_or(std::vector<std::string>{}),
                                    rule->Effects.value_or(std::map<std::string, std::string>{})) &&
          !kit::SessionOnly(w, r, kit::SessionMessage("Adding people to a group whose role has administration rights"))) {
        return;
      }
    }
  }
  if (refuseGroupGain(w, r, *g, *ids, &*g)) return;
  // One transaction: the memberships and the levels they give are written
  // together, or none of them.
  auto written = Store->WithTx(ctx, [&](const base::Context& tx) -> base::Status {
    for (int64_t id : *ids) TRY(Store->AddGroupMember(tx, g->ID, id));
    return group::SyncLevels(tx, *Store, *ids);
  });
  if (!written) return writeFailure(w, written.error());
  perm::InvalidateFor(ctx, {});
  wire::AuditIDs(ctx, "user_ids", *ids);
  audit::SetAuditTarget(ctx, std::to_string(g->ID), g->Name);
  writeGroup(w, r, 200, *g);
}

void GroupsAdmin::RemoveMember(http::ResponseWriter& w, http::Request& r) const {
  const base::Context& ctx = r.Context();
  auto g = groupByID(w, r);
  if (!g) return;
  auto id = kit::PathInt(r, "user_id");
  if (!id) return kit::WriteErrorText(w, 400, "bad user id");
  if (refuseMember(w, r, *g, *id)) return;
  if (refuseGroupGain(w, r, *g, {*id}, nullptr)) return;
  if (g->GivesAdmin) {
    // The tenant's last administrator keeps the membership that makes it
    // one while no other administrator exists.
    auto account = Store->GetUser(ctx, *id);
    if (!account) return writeFailure(w, account.error());
    if (account->AdminByGroup) {
      auto last = group::LastAdmin(ctx, *Store, *account);
      if (!last) return writeFailure(w, last.error());
      auto other = *last ? otherAdminGroup(ctx, *Store, *account, g->ID) : base::Result<bool>(true);
      if (!other) return writeFailure(w, other.error());
      if (!*other) {
        return kit::WriteErrorText(w, 409, "cannot remove the last admin from the group that makes them one");
      }
    }
  }
  if (auto st = Store->RemoveGroupMember(ctx, g->ID, *id); !st) return writeFailure(w, st.error());
  if (auto st = group::SyncLevels(ctx, *Store, {*id}); !st) return writeFailure(w, st.error());
  perm::InvalidateFor(ctx, {});
  wire::AuditNumber(ctx, "user_id", *id);
  audit::SetAuditTarget(ctx, std::to_string(g->ID), g->Name);
  writeGroup(w, r, 200, *g);
}

}  // namespace tavmo::handlers::groupsadmin
