#include "db/store_unimplemented.h"

#include "db/store_records.h"
#include "model/accounts.h"
#include "model/apps.h"
#include "model/files.h"
#include "model/sharing.h"

namespace tavmo::db {

base::Error NotImplementedError(std::string_view operation) {
  return base::Errorf("db: {} not implemented", operation).WithPayload(NotImplemented{std::string(operation)});
}

#define STORE_AREA_BEGIN(area)
#define STORE_AREA_END(area)
#define STORE_OP(area, name, R, params)                                                             \
  base::Result<R> UnimplementedStore::name(const base::Context& ctx TAVMO_STORE_PARAMS(params)) { \
    return base::Fail(NotImplementedError(#name));                                                 \
  }
#define STORE_OP_NOCTX(area, name, R, params) \
  base::Result<R> UnimplementedStore::name() { return base::Fail(NotImplementedError(#name)); }
#include "db/store_ops.def"
#undef STORE_OP_NOCTX
#undef STORE_OP
#undef STORE_AREA_END
#undef STORE_AREA_BEGIN

}  // namespace tavmo::db
