// Folder conditions of custom roles: path patterns and their normal form.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "catalogue/model/accounts.h"

namespace tavmo::perm {

inline const base::Sentinel ErrPermInvalid{"perm: invalid"};

// "perm: invalid: <message>", wrapping ErrPermInvalid.
base::Error permInvalid(std::string_view message);

// Shell-style match of one segment; false for a malformed pattern.
bool segMatch(std::string_view pattern, std::string_view name);
bool validSegPattern(std::string_view pattern);

bool matchSegs(std::span<const std::string_view> pat, std::span<const std::string_view> path);
bool pathPatternMatch(std::string_view pattern, std::string_view path);
bool conditionsMatch(const model::PermRuleConditions& c, int64_t storage_id, std::string_view path);

base::Status normalizeConditions(model::PermissionRule& rule);

}  // namespace tavmo::perm
