// App plug-in permissions: decisions per built-in role, custom role and
// account for keys app.<app>.<id> outside the fixed catalogue.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/areas/settings.h"
#include "catalogue/db/store_fwd.h"
#include "access/perm/resolve.h"

namespace tavmo::perm {

// Audience a plug-in declares: "user", "viewer", anything else admins only.
using AppDefault = std::string;

struct AppLevel {
  std::string Level;  // "viewer", "user", "admin"
  bool Allowed = false;
};
// Whether a bare account of each level holds a permission with this default.
std::vector<AppLevel> AppDefaultFor(std::string_view app_default);

base::Result<AppDecisions> LoadAppDecisions(const base::Context& ctx, db::SettingsStore& store);
base::Status validateAppEffects(const std::map<std::string, std::string>& decisions);
base::Status ValidateAppDecisions(const std::map<std::string, std::string>& decisions);
// Replaces one built-in role's decisions; an empty map removes them.
base::Status SaveAppDecisions(const base::Context& ctx, db::Store& store, std::string_view role,
                              const std::map<std::string, std::string>& decisions);

}  // namespace tavmo::perm
