// Share and file-request links: creation with the tenant stamp, lookups,
// the administrative listings, counters, the atomic reservation of
// download and upload slots, the PIN lockout, revocation and the sweep.
#include <fmt/format.h>

#include <algorithm>

#include "base/strings.h"
#include "catalogue/db/sqlstore/rows.h"
#include "catalogue/db/sqlstore/dialect.h"
#include "catalogue/db/sqlstore/store.h"
#include "catalogue/db/store_records.h"
#include "catalogue/db/tenant_hosts.h"

namespace tavmo::db::sqlstore {
namespace {

// The listings' page size: 50 when none is given, at most 1000.
int64_t shareListLimit(int64_t limit) { return limit <= 0 ? 50 : std::min<int64_t>(limit, 1000); }

// A link is active while unexpired and under its download cap; app pages
// count visits against the cap, every other link counts downloads.
constexpr std::string_view kShareActive =
    "(s.expires_at IS NULL OR s.expires_at>CURRENT_TIMESTAMP) AND (s.max_downloads IS NULL OR"
    " (CASE WHEN s.plugin_id>0 AND COALESCE(s.page_id, '')<>'' THEN s.visit_count ELSE s.download_count END)"
    "<s.max_downloads)";

constexpr std::string_view kShareListColumns =
    "s.id, s.node_id, s.token, COALESCE(s.pin_hash, ''), s.expires_at, s.max_downloads, s.download_count,"
    " s.visit_count, s.created_by, COALESCE(s.created_via, ''), s.created_at, s.plugin_id, COALESCE(s.page_id, ''),"
    " COALESCE(s.subject, ''), COALESCE(s.purpose_json, ''), CASE WHEN COALESCE(s.pin_enc, '')<>'' THEN 1 ELSE 0 END,"
    " s.revoked_at, COALESCE(s.kind, 'download'), s.max_uploads, s.upload_count, COALESCE(u.email, ''),"
    " COALESCE(n.path, ''), COALESCE(st.name, ''), COALESCE(ap.name, '')";

base::Result<ShareWithMeta> scanShareListItem(sql::RowScanner& row) {
  ShareWithMeta m;
  model::Share& s = m.Share;
  int64_t recoverable = 0;
  TRY(row.Scan(s.ID, s.NodeID, s.Token, s.PinHash, s.ExpiresAt, s.MaxDownloads, s.DownloadCount, s.VisitCount,
               s.CreatedBy, s.CreatedVia, s.CreatedAt, s.PluginID, s.PageID, s.Subject, s.PurposeJSON, recoverable,
               s.RevokedAt, s.Kind, s.MaxUploads, s.UploadCount, m.CreatorEmail, m.NodePath, m.StorageName,
               m.PluginName));
  s.HasPin = !s.PinHash.empty();
  s.PinRecoverable = recoverable == 1;
  return m;
}

// Counts the links matching conds, then reads one page of them with the
// creator, node, storage and plug-in joined.
base::Result<Page<ShareWithMeta>> listSharesWhere(const base::Context& ctx, const sql::DB& db,
                                                  const std::vector<std::string>& conds,
                                                  const std::vector<sql::Value>& args, int64_t limit,
                                                  int64_t offset) {
  std::string where = base::Join(conds, " AND ");
  Page<ShareWithMeta> page;
  TRY(Conn(ctx, db).QueryRow(ctx, "SELECT COUNT(*) FROM shares s WHERE " + where, args).Scan(page.Total));
  std::vector<sql::Value> page_args = args;
  page_args.emplace_back(shareListLimit(limit));
  page_args.emplace_back(std::max<int64_t>(offset, 0));
  auto rows = TRY(Conn(ctx, db).Query(
      ctx,
      fmt::format("SELECT {} FROM shares s LEFT JOIN users u ON u.id=s.created_by LEFT JOIN nodes n ON n.id=s.node_id"
                  " LEFT JOIN storages st ON st.id=n.storage_id LEFT JOIN app_plugins ap ON ap.id=s.plugin_id"
                  " WHERE {} ORDER BY s.created_at DESC LIMIT ? OFFSET ?",
                  kShareListColumns, where),
      page_args));
  page.Items = TRY(CollectRows(rows, &scanShareListItem));
  return page;
}

}  // namespace

// ---- links -------------------------------------------------------------------

base::Result<model::Share> Store::CreateShare(const base::Context& ctx, const model::Share& share) {
  int64_t stamp = TRY(ShareStamp(ctx, *this, share.NodeID));
  auto res = TRY(InsertID(
      ctx, *this,
      "INSERT INTO shares (node_id, token, pin_hash, pin_enc, expires_at, max_downloads, created_by, created_via,"
      " kind, max_uploads, drop_settings, plugin_id, page_id, subject, state_json, files_json, purpose_json,"
      " app_root, tenant_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      share.NodeID, share.Token, share.PinHash, share.PinEnc, share.ExpiresAt, share.MaxDownloads, share.CreatedBy,
      share.CreatedVia, share.Kind.empty() ? std::string("download") : share.Kind, share.MaxUploads,
      share.DropSettings, share.PluginID, share.PageID, share.Subject, share.StateJSON, share.FilesJSON,
      share.PurposeJSON, share.AppRoot, stamp));
  model::Share out = share;
  out.TenantID = stamp;
  out.ID = res;
  out.CreatedAt = base::Now();
  out.HasPin = !out.PinHash.empty();
  out.PinRecoverable = !out.PinEnc.empty();
  return out;
}

base::Result<model::Share> Store::GetShareByToken(const base::Context& ctx, std::string_view token) {
  static const std::string stmt = fmt::format("SELECT {} FROM shares WHERE token=?", kShareColumns);
  sql::Row row = Conn(ctx, db_).QueryRow(ctx, stmt, token);
  model::Share share = TRY(ScanShare(row));
  // A link whose tenant no longer reaches the node's storage reads as
  // missing, so callers cannot tell it from an unknown token.
  if (!ShareStands(ctx, *this, &share)) return base::Fail(sql::kErrNoRows);
  return share;
}

base::Result<model::Share> Store::GetShareByID(const base::Context& ctx, int64_t id) {
  static const std::string stmt = fmt::format("SELECT {} FROM shares WHERE id=?", kShareColumns);
  sql::Row row = Conn(ctx, db_).QueryRow(ctx, stmt, id);
  return ScanShare(row);
}

base::Result<std::vector<model::Share>> Store::ListSharesByNode(const base::Context& ctx, int64_t node_id) {
  static const std::string stmt =
      fmt::format("SELECT {} FROM shares WHERE node_id=? ORDER BY created_at DESC", kShareColumns);
  auto rows = TRY(Conn(ctx, db_).Query(ctx, stmt, node_id));
  return CollectRows(rows, &ScanShare);
}

base::Result<Page<ShareWithMeta>> Store::ListAllShares(const base::Context& ctx, OptID creator_id, bool active_only,
                                                       int64_t limit, int64_t offset) {
  std::vector<std::string> conds{"1=1"};
  std::vector<sql::Value> args;
  if (creator_id) {
    conds.emplace_back("s.created_by=?");
    args.emplace_back(*creator_id);
  }
  if (active_only) conds.emplace_back(kShareActive);
  return listSharesWhere(ctx, db_, conds, args, limit, offset);
}

base::Result<Page<ShareWithMeta>> Store::ListAppPluginShares(const base::Context& ctx, int64_t plugin_id,
                                                             bool active_only, int64_t limit, int64_t offset) {
  std::vector<std::string> conds{"s.plugin_id>0"};
  std::vector<sql::Value> args;
  if (plugin_id > 0) {
    conds.emplace_back("s.plugin_id=?");
    args.emplace_back(plugin_id);
  }
  if (active_only) conds.emplace_back(kShareActive);
  return listSharesWhere(ctx, db_, conds, args, limit, offset);
}

base::Result<void> Store::UpdateShareAppState(const base::Context& ctx, int64_t id, std::string_view state) {
  std::string doc = base::TrimSpace(state).empty() ? std::string("{}") : std::string(state);
  TRY(Conn(ctx, db_).Exec(ctx, "UPDATE shares SET state_json=? WHERE id=?", doc, id));
  return base::Ok();
}

base::Result<void> Store::UpdateSharePinLock(const base::Context& ctx, int64_t id, int64_t fails,
                                             OptTime locked_until) {
  TRY(Conn(ctx, db_).Exec(ctx, "UPDATE shares SET pin_fails=?, locked_until=? WHERE id=?", fails, locked_until, id));
  return base::Ok();
}

// Counts one wrong PIN and, at the limit, locks the link and starts the
// count again. Each step is one conditional statement, so guesses sent at
// once each count and whichever reaches the limit first sets the lock; a
// link whose lock still holds is left alone, one whose lock has run out
// loses it. True when the link is locked after the call.
base::Result<bool> Store::RecordSharePinFailure(const base::Context& ctx, int64_t id, int64_t limit,
                                                Time lock_until) {
  const auto& conn = Conn(ctx, db_);
  TRY(conn.Exec(ctx, "UPDATE shares SET pin_fails=pin_fails+1, locked_until=NULL"
                " WHERE id=? AND (locked_until IS NULL OR locked_until<=?)",
                id, base::Now()));
  TRY(conn.Exec(ctx, "UPDATE shares SET pin_fails=0, locked_until=? WHERE id=? AND pin_fails>=?", lock_until, id,
                limit));
  model::Share after = TRY(GetShareByID(ctx, id));
  return after.LockedUntil.has_value() && *after.LockedUntil > base::Now();
}

base::Result<void> Store::RevokeShare(const base::Context& ctx, int64_t id) {
  TRY(Conn(ctx, db_).Exec(
      ctx, "UPDATE shares SET expires_at=CURRENT_TIMESTAMP, revoked_at=CURRENT_TIMESTAMP WHERE id=?", id));
  return base::Ok();
}

base::Result<void> Store::IncrementShareDownload(const base::Context& ctx, int64_t id) {
  TRY(Conn(ctx, db_).Exec(ctx, "UPDATE shares SET download_count=download_count+1 WHERE id=?", id));
  return base::Ok();
}

base::Result<void> Store::IncrementShareVisit(const base::Context& ctx, int64_t id) {
  TRY(Conn(ctx, db_).Exec(ctx, "UPDATE shares SET visit_count=visit_count+1 WHERE id=?", id));
  return base::Ok();
}

// Test and increment are one statement, so concurrent callers cannot both
// take the last slot.
base::Result<bool> Store::ReserveShareDownload(const base::Context& ctx, int64_t id) {
  return Claimed(Conn(ctx, db_).Exec(ctx,
                                     "UPDATE shares SET download_count=download_count+1 WHERE id=?"
                                     " AND (max_downloads IS NULL OR download_count<max_downloads)",
                                     id));
}

base::Result<void> Store::ReleaseShareDownload(const base::Context& ctx, int64_t id) {
  TRY(Conn(ctx, db_).Exec(ctx, "UPDATE shares SET download_count=download_count-1 WHERE id=? AND download_count>0",
                          id));
  return base::Ok();
}

// All or nothing: a batch that would pass the cap takes no slot.
base::Result<bool> Store::ReserveShareUpload(const base::Context& ctx, int64_t id, int64_t count) {
  if (count <= 0) return false;
  return Claimed(Conn(ctx, db_).Exec(ctx,
                                     "UPDATE shares SET upload_count=upload_count+? WHERE id=?"
                                     " AND (max_uploads IS NULL OR upload_count+?<=max_uploads)",
                                     count, id, count));
}

base::Result<void> Store::ReleaseShareUpload(const base::Context& ctx, int64_t id, int64_t count) {
  if (count <= 0) return base::Ok();
  TRY(Conn(ctx, db_).Exec(
      ctx, "UPDATE shares SET upload_count=CASE WHEN upload_count>? THEN upload_count-? ELSE 0 END WHERE id=?", count,
      count, id));
  return base::Ok();
}

base::Result<void> Store::DeleteShare(const base::Context& ctx, int64_t id) {
  TRY(Conn(ctx, db_).Exec(ctx, "DELETE FROM shares WHERE id=?", id));
  return base::Ok();
}

base::Result<void> Store::DeleteExpiredShares(const base::Context& ctx) {
  TRY(Conn(ctx, db_).Exec(ctx, "DELETE FROM shares WHERE expires_at IS NOT NULL AND expires_at<CURRENT_TIMESTAMP"));
  return base::Ok();
}

base::Result<int64_t> Store::CountTotalShares(const base::Context& ctx) {
  int64_t n = 0;
  TRY(Conn(ctx, db_)
          .QueryRow(ctx, "SELECT COUNT(*) FROM shares WHERE expires_at IS NULL OR expires_at>CURRENT_TIMESTAMP")
          .Scan(n));
  return n;
}

}  // namespace tavmo::db::sqlstore
