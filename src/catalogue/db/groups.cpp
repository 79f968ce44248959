#include "catalogue/db/groups.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>

#include "base/strings.h"
#include "catalogue/db/catalogue_folders.h"
#include "catalogue/db/store_codecs.h"
#include "catalogue/db/tx.h"
#include "lib/json/json.h"
#include "catalogue/model/json.h"

namespace tavmo::db {
namespace {

constexpr std::string_view kGroupCols =
    "id, name, description, provider_id, role_id, gives_admin, priority, links_json, directory_id, directory_name,"
    " directory_state, created_by, created_at, updated_at";
constexpr std::string_view kGrantCols =
    "g.id, g.storage_id, g.path_prefix, g.is_dir, g.group_id, g.level, g.created_by, g.created_at";
constexpr std::string_view kMemberCols = "group_id, user_id, source, added_at";

base::Result<model::Group> scanGroup(sql::RowScanner& row) {
  model::Group g;
  std::string links;
  TRY(row.Scan(g.ID, g.Name, g.Description, g.ProviderID, g.RoleID, g.GivesAdmin, g.Priority, links, g.DirectoryID,
               g.DirectoryName, g.DirectoryState, g.CreatedBy, g.CreatedAt, g.UpdatedAt));
  g.Links = std::vector<model::GroupLink>{};
  if (!links.empty()) {
    try {
      g.Links = nlohmann::json::parse(links).get<std::vector<model::GroupLink>>();
    } catch (const std::exception& e) {
      return base::Fail(base::Errorf("group {} links: {}", g.ID, e.what()));
    }
  }
  return g;
}

base::Result<model::FileGrant> scanGrant(sql::RowScanner& row) {
  model::FileGrant f;
  TRY(row.Scan(f.ID, f.StorageID, f.PathPrefix, f.IsDir, f.GroupID, f.Level, f.CreatedBy, f.CreatedAt));
  return f;
}

base::Result<model::GroupMember> scanMember(sql::RowScanner& row) {
  model::GroupMember m;
  TRY(row.Scan(m.GroupID, m.UserID, m.Source, m.AddedAt));
  return m;
}

std::string linksJSON(const std::optional<std::vector<model::GroupLink>>& links) {
  if (!links || links->empty()) return "[]";
  nlohmann::json j = *links;
  return json::Dump(j);
}

sql::Value groupOptID(std::optional<int64_t> id) { return id ? sql::ToValue(*id) : sql::Value(); }

}  // namespace

std::string GroupSQL::q(std::string_view stmt) const {
  return dollar_ ? DollarPlaceholders(stmt) : std::string(stmt);
}

sql::Value GroupSQL::flag(bool v) const { return dollar_ ? sql::ToValue(v) : sql::ToValue(int64_t{v ? 1 : 0}); }

base::Result<int64_t> GroupSQL::insertID(const base::Context& ctx, std::string_view stmt,
                                         std::vector<sql::Value> args) const {
  if (dollar_) {
    int64_t id = 0;
    TRY(Conn(ctx, conn_).QueryRow(ctx, q(std::string(stmt) + " RETURNING id"), args).Scan(id));
    return id;
  }
  auto res = TRY(Conn(ctx, conn_).Exec(ctx, stmt, args));
  return res.LastInsertId();
}

base::Result<std::vector<model::Group>> GroupSQL::groups(const base::Context& ctx, std::string_view where,
                                                         std::vector<sql::Value> args) const {
  return CollectScanned(Conn(ctx, conn_).Query(ctx, q(fmt::format("SELECT {} FROM user_groups {}", kGroupCols, where)), args),
                 &scanGroup);
}

base::Result<std::vector<model::GroupMember>> GroupSQL::members(const base::Context& ctx, std::string_view where,
                                                                std::vector<sql::Value> args) const {
  return CollectScanned(
      Conn(ctx, conn_).Query(ctx, q(fmt::format("SELECT {} FROM user_group_members {}", kMemberCols, where)), args),
      &scanMember);
}

base::Result<std::vector<model::FileGrant>> GroupSQL::grants(const base::Context& ctx, std::string_view from_where,
                                                             std::vector<sql::Value> args) const {
  return CollectScanned(Conn(ctx, conn_).Query(ctx, q(fmt::format("SELECT {} FROM group_file_grants g {}", kGrantCols,
                                                           from_where)),
                                        args),
                 &scanGrant);
}

// ---- groups ------------------------------------------------------------------

base::Result<std::vector<model::Group>> GroupSQL::ListGroups(const base::Context& ctx) const {
  return groups(ctx, "ORDER BY id", {});
}

base::Result<model::Group> GroupSQL::GetGroup(const base::Context& ctx, int64_t group_id) const {
  auto list = TRY(groups(ctx, "WHERE id=?", {sql::ToValue(group_id)}));
  if (list.empty()) return base::Fail(sql::kErrNoRows);
  return std::move(list.front());
}

base::Result<model::Group> GroupSQL::CreateGroup(const base::Context& ctx, const model::Group& g) const {
  int64_t id = TRY(insertID(
      ctx,
      "INSERT INTO user_groups (name, description, provider_id, tenant_key, role_id, gives_admin, priority, links_json,"
      " directory_id, directory_name, directory_state, created_by) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {sql::ToValue(g.Name), sql::ToValue(g.Description), groupOptID(g.ProviderID), sql::ToValue(g.ProviderID.value_or(0)),
       groupOptID(g.RoleID), flag(g.GivesAdmin), sql::ToValue(g.Priority), sql::ToValue(linksJSON(g.Links)),
       sql::ToValue(g.DirectoryID), sql::ToValue(g.DirectoryName), sql::ToValue(g.DirectoryState), groupOptID(g.CreatedBy)}));
  return GetGroup(ctx, id);
}

