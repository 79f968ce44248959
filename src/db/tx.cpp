#include "db/tx.h"

#include "base/strings.h"

namespace tavmo::db {
namespace {

struct txState {
  sql::DB pool;  // the handle that opened tx
  sql::Tx tx;
};

const base::ValueKey<txState> txKey{"db.tx"};

}  // namespace

const sql::Tx* CarriedTx(const base::Context& ctx, const sql::DB& db) {
  // The nearest carried transaction decides; an inner one for another
  // handle hides none of the outer ones, so walk them all.
  for (const base::detail::ValueNode* n = ctx.values().get(); n != nullptr; n = n->next.get()) {
    if (n->key != &txKey) continue;
    const auto* st = static_cast<const txState*>(n->value.get());
    if (st->pool == db) return &st->tx;
  }
  return nullptr;
}

const Querier& Conn(const base::Context& ctx, const sql::DB& db) {
  if (const sql::Tx* tx = CarriedTx(ctx, db)) return *tx;
  return db;
}

base::Status RunInTx(const base::Context& ctx, const sql::DB& db, const TxFunc& fn) {
  if (CarriedTx(ctx, db) != nullptr) return fn(ctx);
  sql::Tx tx = TRY(db.Begin(ctx));
  base::Context inner = base::WithValue(ctx, txKey, txState{db, tx});
  base::Status st = fn(inner);
  if (!st) {
    (void)tx.Rollback();
    return st;
  }
  return tx.Commit();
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
                               const std::function<bool()>& exists, std::string_view query,
                               std::span<const sql::Value> args) {
  auto r = Conn(ctx, db).Exec(ctx, query, args);
  if (r) {
    rev = 1;
    return true;
  }
  if (exists && exists()) return false;
  return base::Fail(base::Wrap(r.error(), label));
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
