#include "catalogue/db/uploaders.h"

#include <array>
#include <optional>

#include "base/strings.h"
#include "base/time.h"
#include "catalogue/db/tx.h"

namespace tavmo::db {
namespace {

constexpr std::string_view kUploaderSelect =
    "SELECT id, user_id, name, storage_id, folder, visibility, link_days, short_link, tenant_id, key_hash,"
    " created_at, key_set_at, last_used_at FROM uploaders ";

constexpr std::string_view kUploadDeletionSelect =
    "SELECT id, token_hash, user_id, uploader_id, storage_id, node_id, share_id, tenant_id, name, created_at"
    " FROM upload_deletions WHERE token_hash=?";

int64_t uploaderClock() { return base::UnixSeconds(base::Now()); }

base::Result<model::Uploader> scanUploaderRow(sql::RowScanner& row) {
  model::Uploader u;
  int64_t short_link = 0, created = 0, key_set = 0;
  std::optional<int64_t> last_used;
  TRY(row.Scan(u.ID, u.UserID, u.Name, u.StorageID, u.Folder, u.Visibility, u.LinkDays, short_link, u.TenantID,
               u.KeyHash, created, key_set, last_used));
  u.Visibility = NormalizeUploaderVisibility(u.Visibility);
  u.ShortLink = short_link != 0;
  u.CreatedAt = base::FromUnixSeconds(created);
  u.KeySetAt = base::FromUnixSeconds(key_set);
  if (last_used) u.LastUsedAt = base::FromUnixSeconds(*last_used);
  return u;
}

bool blankHash(std::string_view h) { return base::TrimSpace(h).empty(); }

}  // namespace

std::string NormalizeUploaderVisibility(std::string_view v) {
  return v == "private" ? std::string("private") : std::string("public");
}

std::string UploaderSQL::q(std::string_view stmt) const {
  return Placeholders ? Placeholders(stmt) : std::string(stmt);
}

base::Result<model::Uploader> UploaderSQL::getUploaderWhere(const base::Context& ctx, std::string_view where,
                                                            const sql::Value& arg) const {
  std::string stmt(kUploaderSelect);
  stmt.append(where);
  stmt = q(stmt);
  std::array<sql::Value, 1> args{arg};
  sql::Row row = Conn(ctx, Pool).QueryRow(ctx, stmt, args);
  return scanUploaderRow(row);
}

base::Result<model::Uploader> UploaderSQL::CreateUploader(const base::Context& ctx, const model::Uploader& u) const {
  if (u.UserID <= 0 || u.StorageID <= 0) return base::Fail("uploader: missing account or storage");
  if (blankHash(u.KeyHash)) return base::Fail("uploader: missing key");
  int64_t now = uploaderClock();
  auto res = Conn(ctx, Pool).Exec(
      ctx,
      q("INSERT INTO uploaders (user_id, name, storage_id, folder, visibility, link_days, short_link, tenant_id,"
        " key_hash, created_at, key_set_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
      u.UserID, u.Name, u.StorageID, u.Folder, NormalizeUploaderVisibility(u.Visibility), u.LinkDays,
      int64_t{u.ShortLink ? 1 : 0}, u.TenantID, u.KeyHash, now, now);
  if (!res) return base::Fail(base::Wrap(res.error(), "insert uploader"));
  return GetUploaderByKey(ctx, u.KeyHash);
}

base::Result<model::Uploader> UploaderSQL::GetUploader(const base::Context& ctx, int64_t id) const {
  return getUploaderWhere(ctx, "WHERE id=?", sql::Value(id));
}

base::Result<model::Uploader> UploaderSQL::GetUploaderByKey(const base::Context& ctx,
                                                            std::string_view key_hash) const {
  if (blankHash(key_hash)) return base::Fail(sql::kErrNoRows);
  return getUploaderWhere(ctx, "WHERE key_hash=?", sql::Value(std::string(key_hash)));
}

base::Result<std::vector<model::Uploader>> UploaderSQL::ListUploaders(const base::Context& ctx,
                                                                      int64_t user_id) const {
  static constexpr std::string_view kByUser = "WHERE user_id=? ORDER BY created_at DESC, id DESC";
  std::string stmt(kUploaderSelect);
  stmt.append(kByUser);
  auto rows = Conn(ctx, Pool).Query(ctx, q(stmt), user_id);
  if (!rows) return base::Fail(base::Wrap(rows.error(), "list uploaders"));
  std::vector<model::Uploader> out;
  while (rows->Next()) {
    auto u = scanUploaderRow(*rows);
    if (!u) return base::Fail(base::Wrap(u.error(), "scan uploader"));
    out.push_back(std::move(*u));
  }
  TRY(rows->Err());
  return out;
}

base::Result<bool> UploaderSQL::uploaderFound(const base::Context& ctx, const sql::ExecResult& res, int64_t id,
                                              int64_t user_id) const {
  auto changed = res.RowsAffected();
  if (changed && *changed > 0) return true;
  int64_t one = 0;
  auto st = Conn(ctx, Pool)
                .QueryRow(ctx, q("SELECT 1 FROM uploaders WHERE id=? AND user_id=?"), id, user_id)
                .Scan(one);
  if (!st) {
    if (base::Is(st.error(), sql::kErrNoRows)) return false;
    return base::Fail(st.error());
  }
  return true;
}

base::Result<bool> UploaderSQL::UpdateUploader(const base::Context& ctx, const model::Uploader& u) const {
  if (u.ID <= 0 || u.UserID <= 0 || u.StorageID <= 0) return base::Fail("uploader: missing id, account or storage");
  auto res = Conn(ctx, Pool).Exec(ctx,
                                  q("UPDATE uploaders SET name=?, storage_id=?, folder=?, visibility=?, link_days=?,"
                                    " short_link=?, tenant_id=? WHERE id=? AND user_id=?"),
                                  u.Name, u.StorageID, u.Folder, NormalizeUploaderVisibility(u.Visibility),
                                  u.LinkDays, int64_t{u.ShortLink ? 1 : 0}, u.TenantID, u.ID, u.UserID);
  if (!res) return base::Fail(base::Wrap(res.error(), "update uploader"));
  return uploaderFound(ctx, *res, u.ID, u.UserID);
}

base::Result<bool> UploaderSQL::SetUploaderKey(const base::Context& ctx, int64_t id, int64_t user_id,
                                               std::string_view key_hash) const {
  if (blankHash(key_hash)) return base::Fail("uploader: missing key");
  auto res = Conn(ctx, Pool).Exec(ctx, q("UPDATE uploaders SET key_hash=?, key_set_at=? WHERE id=? AND user_id=?"),
                                  key_hash, uploaderClock(), id, user_id);
  if (!res) return base::Fail(base::Wrap(res.error(), "set uploader key"));
  return uploaderFound(ctx, *res, id, user_id);
}

base::Status UploaderSQL::TouchUploader(const base::Context& ctx, int64_t id) const {
  TRY(Conn(ctx, Pool).Exec(ctx, q("UPDATE uploaders SET last_used_at=? WHERE id=?"), uploaderClock(), id));
  return base::Ok();
}

base::Result<bool> UploaderSQL::DeleteUploader(const base::Context& ctx, int64_t id, int64_t user_id) const {
  auto res = Conn(ctx, Pool).Exec(ctx, q("DELETE FROM uploaders WHERE id=? AND user_id=?"), id, user_id);
  if (!res) return base::Fail(base::Wrap(res.error(), "delete uploader"));
  auto n = res->RowsAffected();
  if (!n) return base::Fail(base::Wrap(n.error(), "delete uploader"));
  return *n > 0;
}

base::Status UploaderSQL::CreateUploadDeletion(const base::Context& ctx, const model::UploadDeletion& d) const {
  if (d.UserID <= 0 || d.StorageID <= 0 || d.NodeID <= 0)
    return base::Fail("upload deletion: missing account, storage or file");
  if (blankHash(d.TokenHash)) return base::Fail("upload deletion: missing token");
  auto res = Conn(ctx, Pool).Exec(
      ctx,
      q("INSERT INTO upload_deletions (token_hash, user_id, uploader_id, storage_id, node_id, share_id, tenant_id,"
        " name, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"),
      d.TokenHash, d.UserID, d.UploaderID, d.StorageID, d.NodeID, d.ShareID, d.TenantID, d.Name, uploaderClock());
  if (!res) return base::Fail(base::Wrap(res.error(), "insert upload deletion"));
  return base::Ok();
}

base::Result<model::UploadDeletion> UploaderSQL::GetUploadDeletion(const base::Context& ctx,
                                                                   std::string_view token_hash) const {
  if (blankHash(token_hash)) return base::Fail(sql::kErrNoRows);
  model::UploadDeletion d;
  int64_t created = 0;
  TRY(Conn(ctx, Pool)
          .QueryRow(ctx, q(kUploadDeletionSelect), token_hash)
          .Scan(d.ID, d.TokenHash, d.UserID, d.UploaderID, d.StorageID, d.NodeID, d.ShareID, d.TenantID, d.Name,
                created));
  d.CreatedAt = base::FromUnixSeconds(created);
  return d;
}

base::Result<bool> UploaderSQL::DeleteUploadDeletion(const base::Context& ctx, int64_t id) const {
  auto res = Conn(ctx, Pool).Exec(ctx, q("DELETE FROM upload_deletions WHERE id=?"), id);
  if (!res) return base::Fail(base::Wrap(res.error(), "delete upload deletion"));
  auto n = res->RowsAffected();
  if (!n) return base::Fail(base::Wrap(n.error(), "delete upload deletion"));
  return *n > 0;
}

}  // namespace tavmo::db
