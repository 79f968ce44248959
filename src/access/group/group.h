// Groups: keeping a group record valid, an account's linked memberships in
// step with the group names its single sign-on provider or directory
// reports, the account's level (its role) in step with what its groups
// give, the protection of a tenant's last administrator, and the queries of
// the administration screens.
//
// Nothing here keeps state: each call works on the store it is given, and
// every change of roles a group gives moves the permission generation.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/store_fwd.h"
#include "catalogue/model/accounts.h"

namespace tavmo::group {

inline const base::Sentinel ErrInvalid{"group: invalid"};

inline constexpr std::string_view kSourceManual = "manual";
inline constexpr std::string_view kSourceSSO = "sso";
inline constexpr std::string_view kSourceLDAP = "ldap";

// The group that gives an account its custom role.
struct Via {
  int64_t RoleID = 0;
  int64_t GroupID = 0;
  std::string GroupName;
};
void to_json(nlohmann::json& j, const Via& v);
void from_json(const nlohmann::json& j, Via& v);

// Cleans g in place (trimmed texts, cleaned links, role id above 0 or none);
// a refusal wraps ErrInvalid.
base::Status Normalize(model::Group& g);

// The compared form of a directory group value: trimmed, lower-cased, with
// no white space around ",", "=" and "+".
std::string LDAPValue(std::string_view v);

// The directory a group was read from ("ldap" when it names none).
std::string GroupDirectory(const model::Group& g);

// Replaces the account's memberships of source ("sso" or "ldap") by the
// groups whose links name one of names; whether any membership changed.
// A change brings the account's level in step and invalidates its cached
// permissions. issuer names the sign-in provider that reported the names:
// an "sso" link of a group that makes administrators counts only when the
// group is bound to that provider (GroupDirectory equals issuer).
base::Result<bool> SyncLinked(const base::Context& ctx, db::Store& store, const model::User* account,
                              std::string_view source, const std::vector<std::string>& names,
                              std::string_view issuer);
// SyncLinked for each account from the names stored with it. Stored names
// carry no issuer: an administrator group reached through an "sso" link is
// kept when the account already holds it, never newly given.
base::Status SyncStored(const base::Context& ctx, db::Store& store, const std::vector<model::User>& accounts);
// Brings each account's role in step with what its groups give.
base::Status SyncLevels(const base::Context& ctx, db::Store& store, const std::vector<int64_t>& account_ids);

// Whether the account is the last enabled administrator of its tenant.
base::Result<bool> LastAdmin(const base::Context& ctx, db::Store& store, const model::User& account);
// For each account whose custom role comes from a group: that role and group.
base::Result<std::map<int64_t, Via>> EffectiveRoles(const base::Context& ctx, db::Store& store,
                                                    const std::vector<model::User>& accounts);
// The members of the groups, group after group (repeats kept).
base::Result<std::vector<int64_t>> MemberIDs(const base::Context& ctx, db::Store& store,
                                             const std::vector<int64_t>& group_ids);
// The groups that give role_id, in store order.
base::Result<std::vector<int64_t>> HoldingRole(const base::Context& ctx, db::Store& store, int64_t role_id);

}  // namespace tavmo::group
