// Comments on nodes: soft-deleted rows stay until their node goes.
#include <fmt/format.h>

#include "db/drivers/sqlite/rows.h"
#include "db/drivers/sqlite/store.h"
#include "db/store_codecs.h"

namespace tavmo::db::sqlite {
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
  auto res = TRY(Conn(ctx, db_).Exec(
      ctx, "INSERT INTO node_comments (node_id, user_id, body, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
      comment.NodeID, comment.UserID, comment.Body, CatalogueTime(base::Now()), CatalogueTime(base::Now())));
  return GetNodeComment(ctx, TRY(res.LastInsertId()));
}

base::Result<model::NodeComment> Store::GetNodeComment(const base::Context& ctx, int64_t id) {
  auto rows = CollectScanned<model::NodeComment>(
      Conn(ctx, db_).Query(ctx, std::string(kCommentSelect) + "WHERE c.id = ?", id), &scanComment);
  if (!rows) return base::Fail(rows.error());
  if (rows->empty()) return base::Fail(sql::kErrNoRows);
  return rows->front();
}

base::Result<std::vector<model::NodeComment>> Store::ListNodeComments(const base::Context& ctx, int64_t node_id) {
  return CollectScanned<model::NodeComment>(
      Conn(ctx, db_).Query(ctx,
                           std::string(kCommentSelect) +
                               "WHERE c.node_id = ? AND c.deleted_at IS NULL ORDER BY c.created_at, c.id",
                           node_id),
      &scanComment);
}

base::Result<void> Store::SoftDeleteNodeComment(const base::Context& ctx, int64_t id) {
  auto res = TRY(Conn(ctx, db_).Exec(
      ctx, "UPDATE node_comments SET deleted_at = ?, updated_at = ? WHERE id = ? AND deleted_at IS NULL",
      CatalogueTime(base::Now()), CatalogueTime(base::Now()), id));
  if (TRY(res.RowsAffected()) == 0) return base::Fail(sql::kErrNoRows);
  return base::Ok();
}

}  // namespace tavmo::db::sqlite
