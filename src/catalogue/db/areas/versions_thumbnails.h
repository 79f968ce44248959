// db::VersionsThumbnailsStore: versions, holds on files being replaced, and
// thumbnails (20 operations, listed in areas/versions_thumbnails.def). A
// consumer that needs only these takes a db::VersionsThumbnailsStore and
// includes this header rather than the whole catalogue/db/store.h.
#pragma once

#include "catalogue/db/store_area.h"

namespace tavmo::db {

#define TAVMO_STORE_AREA_OPS "catalogue/db/areas/versions_thumbnails.def"
#include "catalogue/db/store_area_declare.inc"
#undef TAVMO_STORE_AREA_OPS

}  // namespace tavmo::db
