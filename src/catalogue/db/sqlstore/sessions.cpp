// Sign-in sessions. Tokens arrive already hashed by the sign-in code; the
// store keeps and compares them as given. A session is live while its
// expiry, an instant bound in UTC, is later than the database's clock.
#include "catalogue/db/sqlstore/rows.h"
#include "catalogue/db/sqlstore/dialect.h"
#include "catalogue/db/sqlstore/store.h"

namespace tavmo::db::sqlstore {

base::Result<model::Session> Store::CreateSession(const base::Context& ctx, int64_t user_id, std::string_view token,
                                                  Time expires_at, std::string_view ip, std::string_view user_agent) {
  auto res = TRY(InsertID(
      ctx, *this,
      "INSERT INTO sessions (user_id, token, expires_at, ip, user_agent) VALUES (?, ?, ?, ?, ?)", user_id, token,
      expires_at, ip, user_agent));
  model::Session s;
  s.ID = res;
  s.UserID = user_id;
  s.Token = std::string(token);
  s.ExpiresAt = expires_at;
  s.IP = std::string(ip);
  s.UserAgent = std::string(user_agent);
  s.CreatedAt = base::Now();
  return s;
}

base::Result<model::Session> Store::GetSessionByToken(const base::Context& ctx, std::string_view token) {
  model::Session s;
  TRY(Conn(ctx, db_)
          .QueryRow(ctx,
                    "SELECT id, user_id, token, expires_at, COALESCE(ip, ''), COALESCE(user_agent, ''), created_at"
                    " FROM sessions WHERE token=? AND expires_at>CURRENT_TIMESTAMP",
                    token)
          .Scan(s.ID, s.UserID, s.Token, s.ExpiresAt, s.IP, s.UserAgent, s.CreatedAt));
  return s;
}

base::Result<void> Store::DeleteSession(const base::Context& ctx, std::string_view token) {
  TRY(Conn(ctx, db_).Exec(ctx, "DELETE FROM sessions WHERE token=?", token));
  return base::Ok();
}

base::Result<void> Store::SetSessionIDToken(const base::Context& ctx, std::string_view token,
                                            std::string_view id_token) {
  TRY(Conn(ctx, db_).Exec(ctx, "UPDATE sessions SET id_token=? WHERE token=?", id_token, token));
  return base::Ok();
}

base::Result<std::string> Store::GetSessionIDToken(const base::Context& ctx, std::string_view token) {
  std::optional<std::string> id_token;
  auto st = Conn(ctx, db_).QueryRow(ctx, "SELECT id_token FROM sessions WHERE token=?", token).Scan(id_token);
  if (!st && !base::Is(st.error(), sql::kErrNoRows)) return base::Fail(st.error());
  return id_token.value_or("");
}

base::Result<void> Store::DeleteSessionsForUser(const base::Context& ctx, int64_t user_id,
                                                std::string_view keep_token) {
  if (keep_token.empty()) {
    TRY(Conn(ctx, db_).Exec(ctx, "DELETE FROM sessions WHERE user_id=?", user_id));
  } else {
    TRY(Conn(ctx, db_).Exec(ctx, "DELETE FROM sessions WHERE user_id=? AND token<>?", user_id, keep_token));
  }
  return base::Ok();
}

base::Result<int64_t> Store::CountActiveSessions(const base::Context& ctx) {
  int64_t n = 0;
  TRY(Conn(ctx, db_).QueryRow(ctx, "SELECT COUNT(*) FROM sessions WHERE expires_at>CURRENT_TIMESTAMP").Scan(n));
  return n;
}

base::Result<void> Store::DeleteExpiredSessions(const base::Context& ctx) {
  TRY(Conn(ctx, db_).Exec(ctx, "DELETE FROM sessions WHERE expires_at<=CURRENT_TIMESTAMP"));
  return base::Ok();
}

base::Result<void> Store::DeleteSettingsWithPrefix(const base::Context& ctx, std::string_view prefix) {
  // Every key begins with the empty text: refuse it rather than wipe the table.
  if (prefix.empty()) return base::Fail("sqlite: delete settings: an empty prefix would remove every setting");
  // SUBSTR counts characters, not bytes.
  int64_t chars = 0;
  for (char c : prefix)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
  TRY(Conn(ctx, db_).Exec(ctx, "DELETE FROM settings WHERE SUBSTR(setting_key, 1, ?)=?", chars, prefix));
  return base::Ok();
}

}  // namespace tavmo::db::sqlstore
