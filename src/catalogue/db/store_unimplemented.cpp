#include "catalogue/db/store_unimplemented.h"

#include "catalogue/db/store_records.h"
#include "catalogue/model/accounts.h"
#include "catalogue/model/apps.h"
#include "catalogue/model/files.h"
#include "catalogue/model/sharing.h"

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
#include "catalogue/db/store_ops.def"
#undef STORE_OP_NOCTX
#undef STORE_OP
#undef STORE_AREA_END
#undef STORE_AREA_BEGIN

}  // namespace tavmo::db
