// Custom role edits: validation and the canonical form stored for
// resolution.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "catalogue/model/accounts.h"

namespace tavmo::perm {

// Validates edit and brings it into canonical form in place; prev is the
// stored version (nullptr for a new role). On failure the edit may be left
// partly normalised.
base::Status NormalizeRuleEdit(model::PermissionRule& edit, const model::PermissionRule* prev);

base::Status normalizeRuleTexts(model::PermissionRule& edit, const model::PermissionRule* prev);
// Trimmed texts keyed by normalised language code; languages that are not
// offered pass only when stored already holds them.
base::Result<std::map<std::string, std::string>> normalizeTexts(std::string_view label,
                                                                const std::map<std::string, std::string>& texts,
                                                                size_t limit, const std::set<std::string>& stored);

}  // namespace tavmo::perm
