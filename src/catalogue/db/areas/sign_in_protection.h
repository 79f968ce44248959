// db::SignInProtectionStore: sign-in protection (11 operations, listed in
// areas/sign_in_protection.def). A consumer that needs only these takes a
// db::SignInProtectionStore and includes this header rather than the whole
// catalogue/db/store.h.
#pragma once

#include "catalogue/db/store_area.h"

namespace tavmo::db {

#define TAVMO_STORE_AREA_OPS "catalogue/db/areas/sign_in_protection.def"
#include "catalogue/db/store_area_declare.inc"
#undef TAVMO_STORE_AREA_OPS

}  // namespace tavmo::db
