#include "catalogue/db/collab_records.h"

#include <fmt/format.h>

#include <array>
#include <string>

#include "base/strings.h"
#include "catalogue/db/tx.h"
#include "lib/crypto/random.h"

namespace tavmo::db {
namespace {

constexpr std::string_view kOfficeSessionSelect =
    "SELECT doc_key, node_id, file_size, file_mtime_ns, file_etag, version_unknown, dropped, expires_unix"
    " FROM office_sessions";
constexpr std::string_view kVaultLockColumns =
    "tenant_id, vault_id, rev, token_hash, holder_user_id, holder_name, holder_client, holder_label, storage_id,"
    " path, taken_ms, lease_ms, active_ms, idle_seconds, index_started_ms, first_gen, last_gen, ended_token_hash,"
    " ended_reason, ended_by, ended_ms";
constexpr std::string_view kE2ERequestSelect =
    "SELECT id, provider_id, user_id, requester, storage_id, path, kind, reason, status, decided_by, decider,"
    " decided_at, decision_note, expires_at, used_at, created_at, updated_at FROM e2e_requests";
constexpr int64_t kE2EListMax = 500;

base::Result<model::OfficeSession> scanOfficeSession(sql::RowScanner& row) {
  model::OfficeSession s;
  int64_t unknown = 0, dropped = 0;
  TRY(row.Scan(s.DocKey, s.NodeID, s.Size, s.MtimeNs, s.Etag, unknown, dropped, s.ExpiresUnix));
  s.Unknown = unknown != 0;
  s.Dropped = dropped != 0;
  return s;
}

base::Result<model::VaultLock> scanVaultLock(sql::RowScanner& row) {
  model::VaultLock l;
  TRY(row.Scan(l.TenantID, l.VaultID, l.Rev, l.TokenHash, l.HolderUserID, l.HolderName, l.HolderClient, l.HolderLabel,
               l.StorageID, l.Path, l.TakenMs, l.LeaseMs, l.ActiveMs, l.IdleSeconds, l.IndexStartedMs, l.FirstGen,
               l.LastGen, l.EndedTokenHash, l.EndedReason, l.EndedBy, l.EndedMs));
  return l;
}

base::Result<model::E2ERequest> scanE2ERequest(sql::RowScanner& row) {
  model::E2ERequest r;
  TRY(row.Scan(r.ID, r.ProviderID, r.UserID, r.Requester, r.StorageID, r.Path, r.Kind, r.Reason, r.Status, r.DecidedBy,
               r.Decider, r.DecidedAt, r.DecisionNote, r.ExpiresAt, r.UsedAt, r.CreatedAt, r.UpdatedAt));
  return r;
}

sql::Value collabOptInt(const std::optional<int64_t>& v) { return v ? sql::Value(*v) : sql::Value(); }

// First writer wins on the row's unique key: true when this call inserted,
// false when exists() then finds the row. SQLite and PostgreSQL skip the
// conflict in the statement, so a carried transaction stays usable.
base::Result<bool> collabInsertFirst(const base::Context& ctx, const sql::DB& db, std::string_view label,
                                     std::string_view stmt, std::span<const sql::Value> args,
                                     const std::function<base::Result<bool>()>& exists) {
  const std::string& driver = db.DriverName();
  if (driver == "sqlite3" || driver == "postgres") {
    int64_t rev = 0;
    return insertFirst(ctx, db, label, rev, stmt, args);
  }
  auto res = Conn(ctx, db).Exec(ctx, stmt, args);
  if (res) return true;
  auto found = exists();
  if (found && *found) return false;
  return base::Fail(base::Wrap(res.error(), label));
}

}  // namespace

// ---- office sessions -------------------------------------------------------------

base::Result<std::optional<model::OfficeSession>> OfficeSessionSQL::GetOfficeSession(const base::Context& ctx,
                                                                                     std::string_view doc_key) const {
  return queryRow<model::OfficeSession>(ctx, Pool, scanOfficeSession, "get office session",
                                        q(std::string(kOfficeSessionSelect) + " WHERE doc_key=?"), doc_key);
}

base::Result<int64_t> OfficeSessionSQL::update(const base::Context& ctx, const model::OfficeSession& s) const {
  return counted(Conn(ctx, Pool).Exec(ctx,
                                      q("UPDATE office_sessions SET node_id=?, file_size=?, file_mtime_ns=?,"
                                        " file_etag=?, version_unknown=?, dropped=?, expires_unix=?,"
                                        " updated_at=CURRENT_TIMESTAMP WHERE doc_key=?"),
                                      s.NodeID, s.Size, s.MtimeNs, s.Etag, int64_t{s.Unknown}, int64_t{s.Dropped},
                                      s.ExpiresUnix, s.DocKey),
                 "update office session");
}

base::Status OfficeSessionSQL::PutOfficeSession(const base::Context& ctx, const model::OfficeSession* s) const {
  if (s == nullptr || s->DocKey.empty()) return base::Fail("office session: missing key");
  if (TRY(update(ctx, *s)) > 0) return base::Ok();
  auto ins = Conn(ctx, Pool).Exec(
      ctx,
      q("INSERT INTO office_sessions (doc_key, node_id, file_size, file_mtime_ns,"
        " file_etag, version_unknown, dropped, expires_unix) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"),
      s->DocKey, s->NodeID, s->Size, s->MtimeNs, s->Etag, int64_t{s->Unknown}, int64_t{s->Dropped}, s->ExpiresUnix);
  if (ins) return base::Ok();
  // The row is there: rewritten with the same values (no changed row), or
  // inserted by a concurrent caller.
  auto now = GetOfficeSession(ctx, s->DocKey);
  if (!now || !*now) return base::Fail(base::Wrap(ins.error(), "insert office session"));
  TRY(update(ctx, *s));
  return base::Ok();
}

base::Result<model::OfficeSession> OfficeSessionSQL::AddOfficeSession(const base::Context& ctx,
                                                                      const model::OfficeSession* s,
                                                                      base::Time now) const {
  if (s == nullptr || s->DocKey.empty()) return base::Fail("office session: missing key");
  const int64_t now_unix = base::UnixSeconds(now);
  auto current = TRY(GetOfficeSession(ctx, s->DocKey));
  if (current) {
    if (now_unix < current->ExpiresUnix) return std::move(*current);
    // Replace the expired row only while it is still expired, so of two
    // callers that both found it expired only one takes the key.
    auto n = TRY(counted(Conn(ctx, Pool).Exec(ctx,
                                              q("UPDATE office_sessions SET node_id=?, file_size=?, file_mtime_ns=?,"
                                                " file_etag=?, version_unknown=?, dropped=?, expires_unix=?,"
                                                " updated_at=CURRENT_TIMESTAMP WHERE doc_key=? AND expires_unix<=?"),
                                              s->NodeID, s->Size, s->MtimeNs, s->Etag, int64_t{s->Unknown},
                                              int64_t{s->Dropped}, s->ExpiresUnix, s->DocKey, now_unix),
                         "update office session"));
    if (n > 0) return *s;
  } else {
    std::array<sql::Value, 8> args{
        sql::Value(s->DocKey),           sql::Value(s->NodeID),     sql::Value(s->Size),
        sql::Value(s->MtimeNs),          sql::Value(s->Etag),       sql::Value(int64_t{s->Unknown}),
        sql::Value(int64_t{s->Dropped}), sql::Value(s->ExpiresUnix)};
    auto inserted = TRY(collabInsertFirst(
        ctx, Pool, "insert office session",
        q("INSERT INTO office_sessions (doc_key, node_id, file_size, file_mtime_ns, file_etag, version_unknown,"
          " dropped, expires_unix) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"),
        args, [&]() -> base::Result<bool> { return TRY(GetOfficeSession(ctx, s->DocKey)).has_value(); }));
    if (inserted) return *s;
  }
  // Another caller registered first: its session is the one in force.
  auto winner = TRY(GetOfficeSession(ctx, s->DocKey));
  if (!winner) return base::Fail("insert office session: the session went away while registering");
  return std::move(*winner);
}

base::Status OfficeSessionSQL::DeleteOfficeSession(const base::Context& ctx, std::string_view doc_key) const {
  TRY(counted(Conn(ctx, Pool).Exec(ctx, q("DELETE FROM office_sessions WHERE doc_key=?"), doc_key),
              "delete office session"));
  return base::Ok();
}

base::Result<int64_t> OfficeSessionSQL::PruneOfficeSessions(const base::Context& ctx, base::Time now) const {
  return counted(
      Conn(ctx, Pool).Exec(ctx, q("DELETE FROM office_sessions WHERE expires_unix<?"), base::UnixSeconds(now)),
      "prune office sessions");
}

// ---- vault locks -----------------------------------------------------------------

base::Result<std::optional<model::VaultLock>> VaultLockSQL::GetVaultLock(const base::Context& ctx, int64_t tenant_id,
                                                                         std::string_view vault_id) const {
  return queryRow<model::VaultLock>(
      ctx, Pool, scanVaultLock, "get vault lock",
      q(fmt::format("SELECT {} FROM vault_locks WHERE tenant_id=? AND vault_id=?", kVaultLockColumns)), tenant_id,
      vault_id);
}

base::Result<bool> VaultLockSQL::InsertVaultLock(const base::Context& ctx, model::VaultLock* l) const {
  if (l == nullptr || l->VaultID.empty()) return base::Fail("vault lock: missing vault id");
  std::array<sql::Value, 20> args{
      sql::Value(l->TenantID),     sql::Value(l->VaultID),        sql::Value(l->TokenHash),
      sql::Value(l->HolderUserID), sql::Value(l->HolderName),     sql::Value(l->HolderClient),
      sql::Value(l->HolderLabel),  sql::Value(l->StorageID),      sql::Value(l->Path),
      sql::Value(l->TakenMs),      sql::Value(l->LeaseMs),        sql::Value(l->ActiveMs),
      sql::Value(l->IdleSeconds),  sql::Value(l->IndexStartedMs), sql::Value(l->FirstGen),
      sql::Value(l->LastGen),      sql::Value(l->EndedTokenHash), sql::Value(l->EndedReason),
      sql::Value(l->EndedBy),      sql::Value(l->EndedMs)};
  const int64_t tenant = l->TenantID;
  const std::string vault = l->VaultID;
  bool inserted = TRY(collabInsertFirst(
      ctx, Pool, "insert vault lock",
      q(fmt::format(
          "INSERT INTO vault_locks ({}) VALUES (?, ?, 1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          kVaultLockColumns)),
      args, [&]() -> base::Result<bool> { return TRY(GetVaultLock(ctx, tenant, vault)).has_value(); }));
  if (inserted) l->Rev = 1;
  return inserted;
}

base::Result<bool> VaultLockSQL::UpdateVaultLock(const base::Context& ctx, model::VaultLock* l,
                                                 int64_t expected_rev) const {
  if (l == nullptr || l->VaultID.empty()) return base::Fail("vault lock: missing vault id");
  return updateAtRev(
      ctx, Pool, "update vault lock", l->Rev, expected_rev,
      q("UPDATE vault_locks SET rev=?, token_hash=?, holder_user_id=?, holder_name=?, holder_client=?,"
        " holder_label=?, storage_id=?, path=?, taken_ms=?, lease_ms=?, active_ms=?, idle_seconds=?,"
        " index_started_ms=?, first_gen=?, last_gen=?, ended_token_hash=?, ended_reason=?, ended_by=?, ended_ms=?,"
        " updated_at=CURRENT_TIMESTAMP WHERE tenant_id=? AND vault_id=? AND rev=?"),
      expected_rev + 1, l->TokenHash, l->HolderUserID, l->HolderName, l->HolderClient, l->HolderLabel, l->StorageID,
      l->Path, l->TakenMs, l->LeaseMs, l->ActiveMs, l->IdleSeconds, l->IndexStartedMs, l->FirstGen, l->LastGen,
      l->EndedTokenHash, l->EndedReason, l->EndedBy, l->EndedMs, l->TenantID, l->VaultID, expected_rev);
}

base::Result<int64_t> VaultLockSQL::GetVaultIdleMinutes(const base::Context& ctx, int64_t user_id) const {
  int64_t minutes = 0;
  auto st =
      Conn(ctx, Pool).QueryRow(ctx, q("SELECT idle_minutes FROM vault_prefs WHERE user_id=?"), user_id).Scan(minutes);
  if (!st) {
    if (base::Is(st.error(), sql::kErrNoRows)) return int64_t{0};
    return base::Fail(base::Wrap(st.error(), "get vault idle minutes"));
  }
  return minutes;
}

base::Result<int64_t> VaultLockSQL::updateIdle(const base::Context& ctx, int64_t user_id, int64_t minutes) const {
  return counted(Conn(ctx, Pool).Exec(
                     ctx, q("UPDATE vault_prefs SET idle_minutes=?, updated_at=CURRENT_TIMESTAMP WHERE user_id=?"),
                     minutes, user_id),
                 "update vault idle minutes");
}

base::Status VaultLockSQL::SetVaultIdleMinutes(const base::Context& ctx, int64_t user_id, int64_t minutes) const {
  if (TRY(updateIdle(ctx, user_id, minutes)) > 0) return base::Ok();
  auto ins =
      Conn(ctx, Pool).Exec(ctx, q("INSERT INTO vault_prefs (user_id, idle_minutes) VALUES (?, ?)"), user_id, minutes);
  if (ins) return base::Ok();
  int64_t present = 0;
  auto st = Conn(ctx, Pool).QueryRow(ctx, q("SELECT COUNT(*) FROM vault_prefs WHERE user_id=?"), user_id).Scan(present);
  if (!st || present == 0) return base::Fail(base::Wrap(ins.error(), "insert vault idle minutes"));
  TRY(updateIdle(ctx, user_id, minutes));
  return base::Ok();
}

// ---- end-to-end requests ---------------------------------------------------------

base::Result<std::string> NewE2ERequestKey() {
  static constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string raw = TRY(crypto::RandomBytes(26));
  std::string key(26, 'A');
  for (size_t i = 0; i < raw.size(); ++i) key[i] = kBase32[static_cast<unsigned char>(raw[i]) & 0x1f];
  return key;
}

base::Result<model::E2ERequest> E2ERequestSQL::CreateE2ERequest(const base::Context& ctx,
                                                                const model::E2ERequest* r) const {
  if (r == nullptr || r->UserID == 0 || r->StorageID == 0) return base::Fail("e2e request: missing person or storage");
  if (r->Kind != "file" && r->Kind != "folder" && r->Kind != "new_folder")
    return base::Fail(base::Errorf("e2e request: kind {} is not folder, new_folder or file", base::Quote(r->Kind)));
  if (base::IsZero(r->ExpiresAt)) return base::Fail("e2e request: missing expiry");
  std::string key = TRY(NewE2ERequestKey());
  const base::Time now = base::Now();
  auto res = Conn(ctx, Pool).Exec(
      ctx,
      q("INSERT INTO e2e_requests (request_key, provider_id, user_id, requester, storage_id, path, kind, reason,"
        " status, expires_at, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
      key, collabOptInt(r->ProviderID), r->UserID, r->Requester, r->StorageID, r->Path, r->Kind, r->Reason,
      r->Status.empty() ? std::string("pending") : r->Status, t(r->ExpiresAt), t(now), t(now));
  if (!res) return base::Fail(base::Wrap(res.error(), "insert e2e request"));
  sql::Row row = Conn(ctx, Pool).QueryRow(ctx, q(std::string(kE2ERequestSelect) + " WHERE request_key=?"), key);
  return scanE2ERequest(row);
}

base::Result<model::E2ERequest> E2ERequestSQL::GetE2ERequest(const base::Context& ctx, int64_t id) const {
  sql::Row row = Conn(ctx, Pool).QueryRow(ctx, q(std::string(kE2ERequestSelect) + " WHERE id=?"), id);
  return scanE2ERequest(row);
}

base::Result<std::vector<model::E2ERequest>> E2ERequestSQL::ListE2ERequests(const base::Context& ctx,
                                                                            const model::E2ERequestFilter& f) const {
  std::vector<std::string> where;
  std::vector<sql::Value> args;
  if (f.ProviderID) {
    where.push_back("provider_id=?");
    args.emplace_back(*f.ProviderID);
  }
  if (f.UserID) {
    where.push_back("user_id=?");
    args.emplace_back(*f.UserID);
  }
  if (!f.Status.empty()) {
    where.push_back("status=?");
    args.emplace_back(f.Status);
  }
  const bool expiring = !base::IsZero(f.ExpiresBefore);
  if (expiring) {
    where.push_back("expires_at<=?");
    args.push_back(t(f.ExpiresBefore));
  }
  std::string stmt(kE2ERequestSelect);
  if (!where.empty()) stmt += " WHERE " + fmt::format("{}", fmt::join(where, " AND "));
  stmt += expiring ? " ORDER BY expires_at, id" : " ORDER BY id DESC";
  args.emplace_back(f.Limit >= 1 && f.Limit <= kE2EListMax ? f.Limit : kE2EListMax);
  stmt += " LIMIT ?";
  return queryRows<model::E2ERequest>(ctx, Pool, scanE2ERequest, "list e2e requests", q(stmt), args);
}

base::Result<model::E2ERequest> E2ERequestSQL::FindApprovedE2ERequest(const base::Context& ctx, int64_t user_id,
                                                                      int64_t storage_id, std::string_view path,
                                                                      std::string_view kind, base::Time now) const {
  sql::Row row = Conn(ctx, Pool).QueryRow(
      ctx,
      q(std::string(kE2ERequestSelect) +
        " WHERE user_id=? AND storage_id=? AND path=? AND kind=? AND status='approved' AND expires_at>?"
        " ORDER BY expires_at, id LIMIT 1"),
      user_id, storage_id, path, kind, t(now));
  return scanE2ERequest(row);
}

base::Result<bool> E2ERequestSQL::UpdateE2ERequest(const base::Context& ctx, const model::E2ERequest* r,
                                                   std::string_view expected_status) const {
  if (r == nullptr || r->ID == 0 || base::IsZero(r->ExpiresAt)) return base::Fail("e2e request: missing id or expiry");
  std::string stmt =
      "UPDATE e2e_requests SET status=?, decided_by=?, decider=?, decided_at=?, decision_note=?, expires_at=?,"
      " used_at=?, updated_at=? WHERE id=?";
  std::vector<sql::Value> args{sql::Value(r->Status),
                               collabOptInt(r->DecidedBy),
                               sql::Value(r->Decider),
                               t(r->DecidedAt),
                               sql::Value(r->DecisionNote),
                               t(r->ExpiresAt),
                               t(r->UsedAt),
                               t(base::Now()),
                               sql::Value(r->ID)};
  if (!expected_status.empty()) {
    stmt += " AND status=?";
    args.emplace_back(std::string(expected_status));
  }
  auto res = Conn(ctx, Pool).Exec(ctx, q(stmt), args);
  return TRY(counted(res, "update e2e request")) > 0;
}

}  // namespace tavmo::db
