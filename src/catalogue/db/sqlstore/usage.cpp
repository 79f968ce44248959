// Usage and quota figures of accounts, node ownership stamps, display
// labels, the filtered audit list, the index feed and dashboard counts.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "catalogue/db/sqlstore/rows.h"
#include "catalogue/db/sqlstore/store.h"
#include "catalogue/db/store_records.h"
#include "catalogue/model/apps.h"

namespace tavmo::db::sqlstore {
namespace {

constexpr size_t kDisplayNameBatch = 500;
constexpr int64_t kIndexPageDefault = 1000;
constexpr int64_t kIndexPageMax = 10000;

// Nodes of the storage that meet cond, whose one mark takes since.
base::Result<int64_t> countStorageNodesSince(const base::Context& ctx, const Store& s, std::string_view cond,
                                             int64_t storage_id, Time since) {
  int64_t n = 0;
  TRY(Conn(ctx, s.db())
          .QueryRow(ctx, fmt::format("SELECT COUNT(*) FROM nodes WHERE storage_id=? AND {}", cond), storage_id, since)
          .Scan(n));
  return n;
}

}  // namespace

base::Result<UserUsage> Store::GetUserUsage(const base::Context& ctx, int64_t user_id) {
  UserUsage u;
  TRY(Conn(ctx, db_)
          .QueryRow(ctx, "SELECT COALESCE(usage_bytes, 0), COALESCE(quota_bytes, 0) FROM users WHERE id=?", user_id)
          .Scan(u.UsageBytes, u.QuotaBytes));
  return u;
}

base::Result<void> Store::IncrementUserUsage(const base::Context& ctx, int64_t user_id, int64_t delta) {
  TRY(Conn(ctx, db_).Exec(ctx,
                          "UPDATE users SET usage_bytes=CASE WHEN COALESCE(usage_bytes, 0)+?<0 THEN 0"
                          " ELSE COALESCE(usage_bytes, 0)+? END WHERE id=?",
                          delta, delta, user_id));
  return base::Ok();
}

base::Result<void> Store::SetUserQuota(const base::Context& ctx, int64_t user_id, int64_t quota_bytes) {
  // 0 means no limit, so a negative quota must not quietly become one.
  if (quota_bytes < 0) return base::Fail(base::Errorf("sqlite: set quota: a quota cannot be negative ({})", quota_bytes));
  TRY(Conn(ctx, db_).Exec(ctx, "UPDATE users SET quota_bytes=? WHERE id=?", quota_bytes, user_id));
  return base::Ok();
}

base::Result<int64_t> Store::RecomputeUserUsage(const base::Context& ctx, int64_t user_id) {
  // One statement recounts and stores, so no increment between a count and
  // its store is lost; trashed files count until they are purged.
  int64_t usage = 0;
  TRY(RunInTx(ctx, db_, [&](const base::Context& tx) -> base::Status {
    TRY(Conn(tx, db_).Exec(tx,
                           "UPDATE users SET usage_bytes=(SELECT COALESCE(SUM(size), 0) FROM nodes"
                           " WHERE owner_id=? AND type='file') WHERE id=?",
                           user_id, user_id));
    return Conn(tx, db_).QueryRow(tx, "SELECT COALESCE(usage_bytes, 0) FROM users WHERE id=?", user_id).Scan(usage);
  }));
  return usage;
}

base::Result<void> Store::SetUserEnabled(const base::Context& ctx, int64_t user_id, bool enabled) {
  TRY(Conn(ctx, db_).Exec(ctx, "UPDATE users SET enabled=?, disabled_reason=NULL WHERE id=?", enabled ? 1 : 0,
                          user_id));
  return base::Ok();
}

base::Result<void> Store::SetNodeOwner(const base::Context& ctx, int64_t node_id, OptID user_id) {
  TRY(Conn(ctx, db_).Exec(ctx, "UPDATE nodes SET owner_id=? WHERE id=?", user_id, node_id));
  return base::Ok();
}

base::Result<OptID> Store::GetNodeOwner(const base::Context& ctx, int64_t node_id) {
  OptID owner;
  TRY(Conn(ctx, db_).QueryRow(ctx, "SELECT owner_id FROM nodes WHERE id=?", node_id).Scan(owner));
  return owner;
}

base::Result<void> Store::SetNodeActor(const base::Context& ctx, int64_t node_id, OptID user_id) {
  TRY(Conn(ctx, db_).Exec(ctx, "UPDATE nodes SET last_actor_id=? WHERE id=?", user_id, node_id));
  return base::Ok();
}

base::Result<void> Store::SetNodeWriter(const base::Context& ctx, int64_t node_id, OptID user_id) {
  TRY(Conn(ctx, db_).Exec(ctx, "UPDATE nodes SET last_actor_id=?, written_by=? WHERE id=?", user_id, user_id, node_id));
  return base::Ok();
}

base::Result<void> Store::SetNodeExternalUpload(const base::Context& ctx, int64_t node_id, bool external) {
  TRY(Conn(ctx, db_).Exec(ctx, "UPDATE nodes SET external_upload=? WHERE id=?", external ? 1 : 0, node_id));
  return base::Ok();
}

base::Result<IDMap<std::string>> Store::GetUserDisplayNames(const base::Context& ctx, const IDs& user_ids) {
  IDMap<std::string> out;
  for (size_t at = 0; at < user_ids.size(); at += kDisplayNameBatch) {
    size_t n = std::min(kDisplayNameBatch, user_ids.size() - at);
    std::vector<sql::Value> args;
    std::string marks;
    for (size_t i = 0; i < n; ++i) {
      marks += i == 0 ? "?" : ", ?";
      args.push_back(sql::ToValue(user_ids[at + i]));
    }
    auto rows = TRY(Conn(ctx, db_).Query(
        ctx,
        fmt::format("SELECT id, COALESCE(display_name, ''), COALESCE(username, ''), email FROM users"
                    " WHERE id IN ({})",
                    marks),
        args));
    while (rows.Next()) {
      int64_t id = 0;
      std::string display, username, email;
      TRY(rows.Scan(id, display, username, email));
      out[id] = model::PersonLabel(display, username, email);
    }
    TRY(rows.Err());
  }
  return out;
}

base::Result<Page<AuditEntryWithUser>> Store::ListAuditFiltered(const base::Context& ctx, OptID user_id,
                                                                std::string_view action, OptTime from, OptTime to,
                                                                int64_t limit, int64_t offset, OptID provider_id) {
  std::string where = "1=1";
  std::vector<sql::Value> args;
  if (user_id) {
    where += " AND a.user_id=?";
    args.push_back(sql::ToValue(*user_id));
  }
  if (provider_id) {
    // Rows without a user belong to no tenant.
    where += " AND a.user_id IN (SELECT id FROM users WHERE provider_id=?)";
    args.push_back(sql::ToValue(*provider_id));
  }
  if (auto prefixes = AuditActionPrefixes(action)) {
    const char* esc = mysql() ? "'\\\\'" : "'\\'";
    std::string any;
    for (const auto& p : *prefixes) {
      any += fmt::format("{}a.action LIKE ? ESCAPE {}", any.empty() ? "" : " OR ", esc);
      args.push_back(sql::ToValue(p));
    }
    where += " AND (" + any + ")";
  } else if (!action.empty()) {
    where += " AND a.action=?";
    args.push_back(sql::ToValue(action));
  }
  if (from) {
    where += " AND a.created_at>=?";
    args.push_back(sql::ToValue(*from));
  }
  if (to) {
    where += " AND a.created_at<=?";
    args.push_back(sql::ToValue(*to));
  }
  Page<AuditEntryWithUser> page;
  TRY(Conn(ctx, db_).QueryRow(ctx, fmt::format("SELECT COUNT(*) FROM audit_log a WHERE {}", where), args)
          .Scan(page.Total));
  if (limit < 1 || limit > 500) limit = 50;
  if (offset < 0) offset = 0;
  args.push_back(sql::ToValue(limit));
  args.push_back(sql::ToValue(offset));
  auto rows = TRY(Conn(ctx, db_).Query(
      ctx,
      fmt::format("SELECT a.id, a.user_id, COALESCE(u.email, ''), a.action, COALESCE(a.target_type, ''),"
                  " COALESCE(a.target_id, ''), COALESCE(a.metadata_json{}, ''), COALESCE(a.ip, ''), a.created_at"
                  " FROM audit_log a LEFT JOIN users u ON u.id=a.user_id WHERE {} ORDER BY a.id DESC LIMIT ? OFFSET ?",
                  postgres() ? "::text" : "", where),
      args));
  while (rows.Next()) {
    AuditEntryWithUser e;
    std::string meta;
    TRY(rows.Scan(e.Entry.ID, e.Entry.UserID, e.UserEmail, e.Entry.Action, e.Entry.TargetType, e.Entry.TargetID, meta,
                  e.Entry.IP, e.Entry.CreatedAt));
    if (!meta.empty()) {
      // Text that is not a JSON object leaves the metadata empty.
      auto j = nlohmann::json::parse(meta, nullptr, false);
      if (j.is_object()) e.Entry.Metadata.text = std::move(meta);
    }
    page.Items.push_back(std::move(e));
  }
  TRY(rows.Err());
  return page;
}

base::Result<std::vector<model::Node>> Store::AllNodesForIndex(const base::Context& ctx, int64_t after_id,
                                                               int64_t limit) {
  // Paged by id so that a whole catalogue never sits in memory at once.
  if (limit < 1 || limit > kIndexPageMax) limit = kIndexPageDefault;
  static const std::string stmt =
      fmt::format("SELECT {} FROM nodes WHERE deleted_at IS NULL AND id>? ORDER BY id LIMIT ?", kNodeColumns);
  auto rows = TRY(Conn(ctx, db_).Query(ctx, stmt, after_id, limit));
  return CollectRows(rows, &ScanNode);
}

base::Result<int64_t> Store::CountNodesAddedSince(const base::Context& ctx, int64_t storage_id, Time since) {
  return countStorageNodesSince(ctx, *this, "deleted_at IS NULL AND created_at>=?", storage_id, since);
}

base::Result<int64_t> Store::CountNodesDeletedSince(const base::Context& ctx, int64_t storage_id, Time since) {
  return countStorageNodesSince(ctx, *this, "deleted_at IS NOT NULL AND deleted_at>=?", storage_id, since);
}

base::Result<int64_t> Store::SumNodesBytesByStorage(const base::Context& ctx, int64_t storage_id) {
  int64_t n = 0;
  TRY(Conn(ctx, db_)
          .QueryRow(ctx,
                    "SELECT COALESCE(SUM(size), 0) FROM nodes WHERE storage_id=? AND deleted_at IS NULL AND type='file'",
                    storage_id)
          .Scan(n));
  return n;
}

}  // namespace tavmo::db::sqlstore
