// What every area interface of the catalogue store (areas/*.h) shares: the
// parameter and result types, the not-found error, the operation-list macros
// and the macros that turn one area's list into its abstract class.
//
// Every operation but Close takes the request context first and returns
// base::Result: found-flag reads yield std::optional, conditional writes
// yield whether a row changed, paged listings a Page, batch reads a map. An
// operation that finds no row it needs fails with ErrNotFound (not_found.h).
// Implementations must be safe for concurrent use; operations called inside
// WithTx join its transaction.
#pragma once

#include "catalogue/db/not_found.h"
#include "catalogue/db/store_ops.h"
#include "catalogue/db/store_types.h"

// What STORE_AREA_BEGIN, STORE_AREA_END, STORE_OP and STORE_OP_NOCTX become
// while an area header declares its interface (store_area_declare.inc).
#define TAVMO_STORE_DECLARE_AREA_BEGIN(area) \
  class area##Store {                        \
   public:                                   \
    virtual ~area##Store() = default;
#define TAVMO_STORE_DECLARE_AREA_END(area) \
  }                                        \
  ;
#define TAVMO_STORE_DECLARE_OP(area, name, R, params) \
  virtual base::Result<R> name(const base::Context& ctx TAVMO_STORE_PARAMS(params)) = 0;
#define TAVMO_STORE_DECLARE_OP_NOCTX(area, name, R, params) virtual base::Result<R> name() = 0;
