// The hand-off steps of the password sign-in, for the package's tests.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "cmd/cliclient/client.h"

namespace tavmo::cliclient {

// The address a hand-off origin names, refused unless it is a plain http
// or https origin (no user info, query or fragment) and, from an https
// base, an https one.
base::Result<std::string> handoffTarget(std::string_view base_url, std::string_view origin);

// Redeems the one-use code at the origin's /api/auth/handoff.
base::Result<Client::LoginResponse> redeemHandoff(const Client& c, const base::Context& ctx, std::string_view origin,
                                                  const std::string& code);

}  // namespace tavmo::cliclient
