#include "catalogue/db/drafts.h"

#include <string>

#include "catalogue/db/tx.h"

namespace tavmo::db {
namespace {

constexpr std::string_view kDraftSelect =
    "SELECT d.id, d.draft_key, d.user_id, d.storage_id, d.node_id, d.target_dir, d.target_name, d.doc_type,"
    " d.created_at, d.updated_at, n.id, n.path, n.size, n.mime, n.backend_mtime, n.deleted_at"
    " FROM drafts d LEFT JOIN nodes n ON n.id=d.node_id";

base::Result<model::Draft> scanDraft(sql::RowScanner& row) {
  model::Draft d;
  std::optional<int64_t> node;
  std::optional<std::string> path, mime;
  std::optional<int64_t> size;
  std::optional<base::Time> deleted;
  TRY(row.Scan(d.ID, d.Key, d.UserID, d.StorageID, d.NodeID, d.TargetDir, d.TargetName, d.DocType, d.CreatedAt,
               d.UpdatedAt, node, path, size, mime, d.Mtime, deleted));
  d.Path = path.value_or("");
  d.Size = size.value_or(0);
  d.Mime = mime.value_or("");
  d.NodeLive = node.has_value() && !deleted.has_value();
  return d;
}

}  // namespace

base::Result<model::Draft> DraftSQL::CreateDraft(const base::Context& ctx, const model::Draft* d) const {
  if (d == nullptr || d->Key.empty() || d->UserID == 0 || d->StorageID == 0 || d->NodeID == 0 || d->TargetName.empty())
    return base::Fail("draft: missing key, user, storage, node or name");
  TRY(counted(Conn(ctx, Pool).Exec(ctx,
                                   q("INSERT INTO drafts (draft_key, user_id, storage_id, node_id, target_dir,"
                                     " target_name, doc_type) VALUES (?, ?, ?, ?, ?, ?, ?)"),
                                   d->Key, d->UserID, d->StorageID, d->NodeID, d->TargetDir, d->TargetName, d->DocType),
              "insert draft"));
  return GetDraftByKey(ctx, d->Key);
}

base::Result<model::Draft> DraftSQL::GetDraftByKey(const base::Context& ctx, std::string_view key) const {
  sql::Row row = Conn(ctx, Pool).QueryRow(ctx, q(std::string(kDraftSelect) + " WHERE d.draft_key=?"), key);
  return scanDraft(row);
}

base::Result<model::Draft> DraftSQL::GetDraftByNode(const base::Context& ctx, int64_t node_id) const {
  sql::Row row = Conn(ctx, Pool).QueryRow(ctx, q(std::string(kDraftSelect) + " WHERE d.node_id=?"), node_id);
  return scanDraft(row);
}

base::Result<std::vector<model::Draft>> DraftSQL::ListLiveDrafts(const base::Context& ctx, int64_t user_id) const {
  return queryRows<model::Draft>(
      ctx, Pool, scanDraft, "list drafts",
      q(std::string(kDraftSelect) +
        " WHERE d.user_id=? AND n.id IS NOT NULL AND n.deleted_at IS NULL ORDER BY d.id DESC"),
      user_id);
}

base::Result<int64_t> DraftSQL::CountLiveDrafts(const base::Context& ctx, int64_t user_id) const {
  int64_t n = 0;
  TRY(Conn(ctx, Pool)
          .QueryRow(ctx,
                    q("SELECT COUNT(*) FROM drafts d JOIN nodes n ON n.id=d.node_id"
                      " WHERE d.user_id=? AND n.deleted_at IS NULL"),
                    user_id)
          .Scan(n));
  return n;
}

base::Status DraftSQL::DeleteDraft(const base::Context& ctx, int64_t draft_id) const {
  TRY(Conn(ctx, Pool).Exec(ctx, q("DELETE FROM drafts WHERE id=?"), draft_id));
  return base::Ok();
}

}  // namespace tavmo::db
