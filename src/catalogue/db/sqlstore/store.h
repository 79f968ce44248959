// The catalogue store of every SQL engine: SQLite, and with its engine
// value MySQL/MariaDB or PostgreSQL. One set of statements serves the
// three; the few that differ are chosen by the engine.
//
// Every operation of the catalogue store interface is built here.
// Statements run through Conn, so an operation called inside WithTx joins
// that transaction. Safe for
// concurrent use: the handle serialises writes on its one writing
// connection; on SQLite, reads outside a transaction may run beside them
// on read-only connections.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "catalogue/db/change_watch.h"
#include "catalogue/db/signin_watch.h"
#include "catalogue/db/store.h"
#include "catalogue/db/tx.h"
#include "lib/sql/sql.h"

namespace tavmo::db::sqlstore {

// The engine a store's statements are written for.
enum class Engine { kSQLite, kMySQL, kPostgres };

// The combined sign-in reads of one SQLite or PostgreSQL store
// (signin_reads.cpp).
class SigninReads;
// What the cache of sign-in answers learns of changes (signin_changes.h).
class SigninChanges;

// The statements of every operation. Callers get it through newStore,
// which adds db::ErrNotFound to each operation's no-row answer.
class Store : public db::Store, public db::SigninWatch, public db::ChangeWatch {
 public:
  ~Store() override;

  // An upsert as this store's engine takes it (rewritten for MySQL).
  std::string Upsert(std::string_view stmt) const;
  const sql::DB& db() const { return db_; }
  Engine engine() const { return engine_; }
  bool mysql() const { return engine_ == Engine::kMySQL; }
  bool postgres() const { return engine_ == Engine::kPostgres; }
  // expr compared byte by byte: PostgreSQL compares text under the
  // database's collation unless told otherwise; the others' path columns
  // compare bytes already.
  std::string Bytewise(std::string_view expr) const;
  // The store's combined sign-in reads; nullptr on MySQL.
  SigninReads* signinReads() const { return signin_.get(); }
  bool SigninCurrent(const base::Context& ctx, const std::shared_ptr<SigninSink>& sink) override;
  // SQLite's change counters (catalogue_changes); none on the other engines.
  std::optional<ChangeCounts> Changes(const base::Context& ctx) override;
  // How many times ListSettings read the settings table.
  int64_t SettingsReads() const { return settings_->reads.load(); }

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

 protected:
  Store(sql::DB db, Engine engine);

 private:
  sql::DB db_;
  Engine engine_;
  std::shared_ptr<SigninReads> signin_;  // complete in signin_reads.cpp only
  std::shared_ptr<SigninChanges> changes_;
  // The settings as ListSettings last read them outside a transaction, and
  // the commit mark read before that read began (settings.cpp).
  struct settingsRead {
    std::mutex mu;
    std::optional<std::array<unsigned char, 48>> mark;
    StringMap values;
    std::atomic<int64_t> reads{0};
  };
  std::unique_ptr<settingsRead> settings_ = std::make_unique<settingsRead>();
};

// The store over a handle of the engine's driver. Every operation whose
// statements found no row it needs (sql::kErrNoRows) answers with that error
// also being db::ErrNotFound, its text unchanged (answers.cpp).
std::shared_ptr<Store> newStore(sql::DB db, Engine engine);

// Whether err is an engine's refusal of a duplicate unique key.
bool IsDuplicateKeyError(const base::Error& err);

}  // namespace tavmo::db::sqlstore
