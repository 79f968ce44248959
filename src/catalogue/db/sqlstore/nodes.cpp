// Nodes: create, read, move, trash with the retagging of a folder's
// subtree, and the aggregate reads.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/strings.h"
#include "catalogue/db/sqlstore/components.h"
#include "catalogue/db/sqlstore/dialect.h"
#include "catalogue/db/sqlstore/rows.h"
#include "catalogue/db/sqlstore/store.h"
#include "catalogue/db/store_codecs.h"
#include "catalogue/db/store_records.h"
#include "kit/pathkey/pathkey.h"
#include "kit/syspath/syspath.h"

namespace tavmo::db::sqlstore {
namespace {

// Rows of one statement of HardDeleteNodes (each id is bound twice).
constexpr size_t kHardDeleteBatch = 400;

std::string NodeSelect(std::string_view where) { return fmt::format("SELECT {} FROM nodes {}", kNodeColumns, where); }

std::string LastSegment(std::string_view path) {
  std::string_view p = base::TrimRight(path, "/");
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

}  // namespace

base::Result<model::Node> Store::CreateNode(const base::Context& ctx, const model::Node& n) {
  auto res = TRY(InsertID(
      ctx, *this,
      "INSERT INTO nodes (storage_id, parent_id, name, path, path_hash, storage_key, type, size, mime, etag,"
      " backend_mtime, sync_state, transfer_state, owner_id, last_actor_id, external_upload, written_by)"
      " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      n.StorageID, n.ParentID, n.Name, n.Path, n.PathHash, n.StorageKey, n.Type, n.Size, n.Mime, n.Etag,
      n.BackendMtime, n.SyncState.empty() ? std::string(model::SyncStateSynced) : n.SyncState,
      n.TransferState.empty() ? std::string("stored") : n.TransferState, n.OwnerID, n.LastActorID,
      n.ExternalUpload, n.LastActorID));
  int64_t id = res;
  return GetNode(ctx, id);
}

base::Result<model::Node> Store::GetNode(const base::Context& ctx, int64_t id) {
  static const std::string stmt = NodeSelect("WHERE id=?");
  sql::Row row = Conn(ctx, db_).QueryRow(ctx, stmt, id);
  return ScanNode(row);
}

base::Result<model::Node> Store::GetNodeByPath(const base::Context& ctx, int64_t storage_id,
                                               std::string_view path_hash) {
  static const std::string stmt = NodeSelect("WHERE storage_id=? AND path_hash=? AND deleted_at IS NULL");
  sql::Row row = Conn(ctx, db_).QueryRow(ctx, stmt, storage_id, path_hash);
  return ScanNode(row);
}

base::Result<model::Node> Store::GetNodeByPathIncludingDeleted(const base::Context& ctx, int64_t storage_id,
                                                               std::string_view path_hash) {
  static const std::string stmt = NodeSelect(
      "WHERE storage_id=? AND path_hash=? ORDER BY CASE WHEN deleted_at IS NULL THEN 0 ELSE 1 END, id DESC LIMIT 1");
  sql::Row row = Conn(ctx, db_).QueryRow(ctx, stmt, storage_id, path_hash);
  return ScanNode(row);
}

base::Result<std::vector<model::Node>> Store::ListNodesByParent(const base::Context& ctx, int64_t storage_id,
                                                                OptID parent_id) {
  base::Result<sql::Rows> rows =
      parent_id ? Conn(ctx, db_).Query(
                      ctx, NodeSelect("WHERE storage_id=? AND parent_id=? AND deleted_at IS NULL ORDER BY type DESC, name"),
                      storage_id, *parent_id)
                : Conn(ctx, db_).Query(
                      ctx,
                      NodeSelect("WHERE storage_id=? AND parent_id IS NULL AND deleted_at IS NULL ORDER BY type DESC, name"),
                      storage_id);
  if (!rows) return base::Fail(rows.error());
  return CollectRows(*rows, &ScanNode);
}

base::Result<std::vector<ListedNode>> Store::ListFolderEntries(const base::Context& ctx, int64_t storage_id,
                                                             OptID parent_id, int64_t viewer_id) {
  // The folder's rows with their thumbnail rows, the labels of their owner
  // and last actor and the viewer's star, in one statement over the
  // indexes each join already has; the caller orders them.
  static const std::string base = fmt::format(
      "SELECT {}, t.node_id, COALESCE(t.state, ''), COALESCE(t.storage_key, ''), COALESCE(t.width, 0),"
      " COALESCE(t.height, 0), COALESCE(t.error, ''), t.generated_at, COALESCE(t.source_sig, ''), t.attempted_at,"
      " COALESCE(t.generator, ''), COALESCE(t.attempts, ''),"
      " COALESCE(o.display_name, ''), COALESCE(o.username, ''), COALESCE(o.email, ''),"
      " COALESCE(a.display_name, ''), COALESCE(a.username, ''), COALESCE(a.email, ''),"
      " CASE WHEN m.node_id IS NULL THEN 0 ELSE 1 END"
      " FROM nodes n LEFT JOIN thumbnails t ON t.node_id=n.id"
      " LEFT JOIN users o ON o.id=n.owner_id LEFT JOIN users a ON a.id=n.last_actor_id"
      " LEFT JOIN user_node_meta m ON m.user_id=? AND m.node_id=n.id AND m.meta_key='starred'"
      " WHERE n.storage_id=? AND ",
      kNodeColumnsN);
  static const std::string under = base + "n.parent_id=? AND n.deleted_at IS NULL";
  static const std::string top = base + "n.parent_id IS NULL AND n.deleted_at IS NULL";
  // A viewer of 0 stars nothing: no account has that id.
  base::Result<sql::Rows> rows = parent_id ? Conn(ctx, db_).Query(ctx, under, viewer_id, storage_id, *parent_id)
                                           : Conn(ctx, db_).Query(ctx, top, viewer_id, storage_id);
  if (!rows) return base::Fail(rows.error());
  std::vector<ListedNode> out;
  while (rows->Next()) {
    ListedNode e;
    model::Node& n = e.Node;
    model::Thumbnail t;
    std::optional<int64_t> thumb;
    int64_t external = 0, starred = 0;
    std::optional<std::string> reason;
    std::string od, ou, oe, ad, au, ae;
    TRY(rows->Scan(n.ID, n.StorageID, n.ParentID, n.Name, n.Path, n.PathHash, n.StorageKey, n.Type, n.Size, n.Mime,
                   n.Etag, n.BackendMtime, n.DBMtime, n.SyncState, n.TransferState, n.SeenAt, n.DeletedAt,
                   n.CreatedAt, n.UpdatedAt, n.OwnerID, n.LastActorID, external, n.DeletedBy, reason,
                   n.UnavailableAt, thumb, t.State, t.StorageKey, t.Width, t.Height, t.Error, t.GeneratedAt,
                   t.SourceSig, t.AttemptedAt, t.Generator, t.Attempts, od, ou, oe, ad, au, ae, starred));
    n.ExternalUpload = TRY(StrictFlag(external, "external_upload"));
    n.UnavailableReason = reason.value_or("");
    n.Unavailable = !n.UnavailableReason.empty();
    if (n.OwnerID) n.OwnerName = model::PersonLabel(od, ou, oe);
    if (n.LastActorID) n.LastActorName = model::PersonLabel(ad, au, ae);
    if (thumb && n.Type == model::NodeTypeFile) {
      t.NodeID = *thumb;
      n.Thumb = std::move(t);
    }
    e.Starred = starred != 0;
    out.push_back(std::move(e));
  }
  TRY(rows->Err());
  return out;
}

base::Result<std::vector<model::Node>> Store::ListLiveNodesInTrash(const base::Context& ctx, int64_t storage_id,
                                                                   std::string_view trash_path) {
  std::string f(base::Trim(trash_path, "/"));
  if (f.empty()) return std::vector<model::Node>{};
  // The folder itself and the byte ranges below it ("0" is the byte after
  // "/"), rooted or not: read from the path index, not the whole table.
  // (Each term names the storage, so that each is one index search.)
  const std::string path = Bytewise("path");
  const std::string stmt = NodeSelect(
      fmt::format("WHERE deleted_at IS NULL AND ((storage_id=? AND path IS NOT NULL AND path IN (?, ?))"
                  " OR (storage_id=? AND path IS NOT NULL AND {0}>=? AND {0}<?)"
                  " OR (storage_id=? AND path IS NOT NULL AND {0}>=? AND {0}<?)) ORDER BY id",
                  path));
  auto rows = TRY(Conn(ctx, db_).Query(ctx, stmt, storage_id, "/" + f, f, storage_id, "/" + f + "/", "/" + f + "0",
                                       storage_id, f + "/", f + "0"));
  return CollectRows(rows, &ScanNode);
}

base::Result<std::vector<NodeAgg>> Store::AggNodes(const base::Context& ctx, int64_t storage_id) {
  // Read in path order (the path index), which keeps a folder's rows
  // together, rather than in the scattered order of the path hashes.
  auto rows = TRY(Conn(ctx, db_).Query(ctx,
                                       "SELECT id, parent_id, type, size, backend_mtime FROM nodes"
                                       " WHERE storage_id=? AND path IS NOT NULL AND deleted_at IS NULL",
                                       storage_id));
  std::vector<NodeAgg> out;
  while (rows.Next()) {
    NodeAgg a;
    std::string type;
    TRY(rows.Scan(a.ID, a.ParentID, type, a.Size, a.Mtime));
    a.IsDir = type == model::NodeTypeDir;
    out.push_back(std::move(a));
  }
  TRY(rows.Err());
  return out;
}

base::Result<void> Store::SetNodeSize(const base::Context& ctx, int64_t id, int64_t size) {
  TRY(Conn(ctx, db_).Exec(ctx, "UPDATE nodes SET size=?, updated_at=CURRENT_TIMESTAMP WHERE id=?", size, id));
  return base::Ok();
}

base::Result<void> Store::SetNodeMtime(const base::Context& ctx, int64_t id, OptTime mtime) {
  TRY(Conn(ctx, db_).Exec(ctx, "UPDATE nodes SET backend_mtime=?, updated_at=CURRENT_TIMESTAMP WHERE id=?", mtime,
                          id));
  return base::Ok();
}

base::Result<void> Store::UpdateNodeMeta(const base::Context& ctx, int64_t id, int64_t size, std::string_view mime,
                                         std::string_view etag, OptTime backend_mtime) {
  TRY(Conn(ctx, db_).Exec(ctx,
                          "UPDATE nodes SET size=?, mime=?, etag=?, backend_mtime=?, seen_at=CURRENT_TIMESTAMP,"
                          " updated_at=CURRENT_TIMESTAMP WHERE id=?",
                          size, mime, etag, backend_mtime, id));
  return base::Ok();
}

base::Result<void> Store::TouchNodeSeen(const base::Context& ctx, int64_t id) {
  TRY(Conn(ctx, db_).Exec(ctx, "UPDATE nodes SET seen_at=CURRENT_TIMESTAMP WHERE id=?", id));
  return base::Ok();
}

base::Result<void> Store::SoftDeleteNode(const base::Context& ctx, int64_t id) {
  TRY(Conn(ctx, db_).Exec(ctx, "UPDATE nodes SET deleted_at=CURRENT_TIMESTAMP, deleted_by=NULL WHERE id=?", id));
  return base::Ok();
}

base::Result<int64_t> Store::SoftDeleteAndRetag(const base::Context& ctx, int64_t id, std::string_view trash_path,
                                                std::string_view trash_path_hash, std::string_view previous_path,
                                                OptID deleted_by) {
  // The row and its subtree move together: any descendant that cannot be
  // moved fails the whole call, so no live child stays behind at its old
  // path while the folder is reported trashed. The rows below are one
  // range update (who deleted them included), whatever their number.
  int64_t below = 0;
  TRY(RunInTx(ctx, db_, [&](const base::Context& tx) -> base::Status {
    below = 0;
    int64_t storage_id = 0;
    std::string type, path;
    auto read = Conn(tx, db_).QueryRow(tx, "SELECT storage_id, type, path FROM nodes WHERE id=?", id)
                    .Scan(storage_id, type, path);
    if (!read && !base::Is(read.error(), sql::kErrNoRows)) return base::Fail(read.error());
    TRY(Conn(tx, db_).Exec(tx,
                           "UPDATE nodes SET deleted_at=CURRENT_TIMESTAMP, deleted_by=?,"
                           " updated_at=CURRENT_TIMESTAMP, parent_id=NULL, name=?, path=?, path_hash=?,"
                           " storage_key=? WHERE id=?",
                           deleted_by, LastSegment(trash_path), trash_path, trash_path_hash, previous_path, id));
    if (!read || type != model::NodeTypeDir) return base::Ok();
    const NodesUnderSQL under = nodesUnder(*this);
    std::set<std::string> done;
    for (const std::string& from : {std::string(previous_path), path}) {
      std::string tree = NodeTreePath(from);
      if (tree.empty() || !done.insert(tree).second) continue;
      below += TRY(under.TrashSubtree(tx, storage_id, tree, trash_path, deleted_by));
    }
    return base::Ok();
  }));
  return below;
}

base::Result<void> Store::HardDeleteNode(const base::Context& ctx, int64_t id) {
  // Rows below a folder go with it by cascade and no caller sees them, so
  // their files release their owners' usage here, in the same transaction;
  // the named node itself is its caller's to account.
  return RunInTx(ctx, db_, [&](const base::Context& tx) -> base::Status {
    auto rows = TRY(Conn(tx, db_).Query(
        tx,
        "WITH RECURSIVE sub(id) AS (SELECT id FROM nodes WHERE parent_id=?"
        " UNION ALL SELECT n.id FROM nodes n JOIN sub ON n.parent_id=sub.id)"
        " SELECT owner_id, SUM(size) FROM nodes WHERE id IN (SELECT id FROM sub) AND type='file'"
        " AND owner_id IS NOT NULL GROUP BY owner_id",
        id));
    std::vector<std::pair<int64_t, int64_t>> owed;
    while (rows.Next()) {
      int64_t owner = 0, bytes = 0;
      TRY(rows.Scan(owner, bytes));
      owed.emplace_back(owner, bytes);
    }
    TRY(rows.Err());
    for (const auto& [owner, bytes] : owed) TRY(IncrementUserUsage(tx, owner, -bytes));
    TRY(Conn(tx, db_).Exec(tx, "DELETE FROM nodes WHERE id=?", id));
    return base::Ok();
  });
}

base::Result<IDMap<int64_t>> Store::HardDeleteNodes(const base::Context& ctx, const IDs& ids) {
  // HardDeleteNode for many rows, a few statements per batch: rows below
  // that are not named release their owners' usage here; the named file
  // rows' bytes go back to the caller per owner. A row already gone is
  // skipped, so a row named and below another is counted once.
  IDMap<int64_t> named;
  TRY(RunInTx(ctx, db_, [&](const base::Context& tx) -> base::Status {
    auto owed = [&](const std::string& stmt, const std::vector<sql::Value>& args,
                    IDMap<int64_t>& into) -> base::Status {
      auto rows = TRY(Conn(tx, db_).Query(tx, stmt, args));
      while (rows.Next()) {
        int64_t owner = 0, bytes = 0;
        TRY(rows.Scan(owner, bytes));
        into[owner] += bytes;
      }
      return rows.Err();
    };
    for (size_t start = 0; start < ids.size(); start += kHardDeleteBatch) {
      IDs part(ids.begin() + static_cast<ptrdiff_t>(start),
               ids.begin() + static_cast<ptrdiff_t>(std::min(ids.size(), start + kHardDeleteBatch)));
      SQLFragment list = IDList(part, 1, &QuestionMark);
      TRY(owed(fmt::format("SELECT owner_id, SUM(size) FROM nodes WHERE id IN ({}) AND type='file'"
                           " AND owner_id IS NOT NULL GROUP BY owner_id",
                           list.Text),
               list.Args, named));
      std::vector<sql::Value> twice = list.Args;
      twice.insert(twice.end(), list.Args.begin(), list.Args.end());
      IDMap<int64_t> below;
      TRY(owed(fmt::format("WITH RECURSIVE sub(id) AS (SELECT id FROM nodes WHERE parent_id IN ({0})"
                           " UNION ALL SELECT n.id FROM nodes n JOIN sub ON n.parent_id=sub.id)"
                           " SELECT owner_id, SUM(size) FROM nodes WHERE id IN (SELECT id FROM sub)"
                           " AND id NOT IN ({0}) AND type='file' AND owner_id IS NOT NULL GROUP BY owner_id",
                           list.Text),
               twice, below));
      for (const auto& [owner, bytes] : below) TRY(IncrementUserUsage(tx, owner, -bytes));
      TRY(Conn(tx, db_).Exec(tx, fmt::format("DELETE FROM nodes WHERE id IN ({})", list.Text), list.Args));
    }
    return base::Ok();
  }));
  return named;
}

base::Result<void> Store::MoveNode(const base::Context& ctx, int64_t id, OptID new_parent_id, std::string_view name,
                                   std::string_view path, std::string_view path_hash) {
  TRY(Conn(ctx, db_).Exec(ctx,
                          "UPDATE nodes SET parent_id=?, name=?, path=?, path_hash=?,"
                          " storage_key=CASE WHEN deleted_at IS NULL THEN ? ELSE storage_key END,"
                          " updated_at=CURRENT_TIMESTAMP WHERE id=?",
                          new_parent_id, name, path, path_hash, path, id));
  return base::Ok();
}

base::Result<std::vector<model::Node>> Store::ListStaleNodes(const base::Context& ctx, int64_t storage_id,
                                                             Time before) {
  auto rows = TRY(Conn(ctx, db_).Query(ctx, NodeSelect("WHERE storage_id=? AND deleted_at IS NULL AND seen_at<?"),
                                       storage_id, base::FormatCatalogue(before)));
  return CollectRows(rows, &ScanNode);
}

base::Result<int64_t> Store::CountNodesByStorage(const base::Context& ctx, int64_t storage_id) {
  int64_t n = 0;
  TRY(Conn(ctx, db_).QueryRow(ctx, "SELECT COUNT(*) FROM nodes WHERE storage_id=? AND deleted_at IS NULL", storage_id)
          .Scan(n));
  return n;
}

base::Result<StorageTotals> Store::StorageStats(const base::Context& ctx, int64_t storage_id) {
  const std::string rooted = "/" + std::string(syspath::kDrafts) + "/";
  const std::string bare = std::string(syspath::kDrafts) + "/";
  StorageTotals t;
  TRY(Conn(ctx, db_).QueryRow(ctx,
                              "SELECT COUNT(*), COALESCE(SUM(size), 0) FROM nodes WHERE storage_id=?"
                              " AND deleted_at IS NULL AND type='file' AND SUBSTR(path, 1, ?)<>? AND SUBSTR(path, 1, ?)<>?",
                              storage_id, static_cast<int64_t>(rooted.size()), rooted,
                              static_cast<int64_t>(bare.size()), bare)
          .Scan(t.Files, t.Bytes));
  return t;
}

base::Result<std::vector<DuplicateNode>> Store::ListDuplicateNodes(const base::Context& ctx, int64_t min_size,
                                                                  const DuplicateNode& after, int64_t limit) {
  // Keyset pages in the list's order (size descending, ETag, id), so a
  // catalogue of millions never sits in memory at once.
  constexpr int64_t kPageMax = 100'000;
  if (limit < 1 || limit > kPageMax) limit = 1000;
  const bool start = after.ID == 0;
  auto rows = TRY(Conn(ctx, db_).Query(
      ctx,
      "SELECT n.id, n.storage_id, n.path, n.name, n.size, COALESCE(n.etag, '') FROM nodes n"
      " JOIN (SELECT size, etag FROM nodes WHERE deleted_at IS NULL AND type='file' AND etag IS NOT NULL"
      " AND etag<>'' AND size>=? GROUP BY size, etag HAVING COUNT(*)>1) d ON n.size=d.size AND n.etag=d.etag"
      " WHERE n.deleted_at IS NULL AND n.type='file'"
      " AND (? OR n.size<? OR (n.size=? AND (n.etag>? OR (n.etag=? AND n.id>?))))"
      " ORDER BY n.size DESC, n.etag, n.id LIMIT ?",
      min_size, start, after.Size, after.Size, after.Etag, after.Etag, after.ID, limit));
  std::vector<DuplicateNode> out;
  while (rows.Next()) {
    DuplicateNode d;
    TRY(rows.Scan(d.ID, d.StorageID, d.Path, d.Name, d.Size, d.Etag));
    out.push_back(std::move(d));
  }
  TRY(rows.Err());
  return out;
}

// ---- shared components -------------------------------------------------------

base::Result<std::vector<model::Node>> Store::ListNodesUnder(const base::Context& ctx, int64_t storage_id,
                                                             std::string_view path, bool include_deleted) {
  return nodesUnder(*this).ListNodesUnder(ctx, storage_id, path, include_deleted);
}
base::Result<std::vector<model::Node>> Store::ListLiveNodesUnderPage(const base::Context& ctx, int64_t storage_id,
                                                                     std::string_view path, int64_t after_id,
                                                                     int64_t limit) {
  return nodesUnder(*this).ListLiveNodesUnderPage(ctx, storage_id, path, after_id, limit);
}
base::Result<std::vector<model::Node>> Store::ListStaleNodesUnder(const base::Context& ctx, int64_t storage_id,
                                                                  std::string_view path, Time before) {
  return nodesUnder(*this).ListStaleNodesUnder(ctx, storage_id, path, before);
}
base::Result<int64_t> Store::CountLiveNodesUnder(const base::Context& ctx, int64_t storage_id, std::string_view path) {
  return nodesUnder(*this).CountLiveNodesUnder(ctx, storage_id, path);
}
base::Result<bool> Store::HasLiveNodesUnder(const base::Context& ctx, int64_t storage_id, std::string_view path) {
  return nodesUnder(*this).HasLiveNodesUnder(ctx, storage_id, path);
}
base::Result<int64_t> Store::MoveSubtree(const base::Context& ctx, int64_t storage_id, std::string_view from,
                                         std::string_view to) {
  return nodesUnder(*this).MoveSubtree(ctx, storage_id, from, to);
}
base::Result<IDs> Store::ListVanishedNodeIDs(const base::Context& ctx, int64_t storage_id, int64_t after_id,
                                             int64_t limit) {
  return vanished(*this).ListVanishedNodeIDs(ctx, storage_id, after_id, limit);
}
base::Result<int64_t> Store::CountChildRows(const base::Context& ctx, int64_t parent_id) {
  return vanished(*this).CountChildRows(ctx, parent_id);
}
base::Result<bool> Store::MarkNodeUnavailable(const base::Context& ctx, int64_t node_id, std::string_view reason) {
  return nodeUnavailable(*this).MarkNodeUnavailable(ctx, node_id, reason);
}
base::Result<bool> Store::ClearNodeUnavailable(const base::Context& ctx, int64_t node_id) {
  return nodeUnavailable(*this).ClearNodeUnavailable(ctx, node_id);
}
base::Result<std::optional<UnavailableEntry>> Store::UnavailableAt(const base::Context& ctx, int64_t storage_id,
                                                                   std::string_view path) {
  return nodeUnavailable(*this).UnavailableAt(ctx, storage_id, path);
}
base::Result<bool> Store::SetNodeLinkState(const base::Context& ctx, int64_t node_id, std::string_view state) {
  return nodeLinkState(*this).SetNodeLinkState(ctx, node_id, state);
}
base::Result<IDMap<std::string>> Store::NodeLinkStates(const base::Context& ctx, const IDs& node_ids) {
  return nodeLinkState(*this).NodeLinkStates(ctx, node_ids);
}
base::Result<void> Store::SetNodeDeletedBy(const base::Context& ctx, int64_t node_id, OptID user_id) {
  return nodeDeletedBy(*this).SetNodeDeletedBy(ctx, node_id, user_id);
}

// ---- catalogue folders -------------------------------------------------------

base::Result<model::CatalogueCounts> Store::CountCatalogueFolders(const base::Context& ctx, int64_t storage_id) {
  return catalogueFolders(*this).CountCatalogueFolders(ctx, storage_id);
}
base::Result<void> Store::DeleteCatalogueFoldersUnder(const base::Context& ctx, int64_t storage_id,
                                                      std::string_view folder_path) {
  return catalogueFolders(*this).DeleteCatalogueFoldersUnder(ctx, storage_id, folder_path);
}
base::Result<void> Store::DiscoverCatalogueFolders(const base::Context& ctx, int64_t storage_id,
                                                   const std::vector<model::CatalogueFolder>& folders) {
  return catalogueFolders(*this).DiscoverCatalogueFolders(ctx, storage_id, folders);
}
base::Result<std::optional<model::CatalogueFolder>> Store::GetCatalogueFolder(const base::Context& ctx,
                                                                              int64_t storage_id,
                                                                              std::string_view path_hash) {
  return catalogueFolders(*this).GetCatalogueFolder(ctx, storage_id, path_hash);
}
base::Result<std::vector<model::CatalogueFolder>> Store::ListCatalogueFolders(
    const base::Context& ctx, int64_t storage_id, const model::CatalogueFolderFilter& filter) {
  return catalogueFolders(*this).ListCatalogueFolders(ctx, storage_id, filter);
}
base::Result<void> Store::RecordCatalogueFolder(const base::Context& ctx, const model::CatalogueFolder& folder) {
  return catalogueFolders(*this).RecordCatalogueFolder(ctx, folder);
}
base::Result<int64_t> Store::ResetCatalogueWatches(const base::Context& ctx, int64_t storage_id) {
  return catalogueFolders(*this).ResetCatalogueWatches(ctx, storage_id);
}
base::Result<void> Store::SetCatalogueFolderWatch(const base::Context& ctx, int64_t storage_id,
                                                  std::string_view path_hash, OptTime watched_at,
                                                  bool reconcile_on_open) {
  return catalogueFolders(*this).SetCatalogueFolderWatch(ctx, storage_id, path_hash, watched_at, reconcile_on_open);
}
base::Result<void> Store::TouchCatalogueFolderVisit(const base::Context& ctx, int64_t storage_id,
                                                    std::string_view path_hash, Time at) {
  return catalogueFolders(*this).TouchCatalogueFolderVisit(ctx, storage_id, path_hash, at);
}
base::Result<bool> Store::HasUncataloguedUnder(const base::Context& ctx, int64_t storage_id,
                                               std::string_view folder_path) {
  return catalogueFolders(*this).HasUncataloguedUnder(ctx, storage_id, folder_path);
}

}  // namespace tavmo::db::sqlstore
