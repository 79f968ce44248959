// What the account, role and group endpoints share beyond the permission
// guards: whether an account is the last administrator in sight, and the
// passwords the server makes for invitations and resets.
//
// Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/store.h"

namespace tavmo::handlers::kit {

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
