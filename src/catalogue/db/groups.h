// Groups of accounts (table user_groups), their members and where each
// membership came from, the level an account had before a group's role
// moved it, the directory groups of its latest directory sign-in, and
// folder grants to groups.
//
// GroupSQL is dialect-neutral: each catalogue store embeds one with the
// shared handle and its dollar flag (PostgreSQL). It holds no state, takes
// no locks and is safe for concurrent use; statements run on Conn, so they
// join a transaction carried in the context. The writes that read before
// they write run in one transaction each.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/store_types.h"
#include "lib/sql/sql.h"
#include "catalogue/model/accounts.h"

namespace tavmo::db {

// The membership source of an administrator's addition; any other source
// is the kind of the link (sign-in) that made the membership.
inline constexpr std::string_view kGroupSourceManual = "manual";

class GroupSQL {
 public:
  GroupSQL(sql::DB conn, bool dollar) : conn_(std::move(conn)), dollar_(dollar) {}

  // ---- groups ----
  base::Result<std::vector<model::Group>> ListGroups(const base::Context& ctx) const;
  // The no-rows error when there is no such group.
  base::Result<model::Group> GetGroup(const base::Context& ctx, int64_t group_id) const;
  base::Result<model::Group> CreateGroup(const base::Context& ctx, const model::Group& group) const;
  // Name, description, role, admin flag, priority and links; the no-rows
  // error when the group does not exist.
  base::Status UpdateGroup(const base::Context& ctx, const model::Group& group) const;
  base::Status SetGroupDirectory(const base::Context& ctx, int64_t group_id, std::string_view directory_id,
                                 std::string_view directory_name, std::string_view directory_state) const;
  base::Status DeleteGroup(const base::Context& ctx, int64_t group_id) const;
  // Groups of the old role get the new one (none when 0).
  base::Status ReassignGroupRole(const base::Context& ctx, int64_t old_role_id, int64_t new_role_id) const;

  // ---- members ----
  base::Result<std::vector<model::GroupMember>> ListGroupMembers(const base::Context& ctx, int64_t group_id) const;
  base::Result<std::vector<model::GroupMember>> ListUserGroupMemberships(const base::Context& ctx,
                                                                         int64_t user_id) const;
  base::Result<std::vector<model::GroupMember>> ListAllGroupMembers(const base::Context& ctx) const;
  // Makes the membership manual, whatever made it before.
  base::Status AddGroupMember(const base::Context& ctx, int64_t group_id, int64_t user_id) const;
  base::Status RemoveGroupMember(const base::Context& ctx, int64_t group_id, int64_t user_id) const;
  // Replaces the account's memberships of one link source by group_ids;
  // memberships of other sources stay and are not doubled.
  base::Result<LinkedGroupsChange> SetUserLinkedGroups(const base::Context& ctx, int64_t user_id,
                                                       std::string_view source, const IDs& group_ids) const;
  // Drops memberships in groups of tenants other than provider_id.
  base::Status DropForeignMemberships(const base::Context& ctx, int64_t user_id, int64_t provider_id) const;

  // ---- levels ----
  base::Result<std::optional<std::string>> GetUserGroupLevel(const base::Context& ctx, int64_t user_id) const;
  // Remembers level only when none is remembered yet.
  base::Status SetUserGroupLevel(const base::Context& ctx, int64_t user_id, std::string_view level) const;
  base::Status DeleteUserGroupLevel(const base::Context& ctx, int64_t user_id) const;

  // ---- directory groups ----
  base::Result<Strings> ListUserLDAPGroups(const base::Context& ctx, int64_t user_id) const;
  base::Status SetUserLDAPGroups(const base::Context& ctx, int64_t user_id, const Strings& names) const;

  // ---- group grants ----
  base::Result<std::vector<model::FileGrant>> ListGroupFileGrantsByStorage(const base::Context& ctx,
                                                                           int64_t storage_id) const;
  base::Result<std::vector<model::FileGrant>> ListGroupFileGrantsByStorageUser(const base::Context& ctx,
                                                                               int64_t storage_id,
                                                                               int64_t user_id) const;
  base::Result<std::vector<model::FileGrant>> ListGroupFileGrantsByGroup(const base::Context& ctx,
                                                                         int64_t group_id) const;
  base::Result<std::vector<model::FileGrant>> ListAllGroupFileGrants(const base::Context& ctx) const;
  base::Result<model::FileGrant> GetGroupFileGrant(const base::Context& ctx, int64_t id) const;
  // Creates the grant of its group on its storage and path, or replaces the
  // level, folder flag and creator of the one there (its id stays).
  base::Result<model::FileGrant> CreateGroupFileGrant(const base::Context& ctx, const model::FileGrant& grant) const;
  base::Status UpdateGroupFileGrantLevel(const base::Context& ctx, int64_t id, std::string_view level) const;
  base::Status DeleteGroupFileGrant(const base::Context& ctx, int64_t id) const;

 private:
  std::string q(std::string_view stmt) const;
  sql::Value flag(bool v) const;
  base::Result<int64_t> insertID(const base::Context& ctx, std::string_view stmt, std::vector<sql::Value> args) const;
  base::Result<std::vector<model::Group>> groups(const base::Context& ctx, std::string_view where,
                                                 std::vector<sql::Value> args) const;
  base::Result<std::vector<model::GroupMember>> members(const base::Context& ctx, std::string_view where,
                                                        std::vector<sql::Value> args) const;
  base::Result<std::vector<model::FileGrant>> grants(const base::Context& ctx, std::string_view from_where,
                                                     std::vector<sql::Value> args) const;

  sql::DB conn_;
  bool dollar_;
};

}  // namespace tavmo::db
