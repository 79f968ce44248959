// db::AppPluginsStore: app plug-ins, app store and file associations (65
// operations, listed in areas/app_plugins.def). A consumer that needs only
// these takes a db::AppPluginsStore and includes this header rather than the
// whole catalogue/db/store.h.
#pragma once

#include "catalogue/db/store_area.h"

namespace tavmo::db {

#define TAVMO_STORE_AREA_OPS "catalogue/db/areas/app_plugins.def"
#include "catalogue/db/store_area_declare.inc"
#undef TAVMO_STORE_AREA_OPS

}  // namespace tavmo::db
