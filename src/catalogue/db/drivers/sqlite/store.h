// The SQLite catalogue store (with its MySQL flag set, the MySQL one).
//
// Every operation of the catalogue store interface is built here.
// Statements run through Conn, so an operation called inside WithTx joins
// that transaction. Safe for
// concurrent use: the handle serialises statements on its one connection.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "catalogue/db/store.h"
#include "catalogue/db/tx.h"
#include "lib/sql/sql.h"

namespace tavmo::db::sqlite {

class Store final : public db::Store {
 public:
  Store(sql::DB db, bool mysql) : db_(std::move(db)), mysql_(mysql) {}

  // An upsert as this store's engine takes it (rewritten for MySQL).
  std::string Upsert(std::string_view stmt) const;
  const sql::DB& db() const { return db_; }
  bool mysql() const { return mysql_; }

  // Every operation of the interface, expanded from its one list: an
  // operation without a definition in this directory fails to link, one
  // whose declaration drifts from the list fails to compile.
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
  sql::DB db_;
  bool mysql_;
};

// The store over a handle; mysql selects the MySQL forms of the few
// statements that differ.
std::shared_ptr<Store> newStore(sql::DB db, bool mysql);

}  // namespace tavmo::db::sqlite
