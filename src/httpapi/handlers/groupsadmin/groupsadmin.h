// The group administration endpoints under /api/admin/groups and GET
// /api/admin/users/{id}/groups: reading, listing, creating, changing,
// deleting and detaching groups, and adding and removing members.
//
// They sit behind the delegated-administration route guard with the key
// "admin.users". A delegated administrator (an account holding that key
// without the administrator role) never touches a group that makes its
// members administrators, never changes its own memberships, never links a
// group to an outside directory or changes its priority, and never leaves
// an account holding a permission it does not hold itself. What makes or
// touches administrators needs a signed-in session, not an API token.
// After every change that alters what members may do, their levels follow
// their groups at once and cached permissions are dropped.
//
// Refusals are {"error": text}; a store failure answers 500 with its text.
//
// A GroupsAdmin is built once at start and only read afterwards; its
// operations run on many request threads at once and keep nothing between
// requests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "catalogue/db/store_fwd.h"
#include "catalogue/model/accounts.h"
#include "httpapi/handlers/kit/access.h"
#include "httpapi/routes/handler_set.h"
#include "lib/http/handler.h"

namespace tavmo::handlers::groupsadmin {

class GroupsAdmin {
 public:
  std::shared_ptr<db::Store> Store;  // ListUsers confined to the request's tenant
  std::shared_ptr<kit::ACLResolver> ACL;

  // GET /api/admin/groups[?q=words].
  void List(http::ResponseWriter& w, http::Request& r) const;
  // GET /api/admin/groups/memberships.
  void Memberships(http::ResponseWriter& w, http::Request& r) const;
  // GET /api/admin/users/{id}/groups.
  void UserGroups(http::ResponseWriter& w, http::Request& r) const;
  // GET /api/admin/groups/{id}.
  void Get(http::ResponseWriter& w, http::Request& r) const;
  // POST /api/admin/groups.
  void Create(http::ResponseWriter& w, http::Request& r) const;
  // PUT /api/admin/groups/{id}.
  void Update(http::ResponseWriter& w, http::Request& r) const;
  // DELETE /api/admin/groups/{id}.
  void Delete(http::ResponseWriter& w, http::Request& r) const;
  // POST /api/admin/groups/{id}/detach: a group whose directory group was
  // removed becomes a local one.
  void Detach(http::ResponseWriter& w, http::Request& r) const;
  // POST /api/admin/groups/{id}/members {"user_ids": [...]}.
  void AddMembers(http::ResponseWriter& w, http::Request& r) const;
  // DELETE /api/admin/groups/{id}/members/{user_id}.
  void RemoveMember(http::ResponseWriter& w, http::Request& r) const;

 private:
  // The group of {id} as the caller may see it; nullopt after the answer.
  std::optional<model::Group> groupByID(http::ResponseWriter& w, const http::Request& r) const;
  // The checked definition of the body (existing: the group it changes);
  // nullopt after the answer. Writes nothing to the store.
  std::optional<model::Group> groupFromRequest(http::ResponseWriter& w, http::Request& r,
                                               const model::Group* existing) const;
  // The group answer {"group", "members", "grants"}.
  void writeGroup(http::ResponseWriter& w, const http::Request& r, int status, const model::Group& g) const;
  // Guards: true when they refused and answered.
  bool refuseOwnGroup(http::ResponseWriter& w, const http::Request& r, const model::Group& g) const;
  bool refuseGroupGain(http::ResponseWriter& w, const http::Request& r, const model::Group& g,
                       const std::vector<int64_t>& account_ids, const model::Group* replacement) const;
  bool refuseMember(http::ResponseWriter& w, const http::Request& r, const model::Group& g, int64_t account_id) const;
  // Re-derives linked memberships of the accounts in sight; false after
  // answering a failure.
  bool syncLinks(http::ResponseWriter& w, const http::Request& r) const;
  // Brings the group's members' levels in step; false after answering.
  bool syncMembers(http::ResponseWriter& w, const http::Request& r, int64_t group_id) const;
};

// Registers "GroupsAdmin.List", ".Memberships", ".UserGroups", ".Get",
// ".Create", ".Update", ".Delete", ".Detach", ".AddMembers" and
// ".RemoveMember".
void RegisterGroupsAdmin(routes::HandlerSet& set, std::shared_ptr<const GroupsAdmin> groups);

}  // namespace tavmo::handlers::groupsadmin
