// Bringing stored roles, role lists and exceptions up to this version's
// permission catalogue, once per start.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "catalogue/db/areas/settings.h"
#include "catalogue/db/store_fwd.h"
#include "access/perm/catalogue.h"
#include "access/perm/rolelists.h"

namespace tavmo::perm {

inline constexpr std::string_view kCatalogueSetting = "permissions.catalogue";

struct UpgradeReport {
  std::vector<std::string> Added;  // catalogue order
  int RolesChanged = 0;
  bool DefaultsChanged = false;
  int ExceptionsChanged = 0;
  bool Changed() const { return DefaultsChanged || RolesChanged > 0 || ExceptionsChanged > 0; }
};

base::Result<UpgradeReport> UpgradeCatalogue(const base::Context& ctx, db::Store& store);
base::Result<UpgradeReport> upgradeCatalogue(const base::Context& ctx, db::Store& store,
                                             const std::vector<inheritance>& carved, Set grants);
// Runs the upgrade and logs its outcome; a failure is logged, never fatal.
void UpgradeAtStart(const base::Context& ctx, db::Store& store, const base::Logger& log);

struct knownKeys {
  std::vector<std::string> Keys;
  bool Recorded = false;
};
base::Result<knownKeys> knownCatalogue(const base::Context& ctx, db::SettingsStore& store);
base::Status recordCatalogue(const base::Context& ctx, db::SettingsStore& store, const std::vector<std::string>& known);

bool inheritInto(std::vector<std::string>& list, const std::vector<inheritance>& inh, Set holdable);
bool grantInto(std::vector<std::string>& list, const std::vector<std::string>& grants, Set holdable);
bool inheritAllows(Effects& m, const std::vector<inheritance>& inh, const std::function<bool(std::string_view)>& ok);

}  // namespace tavmo::perm