base::Status GroupSQL::UpdateGroup(const base::Context& ctx, const model::Group& g) const {
  TRY(Conn(ctx, conn_).Exec(ctx,
                            q("UPDATE user_groups SET name=?, description=?, role_id=?, gives_admin=?, priority=?,"
                              " links_json=?, updated_at=CURRENT_TIMESTAMP WHERE id=?"),
                            std::vector<sql::Value>{sql::ToValue(g.Name), sql::ToValue(g.Description), groupOptID(g.RoleID),
                                                    flag(g.GivesAdmin), sql::ToValue(g.Priority),
                                                    sql::ToValue(linksJSON(g.Links)), sql::ToValue(g.ID)}));
  TRY(GetGroup(ctx, g.ID));
  return base::Ok();
}

base::Status GroupSQL::SetGroupDirectory(const base::Context& ctx, int64_t group_id, std::string_view directory_id,
                                         std::string_view directory_name, std::string_view directory_state) const {
  TRY(Conn(ctx, conn_).Exec(ctx,
                            q("UPDATE user_groups SET directory_id=?, directory_name=?, directory_state=?,"
                              " updated_at=CURRENT_TIMESTAMP WHERE id=?"),
                            directory_id, directory_name, directory_state, group_id));
  return base::Ok();
}

base::Status GroupSQL::DeleteGroup(const base::Context& ctx, int64_t group_id) const {
  TRY(Conn(ctx, conn_).Exec(ctx, q("DELETE FROM user_groups WHERE id=?"), group_id));
  return base::Ok();
}

base::Status GroupSQL::ReassignGroupRole(const base::Context& ctx, int64_t old_role_id, int64_t new_role_id) const {
  TRY(Conn(ctx, conn_).Exec(
      ctx, q("UPDATE user_groups SET role_id=?, updated_at=CURRENT_TIMESTAMP WHERE role_id=?"),
      std::vector<sql::Value>{new_role_id == 0 ? sql::Value() : sql::ToValue(new_role_id), sql::ToValue(old_role_id)}));
  return base::Ok();
}

// ---- members -----------------------------------------------------------------

base::Result<std::vector<model::GroupMember>> GroupSQL::ListGroupMembers(const base::Context& ctx,
                                                                         int64_t group_id) const {
  return members(ctx, "WHERE group_id=? ORDER BY user_id", {sql::ToValue(group_id)});
}

base::Result<std::vector<model::GroupMember>> GroupSQL::ListUserGroupMemberships(const base::Context& ctx,
                                                                                 int64_t user_id) const {
  return members(ctx, "WHERE user_id=? ORDER BY group_id", {sql::ToValue(user_id)});
}

base::Result<std::vector<model::GroupMember>> GroupSQL::ListAllGroupMembers(const base::Context& ctx) const {
  return members(ctx, "ORDER BY group_id, user_id", {});
}

