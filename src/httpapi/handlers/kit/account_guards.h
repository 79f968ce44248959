// What the account, role and group endpoints share: what a delegated
// administrator (an account holding an administration key without the
// administrator role) may do to another account, whether an account is the
// last administrator in sight, and the passwords the server makes for
// invitations and resets. A guard that refuses has written the answer
// (403); the handler then returns without writing more.
//
// Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "access/perm/resolve.h"
#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/areas/users.h"
#include "catalogue/db/store_fwd.h"
#include "catalogue/model/accounts.h"
#include "httpapi/handlers/kit/access.h"
#include "lib/http/handler.h"

namespace tavmo::handlers::kit {

// Delegated administration. Each refuse* returns true when it refused and
// answered; full administrators (CallerMayAdminister) are never refused.
//
// A change to an administrator's account, or a role above the caller's
// own (role "" changes no role).
bool RefuseAdminTarget(http::ResponseWriter& w, const http::Request& r, const model::User* target,
                       std::string_view role);
// The signed-in caller and its resolved permissions; an empty user after
// answering 403 "forbidden".
struct delegated {
  const model::User* user = nullptr;
  std::optional<perm::Result> perms;
};
delegated delegatedCaller(http::ResponseWriter& w, const http::Request& r, ACLResolver* resolver);
// A change (applied to the target's permission input; target null for an
// account being created) that would leave it holding a key the caller
// does not hold.
using PermEdit = std::function<void(perm::Input&)>;
bool RefuseGain(http::ResponseWriter& w, const http::Request& r, ACLResolver* resolver, const model::User* target,
                const PermEdit& change);
// Acting on an account that holds keys the caller does not: any change of
// it (password, address, switching it on or off, its role, its tenant,
// its single sign-on link, deleting it) answers 403 with one sentence and
// the keys. An account's own changes are not judged here.
bool RefuseTakeover(http::ResponseWriter& w, const http::Request& r, ACLResolver* resolver,
                    const model::User* target);

// Custom roles and groups.
//
// A role a tenant's request may see: only its own tenant's roles (a role
// of no tenant is the platform's); every role for other requests.
bool VisibleRule(const base::Context& ctx, const model::PermissionRule& rule);
// Handing out rule (to an account or through a group) when it allows a
// catalogue key the caller does not hold: 403 {"error", "role", "permission"}
// naming the first such key.
bool RefuseRoleBeyondCaller(http::ResponseWriter& w, const http::Request& r, ACLResolver* resolver,
                            const model::PermissionRule& rule);
// What account would hold with its groups changed by regroup and its
// tenant set to tenant: the level its groups would give it follows (an
// administrator group makes an administrator; without one, an account an
// administrator only through a group returns to its own level). Reads the
// roles, the account's custom role and its saved own level; a read error
// is returned.
using GroupEdit = std::function<void(std::vector<model::Group>&)>;
base::Result<PermEdit> GroupsPreview(const base::Context& ctx, db::Store& store, const model::User& account,
                                     std::optional<int64_t> tenant, GroupEdit regroup);

// The characters of made passwords: letters and digits without those read
// alike (I, O, i, l, o, 0, 1) and seven symbols, 62 in all.
inline constexpr std::string_view kPasswordAlphabet =
    "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghjkmnpqrstuvwxyz23456789!@#$%&*";

// Whether account_id is the one account of role "admin" among those the
// store lists (a tenant's request sees only its tenant's accounts). A
// listing error is returned.
base::Result<bool> IsLastAdmin(const base::Context& ctx, db::UsersStore& store, int64_t account_id);

// length characters of kPasswordAlphabet, each equally likely, from the
// system's cryptographic random source (bytes that would favour some
// characters are drawn again). A failing source is the error.
base::Result<std::string> GenerateRandomPassword(size_t length);

}  // namespace tavmo::handlers::kit
