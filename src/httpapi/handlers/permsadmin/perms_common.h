// What the role and permission handlers share inside their package: body
// reading, the answers of refusals, the effective
// permissions object, the administration-key comparison behind the API
// token refusal and the audit summary of a role.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "access/perm/catalogue.h"
#include "access/perm/resolve.h"
#include "base/context.h"
#include "base/error.h"
#include "catalogue/model/accounts.h"
#include "lib/http/handler.h"

namespace tavmo::handlers::permsadmin {


// 400 {"error": the validation error's text}.
void writePermInvalid(http::ResponseWriter& w, const base::Error& err);
// 500 {"error": the failure's text}.
void writeFailure(http::ResponseWriter& w, const base::Error& err);

// The administration keys a list and a set of effects give or take, as key
// to "allow" / "deny" (list entries count as "allow").
std::map<std::string, std::string> adminKeys(const std::vector<std::string>& keys,
                                             const std::map<std::string, std::string>& effects);

// {kind, rule_id, rule_name, group_id, group_name}, the last four omitted
// when empty.
nlohmann::ordered_json sourceJSON(const perm::Source& s);
void appendSource(std::string& out, const perm::Source& s);
// The keys of a set in catalogue order.
nlohmann::ordered_json keysJSON(perm::Set s);
// The effective permissions object of a resolved result (without apps).
nlohmann::ordered_json effectiveOf(const perm::Result& res);
// The same object as JSON text.
std::string effectiveText(const perm::Result& res);

// "user" unless role is exactly "viewer".
std::string builtinRoleOf(std::string_view role);

// Adds the role's summary as audit detail key.
void auditRule(const base::Context& ctx, std::string_view key, const model::PermissionRule& rule);

// The role's permission list (empty when absent) and effects (empty when
// absent).
const std::vector<std::string>& permsOf(const model::PermissionRule& rule);
const std::map<std::string, std::string>& effectsOf(const model::PermissionRule& rule);

}  // namespace tavmo::handlers::permsadmin
