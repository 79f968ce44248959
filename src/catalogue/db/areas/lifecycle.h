// db::LifecycleStore: store lifecycle (3 operations, listed in
// areas/lifecycle.def). A consumer that needs only these takes a
// db::LifecycleStore and includes this header rather than the whole
// catalogue/db/store.h.
#pragma once

#include "catalogue/db/store_area.h"

namespace tavmo::db {

#define TAVMO_STORE_AREA_OPS "catalogue/db/areas/lifecycle.def"
#include "catalogue/db/store_area_declare.inc"
#undef TAVMO_STORE_AREA_OPS

}  // namespace tavmo::db
