// Kept versions of files: numbering, listing (of one file or many) and the
// retention delete.
#include <fmt/format.h>

#include <algorithm>

#include "catalogue/db/sqlstore/rows.h"
#include "catalogue/db/sqlstore/dialect.h"
#include "catalogue/db/sqlstore/store.h"
#include "catalogue/db/store_codecs.h"

namespace tavmo::db::sqlstore {
namespace {

constexpr std::string_view kVersionColumns =
    "id, node_id, version_n, COALESCE(storage_key, ''), size, COALESCE(etag, ''), created_at, author_id";

constexpr size_t kVersionIDBatch = 500;

base::Result<model::NodeVersion> scanNodeVersion(sql::RowScanner& row) {
  model::NodeVersion v;
  TRY(row.Scan(v.ID, v.NodeID, v.VersionN, v.StorageKey, v.Size, v.Etag, v.CreatedAt, v.AuthorID));
  return v;
}

base::Result<int64_t> scanVersionedNodeID(sql::RowScanner& row) {
  int64_t id = 0;
  TRY(row.Scan(id));
  return id;
}

std::string versionsOfNode() {
  return fmt::format("SELECT {} FROM node_versions WHERE node_id=? ORDER BY version_n DESC", kVersionColumns);
}

}  // namespace

// A version without an author given is the bytes the file holds now, so
// their writer is its author.
base::Result<model::NodeVersion> Store::CreateNodeVersion(const base::Context& ctx, const model::NodeVersion& v) {
  int64_t id = TRY(InsertID(ctx, *this,
                            "INSERT INTO node_versions (node_id, version_n, storage_key, size, etag, author_id)"
                            " VALUES (?, ?, ?, ?, ?, COALESCE(?, (SELECT written_by FROM nodes WHERE id=?)))",
                            v.NodeID, v.VersionN, v.StorageKey, v.Size, v.Etag, v.AuthorID, v.NodeID));
  model::NodeVersion out = v;
  out.ID = id;
  out.CreatedAt = base::Now();
  if (!out.AuthorID) {
    TRY(Conn(ctx, db_).QueryRow(ctx, "SELECT author_id FROM node_versions WHERE id=?", id).Scan(out.AuthorID));
  }
  return out;
}

base::Result<model::NodeVersion> Store::GetNodeVersion(const base::Context& ctx, int64_t id) {
  static const std::string stmt = fmt::format("SELECT {} FROM node_versions WHERE id=?", kVersionColumns);
  sql::Row row = Conn(ctx, db_).QueryRow(ctx, stmt, id);
  return scanNodeVersion(row);
}

base::Result<std::vector<model::NodeVersion>> Store::ListNodeVersions(const base::Context& ctx, int64_t node_id) {
  static const std::string stmt = versionsOfNode();
  auto rows = TRY(Conn(ctx, db_).Query(ctx, stmt, node_id));
  return CollectRows(rows, &scanNodeVersion);
}

base::Result<IDMap<std::vector<model::NodeVersion>>> Store::ListNodeVersionsByNodes(const base::Context& ctx,
                                                                                   const IDs& node_ids) {
  IDMap<std::vector<model::NodeVersion>> out;
  for (size_t start = 0; start < node_ids.size(); start += kVersionIDBatch) {
    IDs part(node_ids.begin() + static_cast<ptrdiff_t>(start),
             node_ids.begin() + static_cast<ptrdiff_t>(std::min(node_ids.size(), start + kVersionIDBatch)));
    SQLFragment list = IDList(part, 1, &QuestionMark);
    auto rows = TRY(Conn(ctx, db_).Query(
        ctx,
        fmt::format("SELECT {} FROM node_versions WHERE node_id IN ({}) ORDER BY node_id, version_n DESC",
                    kVersionColumns, list.Text),
        list.Args));
    for (auto& v : TRY(CollectRows(rows, &scanNodeVersion))) out[v.NodeID].push_back(std::move(v));
  }
  return out;
}

base::Result<int64_t> Store::NextNodeVersionNumber(const base::Context& ctx, int64_t node_id) {
  int64_t next = 0;
  TRY(Conn(ctx, db_)
          .QueryRow(ctx, "SELECT COALESCE(MAX(version_n), 0)+1 FROM node_versions WHERE node_id=?", node_id)
          .Scan(next));
  return next;
}

base::Result<void> Store::DeleteNodeVersion(const base::Context& ctx, int64_t id) {
  TRY(Conn(ctx, db_).Exec(ctx, "DELETE FROM node_versions WHERE id=?", id));
  return base::Ok();
}

base::Result<std::vector<model::NodeVersion>> Store::DeleteOldNodeVersions(const base::Context& ctx,
                                                                           int64_t node_id, int64_t keep) {
  if (keep < 0) keep = 0;
  static const std::string stmt = versionsOfNode();
  auto rows = TRY(Conn(ctx, db_).Query(ctx, stmt, node_id));
  auto all = TRY(CollectRows(rows, &scanNodeVersion));
  std::vector<model::NodeVersion> removed;
  for (size_t i = static_cast<size_t>(std::min<int64_t>(keep, static_cast<int64_t>(all.size()))); i < all.size();
       ++i) {
    TRY(DeleteNodeVersion(ctx, all[i].ID));
    removed.push_back(std::move(all[i]));
  }
  return removed;
}

base::Result<IDs> Store::ListNodeIDsWithVersions(const base::Context& ctx) {
  auto rows = TRY(Conn(ctx, db_).Query(ctx, "SELECT DISTINCT node_id FROM node_versions ORDER BY node_id"));
  return CollectRows(rows, &scanVersionedNodeID);
}

}  // namespace tavmo::db::sqlstore
