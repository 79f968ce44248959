#include "catalogue/db/coedit.h"

#include <fmt/format.h>

#include <array>

#include "catalogue/db/tx.h"

namespace tavmo::db {
namespace {

constexpr std::string_view kCoEditSessionColumns =
    "sid, doc_key, storage_id, path, app, build, base_sig, saved_sig, saved_to, key_mode, sealed_key, user_salt, rev,"
    " head, changes_head, saved_through, log_bytes, blob_bytes, has_base, members, next_client, next_index,"
    " lease_holder, lease_until_ms, created_ms, active_ms";
constexpr std::string_view kCoEditMemberColumns =
    "sid, client, token_hash, user_id, user_ref, name, index_user, can_edit, join_seq, last_ctr, seen_ms";

base::Result<model::CoEditSession> scanCoEditSession(sql::RowScanner& row) {
  model::CoEditSession s;
  int64_t has_base = 0;
  TRY(row.Scan(s.SID, s.DocKey, s.StorageID, s.Path, s.App, s.Build, s.BaseSig, s.SavedSig, s.SavedTo, s.KeyMode,
               s.SealedKey, s.UserSalt, s.Rev, s.Head, s.ChangesHead, s.SavedThrough, s.LogBytes, s.BlobBytes, has_base,
               s.Members, s.NextClient, s.NextIndex, s.LeaseHolder, s.LeaseUntilMs, s.CreatedMs, s.ActiveMs));
  s.HasBase = has_base != 0;
  return s;
}

base::Result<model::CoEditMember> scanCoEditMember(sql::RowScanner& row) {
  model::CoEditMember m;
  int64_t can_edit = 0;
  TRY(row.Scan(m.SID, m.Client, m.TokenHash, m.UserID, m.UserRef, m.Name, m.IndexUser, can_edit, m.JoinSeq, m.LastCtr,
               m.SeenMs));
  m.CanEdit = can_edit != 0;
  return m;
}

base::Result<model::CoEditEntry> scanCoEditEntry(sql::RowScanner& row) {
  model::CoEditEntry e;
  std::optional<sql::Bytes> ct;
  TRY(row.Scan(e.SID, e.Seq, e.Kind, e.Client, e.AtMs, e.Ctr, ct, e.Member, e.Through, e.Sig));
  if (ct) e.CT = std::move(ct->data);
  return e;
}

base::Result<model::CoEditBlob> scanCoEditBlob(sql::RowScanner& row) {
  model::CoEditBlob b;
  TRY(row.Scan(b.SID, b.Name, b.Size, b.SHA256, b.CreatedMs));
  return b;
}

base::Result<model::CoEditCursor> scanCoEditCursor(sql::RowScanner& row) {
  model::CoEditCursor c;
  std::optional<sql::Bytes> ct;
  TRY(row.Scan(c.SID, c.Client, c.Ctr, ct, c.AtMs));
  if (ct) c.CT = std::move(ct->data);
  return c;
}

// A row reader whose failures read "<label>: <cause>", as the list's own
// query failure does.
template <class T>
RowReader<T> coEditRows(base::Result<T> (*scan)(sql::RowScanner&), std::string_view label) {
  return [scan, label](sql::RowScanner& row) -> base::Result<T> {
    auto rec = scan(row);
    if (!rec) return base::Fail(base::Wrap(rec.error(), label));
    return rec;
  };
}

}  // namespace

std::string CoEditSQL::q(std::string_view stmt) const { return Placeholders ? Placeholders(stmt) : std::string(stmt); }

base::Result<std::optional<model::CoEditSession>> CoEditSQL::sessionWhere(const base::Context& ctx,
                                                                          std::string_view column,
                                                                          std::string_view value) const {
  return queryRow<model::CoEditSession>(
      ctx, Pool, scanCoEditSession, "get coedit session",
      q(fmt::format("SELECT {} FROM coedit_sessions WHERE {}=?", kCoEditSessionColumns, column)), value);
}

base::Result<std::optional<model::CoEditSession>> CoEditSQL::GetCoEditSession(const base::Context& ctx,
                                                                              std::string_view sid) const {
  return sessionWhere(ctx, "sid", sid);
}

base::Result<std::optional<model::CoEditSession>> CoEditSQL::GetCoEditSessionByDoc(const base::Context& ctx,
                                                                                   std::string_view doc_key) const {
  return sessionWhere(ctx, "doc_key", doc_key);
}

base::Result<bool> CoEditSQL::InsertCoEditSession(const base::Context& ctx, model::CoEditSession* s) const {
  if (s == nullptr || s->SID.empty() || s->DocKey.empty()) return base::Fail("coedit session: missing id or document");
  std::string stmt = q(fmt::format("INSERT INTO coedit_sessions ({}) VALUES ({})", kCoEditSessionColumns,
                                   "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?"));
  std::array<sql::Value, 25> args{
      sql::Value(s->SID),         sql::Value(s->DocKey),       sql::Value(s->StorageID),
      sql::Value(s->Path),        sql::Value(s->App),          sql::Value(s->Build),
      sql::Value(s->BaseSig),     sql::Value(s->SavedSig),     sql::Value(s->SavedTo),
      sql::Value(s->KeyMode),     sql::Value(s->SealedKey),    sql::Value(s->UserSalt),
      sql::Value(s->Head),        sql::Value(s->ChangesHead),  sql::Value(s->SavedThrough),
      sql::Value(s->LogBytes),    sql::Value(s->BlobBytes),    sql::Value(int64_t{s->HasBase ? 1 : 0}),
      sql::Value(s->Members),     sql::Value(s->NextClient),   sql::Value(s->NextIndex),
      sql::Value(s->LeaseHolder), sql::Value(s->LeaseUntilMs), sql::Value(s->CreatedMs),
      sql::Value(s->ActiveMs)};
  const std::string& driver = Pool.DriverName();
  if (driver == "sqlite3" || driver == "postgres") {
    // A taken sid or document key inserts nothing and keeps the transaction usable.
    return insertFirst(ctx, Pool, "insert coedit session", s->Rev, stmt, args);
  }
  auto res = Conn(ctx, Pool).Exec(ctx, stmt, args);
  if (res) {
    s->Rev = 1;
    return true;
  }
  // Another caller may have created the session first.
  auto by_doc = GetCoEditSessionByDoc(ctx, s->DocKey);
  if (by_doc && *by_doc) return false;
  auto by_sid = GetCoEditSession(ctx, s->SID);
  if (by_sid && *by_sid) return false;
  return base::Fail(base::Wrap(res.error(), "insert coedit session"));
}

base::Result<bool> CoEditSQL::UpdateCoEditSession(const base::Context& ctx, model::CoEditSession* s,
                                                  int64_t expected_rev) const {
  if (s == nullptr || s->SID.empty()) return base::Fail("coedit session: missing id");
  return updateAtRev(
      ctx, Pool, "update coedit session", s->Rev, expected_rev,
      q("UPDATE coedit_sessions SET rev=?, build=?, base_sig=?, saved_sig=?, saved_to=?, sealed_key=?, head=?,"
        " changes_head=?, saved_through=?, log_bytes=?, blob_bytes=?, has_base=?, members=?, next_client=?,"
        " next_index=?, lease_holder=?, lease_until_ms=?, active_ms=?, updated_at=CURRENT_TIMESTAMP"
        " WHERE sid=? AND rev=?"),
      expected_rev + 1, s->Build, s->BaseSig, s->SavedSig, s->SavedTo, s->SealedKey, s->Head, s->ChangesHead,
      s->SavedThrough, s->LogBytes, s->BlobBytes, int64_t{s->HasBase ? 1 : 0}, s->Members, s->NextClient, s->NextIndex,
      s->LeaseHolder, s->LeaseUntilMs, s->ActiveMs, s->SID, expected_rev);
}

base::Status CoEditSQL::DeleteCoEditSession(const base::Context& ctx, std::string_view sid) const {
  for (std::string_view table :
       {"coedit_entries", "coedit_members", "coedit_blobs", "coedit_cursors", "coedit_sessions"}) {
    auto res = Conn(ctx, Pool).Exec(ctx, q(fmt::format("DELETE FROM {} WHERE sid=?", table)), sid);
    if (!res) return base::Fail(base::Wrapf(res.error(), "delete coedit session ({})", table));
  }
  return base::Ok();
}

base::Result<std::vector<model::CoEditSession>> CoEditSQL::ListIdleCoEditSessions(const base::Context& ctx,
                                                                                  int64_t limit) const {
  if (limit <= 0) limit = 100;
  return queryRows<model::CoEditSession>(
      ctx, Pool, coEditRows(scanCoEditSession, "list idle coedit sessions"), "list idle coedit sessions",
      q(fmt::format("SELECT {} FROM coedit_sessions WHERE members=0 ORDER BY active_ms LIMIT ?",
                    kCoEditSessionColumns)),
      limit);
}

base::Result<std::vector<model::CoEditMember>> CoEditSQL::ListCoEditMembers(const base::Context& ctx,
                                                                            std::string_view sid) const {
  return queryRows<model::CoEditMember>(
      ctx, Pool, coEditRows(scanCoEditMember, "list coedit members"), "list coedit members",
      q(fmt::format("SELECT {} FROM coedit_members WHERE sid=? ORDER BY join_seq", kCoEditMemberColumns)), sid);
}

base::Result<std::optional<model::CoEditMember>> CoEditSQL::GetCoEditMember(const base::Context& ctx,
                                                                            std::string_view sid,
                                                                            std::string_view client) const {
  return queryRow<model::CoEditMember>(
      ctx, Pool, scanCoEditMember, "get coedit member",
      q(fmt::format("SELECT {} FROM coedit_members WHERE sid=? AND client=?", kCoEditMemberColumns)), sid, client);
}

base::Status CoEditSQL::InsertCoEditMember(const base::Context& ctx, const model::CoEditMember* m) const {
  if (m == nullptr || m->SID.empty() || m->Client.empty())
    return base::Fail("coedit member: missing session or client");
  auto res = Conn(ctx, Pool).Exec(
      ctx,
      q(fmt::format("INSERT INTO coedit_members ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", kCoEditMemberColumns)),
      m->SID, m->Client, m->TokenHash, m->UserID, m->UserRef, m->Name, m->IndexUser, int64_t{m->CanEdit ? 1 : 0},
      m->JoinSeq, m->LastCtr, m->SeenMs);
  if (!res) return base::Fail(base::Wrap(res.error(), "insert coedit member"));
  return base::Ok();
}

base::Status CoEditSQL::SetCoEditMemberCounter(const base::Context& ctx, std::string_view sid, std::string_view client,
                                               int64_t counter) const {
  auto res = Conn(ctx, Pool).Exec(ctx, q("UPDATE coedit_members SET last_ctr=? WHERE sid=? AND client=?"), counter, sid,
                                  client);
  if (!res) return base::Fail(base::Wrap(res.error(), "set coedit member counter"));
  return base::Ok();
}

base::Result<bool> CoEditSQL::TouchCoEditMember(const base::Context& ctx, std::string_view sid, std::string_view client,
                                                int64_t seen_ms) const {
  auto res = Conn(ctx, Pool).Exec(ctx, q("UPDATE coedit_members SET seen_ms=? WHERE sid=? AND client=?"), seen_ms, sid,
                                  client);
  if (!res) return base::Fail(base::Wrap(res.error(), "touch coedit member"));
  auto n = res->RowsAffected();
  if (n && *n > 0) return true;
  // No row, or an engine that counts only changed rows saw the same value.
  auto m = TRY(GetCoEditMember(ctx, sid, client));
  return m.has_value();
}

base::Result<bool> CoEditSQL::DeleteCoEditMember(const base::Context& ctx, std::string_view sid,
                                                 std::string_view client) const {
  auto res = Conn(ctx, Pool).Exec(ctx, q("DELETE FROM coedit_members WHERE sid=? AND client=?"), sid, client);
  if (!res) return base::Fail(base::Wrap(res.error(), "delete coedit member"));
  bool removed = TRY(res->RowsAffected()) > 0;
  auto cur = Conn(ctx, Pool).Exec(ctx, q("DELETE FROM coedit_cursors WHERE sid=? AND client=?"), sid, client);
  if (!cur) return base::Fail(base::Wrap(cur.error(), "delete coedit cursor"));
  return removed;
}

base::Result<std::vector<model::CoEditMember>> CoEditSQL::ListStaleCoEditMembers(const base::Context& ctx,
                                                                                 int64_t before_ms,
                                                                                 int64_t limit) const {
  if (limit <= 0) limit = 100;
  return queryRows<model::CoEditMember>(
      ctx, Pool, coEditRows(scanCoEditMember, "list coedit members"), "list coedit members",
      q(fmt::format("SELECT {} FROM coedit_members WHERE seen_ms<? ORDER BY seen_ms LIMIT ?", kCoEditMemberColumns)),
      before_ms, limit);
}

base::Status CoEditSQL::InsertCoEditEntry(const base::Context& ctx, const model::CoEditEntry* e) const {
  if (e == nullptr || e->SID.empty() || e->Seq < 1) return base::Fail("coedit entry: missing session or seq");
  sql::Value ct = e->CT.empty() ? sql::Value() : sql::Value(sql::Bytes{e->CT});
  std::array<sql::Value, 10> args{sql::Value(e->SID),
                                  sql::Value(e->Seq),
                                  sql::Value(e->Kind),
                                  sql::Value(e->Client),
                                  sql::Value(e->AtMs),
                                  sql::Value(e->Ctr),
                                  ct,
                                  sql::Value(e->Member),
                                  sql::Value(e->Through),
                                  sql::Value(e->Sig)};
  auto res = Conn(ctx, Pool).Exec(ctx,
                                  q("INSERT INTO coedit_entries (sid, seq, kind, client, at_ms, ctr, ct, member,"
                                    " through, sig) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
                                  args);
  if (!res) return base::Fail(base::Wrap(res.error(), "insert coedit entry"));
  return base::Ok();
}

base::Result<std::vector<model::CoEditEntry>> CoEditSQL::ListCoEditEntries(const base::Context& ctx,
                                                                           std::string_view sid, int64_t after_seq,
                                                                           int64_t limit) const {
  if (limit <= 0) limit = 256;
  return queryRows<model::CoEditEntry>(
      ctx, Pool, coEditRows(scanCoEditEntry, "list coedit entries"), "list coedit entries",
      q("SELECT sid, seq, kind, client, at_ms, ctr, ct, member, through, sig FROM coedit_entries"
        " WHERE sid=? AND seq>? ORDER BY seq LIMIT ?"),
      sid, after_seq, limit);
}

base::Result<bool> CoEditSQL::InsertCoEditBlob(const base::Context& ctx, const model::CoEditBlob* b) const {
  if (b == nullptr || b->SID.empty() || b->Name.empty()) return base::Fail("coedit blob: missing session or name");
  const std::string stmt = q("INSERT INTO coedit_blobs (sid, name, size, sha256, created_ms) VALUES (?, ?, ?, ?, ?)");
  const std::string& driver = Pool.DriverName();
  if (driver == "sqlite3" || driver == "postgres") {
    // A taken name inserts nothing and keeps the caller's transaction
    // usable (PostgreSQL aborts one whose statement failed).
    int64_t unused = 0;
    return insertFirst(ctx, Pool, "insert coedit blob", unused, stmt, b->SID, b->Name, b->Size, b->SHA256,
                       b->CreatedMs);
  }
  auto res = Conn(ctx, Pool).Exec(ctx, stmt, b->SID, b->Name, b->Size, b->SHA256, b->CreatedMs);
  if (res) return true;
  auto now = GetCoEditBlob(ctx, b->SID, b->Name);
  if (now && *now) return false;
  return base::Fail(base::Wrap(res.error(), "insert coedit blob"));
}

base::Result<std::optional<model::CoEditBlob>> CoEditSQL::GetCoEditBlob(const base::Context& ctx, std::string_view sid,
                                                                        std::string_view name) const {
  return queryRow<model::CoEditBlob>(
      ctx, Pool, scanCoEditBlob, "get coedit blob",
      q("SELECT sid, name, size, sha256, created_ms FROM coedit_blobs WHERE sid=? AND name=?"), sid, name);
}

base::Result<int64_t> CoEditSQL::updateCursor(const base::Context& ctx, const model::CoEditCursor& c) const {
  auto res = Conn(ctx, Pool).Exec(ctx, q("UPDATE coedit_cursors SET ctr=?, ct=?, at_ms=? WHERE sid=? AND client=?"),
                                  c.Ctr, sql::Bytes{c.CT}, c.AtMs, c.SID, c.Client);
  if (!res) return base::Fail(base::Wrap(res.error(), "update coedit cursor"));
  auto n = res->RowsAffected();
  if (!n) return base::Fail(base::Wrap(n.error(), "update coedit cursor"));
  return *n;
}

base::Status CoEditSQL::PutCoEditCursor(const base::Context& ctx, const model::CoEditCursor* c) const {
  if (c == nullptr || c->SID.empty() || c->Client.empty())
    return base::Fail("coedit cursor: missing session or client");
  if (TRY(updateCursor(ctx, *c)) > 0) return base::Ok();
  auto ins =
      Conn(ctx, Pool).Exec(ctx, q("INSERT INTO coedit_cursors (sid, client, ctr, ct, at_ms) VALUES (?, ?, ?, ?, ?)"),
                           c->SID, c->Client, c->Ctr, sql::Bytes{c->CT}, c->AtMs);
  if (ins) return base::Ok();
  // A concurrent first write of the same cursor: write over it.
  TRY(updateCursor(ctx, *c));
  return base::Ok();
}

base::Result<std::vector<model::CoEditCursor>> CoEditSQL::ListCoEditCursors(const base::Context& ctx,
                                                                            std::string_view sid,
                                                                            int64_t after_ms) const {
  return queryRows<model::CoEditCursor>(ctx, Pool, coEditRows(scanCoEditCursor, "list coedit cursors"),
                                        "list coedit cursors",
                                        q("SELECT sid, client, ctr, ct, at_ms FROM coedit_cursors"
                                          " WHERE sid=? AND at_ms>? ORDER BY at_ms"),
                                        sid, after_ms);
}

}  // namespace tavmo::db
