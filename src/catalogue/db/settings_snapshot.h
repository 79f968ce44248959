// The settings table read once for a piece of read-only work that asks
// many settings of many services (an answer assembled from all of them):
// while the context carries the snapshot, the catalogue's GetSetting
// answers from it instead of asking the database key by key. It lives as
// long as that context, so nothing read through it outlasts the work, and
// a setting written meanwhile is seen by the next piece of work.
#pragma once

#include <string>

#include "base/context.h"
#include "catalogue/db/store_types.h"

namespace tavmo::db {

// Key to value, as ListSettings reads them.
using SettingsSnapshot = StringMap;

inline const base::ValueKey<SettingsSnapshot> kSettingsSnapshotKey{"db.settings_snapshot"};

inline base::Context WithSettingsSnapshot(const base::Context& ctx, SettingsSnapshot snap) {
  return base::WithValue(ctx, kSettingsSnapshotKey, std::move(snap));
}

// The snapshot ctx carries, or nullptr.
inline const SettingsSnapshot* SettingsSnapshotIn(const base::Context& ctx) {
  return base::Value(ctx, kSettingsSnapshotKey);
}

}  // namespace tavmo::db
