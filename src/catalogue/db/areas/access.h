// db::AccessStore: groups, grants, roles and permission rules (48 operations,
// listed in areas/access.def). A consumer that needs only these takes a
// db::AccessStore and includes this header rather than the whole
// catalogue/db/store.h.
#pragma once

#include "catalogue/db/store_area.h"

namespace tavmo::db {

#define TAVMO_STORE_AREA_OPS "catalogue/db/areas/access.def"
#include "catalogue/db/store_area_declare.inc"
#undef TAVMO_STORE_AREA_OPS

}  // namespace tavmo::db
