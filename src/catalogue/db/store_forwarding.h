// A store that hands every operation, unchanged, to an inner store.
//
// Decorators (quota accounting, usernames, tenant confinement) derive from
// it and override only the operations they change. It adds no state of its
// own, so it is as thread-safe as the inner store.
#pragma once

#include <memory>

#include "catalogue/db/store.h"

namespace tavmo::db {

class ForwardingStore : public Store {
 public:
  // inner must not be null.
  explicit ForwardingStore(std::shared_ptr<Store> inner);

  Store& inner() const { return *inner_; }
  const std::shared_ptr<Store>& inner_ptr() const { return inner_; }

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

 private:
  std::shared_ptr<Store> inner_;
};

}  // namespace tavmo::db
