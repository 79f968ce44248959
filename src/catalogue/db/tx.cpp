#include "catalogue/db/tx.h"

#include "base/strings.h"
#include "catalogue/db/durability.h"

namespace tavmo::db {
namespace {

struct txState {
  sql::DB pool;  // the handle that opened tx
  sql::Tx tx;
  int depth = 0;  // savepoints open around the carrier's work
};

const base::ValueKey<txState> txKey{"db.tx"};
// Set on the context of a transaction that commits without waiting for
// the disk; false hides an outer true from the transactions inside it.
const base::ValueKey<bool> lazyKey{"db.lazy"};

}  // namespace

namespace {

const txState* carried(const base::Context& ctx, const sql::DB& db) {
  // The nearest carried transaction decides; an inner one for another
  // handle hides none of the outer ones, so walk them all.
  for (const base::detail::ValueNode* n = ctx.values().get(); n != nullptr; n = n->next.get()) {
    if (n->key != &txKey) continue;
    const auto* st = static_cast<const txState*>(n->value.get());
    if (st->pool == db) return st;
  }
  return nullptr;
}

// Runs fn inside a savepoint of the carried transaction: its failure undoes
// its own writes whatever the caller does with the error.
base::Status runInSavepoint(const base::Context& ctx, const txState& outer, const TxFunc& fn) {
  txState inner{outer.pool, outer.tx, outer.depth + 1};
  const std::string name = "tavmo_sp_" + std::to_string(inner.depth);
  if (auto r = outer.tx.Exec(ctx, "SAVEPOINT " + name); !r) return base::Fail(base::Wrap(r.error(), "db: savepoint"));
  base::Status st = fn(base::WithValue(ctx, txKey, inner));
  if (!st) {
    // ROLLBACK TO keeps the savepoint open; release it so the outer
    // transaction goes on where it was.
    (void)outer.tx.Exec(ctx, "ROLLBACK TO SAVEPOINT " + name);
    (void)outer.tx.Exec(ctx, "RELEASE SAVEPOINT " + name);
    return st;
  }
  if (auto r = outer.tx.Exec(ctx, "RELEASE SAVEPOINT " + name); !r)
    return base::Fail(base::Wrap(r.error(), "db: release savepoint"));
  return base::Ok();
}

}  // namespace

const sql::Tx* CarriedTx(const base::Context& ctx, const sql::DB& db) {
  const txState* st = carried(ctx, db);
  return st ? &st->tx : nullptr;
}

const Querier& Conn(const base::Context& ctx, const sql::DB& db) {
  if (const sql::Tx* tx = CarriedTx(ctx, db)) return *tx;
  return db;
}

base::Status RunInTx(const base::Context& ctx, const sql::DB& db, const TxFunc& fn) {
  if (const txState* outer = carried(ctx, db)) return runInSavepoint(ctx, *outer, fn);
  sql::TxOptions opts;
  opts.wait_for_disk = WaitsForDisk(ctx);
  sql::Tx tx = TRY(db.Begin(ctx, opts));
  base::Context inner = base::WithValue(ctx, txKey, txState{db, tx, 0});
  if (!opts.wait_for_disk) inner = base::WithValue(inner, lazyKey, false);
  base::Status st = fn(inner);
  if (!st) {
    (void)tx.Rollback();
    return st;
  }
  return tx.Commit();
}

base::Context WithoutDiskWait(const base::Context& ctx) { return base::WithValue(ctx, lazyKey, true); }

bool WaitsForDisk(const base::Context& ctx) {
  const bool* lazy = base::Value(ctx, lazyKey);
  return lazy == nullptr || !*lazy;
}

base::Context WithCarriedTx(const base::Context& ctx, const base::Context& carrier) {
  for (const base::detail::ValueNode* n = carrier.values().get(); n != nullptr; n = n->next.get()) {
    if (n->key == &txKey) return base::WithValue(ctx, txKey, *static_cast<const txState*>(n->value.get()));
  }
  return ctx;
}

base::Result<sql::Tx> BeginOwnTx(const base::Context& ctx, const sql::DB& db) {
  if (CarriedTx(ctx, db) != nullptr) return base::Fail(kErrOwnTx);
  return db.Begin(ctx);
}

base::Result<bool> Claimed(const base::Result<sql::ExecResult>& res) {
  if (!res) return base::Fail(res.error());
  int64_t n = TRY(res->RowsAffected());
  return n > 0;
}

std::string EscapeLike(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

std::optional<std::vector<std::string>> AuditActionPrefixes(std::string_view filter) {
  if (filter.size() < 2 || !filter.ends_with('.')) return std::nullopt;
  std::vector<std::string> out;
  for (const std::string& raw : base::Split(filter, ",")) {
    std::string_view item = base::TrimSpace(raw);
    if (item.size() < 2 || !item.ends_with('.')) return std::nullopt;
    out.push_back(EscapeLike(item) + "%");
  }
  return out;
}

base::Result<bool> insertFirst(const base::Context& ctx, const sql::DB& db, std::string_view label, int64_t& rev,
                               std::string_view query, std::span<const sql::Value> args) {
  const std::string& driver = db.DriverName();
  if (driver != "sqlite3" && driver != "postgres")
    return base::Fail(base::Errorf("{}: no first-writer insert for driver {}", label, base::Quote(driver)));
  std::string stmt(base::TrimRight(base::TrimSpace(query), ";"));
  stmt += " ON CONFLICT DO NOTHING";
  auto r = Conn(ctx, db).Exec(ctx, stmt, args);
  if (!r) return base::Fail(base::Wrap(r.error(), label));
  auto n = r->RowsAffected();
  if (!n) return base::Fail(base::Wrap(n.error(), label));
  if (*n == 0) return false;  // another writer came first
  rev = 1;
  return true;
}

base::Result<bool> updateAtRev(const base::Context& ctx, const sql::DB& db, std::string_view label, int64_t& rev,
                               int64_t expected, std::string_view query, std::span<const sql::Value> args) {
  auto r = Conn(ctx, db).Exec(ctx, query, args);
  if (!r) return base::Fail(base::Wrap(r.error(), label));
  auto n = r->RowsAffected();
  if (!n) return base::Fail(base::Wrap(n.error(), label));
  if (*n != 1) return false;
  rev = expected + 1;
  return true;
}

}  // namespace tavmo::db
