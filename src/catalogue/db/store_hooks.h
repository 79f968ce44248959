// Small interfaces the catalogue store's decorators are handed instead of
// depending on the subsystems that answer them.
//
// The quota service needs one answer of the permission subsystem (the rule
// settings that apply to an account, among them the largest file it may
// upload), while the permission loader itself reads the catalogue store;
// the quota side takes a RuleSettingsSource and the server hands it the
// permission loader behind it. Implementations must be safe for concurrent
// use.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "catalogue/model/accounts.h"

namespace tavmo::db {

class RuleSettingsSource {
 public:
  virtual ~RuleSettingsSource() = default;
  // The rule settings of the custom roles and rules that apply to account;
  // none set for an administrator. MaxUploadBytes absent means no limit.
  virtual base::Result<model::PermRuleSettings> RuleSettings(const base::Context& ctx,
                                                             const model::User& account) = 0;
};

}  // namespace tavmo::db
