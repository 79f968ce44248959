// Token guards: whether a token may be used on the API at all, whether it
// holds a verb scope or a permission level, who may use administration
// routes, and the hold on accounts that still owe a second factor.
//
// Requests without an API token (browser sessions) pass every verb and
// level guard; account rights are the access set's business. The
// permission store is set once while the router is built; the shared
// loaders live for the process. All functions are safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/store_fwd.h"
#include "lib/http/handler.h"
#include "catalogue/model/accounts.h"
#include "access/perm/loader.h"

namespace tavmo::auth {

// The permission loader of a store, made on first use and kept.
std::shared_ptr<perm::Loader> loaderFor(const std::shared_ptr<db::Store>& store);

// Whether account may use token on the API (watch and MCP OAuth tokens
// never; otherwise "access.desktop" for desktop tokens, "access.api" for
// the rest). A null store allows; a failed load refuses.
bool TokenMayBeUsed(const base::Context& ctx, const std::shared_ptr<db::Store>& store, const model::User* account,
                    const model::APIToken* token);

bool TokenAllows(const base::Context& ctx, std::string_view verb);
void RefuseVerb(http::ResponseWriter& w, std::string_view verb);
bool AllowVerb(http::ResponseWriter& w, const http::Request& r, std::string_view verb);
// Passes requests without a token, or whose token holds verb.
http::Middleware RequireVerb(std::string verb);

bool TokenHolds(const model::APIToken* token, std::string_view key, std::string_view want);
bool TokenAllowsPerm(const base::Context& ctx, std::string_view key, std::string_view want);
void RefusePerm(http::ResponseWriter& w, std::string_view key, std::string_view want);
bool AllowTokenPerm(http::ResponseWriter& w, const http::Request& r, std::string_view key, std::string_view want);

bool TokenIsConfined(const model::APIToken* token);
bool TokenMayAdminister(const model::APIToken* token);
bool CallerMayAdminister(const base::Context& ctx);
std::string adminRefusal(const model::APIToken* token);
// Administration tools reached with tokens: an admin-scoped, unconfined token
// whose owner is an administrator now (a token outlives its owner's role).
http::Handler RequireAdminToken(http::Handler next);
// The administrator group: CallerMayAdminister, else 403.
http::Handler RequireAdmin(http::Handler next);

void SetPermissionStore(std::shared_ptr<db::Store> store);
// Whether account must still enrol two-factor codes; an error when its
// rules cannot be loaded.
base::Result<bool> TwoFactorPending(const base::Context& ctx, const std::shared_ptr<db::Store>& store,
                                    const model::User* account);
// Called once the account is known: 403 "2fa_required" for an account that
// owes a second factor (outside the exempt paths), 503 when that cannot be
// told. Whether it refused.
bool refuseTwoFactorPending(http::ResponseWriter& w, const http::Request& r, const model::User* account);

}  // namespace tavmo::auth
