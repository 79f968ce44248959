// db::StoragesStore: storages (10 operations, listed in areas/storages.def). A
// consumer that needs only these takes a db::StoragesStore and includes this
// header rather than the whole catalogue/db/store.h.
#pragma once

#include "catalogue/db/store_area.h"

namespace tavmo::db {

#define TAVMO_STORE_AREA_OPS "catalogue/db/areas/storages.def"
#include "catalogue/db/store_area_declare.inc"
#undef TAVMO_STORE_AREA_OPS

}  // namespace tavmo::db
