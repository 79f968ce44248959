#include "catalogue/db/sealed_secrets.h"

#include <fmt/format.h>

#include <vector>

#include "catalogue/db/tx.h"

namespace tavmo::db {
namespace {

struct secretColumn {
  std::string_view table;
  std::string_view key;
  std::string_view column;
};

constexpr secretColumn kSecretColumns[] = {
    {"providers", "id", "oidc_client_secret"},
    {"s3_access_keys", "id", "secret_enc"},
    {"webhook_targets", "id", "secret"},
    {"push_subscriptions", "id", "auth_secret"},
    {"push_vapid_keys", "id", "private_key"},
};

struct clearRow {
  int64_t id = 0;
  std::string value;
};

}  // namespace

base::Status RequireSealed(std::string_view what, std::string_view value) {
  if (value.empty() || secretbox::IsSealed(value)) return base::Ok();
  return base::Fail(base::Wrap(base::Error(kErrUnsealedSecret), what));
}

base::Result<SealedSecrets> SealStoredSecrets(const base::Context& ctx, const sql::DB& db, const secretbox::Box& box,
                                              const std::function<std::string(std::string_view)>& placeholders) {
  auto q = [&](std::string s) { return placeholders ? placeholders(s) : s; };
  SealedSecrets out;
  TRY(RunInTx(ctx, db, [&](const base::Context& tx) -> base::Status {
    for (const secretColumn& col : kSecretColumns) {
      std::vector<clearRow> rows;
      {
        auto rs = TRY(Conn(tx, db).Query(
            tx, fmt::format("SELECT {}, {} FROM {} WHERE {}<>''", col.key, col.column, col.table, col.column)));
        while (rs.Next()) {
          clearRow r;
          TRY(rs.Scan(r.id, r.value));
          if (!secretbox::IsSealed(r.value)) rows.push_back(std::move(r));
        }
        TRY(rs.Err());
      }
      if (rows.empty()) continue;
      if (!box.Enabled())
        return base::Fail(base::Wrapf(base::Error(secretbox::kErrNoKey), "db: {} rows of {}.{} are not sealed",
                                      rows.size(), col.table, col.column));
      const std::string update =
          q(fmt::format("UPDATE {} SET {}=? WHERE {}=? AND {}=?", col.table, col.column, col.key, col.column));
      for (const clearRow& r : rows) {
        std::string sealed = TRY(box.Seal(r.value));
        auto res = TRY(Conn(tx, db).Exec(tx, update, sealed, r.id, r.value));
        out.Sealed += TRY(res.RowsAffected());
      }
    }
    return base::Ok();
  }));
  return out;
}

base::Result<SealedSecrets> SealStoredSecrets(const base::Context& ctx, const Database& db, const secretbox::Box& box) {
  if (!db) return base::Fail("db: catalogue database not open");
  return SealStoredSecrets(ctx, db.SQL(), box);
}

}  // namespace tavmo::db
