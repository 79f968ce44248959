#include "catalogue/db/catalogue_folders.h"

#include "catalogue/db/store_codecs.h"
#include "catalogue/db/tx.h"
#include "lib/sql/postgres.h"

namespace tavmo::db {
namespace {

constexpr std::string_view kFolderColumns =
    "storage_id, path_hash, path, depth, state, reconciled_at, visited_at, watched_at, reconcile_on_open, "
    "entries, held_back";

// Subtree of a folder P (not the root): P itself, or strictly between
// "P/" and "P0" ("0" is the byte after "/").
constexpr std::string_view kSubtree = "(path=? OR (path>? AND path<?))";
constexpr std::string_view kBelow = "(path>? AND path<?)";

constexpr size_t kDiscoverBatch = 200;

}  // namespace

std::string DollarPlaceholders(std::string_view stmt) { return sql::postgres::NumberMarks(stmt); }

sql::Value PlainTime(std::optional<base::Time> t) {
  if (!t || base::IsZero(*t)) return sql::Value(sql::Null{});
  return sql::Value(*t);
}

std::string CatalogueFolderSQL::q(std::string_view stmt) const {
  return Dialect.Placeholders ? Dialect.Placeholders(stmt) : std::string(stmt);
}

std::string CatalogueFolderSQL::upsert(std::string_view stmt) const {
  std::string s = Dialect.Upsert ? Dialect.Upsert(stmt) : std::string(stmt);
  return q(s);
}

sql::Value CatalogueFolderSQL::t(std::optional<base::Time> v) const {
  return Dialect.Time ? Dialect.Time(v) : CatalogueTime(v);
}

base::Result<std::optional<model::CatalogueFolder>> CatalogueFolderSQL::GetCatalogueFolder(
    const base::Context& ctx, int64_t storage_id, std::string_view path_hash) const {
  std::string stmt =
      q(std::string("SELECT ") + std::string(kFolderColumns) + " FROM catalogue_folders WHERE storage_id=? AND path_hash=?");
  sql::Row row = Conn(ctx, DB).QueryRow(ctx, stmt, storage_id, path_hash);
  auto f = ScanCatalogueFolder(row);
  if (!f) {
    if (base::Is(f.error(), sql::kErrNoRows)) return std::optional<model::CatalogueFolder>();
    return base::Fail(f.error());
  }
  return std::optional<model::CatalogueFolder>(std::move(*f));
}

base::Status CatalogueFolderSQL::DiscoverCatalogueFolders(const base::Context& ctx, int64_t storage_id,
                                                          const std::vector<model::CatalogueFolder>& folders) const {
  for (size_t start = 0; start < folders.size(); start += kDiscoverBatch) {
    size_t end = std::min(folders.size(), start + kDiscoverBatch);
    std::string stmt = "INSERT INTO catalogue_folders (storage_id, path_hash, path, depth, state) VALUES ";
    std::vector<sql::Value> args;
    args.reserve((end - start) * 5);
    for (size_t i = start; i < end; ++i) {
      if (i > start) stmt += ", ";
      stmt += "(?, ?, ?, ?, ?)";
      const auto& f = folders[i];
      args.emplace_back(storage_id);
      args.emplace_back(f.PathHash);
      args.emplace_back(f.Path);
      args.emplace_back(f.Depth);
      args.emplace_back(std::string(model::CatalogueFolderUncatalogued));
    }
    stmt += " ON CONFLICT(storage_id, path_hash) DO UPDATE SET path_hash=excluded.path_hash";
    TRY(Conn(ctx, DB).Exec(ctx, upsert(stmt), args));
  }
  return base::Ok();
}

base::Status CatalogueFolderSQL::RecordCatalogueFolder(const base::Context& ctx,
                                                       const model::CatalogueFolder& f) const {
  std::string stmt = std::string("INSERT INTO catalogue_folders (") + std::string(kFolderColumns) +
                     ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
                     " ON CONFLICT(storage_id, path_hash) DO UPDATE SET path=excluded.path, depth=excluded.depth,"
                     " state=excluded.state, reconciled_at=excluded.reconciled_at, visited_at=excluded.visited_at,"
                     " watched_at=excluded.watched_at, reconcile_on_open=excluded.reconcile_on_open,"
                     " entries=excluded.entries, held_back=excluded.held_back";
  std::vector<sql::Value> args{sql::Value(f.StorageID), sql::Value(f.PathHash),     sql::Value(f.Path),
                               sql::Value(f.Depth),     sql::Value(f.State),        t(f.ReconciledAt),
                               t(f.VisitedAt),          t(f.WatchedAt),             sql::Value(f.ReconcileOnOpen),
                               sql::Value(f.Entries),   sql::Value(f.HeldBack)};
  TRY(Conn(ctx, DB).Exec(ctx, upsert(stmt), args));
  return base::Ok();
}

base::Status CatalogueFolderSQL::SetCatalogueFolderWatch(const base::Context& ctx, int64_t storage_id,
                                                         std::string_view path_hash,
                                                         std::optional<base::Time> watched_at,
                                                         bool reconcile_on_open) const {
  bool watched = watched_at && !base::IsZero(*watched_at);
  std::vector<sql::Value> args{
      sql::Value(std::string(watched ? model::CatalogueFolderWatched : model::CatalogueFolderCatalogued)),
      t(watched_at), sql::Value(reconcile_on_open), sql::Value(storage_id), sql::Value(std::string(path_hash)),
      sql::Value(std::string(model::CatalogueFolderUncatalogued))};
  TRY(Conn(ctx, DB).Exec(ctx,
                         q("UPDATE catalogue_folders SET state=?, watched_at=?, reconcile_on_open=?"
                           " WHERE storage_id=? AND path_hash=? AND state<>?"),
                         args));
  return base::Ok();
}

base::Status CatalogueFolderSQL::TouchCatalogueFolderVisit(const base::Context& ctx, int64_t storage_id,
                                                           std::string_view path_hash, base::Time at) const {
  std::vector<sql::Value> args{t(at), sql::Value(storage_id), sql::Value(std::string(path_hash))};
  TRY(Conn(ctx, DB).Exec(ctx, q("UPDATE catalogue_folders SET visited_at=? WHERE storage_id=? AND path_hash=?"),
                         args));
  return base::Ok();
}

base::Result<std::vector<model::CatalogueFolder>> CatalogueFolderSQL::ListCatalogueFolders(
    const base::Context& ctx, int64_t storage_id, const model::CatalogueFolderFilter& filter) const {
  std::string stmt = std::string("SELECT ") + std::string(kFolderColumns) + " FROM catalogue_folders WHERE storage_id=?";
  std::vector<sql::Value> args{sql::Value(storage_id)};
  if (!filter.State.empty()) {
    stmt += " AND state=?";
    args.emplace_back(filter.State);
  }
  if (!filter.Under.empty()) {
    std::string p = CatalogueFolderPath(filter.Under);
    if (p != "/") {
      stmt += " AND ";
      stmt += kSubtree;
      args.emplace_back(p);
      args.emplace_back(p + "/");
      args.emplace_back(p + "0");
    }
  }
  if (filter.ReconciledBefore) {
    stmt += " AND state=? AND reconciled_at IS NOT NULL AND reconciled_at<? ORDER BY reconciled_at, depth, path";
    args.emplace_back(std::string(model::CatalogueFolderCatalogued));
    args.push_back(t(filter.ReconciledBefore));
  } else {
    stmt += " ORDER BY depth, path";
  }
  if (filter.Limit > 0) {
    stmt += " LIMIT ?";
    args.emplace_back(filter.Limit);
  }
  auto rows = TRY(Conn(ctx, DB).Query(ctx, q(stmt), args));
  std::vector<model::CatalogueFolder> out;
  while (rows.Next()) out.push_back(TRY(ScanCatalogueFolder(rows)));
  TRY(rows.Err());
  return out;
}

base::Result<model::CatalogueCounts> CatalogueFolderSQL::CountCatalogueFolders(const base::Context& ctx,
                                                                               int64_t storage_id) const {
  model::CatalogueCounts c;
  {
    auto rows = TRY(Conn(ctx, DB).Query(
        ctx,
        q("SELECT state, COUNT(*), SUM(CASE WHEN held_back > 0 THEN 1 ELSE 0 END) FROM catalogue_folders"
          " WHERE storage_id=? GROUP BY state"),
        storage_id));
    while (rows.Next()) {
      std::string state;
      int64_t n = 0;
      std::optional<int64_t> held;
      TRY(rows.Scan(state, n, held));
      if (state == model::CatalogueFolderUncatalogued) c.Uncatalogued = n;
      else if (state == model::CatalogueFolderCatalogued) c.Catalogued = n;
      else if (state == model::CatalogueFolderWatched) c.Watched = n;
      c.HeldBack += held.value_or(0);
    }
    TRY(rows.Err());
  }
  std::string state;
  auto st = Conn(ctx, DB)
                .QueryRow(ctx,
                          q("SELECT state FROM catalogue_folders WHERE storage_id=? AND path='/'"
                            " AND reconciled_at IS NOT NULL"),
                          storage_id)
                .Scan(state);
  if (!st) {
    if (!base::Is(st.error(), sql::kErrNoRows)) return base::Fail(st.error());
  } else {
    c.RootCatalogued = state != model::CatalogueFolderUncatalogued;
  }
  return c;
}

base::Result<int64_t> CatalogueFolderSQL::ResetCatalogueWatches(const base::Context& ctx, int64_t storage_id) const {
  std::vector<sql::Value> args{sql::Value(std::string(model::CatalogueFolderCatalogued)), sql::Value(true),
                               sql::Value(storage_id), sql::Value(std::string(model::CatalogueFolderWatched))};
  auto res = TRY(Conn(ctx, DB).Exec(
      ctx, q("UPDATE catalogue_folders SET state=?, watched_at=NULL, reconcile_on_open=? WHERE storage_id=? AND state=?"),
      args));
  return res.RowsAffected();
}

base::Status CatalogueFolderSQL::DeleteCatalogueFoldersUnder(const base::Context& ctx, int64_t storage_id,
                                                             std::string_view folder_path) const {
  std::string p = CatalogueFolderPath(folder_path);
  if (p == "/") {
    TRY(Conn(ctx, DB).Exec(ctx, q("DELETE FROM catalogue_folders WHERE storage_id=?"), storage_id));
    return base::Ok();
  }
  TRY(Conn(ctx, DB).Exec(ctx, q(std::string("DELETE FROM catalogue_folders WHERE storage_id=? AND ") + std::string(kSubtree)),
                         storage_id, p, p + "/", p + "0"));
  return base::Ok();
}

base::Result<bool> CatalogueFolderSQL::HasUncataloguedUnder(const base::Context& ctx, int64_t storage_id,
                                                            std::string_view folder_path) const {
  std::string p = CatalogueFolderPath(folder_path);
  int64_t one = 0;
  base::Status st;
  if (p == "/") {
    st = Conn(ctx, DB)
             .QueryRow(ctx, q("SELECT 1 FROM catalogue_folders WHERE storage_id=? AND state=? AND path<>'/' LIMIT 1"),
                       storage_id, model::CatalogueFolderUncatalogued)
             .Scan(one);
  } else {
    st = Conn(ctx, DB)
             .QueryRow(ctx,
                       q(std::string("SELECT 1 FROM catalogue_folders WHERE storage_id=? AND state=? AND ") +
                         std::string(kBelow) + " LIMIT 1"),
                       storage_id, model::CatalogueFolderUncatalogued, p + "/", p + "0")
             .Scan(one);
  }
  if (!st) {
    if (base::Is(st.error(), sql::kErrNoRows)) return false;
    return base::Fail(st.error());
  }
  return true;
}

}  // namespace tavmo::db
