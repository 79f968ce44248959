// db::NotificationsStore: notifications, webhooks, digests and Web Push (40
// operations, listed in areas/notifications.def). A consumer that needs only
// these takes a db::NotificationsStore and includes this header rather than the
// whole catalogue/db/store.h.
#pragma once

#include "catalogue/db/store_area.h"

namespace tavmo::db {

#define TAVMO_STORE_AREA_OPS "catalogue/db/areas/notifications.def"
#include "catalogue/db/store_area_declare.inc"
#undef TAVMO_STORE_AREA_OPS

}  // namespace tavmo::db
