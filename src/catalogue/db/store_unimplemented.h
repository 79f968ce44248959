// The base of dialect stores: every operation answers "db: <Operation> not
// implemented" until the dialect overrides it, so nothing pretends to work.
//
// The error carries a NotImplemented payload naming the operation
// (base::As<NotImplemented>(err)). Stateless and thread-safe.
#pragma once

#include <string>

#include "catalogue/db/store.h"

namespace tavmo::db {

// Payload of the error of an operation a dialect has not built.
struct NotImplemented {
  std::string Operation;
};

// The error "db: <operation> not implemented".
base::Error NotImplementedError(std::string_view operation);

class UnimplementedStore : public Store {
 public:
#define STORE_AREA_BEGIN(area)
#define STORE_AREA_END(area)
#define STORE_OP(area, name, R, params) \
  base::Result<R> name(const base::Context& ctx TAVMO_STORE_PARAMS(params)) override;
#define STORE_OP_NOCTX(area, name, R, params) base::Result<R> name() override;
#include "catalogue/db/store_ops.def"
#undef STORE_OP_NOCTX
#undef STORE_OP
#undef STORE_AREA_END
#undef STORE_AREA_BEGIN
};

}  // namespace tavmo::db
