#include "catalogue/db/sqlstore/store.h"

#include "catalogue/db/sqlstore/dialect.h"
#include "catalogue/db/sqlstore/signin_changes.h"
#include "catalogue/db/sqlstore/signin_reads.h"

namespace tavmo::db::sqlstore {

Store::Store(sql::DB db, Engine engine)
    : db_(std::move(db)),
      engine_(engine),
      signin_(engine != Engine::kMySQL ? newSigninReads(db_, engine) : nullptr),
      changes_(std::make_shared<SigninChanges>(db_, engine)) {}

Store::~Store() = default;

base::Result<void> Store::Close() {
  changes_->Stop();
  return db_.Close();
}

bool Store::SigninCurrent(const base::Context& ctx, const std::shared_ptr<SigninSink>& sink) {
  return changes_->Current(ctx, sink);
}

std::optional<ChangeCounts> Store::Changes(const base::Context& ctx) { return changes_->Counts(ctx); }

base::Result<void> Store::Ping(const base::Context& ctx) { return db_.Ping(ctx); }

base::Result<void> Store::WithTx(const base::Context& ctx, const TxFunc& fn) { return RunInTx(ctx, db_, fn); }

std::string Store::Upsert(std::string_view stmt) const {
  return mysql() ? UpsertForMySQL(stmt) : std::string(stmt);
}

std::string Store::Bytewise(std::string_view expr) const {
  return postgres() ? std::string(expr) + " COLLATE \"C\"" : std::string(expr);
}

}  // namespace tavmo::db::sqlstore