base::Status GroupSQL::AddGroupMember(const base::Context& ctx, int64_t group_id, int64_t user_id) const {
  return RunInTx(ctx, conn_, [&](const base::Context& tx) -> base::Status {
    std::string source;
    auto st = Conn(tx, conn_)
                  .QueryRow(tx, q("SELECT source FROM user_group_members WHERE group_id=? AND user_id=?"), group_id,
                            user_id)
                  .Scan(source);
    if (!st) {
      if (!base::Is(st.error(), sql::kErrNoRows)) return st;
      TRY(Conn(tx, conn_).Exec(tx, q("INSERT INTO user_group_members (group_id, user_id, source) VALUES (?, ?, ?)"),
                               group_id, user_id, kGroupSourceManual));
      return base::Ok();
    }
    if (source == kGroupSourceManual) return base::Ok();
    // Manual now, so the person stays when the link that added them drops them.
    TRY(Conn(tx, conn_).Exec(tx, q("UPDATE user_group_members SET source=? WHERE group_id=? AND user_id=?"),
                             kGroupSourceManual, group_id, user_id));
    return base::Ok();
  });
}

base::Status GroupSQL::RemoveGroupMember(const base::Context& ctx, int64_t group_id, int64_t user_id) const {
  TRY(Conn(ctx, conn_).Exec(ctx, q("DELETE FROM user_group_members WHERE group_id=? AND user_id=?"), group_id,
                            user_id));
  return base::Ok();
}

