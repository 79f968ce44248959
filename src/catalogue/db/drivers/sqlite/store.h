// The SQLite catalogue store (with its MySQL flag set, the MySQL one).
//
// Every operation of the catalogue store interface not yet built here
// answers "db: <Operation> not implemented". Statements run through Conn,
// so an operation called inside WithTx joins that transaction. Safe for
// concurrent use: the handle serialises statements on its one connection.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "catalogue/db/store_unimplemented.h"
#include "catalogue/db/tx.h"
#include "lib/sql/sql.h"

namespace tavmo::db::sqlite {

class Store : public db::UnimplementedStore {
 public:
  Store(sql::DB db, bool mysql) : db_(std::move(db)), mysql_(mysql) {}

  base::Result<void> Close() override;
  base::Result<void> Ping(const base::Context& ctx) override;
  base::Result<void> WithTx(const base::Context& ctx, const TxFunc& fn) override;

  // An upsert as this store's engine takes it (rewritten for MySQL).
  std::string Upsert(std::string_view stmt) const;
  const sql::DB& db() const { return db_; }
  bool mysql() const { return mysql_; }

  // ---- storages, nodes, name search, trash, catalogue folders, sync runs,
  // audit, settings (catalogue_ops.inc) ----
#define TAVMO_SQLITE_OP(area, name, R, params) \
  base::Result<R> name(const base::Context& ctx TAVMO_STORE_PARAMS(params)) override;
#include "catalogue/db/drivers/sqlite/catalogue_ops.inc"
#include "catalogue/db/drivers/sqlite/sharing_ops.inc"
#include "catalogue/db/drivers/sqlite/access_ops.inc"
#include "catalogue/db/drivers/sqlite/accounts_ops.inc"
#include "catalogue/db/drivers/sqlite/meta_ops.inc"
#include "catalogue/db/drivers/sqlite/replication_ops.inc"
#include "catalogue/db/drivers/sqlite/coedit_ops.inc"
#include "catalogue/db/drivers/sqlite/app_setup_ops.inc"
#include "catalogue/db/drivers/sqlite/comments_ops.inc"
#include "catalogue/db/drivers/sqlite/sync_ops.inc"
#include "catalogue/db/drivers/sqlite/templates_ops.inc"
#include "catalogue/db/drivers/sqlite/assistant_ops.inc"
#include "catalogue/db/drivers/sqlite/drafts_ops.inc"
#include "catalogue/db/drivers/sqlite/file_assoc_ops.inc"
#include "catalogue/db/drivers/sqlite/collab_records_ops.inc"
#include "catalogue/db/drivers/sqlite/plugin_rows_ops.inc"
#include "catalogue/db/drivers/sqlite/app_plugin_records_ops.inc"
#include "catalogue/db/drivers/sqlite/signin_ops.inc"
#include "catalogue/db/drivers/sqlite/scan_ops.inc"
#undef TAVMO_SQLITE_OP
  // ---- end of catalogue_ops.inc ----

 private:
  sql::DB db_;
  bool mysql_;
};

// The store over a handle; mysql selects the MySQL forms of the few
// statements that differ.
std::shared_ptr<Store> newStore(sql::DB db, bool mysql);

}  // namespace tavmo::db::sqlite
