// The records the group handlers (httpapi/handlers/groupsadmin) answer and
// read, and their JSON forms: every answer of the family is built as one of
// these records and encoded, every body decoded, in groups.cpp, so the
// family's own units never parse the JSON library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "catalogue/model/accounts.h"
#include "lib/http/handler.h"

namespace tavmo::handlers::wire {

// One member as the group answer lists it.
struct MemberEntry {
  int64_t UserID = 0;
  std::string Email;
  std::string Name;  // the person's label
  std::string Role;
  std::string Source;
  std::string AuthSource;
  base::Time AddedAt;  // written to the second
};

// One file grant of the group; its path is "<storage name>://<prefix>".
struct GrantEntry {
  int64_t ID = 0;
  int64_t StorageID = 0;
  std::string StorageName;
  std::string PathPrefix;
  bool IsDir = false;
  std::string Level;
};

// {"group": the group, "members": [...], "grants": [...]}.
struct GroupAnswer {
  model::Group Group;
  std::vector<MemberEntry> Members;
  std::vector<GrantEntry> Grants;
};

// A group of the list with its counts.
struct ListedGroup {
  model::Group Group;
  int64_t MemberCount = 0;
  int64_t GrantCount = 0;
};

// One group an account is in, as the memberships answer names it.
struct MembershipEntry {
  int64_t ID = 0;
  std::string Name;
  std::string Source;
  bool InUse = false;  // written only when true
};

// The groups of one account, in the order they are answered.
struct AccountMemberships {
  int64_t AccountID = 0;
  std::vector<MembershipEntry> Groups;
};

// One group of GET /api/admin/users/{id}/groups.
struct AccountGroup {
  int64_t ID = 0;
  std::string Name;
  std::optional<int64_t> RoleID;  // null when none
  std::string Source;
};

// The answers, each with Content-Type application/json.
void WriteGroupAnswer(http::ResponseWriter& w, int status, const GroupAnswer& a);
// {"groups": [the group's members, then "member_count", "grant_count"]}.
void WriteGroupList(http::ResponseWriter& w, const std::vector<ListedGroup>& groups);
// {"memberships": {"<account id>": [{"id", "name", "source"[, "in_use"]}]}},
// accounts in the order given.
void WriteMemberships(http::ResponseWriter& w, const std::vector<AccountMemberships>& accounts);
// {"groups": [{"id", "name", "role_id", "source"}]}.
void WriteAccountGroups(http::ResponseWriter& w, const std::vector<AccountGroup>& groups);

// The group record as the answers write it (links always an array), as
// compact JSON text appended to out.
void AppendGroupJSON(std::string& out, const model::Group& g);

// The body of POST and PUT /api/admin/groups[/{id}]: absent and null
// members are nullopt (empty for the texts and the links).
struct GroupBody {
  std::string Name;
  std::string Description;
  std::optional<int64_t> RoleID;
  std::optional<bool> GivesAdmin;
  std::optional<int64_t> Priority;
  std::vector<model::GroupLink> Links;
  std::optional<int64_t> ProviderID;
};
// The request's body (up to 256 KiB), or nullopt for malformed JSON, no
// object or a member of the wrong type.
std::optional<GroupBody> ReadGroupBody(http::Request& r);
// The account ids of {"user_ids": [...]} (up to 1 MiB), whole numbers, at
// least one; nullopt otherwise.
std::optional<std::vector<int64_t>> ReadMemberIDs(http::Request& r);

// Audit details: the group {name, role_id, gives_admin, links} under key,
// a number, a list of account ids.
void AuditGroup(const base::Context& ctx, std::string_view key, const model::Group& g);
void AuditNumber(const base::Context& ctx, std::string_view key, int64_t n);
void AuditIDs(const base::Context& ctx, std::string_view key, const std::vector<int64_t>& ids);

}  // namespace tavmo::handlers::wire
