// Holds on files being replaced: one row per held file, keyed by its
// storage and path hash, carrying the holder's server, a token of its own
// and the lease's end (Unix seconds). A hold is taken when no row is there
// or the row's lease has run out; only its token lets it go.
#include <string>

#include "catalogue/db/sqlstore/store.h"

namespace tavmo::db::sqlstore {

base::Result<bool> Store::TakeFileHold(const base::Context& ctx, int64_t storage_id, std::string_view path_hash,
                                       std::string_view server_id, std::string_view token, int64_t now,
                                       int64_t lease_until) {
  auto& conn = Conn(ctx, db_);
  const std::string insert =
      mysql() ? "INSERT INTO file_holds (storage_id, path_hash, server_id, token, lease_until) VALUES (?, ?, ?, ?, ?)"
                " ON DUPLICATE KEY UPDATE storage_id=storage_id"
              : "INSERT INTO file_holds (storage_id, path_hash, server_id, token, lease_until) VALUES (?, ?, ?, ?, ?)"
                " ON CONFLICT (storage_id, path_hash) DO NOTHING";
  auto first = TRY(conn.Exec(ctx, insert, storage_id, path_hash, server_id, token, lease_until));
  if (TRY(first.RowsAffected()) == 1) return true;
  // Held: a lease that ran out goes, and the hold is taken again (another
  // writer may take it first; the key decides).
  auto gone = TRY(conn.Exec(ctx, "DELETE FROM file_holds WHERE storage_id=? AND path_hash=? AND lease_until<?",
                            storage_id, path_hash, now));
  if (TRY(gone.RowsAffected()) == 0) return false;
  auto again = TRY(conn.Exec(ctx, insert, storage_id, path_hash, server_id, token, lease_until));
  return TRY(again.RowsAffected()) == 1;
}

base::Result<bool> Store::ReleaseFileHold(const base::Context& ctx, int64_t storage_id, std::string_view path_hash,
                                          std::string_view token) {
  auto res = TRY(Conn(ctx, db_).Exec(ctx, "DELETE FROM file_holds WHERE storage_id=? AND path_hash=? AND token=?",
                                     storage_id, path_hash, token));
  return TRY(res.RowsAffected()) == 1;
}

base::Result<int64_t> Store::RenewFileHolds(const base::Context& ctx, std::string_view server_id, int64_t lease_until) {
  auto res = TRY(
      Conn(ctx, db_).Exec(ctx, "UPDATE file_holds SET lease_until=? WHERE server_id=?", lease_until, server_id));
  return res.RowsAffected();
}

base::Result<int64_t> Store::DropServerFileHolds(const base::Context& ctx, std::string_view server_id) {
  auto res = TRY(Conn(ctx, db_).Exec(ctx, "DELETE FROM file_holds WHERE server_id=?", server_id));
  return res.RowsAffected();
}

}  // namespace tavmo::db::sqlstore
