// API tokens: issued digests, their scopes, labels and kinds.
#include <fmt/format.h>

#include "base/strings.h"
#include "catalogue/db/sqlstore/rows.h"
#include "catalogue/db/sqlstore/dialect.h"
#include "catalogue/db/sqlstore/store.h"

namespace tavmo::db::sqlstore {

const std::string_view kAPITokenColumns =
    "id, user_id, label, token_hash, scopes, COALESCE(usernames, ''), COALESCE(kind, 'app'), COALESCE(source, ''), "
    "last_used_at, expires_at, created_at";

namespace {

// "user" when the trimmed kind is exactly that, else "app".
std::string tokenKind(std::string_view kind) { return base::TrimSpace(kind) == "user" ? "user" : "app"; }

std::string tokenSelect(std::string_view where) {
  return fmt::format("SELECT {} FROM api_tokens {}", kAPITokenColumns, where);
}

}  // namespace

base::Result<model::APIToken> ScanAPIToken(sql::RowScanner& row) {
  model::APIToken t;
  TRY(row.Scan(t.ID, t.UserID, t.Label, t.TokenHash, t.Scopes, t.Usernames, t.Kind, t.Source, t.LastUsedAt,
               t.ExpiresAt, t.CreatedAt));
  t.Kind = tokenKind(t.Kind);
  return t;
}

base::Result<model::APIToken> Store::CreateAPIToken(const base::Context& ctx, const model::APIToken& token) {
  model::APIToken t = token;
  t.Kind = tokenKind(token.Kind);
  auto res = TRY(InsertID(
      ctx, *this,
      "INSERT INTO api_tokens (user_id, label, token_hash, scopes, usernames, kind, source, expires_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      t.UserID, t.Label, t.TokenHash, t.Scopes, t.Usernames, t.Kind, t.Source, t.ExpiresAt));
  t.ID = res;
  t.CreatedAt = base::Now();
  return t;
}

base::Result<model::APIToken> Store::GetAPITokenByHash(const base::Context& ctx, std::string_view token_hash) {
  sql::Row row = Conn(ctx, db_).QueryRow(ctx, tokenSelect("WHERE token_hash=?"), token_hash);
  return ExactMatch(ScanAPIToken(row), &model::APIToken::TokenHash, token_hash);
}

base::Result<model::APIToken> Store::GetAPITokenByID(const base::Context& ctx, int64_t id) {
  sql::Row row = Conn(ctx, db_).QueryRow(ctx, tokenSelect("WHERE id=?"), id);
  return ScanAPIToken(row);
}

base::Result<std::vector<model::APIToken>> Store::ListAPITokens(const base::Context& ctx) {
  auto rows = TRY(Conn(ctx, db_).Query(ctx, tokenSelect("ORDER BY created_at DESC, id DESC")));
  return CollectRows(rows, &ScanAPIToken);
}

base::Result<std::vector<model::APIToken>> Store::ListAPITokensByUser(const base::Context& ctx, int64_t user_id) {
  auto rows =
      TRY(Conn(ctx, db_).Query(ctx, tokenSelect("WHERE user_id=? ORDER BY created_at DESC, id DESC"), user_id));
  return CollectRows(rows, &ScanAPIToken);
}

base::Result<void> Store::TouchAPIToken(const base::Context& ctx, int64_t id) {
  TRY(Conn(ctx, db_).Exec(ctx, "UPDATE api_tokens SET last_used_at=CURRENT_TIMESTAMP WHERE id=?", id));
  return base::Ok();
}

base::Result<void> Store::UpdateAPITokenMeta(const base::Context& ctx, int64_t id, const OptString& label,
                                             const OptString& usernames, const OptString& kind) {
  if (label) TRY(Conn(ctx, db_).Exec(ctx, "UPDATE api_tokens SET label=? WHERE id=?", *label, id));
  if (usernames) TRY(Conn(ctx, db_).Exec(ctx, "UPDATE api_tokens SET usernames=? WHERE id=?", *usernames, id));
  if (kind) TRY(Conn(ctx, db_).Exec(ctx, "UPDATE api_tokens SET kind=? WHERE id=?", tokenKind(*kind), id));
  return base::Ok();
}

base::Result<void> Store::UpdateAPITokenScopes(const base::Context& ctx, int64_t id, std::string_view scopes) {
  TRY(Conn(ctx, db_).Exec(ctx, "UPDATE api_tokens SET scopes=? WHERE id=?", scopes, id));
  return base::Ok();
}

base::Result<void> Store::DeleteAPIToken(const base::Context& ctx, int64_t id) {
  TRY(Conn(ctx, db_).Exec(ctx, "DELETE FROM api_tokens WHERE id=?", id));
  return base::Ok();
}

base::Result<void> Store::DeleteAPITokenForUser(const base::Context& ctx, int64_t id, int64_t user_id) {
  TRY(Conn(ctx, db_).Exec(ctx, "DELETE FROM api_tokens WHERE id=? AND user_id=?", id, user_id));
  return base::Ok();
}

}  // namespace tavmo::db::sqlstore
