// The trash: listing, expiry, tallies and restore.
#include <fmt/format.h>

#include "base/strings.h"
#include "catalogue/db/sqlstore/components.h"
#include "catalogue/db/sqlstore/rows.h"
#include "catalogue/db/sqlstore/store.h"
#include "catalogue/db/store_codecs.h"
#include "kit/pathkey/pathkey.h"

namespace tavmo::db::sqlstore {
namespace {

// "/" + the path cleaned, without a trailing "/"; "" and "/" give "/".
std::string CleanTarget(std::string_view path) {
  std::string c = base::CleanPath("/" + std::string(base::Trim(path, "/")));
  std::string_view t = base::TrimRight(c, "/");
  return t.empty() ? std::string("/") : std::string(t);
}

}  // namespace

base::Result<Page<model::Node>> Store::ListTrashed(const base::Context& ctx, OptID storage_id, int64_t limit,
                                                   int64_t offset) {
  if (limit < 1 || limit > 500) limit = 50;
  if (offset < 0) offset = 0;
  // A trashed folder is one entry: the rows below it (their parent
  // trashed with them) come back and go with it.
  std::string where =
      "WHERE deleted_at IS NOT NULL AND (parent_id IS NULL OR NOT EXISTS (SELECT 1 FROM nodes p"
      " WHERE p.id=nodes.parent_id AND p.deleted_at IS NOT NULL))";
  std::vector<sql::Value> args;
  if (storage_id) {
    where += " AND storage_id=?";
    args.emplace_back(*storage_id);
  }
  Page<model::Node> page;
  TRY(Conn(ctx, db_).QueryRow(ctx, "SELECT COUNT(*) FROM nodes " + where, args).Scan(page.Total));
  args.emplace_back(limit);
  args.emplace_back(offset);
  auto rows = TRY(Conn(ctx, db_).Query(
      ctx, fmt::format("SELECT {} FROM nodes {} ORDER BY deleted_at DESC, id DESC LIMIT ? OFFSET ?", kNodeColumns, where),
      args));
  page.Items = TRY(CollectRows(rows, &ScanNode));
  return page;
}

base::Result<std::vector<model::Node>> Store::ListTrashedExpired(const base::Context& ctx, Time before,
                                                                 const OptIDs& storage_ids, int64_t after_id,
                                                                 int64_t limit) {
  if (storage_ids && storage_ids->empty()) return std::vector<model::Node>{};
  if (limit < 1 || limit > 5000) limit = 500;
  std::string where = "WHERE deleted_at IS NOT NULL AND deleted_at<? AND id>?";
  std::vector<sql::Value> args{CatalogueTime(before), sql::Value(after_id)};
  if (storage_ids) {
    // Pages walk the ids upwards. SQLite would rather take the rows of the
    // storages from an index on storage_id and sort them, reading every row
    // of those storages again for each page; "+" keeps it on the id order.
    where += engine() == Engine::kSQLite ? " AND +storage_id IN (" : " AND storage_id IN (";
    for (size_t i = 0; i < storage_ids->size(); ++i) {
      where += i == 0 ? "?" : ",?";
      args.emplace_back((*storage_ids)[i]);
    }
    where += ")";
  }
  args.emplace_back(limit);
  auto rows =
      TRY(Conn(ctx, db_).Query(ctx, fmt::format("SELECT {} FROM nodes {} ORDER BY id LIMIT ?", kNodeColumns, where), args));
  return CollectRows(rows, &ScanNode);
}

base::Result<IDMap<TrashTally>> Store::CountTrashedExpired(const base::Context& ctx, Time before) {
  auto rows = TRY(Conn(ctx, db_).Query(ctx,
                                       "SELECT storage_id, COUNT(*), COALESCE(SUM(CASE WHEN type='file' THEN size ELSE 0"
                                       " END), 0) FROM nodes WHERE deleted_at IS NOT NULL AND deleted_at<?"
                                       " GROUP BY storage_id",
                                       CatalogueTime(before)));
  IDMap<TrashTally> out;
  while (rows.Next()) {
    int64_t sid = 0;
    TrashTally t;
    TRY(rows.Scan(sid, t.Count, t.Bytes));
    out[sid] = t;
  }
  TRY(rows.Err());
  return out;
}

base::Result<void> Store::RestoreNode(const base::Context& ctx, int64_t node_id) {
  TRY(Conn(ctx, db_).Exec(
      ctx, "UPDATE nodes SET deleted_at=NULL, deleted_by=NULL, updated_at=CURRENT_TIMESTAMP WHERE id=?", node_id));
  return base::Ok();
}

base::Result<void> Store::RestoreNodeAt(const base::Context& ctx, int64_t node_id, OptID parent_id,
                                        std::string_view path) {
  const std::string target = CleanTarget(path);
  if (target == "/") return base::Fail(base::Errorf("sqlite: restore node {}: the target is the storage root", node_id));
  // The node and its trashed subtree come back together or not at all.
  return RunInTx(ctx, db_, [&](const base::Context& tx) -> base::Status {
    int64_t storage_id = 0;
    std::string type, old_path;
    TRY(Conn(tx, db_).QueryRow(tx, "SELECT storage_id, type, path FROM nodes WHERE id=?", node_id)
            .Scan(storage_id, type, old_path));
    std::string hash = pathkey::Hash(storage_id, target);
    std::string name = base::PathBase(target);
    TRY(Conn(tx, db_).Exec(tx,
                           "UPDATE nodes SET deleted_at=NULL, deleted_by=NULL, updated_at=CURRENT_TIMESTAMP,"
                           " parent_id=?, name=?, path=?, path_hash=?, storage_key=? WHERE id=?",
                           parent_id, name, target, hash, target, node_id));
    if (type != model::NodeTypeDir || old_path.empty()) return base::Ok();
    const NodesUnderSQL under = nodesUnder(*this);
    // A place below that a live row took meanwhile refuses the whole restore
    // by name; the engine's own refusal would not say which.
    if (auto taken = TRY(under.RestoreConflict(tx, storage_id, old_path, target)))
      return base::Fail(base::Errorf("sqlite: restore node {}: {} is taken", node_id, *taken));
    TRY(under.RestoreSubtree(tx, storage_id, old_path, target));
    return base::Ok();
  });
}

base::Result<OptID> Store::LookupParentByPath(const base::Context& ctx, int64_t storage_id, std::string_view path) {
  std::string_view p = base::Trim(path, "/");
  auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return OptID();
  std::string parent = base::CleanPath(p.substr(0, slash));
  if (parent.empty() || parent == ".") return OptID();
  OptID cur;
  for (const auto& seg : base::Split(parent, "/")) {
    if (seg.empty()) continue;
    int64_t id = 0;
    base::Status st =
        cur ? Conn(ctx, db_)
                  .QueryRow(ctx,
                            "SELECT id FROM nodes WHERE storage_id=? AND parent_id=? AND name=? AND deleted_at IS NULL"
                            " ORDER BY id LIMIT 1",
                            storage_id, *cur, seg)
                  .Scan(id)
            : Conn(ctx, db_)
                  .QueryRow(ctx,
                            "SELECT id FROM nodes WHERE storage_id=? AND parent_id IS NULL AND name=?"
                            " AND deleted_at IS NULL ORDER BY id LIMIT 1",
                            storage_id, seg)
                  .Scan(id);
    TRY(st);
    cur = id;
  }
  return cur;
}

}  // namespace tavmo::db::sqlstore
