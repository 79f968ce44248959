#include "db/store_forwarding.h"

#include <utility>

#include "db/store_records.h"
#include "model/accounts.h"
#include "model/apps.h"
#include "model/files.h"
#include "model/sharing.h"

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
#include "db/store_ops.def"
#undef STORE_OP_NOCTX
#undef STORE_OP
#undef STORE_AREA_END
#undef STORE_AREA_BEGIN

}  // namespace tavmo::db
