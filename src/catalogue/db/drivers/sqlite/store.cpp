#include "catalogue/db/drivers/sqlite/store.h"

#include "catalogue/db/drivers/sqlite/dialect.h"

namespace tavmo::db::sqlite {

base::Result<void> Store::Close() { return db_.Close(); }

base::Result<void> Store::Ping(const base::Context& ctx) { return db_.Ping(ctx); }

base::Result<void> Store::WithTx(const base::Context& ctx, const TxFunc& fn) { return RunInTx(ctx, db_, fn); }

std::string Store::Upsert(std::string_view stmt) const {
  return mysql_ ? UpsertForMySQL(stmt) : std::string(stmt);
}

std::shared_ptr<Store> newStore(sql::DB db, bool mysql) { return std::make_shared<Store>(std::move(db), mysql); }

}  // namespace tavmo::db::sqlite
