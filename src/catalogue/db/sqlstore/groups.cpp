// Groups, members, levels, directory groups and group grants: the shared
// group component over this store's handle.
#include "catalogue/db/sqlstore/store.h"
#include "catalogue/db/groups.h"
#include "catalogue/model/accounts.h"

namespace tavmo::db::sqlstore {
namespace {

GroupSQL groupSQL(const Store& s) { return GroupSQL(s.db(), s.postgres()); }

}  // namespace

base::Result<void> Store::AddGroupMember(const base::Context& ctx, int64_t group_id, int64_t user_id) {
  return groupSQL(*this).AddGroupMember(ctx, group_id, user_id);
}
base::Result<model::Group> Store::CreateGroup(const base::Context& ctx, const model::Group& group) {
  return groupSQL(*this).CreateGroup(ctx, group);
}
base::Result<model::FileGrant> Store::CreateGroupFileGrant(const base::Context& ctx, const model::FileGrant& grant) {
  return groupSQL(*this).CreateGroupFileGrant(ctx, grant);
}
base::Result<void> Store::DeleteGroup(const base::Context& ctx, int64_t group_id) {
  return groupSQL(*this).DeleteGroup(ctx, group_id);
}
base::Result<void> Store::DeleteGroupFileGrant(const base::Context& ctx, int64_t id) {
  return groupSQL(*this).DeleteGroupFileGrant(ctx, id);
}
base::Result<void> Store::DeleteUserGroupLevel(const base::Context& ctx, int64_t user_id) {
  return groupSQL(*this).DeleteUserGroupLevel(ctx, user_id);
}
base::Result<void> Store::DropForeignMemberships(const base::Context& ctx, int64_t user_id, int64_t provider_id) {
  return groupSQL(*this).DropForeignMemberships(ctx, user_id, provider_id);
}
base::Result<model::Group> Store::GetGroup(const base::Context& ctx, int64_t group_id) {
  return groupSQL(*this).GetGroup(ctx, group_id);
}
base::Result<model::FileGrant> Store::GetGroupFileGrant(const base::Context& ctx, int64_t id) {
  return groupSQL(*this).GetGroupFileGrant(ctx, id);
}
base::Result<std::optional<std::string>> Store::GetUserGroupLevel(const base::Context& ctx, int64_t user_id) {
  return groupSQL(*this).GetUserGroupLevel(ctx, user_id);
}
base::Result<std::vector<model::FileGrant>> Store::ListAllGroupFileGrants(const base::Context& ctx) {
  return groupSQL(*this).ListAllGroupFileGrants(ctx);
}
base::Result<std::vector<model::GroupMember>> Store::ListAllGroupMembers(const base::Context& ctx) {
  return groupSQL(*this).ListAllGroupMembers(ctx);
}
base::Result<std::vector<model::FileGrant>> Store::ListGroupFileGrantsByGroup(const base::Context& ctx, int64_t group_id) {
  return groupSQL(*this).ListGroupFileGrantsByGroup(ctx, group_id);
}
base::Result<std::vector<model::FileGrant>> Store::ListGroupFileGrantsByStorage(const base::Context& ctx, int64_t storage_id) {
  return groupSQL(*this).ListGroupFileGrantsByStorage(ctx, storage_id);
}
base::Result<std::vector<model::FileGrant>> Store::ListGroupFileGrantsByStorageUser(const base::Context& ctx, int64_t storage_id, int64_t user_id) {
  return groupSQL(*this).ListGroupFileGrantsByStorageUser(ctx, storage_id, user_id);
}
base::Result<std::vector<model::GroupMember>> Store::ListGroupMembers(const base::Context& ctx, int64_t group_id) {
  return groupSQL(*this).ListGroupMembers(ctx, group_id);
}
base::Result<std::vector<model::Group>> Store::ListGroups(const base::Context& ctx) {
  return groupSQL(*this).ListGroups(ctx);
}
base::Result<std::vector<model::GroupMember>> Store::ListUserGroupMemberships(const base::Context& ctx, int64_t user_id) {
  return groupSQL(*this).ListUserGroupMemberships(ctx, user_id);
}
base::Result<Strings> Store::ListUserLDAPGroups(const base::Context& ctx, int64_t user_id) {
  return groupSQL(*this).ListUserLDAPGroups(ctx, user_id);
}
base::Result<void> Store::ReassignGroupRole(const base::Context& ctx, int64_t old_role_id, int64_t new_role_id) {
  return groupSQL(*this).ReassignGroupRole(ctx, old_role_id, new_role_id);
}
base::Result<void> Store::RemoveGroupMember(const base::Context& ctx, int64_t group_id, int64_t user_id) {
  return groupSQL(*this).RemoveGroupMember(ctx, group_id, user_id);
}
base::Result<void> Store::SetGroupDirectory(const base::Context& ctx, int64_t group_id, std::string_view directory_id, std::string_view directory_name, std::string_view directory_state) {
  return groupSQL(*this).SetGroupDirectory(ctx, group_id, directory_id, directory_name, directory_state);
}
base::Result<void> Store::SetUserGroupLevel(const base::Context& ctx, int64_t user_id, std::string_view level) {
  return groupSQL(*this).SetUserGroupLevel(ctx, user_id, level);
}
base::Result<void> Store::SetUserLDAPGroups(const base::Context& ctx, int64_t user_id, const Strings& names) {
  return groupSQL(*this).SetUserLDAPGroups(ctx, user_id, names);
}
base::Result<LinkedGroupsChange> Store::SetUserLinkedGroups(const base::Context& ctx, int64_t user_id, std::string_view source, const IDs& group_ids) {
  return groupSQL(*this).SetUserLinkedGroups(ctx, user_id, source, group_ids);
}
base::Result<void> Store::UpdateGroup(const base::Context& ctx, const model::Group& group) {
  return groupSQL(*this).UpdateGroup(ctx, group);
}
base::Result<void> Store::UpdateGroupFileGrantLevel(const base::Context& ctx, int64_t id, std::string_view level) {
  return groupSQL(*this).UpdateGroupFileGrantLevel(ctx, id, level);
}

}  // namespace tavmo::db::sqlstore
