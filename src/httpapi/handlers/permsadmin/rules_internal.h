// The role steps the user, default and gap handlers share with the role
// handlers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/store_fwd.h"
#include "catalogue/model/accounts.h"
#include "httpapi/handlers/permsadmin/permsadmin.h"
#include "lib/http/handler.h"

namespace tavmo::handlers::permsadmin {

// The create and edit body: the role and the keys the editing screen
// showed.
struct ruleRequest {
  model::PermissionRule rule;
  std::vector<std::string> shown;
};

// The role of the body, normalised and checked against stored (the stored
// version when editing, null when creating); nullopt after the refusal.
std::optional<ruleRequest> ruleFromRequest(const PermissionsAdmin& h, http::ResponseWriter& w, http::Request& r,
                                           const model::PermissionRule* stored);
// The visible role of the path's {id}; nullopt after 400 or 404.
std::optional<model::PermissionRule> ruleByID(const PermissionsAdmin& h, http::ResponseWriter& w,
                                              const http::Request& r);
// The accounts holding role_id personally.
base::Result<std::vector<int64_t>> personalHolders(const base::Context& ctx, db::Store& store, int64_t role_id);
// Brings the built-in role of the role's personal holders (administrators
// aside) and the levels of its groups' members in step with the role.
base::Status syncHolders(const base::Context& ctx, db::Store& store, const model::PermissionRule& rule);

}  // namespace tavmo::handlers::permsadmin
