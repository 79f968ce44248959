#include "catalogue/db/app_setup.h"

#include <fmt/format.h>

#include <array>

#include "base/strings.h"
#include "base/time.h"
#include "catalogue/db/store_codecs.h"
#include "catalogue/db/tx.h"
#include "lib/crypto/random.h"

namespace tavmo::db {
namespace {

constexpr std::string_view kPluginRequestColumns =
    "id, request_key, kind, op, name, plugin_id, source_kind, source_json, source_key, version, from_version,"
    " manifest_json, review_json, sha256, manifest_sha256, permissions_json, requested_by, requester, token_id,"
    " token_label, reason, status, decided_by, decider, decided_at, decision_note, result_json, expires_at,"
    " created_at, updated_at";

base::Result<model::PluginRequest> scanPluginRequest(sql::RowScanner& row) {
  model::PluginRequest r;
  TRY(row.Scan(r.ID, r.Key, r.Kind, r.Op, r.Name, r.PluginID, r.SourceKind, r.SourceJSON, r.SourceKey, r.Version,
               r.FromVersion, r.ManifestJSON, r.ReviewJSON, r.SHA256, r.ManifestSHA256, r.PermissionsJSON,
               r.RequestedBy, r.Requester, r.TokenID, r.TokenLabel, r.Reason, r.Status, r.DecidedBy, r.Decider,
               r.DecidedAt, r.DecisionNote, r.ResultJSON, r.ExpiresAt, r.CreatedAt, r.UpdatedAt));
  return r;
}

sql::Value optID(const std::optional<int64_t>& v) { return v ? sql::Value(*v) : sql::Value(); }

}  // namespace

// ---- app setup ---------------------------------------------------------------

std::string AppSetupSQL::q(std::string_view stmt) const {
  return Placeholders ? Placeholders(stmt) : std::string(stmt);
}

base::Result<std::optional<std::string>> AppSetupSQL::GetAppSetup(const base::Context& ctx,
                                                                  std::string_view app) const {
  std::string record;
  auto st = Conn(ctx, Pool).QueryRow(ctx, q("SELECT record_json FROM app_plugin_setup WHERE app=?"), app).Scan(record);
  if (!st) {
    if (base::Is(st.error(), sql::kErrNoRows)) return std::optional<std::string>();
    return base::Fail(base::Wrap(st.error(), "get app setup"));
  }
  return std::optional<std::string>(std::move(record));
}

base::Status AppSetupSQL::PutAppSetup(const base::Context& ctx, std::string_view app, std::string_view record) const {
  // One upsert: an update-then-insert would find "no row changed" for a
  // second save of the same record within one second on engines that count
  // only changed rows, and its insert would then fail.
  std::string stmt =
      "INSERT INTO app_plugin_setup (app, record_json, updated_at) VALUES (?, ?, ?)"
      " ON CONFLICT (app) DO UPDATE SET record_json=excluded.record_json, updated_at=excluded.updated_at";
  if (Upsert) stmt = Upsert(stmt);
  auto res = Conn(ctx, Pool).Exec(ctx, q(stmt), app, record, base::UnixSeconds(base::Now()));
  if (!res) return base::Fail(base::Wrap(res.error(), "put app setup"));
  return base::Ok();
}

base::Status AppSetupSQL::DeleteAppSetup(const base::Context& ctx, std::string_view app) const {
  auto res = Conn(ctx, Pool).Exec(ctx, q("DELETE FROM app_plugin_setup WHERE app=?"), app);
  if (!res) return base::Fail(base::Wrap(res.error(), "delete app setup"));
  return base::Ok();
}

base::Result<StringMap> AppSetupSQL::ListAppSetups(const base::Context& ctx) const {
  auto rows = Conn(ctx, Pool).Query(ctx, "SELECT app, record_json FROM app_plugin_setup");
  if (!rows) return base::Fail(base::Wrap(rows.error(), "list app setups"));
  StringMap out;
  while (rows->Next()) {
    std::string app, record;
    TRY(rows->Scan(app, record));
    out.emplace(std::move(app), std::move(record));
  }
  TRY(rows->Err());
  return out;
}

base::Result<KeptCounts> AppSetupSQL::AppPluginKept(const base::Context& ctx, int64_t plugin_id) const {
  KeptCounts k;
  auto st = Conn(ctx, Pool)
                .QueryRow(ctx, q("SELECT COUNT(*) FROM app_plugin_state WHERE plugin_id=?"), plugin_id)
                .Scan(k.StateRows);
  if (!st) return base::Fail(base::Wrap(st.error(), "count app state"));
  st = Conn(ctx, Pool)
           .QueryRow(ctx, q("SELECT COUNT(*) FROM app_plugin_locks WHERE plugin_id=?"), plugin_id)
           .Scan(k.LockRows);
  if (!st) return base::Fail(base::Wrap(st.error(), "count app locks"));
  return k;
}

base::Status AppSetupSQL::EraseAppPluginKept(const base::Context& ctx, int64_t plugin_id) const {
  for (std::string_view table : {"app_plugin_state", "app_plugin_locks", "app_plugin_schedule"}) {
    auto res = Conn(ctx, Pool).Exec(ctx, q(fmt::format("DELETE FROM {} WHERE plugin_id=?", table)), plugin_id);
    if (!res) return base::Fail(base::Wrap(res.error(), "erase app data"));
  }
  return base::Ok();
}

// ---- app store state -----------------------------------------------------------

std::string AppStoreSQL::q(std::string_view stmt) const {
  return Placeholders ? Placeholders(stmt) : std::string(stmt);
}

sql::Value AppStoreSQL::t(std::optional<base::Time> v) const { return Time ? Time(v) : CatalogueTime(v); }

base::Result<std::optional<std::string>> AppStoreSQL::GetAppStoreState(const base::Context& ctx,
                                                                       std::string_view key) const {
  std::string value;
  auto st =
      Conn(ctx, Pool).QueryRow(ctx, q("SELECT state_value FROM app_store_state WHERE state_key=?"), key).Scan(value);
  if (!st) {
    if (base::Is(st.error(), sql::kErrNoRows)) return std::optional<std::string>();
    return base::Fail(base::Wrap(st.error(), "get app store state"));
  }
  return std::optional<std::string>(std::move(value));
}

base::Result<int64_t> AppStoreSQL::update(const base::Context& ctx, std::string_view key,
                                          std::string_view value) const {
  auto res = Conn(ctx, Pool).Exec(ctx, q("UPDATE app_store_state SET state_value=?, updated_at=? WHERE state_key=?"),
                                  value, t(base::Now()), key);
  if (!res) return base::Fail(base::Wrap(res.error(), "update app store state"));
  return TRY(res->RowsAffected());
}

base::Status AppStoreSQL::PutAppStoreState(const base::Context& ctx, std::string_view key,
                                           std::string_view value) const {
  if (base::TrimSpace(key).empty()) return base::Fail("app store state: empty key");
  if (TRY(update(ctx, key, value)) > 0) return base::Ok();
  auto ins = Conn(ctx, Pool).Exec(
      ctx, q("INSERT INTO app_store_state (state_key, state_value, updated_at) VALUES (?, ?, ?)"), key, value,
      t(base::Now()));
  if (ins) return base::Ok();
  // The row may be there already: written the same within one second (no
  // changed row), or inserted by a concurrent first write.
  auto now = GetAppStoreState(ctx, key);
  if (!now || !*now) return base::Fail(base::Wrap(ins.error(), "insert app store state"));
  if (**now == value) return base::Ok();
  TRY(update(ctx, key, value));
  return base::Ok();
}

base::Result<bool> AppStoreSQL::DeleteAppStoreState(const base::Context& ctx, std::string_view key) const {
  auto res = Conn(ctx, Pool).Exec(ctx, q("DELETE FROM app_store_state WHERE state_key=?"), key);
  if (!res) return base::Fail(base::Wrap(res.error(), "delete app store state"));
  return TRY(res->RowsAffected()) > 0;
}

base::Result<StringMap> AppStoreSQL::ListAppStoreState(const base::Context& ctx, std::string_view prefix) const {
  auto rows = Conn(ctx, Pool).Query(ctx, "SELECT state_key, state_value FROM app_store_state ORDER BY state_key");
  if (!rows) return base::Fail(base::Wrap(rows.error(), "list app store state"));
  StringMap out;
  while (rows->Next()) {
    std::string key, value;
    TRY(rows->Scan(key, value));
    if (key.starts_with(prefix)) out.emplace(std::move(key), std::move(value));
  }
  TRY(rows->Err());
  return out;
}

// ---- plug-in requests ----------------------------------------------------------

std::string PluginRequestSQL::q(std::string_view stmt) const {
  return Placeholders ? Placeholders(stmt) : std::string(stmt);
}

sql::Value PluginRequestSQL::t(std::optional<base::Time> v) const { return Time ? Time(v) : CatalogueTime(v); }

base::Result<model::PluginRequest> PluginRequestSQL::one(const base::Context& ctx, std::string_view where,
                                                         const sql::Value& arg) const {
  std::array<sql::Value, 1> args{arg};
  sql::Row row =
      Conn(ctx, Pool).QueryRow(ctx, q(fmt::format("SELECT {} FROM plugin_requests {}", kPluginRequestColumns, where)), args);
  return scanPluginRequest(row);
}

base::Result<model::PluginRequest> PluginRequestSQL::CreatePluginRequest(const base::Context& ctx,
                                                                         const model::PluginRequest* r) const {
  if (r == nullptr || r->Kind.empty() || r->Op.empty() || r->SourceKind.empty() || r->SourceKey.empty() ||
      r->ExpiresAt == base::Time{})
    return base::Fail("plugin request: missing kind, op, source or expiry");
  std::string key = r->Key;
  if (key.empty()) key = base::HexEncode(TRY(crypto::RandomBytes(16)));
  base::Time now = base::Now();
  std::array<sql::Value, 24> args{
      sql::Value(key),
      sql::Value(r->Kind),
      sql::Value(r->Op),
      sql::Value(r->Name),
      optID(r->PluginID),
      sql::Value(r->SourceKind),
      sql::Value(r->SourceJSON.empty() ? std::string("{}") : r->SourceJSON),
      sql::Value(r->SourceKey),
      sql::Value(r->Version),
      sql::Value(r->FromVersion),
      sql::Value(r->ManifestJSON),
      sql::Value(r->ReviewJSON),
      sql::Value(r->SHA256),
      sql::Value(r->ManifestSHA256),
      sql::Value(r->PermissionsJSON.empty() ? std::string("[]") : r->PermissionsJSON),
      optID(r->RequestedBy),
      sql::Value(r->Requester),
      optID(r->TokenID),
      sql::Value(r->TokenLabel),
      sql::Value(r->Reason),
      sql::Value(r->Status.empty() ? std::string("pending") : r->Status),
      t(r->ExpiresAt),
      t(now),
      t(now)};
  auto res = Conn(ctx, Pool).Exec(
      ctx,
      q("INSERT INTO plugin_requests (request_key, kind, op, name, plugin_id, source_kind, source_json, source_key,"
        " version, from_version, manifest_json, review_json, sha256, manifest_sha256, permissions_json, requested_by,"
        " requester, token_id, token_label, reason, status, expires_at, created_at, updated_at)"
        " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
      args);
  if (!res) return base::Fail(base::Wrap(res.error(), "insert plugin request"));
  return one(ctx, "WHERE request_key=?", sql::Value(key));
}

base::Result<model::PluginRequest> PluginRequestSQL::GetPluginRequest(const base::Context& ctx, int64_t id) const {
  return one(ctx, "WHERE id=?", sql::Value(id));
}

base::Result<std::vector<model::PluginRequest>> PluginRequestSQL::ListPluginRequests(const base::Context& ctx,
                                                                                     std::string_view status,
                                                                                     int64_t limit) const {
  if (limit < 1 || limit > 500) limit = 500;
  std::string where = status.empty() ? "" : "WHERE status=? ";
  std::vector<sql::Value> args;
  if (!status.empty()) args.emplace_back(std::string(status));
  args.emplace_back(limit);
  auto rows = TRY(Conn(ctx, Pool).Query(
      ctx, q(fmt::format("SELECT {} FROM plugin_requests {}ORDER BY id DESC LIMIT ?", kPluginRequestColumns, where)),
      args));
  std::vector<model::PluginRequest> out;
  while (rows.Next()) out.push_back(TRY(scanPluginRequest(rows)));
  TRY(rows.Err());
  return out;
}

base::Result<model::PluginRequest> PluginRequestSQL::PendingPluginRequestBySource(const base::Context& ctx,
                                                                                  std::string_view source_key) const {
  return one(ctx, "WHERE source_key=? AND status='pending' ORDER BY id DESC LIMIT 1",
             sql::Value(std::string(source_key)));
}

base::Result<bool> PluginRequestSQL::UpdatePluginRequest(const base::Context& ctx, const model::PluginRequest* r,
                                                         bool only_pending) const {
  if (r == nullptr || r->ID == 0) return base::Fail("plugin request: missing id");
  auto res = Conn(ctx, Pool).Exec(
      ctx,
      q(fmt::format("UPDATE plugin_requests SET status=?, decided_by=?, decider=?, decided_at=?, decision_note=?,"
                    " result_json=?, updated_at=? WHERE id=?{}",
                    only_pending ? " AND status='pending'" : "")),
      r->Status, optID(r->DecidedBy), r->Decider, t(r->DecidedAt), r->DecisionNote, r->ResultJSON, t(base::Now()),
      r->ID);
  if (!res) return base::Fail(base::Wrap(res.error(), "update plugin request"));
  return TRY(res->RowsAffected()) > 0;
}

}  // namespace tavmo::db
