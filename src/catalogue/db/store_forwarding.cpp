#include "catalogue/db/store_forwarding.h"

#include <utility>

#include "catalogue/db/store_records.h"
#include "catalogue/model/accounts.h"
#include "catalogue/model/apps.h"
#include "catalogue/model/files.h"
#include "catalogue/model/sharing.h"

namespace tavmo::db {

ForwardingStore::ForwardingStore(std::shared_ptr<Store> inner) : inner_(std::move(inner)) {}

#define STORE_AREA_BEGIN(area)
#define STORE_AREA_END(area)
#define STORE_OP(area, name, R, params)                                                          \
  base::Result<R> ForwardingStore::name(const base::Context& ctx TAVMO_STORE_PARAMS(params)) { \
    return inner_->name(ctx TAVMO_STORE_ARGS(params));                                          \
  }
#define STORE_OP_NOCTX(area, name, R, params) \
  base::Result<R> ForwardingStore::name() { return inner_->name(); }
#include "catalogue/db/store_ops.def"
#undef STORE_OP_NOCTX
#undef STORE_OP
#undef STORE_AREA_END
#undef STORE_AREA_BEGIN

}  // namespace tavmo::db
