// Comments on nodes: soft-deleted rows stay until their node goes.
#include <fmt/format.h>

#include "catalogue/db/sqlstore/rows.h"
#include "catalogue/db/sqlstore/dialect.h"
#include "catalogue/db/sqlstore/store.h"
#include "catalogue/db/store_codecs.h"

namespace tavmo::db::sqlstore {
namespace {

constexpr std::string_view kCommentSelect =
    "SELECT c.id, c.node_id, c.user_id, c.body, c.created_at, c.updated_at, c.deleted_at,"
    " COALESCE(NULLIF(TRIM(u.display_name), ''), u.email, '')"
    " FROM node_comments c LEFT JOIN users u ON u.id = c.user_id ";

base::Result<model::NodeComment> scanComment(sql::RowScanner& row) {
  model::NodeComment c;
  TRY(row.Scan(c.ID, c.NodeID, c.UserID, c.Body, c.CreatedAt, c.UpdatedAt, c.DeletedAt, c.AuthorName));
  return c;
}

}  // namespace

base::Result<model::NodeComment> Store::CreateNodeComment(const base::Context& ctx,
                                                          const model::NodeComment& comment) {
  if (comment.NodeID == 0 || comment.UserID == 0 || comment.Body.empty())
    return base::Fail("sqlite: node comment missing node/user/body");
  const sql::Value now = CatalogueTime(base::Now());
  auto res = InsertID(
      ctx, *this,
      "INSERT INTO node_comments (node_id, user_id, body, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
      comment.NodeID, comment.UserID, comment.Body, now, now);
  if (!res) return base::Fail(base::Wrap(res.error(), "sqlite: insert node comment"));
  return GetNodeComment(ctx, *res);
}

base::Result<model::NodeComment> Store::GetNodeComment(const base::Context& ctx, int64_t id) {
  auto rows = CollectScanned<model::NodeComment>(
      Conn(ctx, db_).Query(ctx, std::string(kCommentSelect) + "WHERE c.id = ? AND c.deleted_at IS NULL", id), &scanComment);
  if (!rows) return base::Fail(rows.error());
  if (rows->empty()) return base::Fail(sql::kErrNoRows);
  return rows->front();
}

base::Result<std::vector<model::NodeComment>> Store::ListNodeComments(const base::Context& ctx, int64_t node_id) {
  auto rows = Conn(ctx, db_).Query(
      ctx, std::string(kCommentSelect) + "WHERE c.node_id = ? AND c.deleted_at IS NULL ORDER BY c.created_at, c.id",
      node_id);
  if (!rows) return base::Fail(base::Wrap(rows.error(), "sqlite: list node comments"));
  return CollectScanned<model::NodeComment>(std::move(rows), &scanComment);
}

base::Result<void> Store::SoftDeleteNodeComment(const base::Context& ctx, int64_t id) {
  auto res = Conn(ctx, db_).Exec(
      ctx, "UPDATE node_comments SET deleted_at = ?, updated_at = ? WHERE id = ? AND deleted_at IS NULL",
      CatalogueTime(base::Now()), CatalogueTime(base::Now()), id);
  if (!res) return base::Fail(base::Wrap(res.error(), "sqlite: soft delete node comment"));
  if (TRY(res->RowsAffected()) == 0) return base::Fail(sql::kErrNoRows);
  return base::Ok();
}

}  // namespace tavmo::db::sqlstore
