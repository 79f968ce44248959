// Instance settings, external services and per-user preference documents.
#include <fmt/format.h>

#include "catalogue/db/not_found.h"
#include "catalogue/db/settings_snapshot.h"
#include "catalogue/db/sqlstore/rows.h"
#include "catalogue/db/sqlstore/signin_changes.h"
#include "catalogue/db/sqlstore/store.h"

namespace tavmo::db::sqlstore {
namespace {

// A document read by key: no row and NULL both give "".
base::Result<std::string> DocOrEmpty(base::Status st, const std::optional<std::string>& doc) {
  if (!st) {
    if (base::Is(st.error(), sql::kErrNoRows)) return std::string();
    return base::Fail(st.error());
  }
  return doc.value_or("");
}

}  // namespace

base::Result<std::string> Store::GetSetting(const base::Context& ctx, std::string_view key) {
  if (const SettingsSnapshot* snap = SettingsSnapshotIn(ctx)) {
    auto it = snap->find(std::string(key));
    // A key the snapshot lacks, as the store answers it: one error for
    // every such answer rather than one built each time.
    static const base::Error missing = base::Error(sql::kErrNoRows).AlsoIs(ErrNotFound);
    if (it == snap->end()) return base::Fail(missing);
    return it->second;
  }
  std::optional<std::string> value;
  TRY(Conn(ctx, db_).QueryRow(ctx, "SELECT value FROM settings WHERE setting_key=?", key).Scan(value));
  return value.value_or("");
}

base::Result<void> Store::UpsertSetting(const base::Context& ctx, std::string_view key, std::string_view value) {
  TRY(Conn(ctx, db_).Exec(ctx,
                          Upsert("INSERT INTO settings (setting_key, value, updated_at) VALUES (?, ?, CURRENT_TIMESTAMP)"
                                 " ON CONFLICT(setting_key) DO UPDATE SET value=excluded.value,"
                                 " updated_at=CURRENT_TIMESTAMP"),
                          key, value));
  return base::Ok();
}

base::Result<StringMap> Store::ListSettings(const base::Context& ctx) {
  // Outside a transaction the last read stands while nothing at all was
  // committed since it began (SQLite's commit mark); a transaction's read
  // sees its own writes.
  std::optional<SigninChanges::CommitMark> mark;
  if (CarriedTx(ctx, db_) == nullptr) mark = changes_->Committed();
  if (mark) {
    std::lock_guard lock(settings_->mu);
    if (settings_->mark == mark) return settings_->values;
  }
  settings_->reads.fetch_add(1);
  auto rows = TRY(Conn(ctx, db_).Query(ctx, "SELECT setting_key, COALESCE(value, '') FROM settings"));
  StringMap out;
  while (rows.Next()) {
    std::string k, v;
    TRY(rows.Scan(k, v));
    out[std::move(k)] = std::move(v);
  }
  TRY(rows.Err());
  if (mark) {
    std::lock_guard lock(settings_->mu);
    settings_->mark = mark;
    settings_->values = out;
  }
  return out;
}

base::Result<void> Store::UpsertExternalService(const base::Context& ctx, std::string_view name, bool enabled,
                                                std::string_view url, std::string_view secret_enc,
                                                std::string_view options_json, OptTime last_check,
                                                std::string_view last_state) {
  // A zero last-check time is stored as NULL.
  sql::Value check;
  if (last_check && !base::IsZero(*last_check)) check = sql::Value(*last_check);
  TRY(Conn(ctx, db_).Exec(
      ctx,
      Upsert("INSERT INTO external_services (name, enabled, url, secret_enc, options_json, last_check, last_state)"
             " VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(name) DO UPDATE SET enabled=excluded.enabled,"
             " url=excluded.url, secret_enc=excluded.secret_enc, options_json=excluded.options_json,"
             " last_check=excluded.last_check, last_state=excluded.last_state"),
      name, int64_t{enabled ? 1 : 0}, url, secret_enc, options_json, check, last_state));
  return base::Ok();
}

base::Result<ExternalService> Store::GetExternalService(const base::Context& ctx, std::string_view name) {
  sql::Row row = Conn(ctx, db_).QueryRow(
      ctx, fmt::format("SELECT {} FROM external_services WHERE name=?", kExternalServiceColumns), name);
  return ScanExternalService(row);
}

base::Result<std::vector<ExternalService>> Store::ListExternalServices(const base::Context& ctx) {
  auto rows = TRY(Conn(ctx, db_).Query(
      ctx, fmt::format("SELECT {} FROM external_services ORDER BY name", kExternalServiceColumns)));
  return CollectRows(rows, &ScanExternalService);
}

base::Result<void> Store::UpdateExternalServiceState(const base::Context& ctx, std::string_view name,
                                                     Time checked_at, std::string_view state) {
  TRY(Conn(ctx, db_).Exec(ctx, "UPDATE external_services SET last_check=?, last_state=? WHERE name=?", checked_at,
                          state, name));
  return base::Ok();
}

base::Result<std::string> Store::GetUserPrefs(const base::Context& ctx, int64_t user_id, std::string_view surface) {
  std::optional<std::string> doc;
  auto st = Conn(ctx, db_)
                .QueryRow(ctx, "SELECT doc FROM user_prefs WHERE user_id=? AND surface=?", user_id, surface)
                .Scan(doc);
  return DocOrEmpty(st, doc);
}

base::Result<void> Store::SetUserPrefs(const base::Context& ctx, int64_t user_id, std::string_view surface,
                                       std::string_view doc) {
  TRY(Conn(ctx, db_).Exec(ctx,
                          Upsert("INSERT INTO user_prefs (user_id, surface, doc, updated_at)"
                                 " VALUES (?, ?, ?, CURRENT_TIMESTAMP) ON CONFLICT(user_id, surface) DO UPDATE SET"
                                 " doc=excluded.doc, updated_at=excluded.updated_at"),
                          user_id, surface, doc));
  return base::Ok();
}

base::Result<bool> Store::SwapUserPrefs(const base::Context& ctx, int64_t user_id, std::string_view surface,
                                       std::string_view expected, std::string_view doc) {
  // MySQL compares text under the table's case- and accent-blind collation;
  // the swap must see every byte.
  const char* same = mysql() ? "BINARY doc = BINARY ?" : "doc = ?";
  const Querier& conn = Conn(ctx, db_);
  if (!expected.empty()) {
    if (expected == doc) {
      std::optional<std::string> cur;
      auto st = conn.QueryRow(ctx, std::string("SELECT doc FROM user_prefs WHERE user_id=? AND surface=? AND ") + same,
                              user_id, surface, expected)
                    .Scan(cur);
      if (!st && base::Is(st.error(), sql::kErrNoRows)) return false;
      TRY(st);
      return true;
    }
    auto res = TRY(conn.Exec(ctx,
                             std::string("UPDATE user_prefs SET doc=?, updated_at=CURRENT_TIMESTAMP"
                                         " WHERE user_id=? AND surface=? AND ") + same,
                             doc, user_id, surface, expected));
    return TRY(res.RowsAffected()) == 1;
  }
  auto res = TRY(conn.Exec(ctx,
                           "UPDATE user_prefs SET doc=?, updated_at=CURRENT_TIMESTAMP"
                           " WHERE user_id=? AND surface=? AND (doc IS NULL OR doc = '')",
                           doc, user_id, surface));
  if (TRY(res.RowsAffected()) == 1) return true;
  // No blank row: the swap holds only when no row exists at all. A
  // duplicate leaves the row as it is and counts no change.
  std::string insert = mysql() ? "INSERT INTO user_prefs (user_id, surface, doc, updated_at)"
                                 " VALUES (?, ?, ?, CURRENT_TIMESTAMP) ON DUPLICATE KEY UPDATE user_id=user_id"
                               : "INSERT INTO user_prefs (user_id, surface, doc, updated_at)"
                                 " VALUES (?, ?, ?, CURRENT_TIMESTAMP) ON CONFLICT(user_id, surface) DO NOTHING";
  auto ins = TRY(conn.Exec(ctx, insert, user_id, surface, doc));
  return TRY(ins.RowsAffected()) == 1;
}

base::Result<std::string> Store::GetUserViewPrefs(const base::Context& ctx, int64_t user_id) {
  std::optional<std::string> doc;
  auto st =
      Conn(ctx, db_).QueryRow(ctx, "SELECT prefs_json FROM user_view_prefs WHERE user_id=?", user_id).Scan(doc);
  return DocOrEmpty(st, doc);
}

base::Result<void> Store::SetUserViewPrefs(const base::Context& ctx, int64_t user_id, std::string_view prefs_json) {
  TRY(Conn(ctx, db_).Exec(ctx,
                          Upsert("INSERT INTO user_view_prefs (user_id, prefs_json, updated_at)"
                                 " VALUES (?, ?, CURRENT_TIMESTAMP) ON CONFLICT(user_id) DO UPDATE SET"
                                 " prefs_json=excluded.prefs_json, updated_at=excluded.updated_at"),
                          user_id, prefs_json));
  return base::Ok();
}

}  // namespace tavmo::db::sqlstore
