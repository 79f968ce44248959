#include "catalogue/db/store.h"

namespace tavmo::db {

namespace {

constexpr StoreOperation kOperations[] = {
#define STORE_AREA_BEGIN(area)
#define STORE_AREA_END(area)
#define STORE_OP(area, name, R, params) {#area, #name},
#define STORE_OP_NOCTX(area, name, R, params) {#area, #name},
#include "catalogue/db/store_ops.def"
#undef STORE_OP_NOCTX
#undef STORE_OP
#undef STORE_AREA_END
#undef STORE_AREA_BEGIN
};

}  // namespace

std::span<const StoreOperation> StoreOperations() { return kOperations; }

}  // namespace tavmo::db
