// db::SyncRunsStore: sync runs and conflicts (19 operations, listed in
// areas/sync_runs.def). A consumer that needs only these takes a
// db::SyncRunsStore and includes this header rather than the whole
// catalogue/db/store.h.
#pragma once

#include "catalogue/db/store_area.h"

namespace tavmo::db {

#define TAVMO_STORE_AREA_OPS "catalogue/db/areas/sync_runs.def"
#include "catalogue/db/store_area_declare.inc"
#undef TAVMO_STORE_AREA_OPS

}  // namespace tavmo::db
