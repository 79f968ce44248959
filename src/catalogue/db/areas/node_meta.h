// db::NodeMetaStore: per-user node meta, tags, drafts, comments and recent
// searches (29 operations, listed in areas/node_meta.def). A consumer that
// needs only these takes a db::NodeMetaStore and includes this header rather
// than the whole catalogue/db/store.h.
#pragma once

#include "catalogue/db/store_area.h"

namespace tavmo::db {

#define TAVMO_STORE_AREA_OPS "catalogue/db/areas/node_meta.def"
#include "catalogue/db/store_area_declare.inc"
#undef TAVMO_STORE_AREA_OPS

}  // namespace tavmo::db
