// Instance settings read by handlers per request.
#pragma once

#include "base/context.h"
#include "catalogue/db/store_fwd.h"
#include "edge/dbsetting/dbsetting.h"

namespace tavmo::handlers::kit {

// The setting's value as stored, else its seed or default; the default
// without a store.
bool SettingOn(const base::Context& ctx, db::Store* store, const dbsetting::BoolSpec& spec);

}  // namespace tavmo::handlers::kit