base::Result<LinkedGroupsChange> GroupSQL::SetUserLinkedGroups(const base::Context& ctx, int64_t user_id,
                                                               std::string_view source, const IDs& group_ids) const {
  if (source.empty() || source == kGroupSourceManual)
    return base::Fail(base::Errorf("groups: {} is not a link source", base::Quote(source)));
  LinkedGroupsChange change;
  auto st = RunInTx(ctx, conn_, [&](const base::Context& tx) -> base::Status {
    auto current = TRY(ListUserGroupMemberships(tx, user_id));
    std::set<int64_t> wanted(group_ids.begin(), group_ids.end());
    std::set<int64_t> held;
    for (const auto& m : current) {
      if (m.Source == source && !wanted.contains(m.GroupID)) {
        TRY(RemoveGroupMember(tx, m.GroupID, user_id));
        change.Removed.push_back(m.GroupID);
        continue;
      }
      held.insert(m.GroupID);
    }
    for (int64_t gid : group_ids) {
      if (!held.insert(gid).second) continue;
      TRY(Conn(tx, conn_).Exec(tx, q("INSERT INTO user_group_members (group_id, user_id, source) VALUES (?, ?, ?)"),
                               gid, user_id, source));
      change.Added.push_back(gid);
    }
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return change;
}

base::Status GroupSQL::DropForeignMemberships(const base::Context& ctx, int64_t user_id, int64_t provider_id) const {
  TRY(Conn(ctx, conn_).Exec(ctx,
                            q("DELETE FROM user_group_members WHERE user_id=? AND group_id IN"
                              " (SELECT id FROM user_groups WHERE provider_id IS NOT NULL AND provider_id<>?)"),
                            user_id, provider_id));
  return base::Ok();
}

// ---- levels ------------------------------------------------------------------

base::Result<std::optional<std::string>> GroupSQL::GetUserGroupLevel(const base::Context& ctx,
                                                                     int64_t user_id) const {
  std::string level;
  auto st = Conn(ctx, conn_)
                .QueryRow(ctx, q("SELECT level_before FROM user_group_levels WHERE user_id=?"), user_id)
                .Scan(level);
  if (!st) {
    if (base::Is(st.error(), sql::kErrNoRows)) return std::optional<std::string>();
    return base::Fail(st.error());
  }
  return std::optional<std::string>(std::move(level));
}

base::Status GroupSQL::SetUserGroupLevel(const base::Context& ctx, int64_t user_id, std::string_view level) const {
  // The first remembered level stays: a conflict leaves the row alone.
  TRY(Conn(ctx, conn_).Exec(ctx,
                            q("INSERT INTO user_group_levels (user_id, level_before)"
                              " SELECT ?, ? WHERE NOT EXISTS (SELECT 1 FROM user_group_levels WHERE user_id=?)"),
                            user_id, level, user_id));
  return base::Ok();
}

base::Status GroupSQL::DeleteUserGroupLevel(const base::Context& ctx, int64_t user_id) const {
  TRY(Conn(ctx, conn_).Exec(ctx, q("DELETE FROM user_group_levels WHERE user_id=?"), user_id));
  return base::Ok();
}

// ---- directory groups ----------------------------------------------------------

base::Result<Strings> GroupSQL::ListUserLDAPGroups(const base::Context& ctx, int64_t user_id) const {
  return CollectStrings(Conn(ctx, conn_).Query(
      ctx, q("SELECT group_name FROM user_ldap_groups WHERE user_id=? ORDER BY group_name"), user_id));
}

base::Status GroupSQL::SetUserLDAPGroups(const base::Context& ctx, int64_t user_id, const Strings& names) const {
  return RunInTx(ctx, conn_, [&](const base::Context& tx) -> base::Status {
    TRY(Conn(tx, conn_).Exec(tx, q("DELETE FROM user_ldap_groups WHERE user_id=?"), user_id));
    std::set<std::string_view> seen;
    for (const auto& name : names) {
      if (name.empty() || !seen.insert(name).second) continue;
      TRY(Conn(tx, conn_).Exec(tx, q("INSERT INTO user_ldap_groups (user_id, group_name) VALUES (?, ?)"), user_id,
                               name));
    }
    return base::Ok();
  });
}

// ---- group grants ----------------------------------------------------------------

base::Result<std::vector<model::FileGrant>> GroupSQL::ListGroupFileGrantsByStorage(const base::Context& ctx,
                                                                                   int64_t storage_id) const {
  return grants(ctx, "WHERE g.storage_id=? ORDER BY g.path_prefix, g.group_id", {sql::ToValue(storage_id)});
}

base::Result<std::vector<model::FileGrant>> GroupSQL::ListGroupFileGrantsByStorageUser(const base::Context& ctx,
                                                                                       int64_t storage_id,
                                                                                       int64_t user_id) const {
  return grants(ctx,
                "JOIN user_group_members m ON m.group_id=g.group_id WHERE g.storage_id=? AND m.user_id=?"
                " ORDER BY g.path_prefix, g.group_id",
                {sql::ToValue(storage_id), sql::ToValue(user_id)});
}

base::Result<std::vector<model::FileGrant>> GroupSQL::ListGroupFileGrantsByGroup(const base::Context& ctx,
                                                                                 int64_t group_id) const {
  return grants(ctx, "WHERE g.group_id=? ORDER BY g.storage_id, g.path_prefix", {sql::ToValue(group_id)});
}

base::Result<std::vector<model::FileGrant>> GroupSQL::ListAllGroupFileGrants(const base::Context& ctx) const {
  return grants(ctx, "ORDER BY g.storage_id, g.path_prefix, g.group_id", {});
}

base::Result<model::FileGrant> GroupSQL::GetGroupFileGrant(const base::Context& ctx, int64_t id) const {
  auto list = TRY(grants(ctx, "WHERE g.id=?", {sql::ToValue(id)}));
  if (list.empty()) return base::Fail(sql::kErrNoRows);
  return std::move(list.front());
}

base::Result<model::FileGrant> GroupSQL::CreateGroupFileGrant(const base::Context& ctx,
                                                              const model::FileGrant& grant) const {
  int64_t id = 0;
  TRY(RunInTx(ctx, conn_, [&](const base::Context& tx) -> base::Status {
    auto st = Conn(tx, conn_)
                  .QueryRow(tx, q("SELECT id FROM group_file_grants WHERE storage_id=? AND path_prefix=? AND group_id=?"),
                            grant.StorageID, grant.PathPrefix, grant.GroupID)
                  .Scan(id);
    if (st) {
      TRY(Conn(tx, conn_).Exec(tx, q("UPDATE group_file_grants SET level=?, is_dir=?, created_by=? WHERE id=?"),
                               std::vector<sql::Value>{sql::ToValue(grant.Level), flag(grant.IsDir),
                                                       groupOptID(grant.CreatedBy), sql::ToValue(id)}));
      return base::Ok();
    }
    if (!base::Is(st.error(), sql::kErrNoRows)) return st;
    id = TRY(insertID(tx,
                      "INSERT INTO group_file_grants (storage_id, path_prefix, is_dir, group_id, level, created_by)"
                      " VALUES (?, ?, ?, ?, ?, ?)",
                      {sql::ToValue(grant.StorageID), sql::ToValue(grant.PathPrefix), flag(grant.IsDir),
                       sql::ToValue(grant.GroupID), sql::ToValue(grant.Level), groupOptID(grant.CreatedBy)}));
    return base::Ok();
  }));
  return GetGroupFileGrant(ctx, id);
}

base::Status GroupSQL::UpdateGroupFileGrantLevel(const base::Context& ctx, int64_t id, std::string_view level) const {
  TRY(Conn(ctx, conn_).Exec(ctx, q("UPDATE group_file_grants SET level=? WHERE id=?"), level, id));
  return base::Ok();
}

base::Status GroupSQL::DeleteGroupFileGrant(const base::Context& ctx, int64_t id) const {
  TRY(Conn(ctx, conn_).Exec(ctx, q("DELETE FROM group_file_grants WHERE id=?"), id));
  return base::Ok();
}

}  // namespace tavmo::db
