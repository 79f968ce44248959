// db::CollaborationStore: co-editing, office sessions, vault locks and
// end-to-end encryption (38 operations, listed in areas/collaboration.def). A
// consumer that needs only these takes a db::CollaborationStore and includes
// this header rather than the whole catalogue/db/store.h.
#pragma once

#include "catalogue/db/store_area.h"

namespace tavmo::db {

#define TAVMO_STORE_AREA_OPS "catalogue/db/areas/collaboration.def"
#include "catalogue/db/store_area_declare.inc"
#undef TAVMO_STORE_AREA_OPS

}  // namespace tavmo::db
