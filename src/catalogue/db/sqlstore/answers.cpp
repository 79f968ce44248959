#include <memory>
#include <utility>

#include "catalogue/db/not_found.h"
#include "catalogue/db/sqlstore/store.h"
#include "catalogue/db/store_records.h"
#include "catalogue/model/accounts.h"
#include "catalogue/model/apps.h"
#include "catalogue/model/files.h"
#include "catalogue/model/sharing.h"
#include "edge/outage/outage.h"
#include "lib/sql/postgres.h"
#include "lib/sql/sql.h"
#include "lib/sql/sqlite.h"

namespace tavmo::db::sqlstore {

namespace {

bool engineContention(const base::Error& err) {
  if (const auto* e = base::As<sql::sqlite::EngineError>(err)) return e->code == 5 || e->code == 6;  // BUSY, LOCKED
  if (const auto* e = base::As<sql::postgres::EngineError>(err)) return e->state == "40001" || e->state == "40P01";
  return false;
}

// An operation's answer as callers see it: a no-row failure is also the
// catalogue's not-found, and a database that could not be reached the
// catalogue's unreachable, whatever the operation wrapped around it.
// Every answer also tells the outage record whether the database was
// there (the error log says so once per outage).
template <class R>
base::Result<R> answered(base::Result<R> r) {
  if (r) {
    outage::Up(outage::Service::kCatalogue);
    return r;
  }
  if (base::Is(r.error(), sql::kErrUnreachable)) {
    outage::Down(outage::Service::kCatalogue, r.error());
    if (!IsUnreachable(r.error())) return base::Fail(r.error().AlsoIs(ErrUnreachable));
    return r;
  }
  if (base::Is(r.error(), sql::kErrNoRows)) {
    outage::Up(outage::Service::kCatalogue);
    if (!IsNotFound(r.error())) return base::Fail(r.error().AlsoIs(ErrNotFound));
  } else if (!IsDuplicate(r.error()) && IsDuplicateKeyError(r.error())) {
    return base::Fail(r.error().AlsoIs(ErrDuplicate));
  } else if (!IsContention(r.error()) && engineContention(r.error())) {
    return base::Fail(r.error().AlsoIs(ErrContention));
  }
  return r;
}

// The store newStore hands out: each operation runs the statements of
// Store and answers through answered. Operations calling one another
// inside Store go through it too, and still see sql::kErrNoRows.
class answeringStore final : public Store {
 public:
  answeringStore(sql::DB db, Engine engine) : Store(std::move(db), engine) {}

#define STORE_AREA_BEGIN(area)
#define STORE_AREA_END(area)
#define STORE_OP(area, name, R, params)                                                \
  base::Result<R> name(const base::Context& ctx TAVMO_STORE_PARAMS(params)) override { \
    return answered(Store::name(ctx TAVMO_STORE_ARGS(params)));                        \
  }
#define STORE_OP_NOCTX(area, name, R, params) \
  base::Result<R> name() override { return answered(Store::name()); }
#include "catalogue/db/store_ops.def"
#undef STORE_OP_NOCTX
#undef STORE_OP
#undef STORE_AREA_END
#undef STORE_AREA_BEGIN
};

}  // namespace

std::shared_ptr<Store> newStore(sql::DB db, Engine engine) {
  return std::make_shared<answeringStore>(std::move(db), engine);
}

}  // namespace tavmo::db::sqlstore
