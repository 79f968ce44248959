// The instance settings the app endpoints and the capabilities answer
// share: one definition of each, so that the seed, the switch an
// administrator flips and every reader agree on key, variable and default.
#pragma once

#include "base/context.h"
#include "catalogue/db/store.h"
#include "edge/dbsetting/dbsetting.h"

namespace tavmo::handlers::kit {

// "apps.e2e_plaintext": apps may open files of encrypted folders in the
// browser that unlocked them (on unless an administrator turns it off).
const dbsetting::BoolSpec& AppsE2EPlaintext();

// The setting's value as stored, else its seed or default; the default
// without a store.
bool SettingOn(const base::Context& ctx, db::Store* store, const dbsetting::BoolSpec& spec);

}  // namespace tavmo::handlers::kit
