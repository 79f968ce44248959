// Path changes noted before a storage renames the path and cleared once the
// catalogue rows follow. Paths are kept in the catalogue's form (leading
// "/", cleaned, no trailing "/"), so a note and its clearing match whatever
// form callers pass.
#include <string>
#include <vector>

#include "base/time.h"
#include "catalogue/db/nodes_under.h"
#include "catalogue/db/sqlstore/dialect.h"
#include "catalogue/db/sqlstore/store.h"
#include "catalogue/db/store_codecs.h"

namespace tavmo::db::sqlstore {

namespace {

// "" for the storage root.
std::string pendingMovePath(std::string_view p) {
  std::string t = NodeTreePath(p);
  return t.empty() ? t : "/" + t;
}

base::Result<PendingMove> scanPendingMove(sql::RowScanner& r) {
  PendingMove m;
  TRY(r.Scan(m.ID, m.StorageID, m.From, m.To, m.ServerID, m.NotedAt));
  return m;
}

}  // namespace

base::Result<int64_t> Store::NotePendingMove(const base::Context& ctx, int64_t storage_id, std::string_view from,
                                             std::string_view to, std::string_view server_id) {
  std::string f = pendingMovePath(from), t = pendingMovePath(to);
  if (f.empty() || t.empty()) return base::Fail(std::string("pending move: the storage root never moves"));
  return InsertID(ctx, *this,
                  "INSERT INTO pending_moves (storage_id, from_path, to_path, server_id, noted_at) VALUES (?, ?, ?, ?, ?)",
                  storage_id, f, t, std::string(server_id), base::UnixSeconds(base::Now()));
}

base::Result<int64_t> Store::ClearPendingMove(const base::Context& ctx, int64_t storage_id, std::string_view from,
                                              std::string_view to) {
  auto res = TRY(Conn(ctx, db_).Exec(ctx, "DELETE FROM pending_moves WHERE storage_id=? AND from_path=? AND to_path=?",
                                     storage_id, pendingMovePath(from), pendingMovePath(to)));
  return res.RowsAffected();
}

base::Result<std::vector<PendingMove>> Store::ListPendingMoves(const base::Context& ctx) {
  return CollectScanned(
      Conn(ctx, db_).Query(ctx, "SELECT id, storage_id, from_path, to_path, server_id, noted_at FROM pending_moves"
                                " ORDER BY id"),
      &scanPendingMove);
}

}  // namespace tavmo::db::sqlstore
