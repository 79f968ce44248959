// Accounts: creation, lookups, field setters and deletion with share links.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "catalogue/db/sqlstore/rows.h"
#include "catalogue/db/sqlstore/dialect.h"
#include "catalogue/db/sqlstore/store.h"
#include "catalogue/identity/identity.h"
#include "lib/json/json.h"

namespace tavmo::db::sqlstore {
namespace {

std::string UserSelect(std::string_view where) { return fmt::format("SELECT {} FROM users {}", kUserColumns, where); }

// E-mail addresses are kept and compared in their normal form (trimmed,
// lower-cased) on every engine. MySQL's case- and accent-insensitive
// collation would match more, so there the index finds the candidates and
// a binary comparison decides.
std::string emailIs(const Store& s, std::string_view column) {
  if (!s.mysql()) return fmt::format("{}=?", column);
  return fmt::format("{0}=? AND CAST({0} AS BINARY)=CAST(? AS BINARY)", column);
}

base::Result<model::User> userWhereEmail(const base::Context& ctx, const Store& s, std::string_view extra_where,
                                         std::optional<int64_t> provider_id, std::string_view email) {
  const std::string norm = identity::Normalize(email);
  std::vector<sql::Value> args;
  if (provider_id) args.push_back(sql::ToValue(*provider_id));
  args.push_back(sql::ToValue(norm));
  if (s.mysql()) args.push_back(sql::ToValue(norm));
  std::string stmt = UserSelect(fmt::format("WHERE {}{}", extra_where, emailIs(s, "email")));
  sql::Row row = Conn(ctx, s.db()).QueryRow(ctx, stmt, args);
  return ScanUser(row);
}

// Sets columns of one account; an id that matches no row is no error.
base::Status setUserColumns(const base::Context& ctx, const Store& s, int64_t user_id, std::string_view set,
                            std::vector<sql::Value> args) {
  args.push_back(sql::ToValue(user_id));
  TRY(Conn(ctx, s.db()).Exec(ctx, fmt::format("UPDATE users SET {} WHERE id=?", set), args));
  return base::Ok();
}

}  // namespace

base::Result<model::User> Store::CreateUser(const base::Context& ctx, std::string_view email,
                                            std::string_view password_hash, std::string_view role,
                                            std::string_view locale, std::string_view timezone) {
  int64_t id = TRY(InsertID(
      ctx, *this,
      "INSERT INTO users (email, password_hash, role, locale, timezone, provider_id)"
      " VALUES (?, ?, ?, ?, ?, (SELECT id FROM providers WHERE slug='default'))",
      identity::Normalize(email), password_hash, role, locale, timezone));
  return GetUser(ctx, id);
}

base::Result<model::User> Store::GetUser(const base::Context& ctx, int64_t user_id) {
  static const std::string stmt = UserSelect("WHERE id=?");
  sql::Row row = Conn(ctx, db_).QueryRow(ctx, stmt, user_id);
  return ScanUser(row);
}

base::Result<model::User> Store::GetUserByEmail(const base::Context& ctx, std::string_view email) {
  return userWhereEmail(ctx, *this, "", std::nullopt, email);
}

base::Result<model::User> Store::GetUserByUsername(const base::Context& ctx, std::string_view username) {
  static const std::string stmt = UserSelect("WHERE username=?");
  sql::Row row = Conn(ctx, db_).QueryRow(ctx, stmt, username);
  return ScanUser(row);
}

base::Result<model::User> Store::GetUserByDirectoryID(const base::Context& ctx, std::string_view directory_id) {
  if (directory_id.empty()) return base::Fail(sql::kErrNoRows);
  static const std::string stmt = UserSelect("WHERE directory_id=?");
  sql::Row row = Conn(ctx, db_).QueryRow(ctx, stmt, directory_id);
  return ScanUser(row);
}

base::Result<std::optional<model::User>> Store::GetUserByProviderEmail(const base::Context& ctx,
                                                                       int64_t provider_id, std::string_view email) {
  auto u = userWhereEmail(ctx, *this, "provider_id=? AND ", provider_id, email);
  if (!u) {
    if (base::Is(u.error(), sql::kErrNoRows)) return std::optional<model::User>();
    return base::Fail(u.error());
  }
  return std::optional<model::User>(std::move(*u));
}

base::Result<std::vector<model::User>> Store::ListUsers(const base::Context& ctx) {
  static const std::string stmt = UserSelect("ORDER BY id");
  auto rows = TRY(Conn(ctx, db_).Query(ctx, stmt));
  return CollectRows(rows, &ScanUser);
}

base::Result<std::vector<model::User>> Store::ListUsersByProvider(const base::Context& ctx, int64_t provider_id) {
  static const std::string stmt = UserSelect("WHERE provider_id=? ORDER BY id");
  auto rows = TRY(Conn(ctx, db_).Query(ctx, stmt, provider_id));
  return CollectRows(rows, &ScanUser);
}

base::Result<int64_t> Store::CountUsers(const base::Context& ctx) {
  int64_t n = 0;
  TRY(Conn(ctx, db_).QueryRow(ctx, "SELECT COUNT(*) FROM users").Scan(n));
  return n;
}

// ---- single-field setters ----------------------------------------------------

base::Result<void> Store::UpdateUserPassword(const base::Context& ctx, int64_t user_id,
                                             std::string_view password_hash) {
  return setUserColumns(ctx, *this, user_id, "password_hash=?, updated_at=CURRENT_TIMESTAMP", {sql::ToValue(password_hash)});
}
base::Result<void> Store::UpdateUserEmail(const base::Context& ctx, int64_t user_id, std::string_view email) {
  return setUserColumns(ctx, *this, user_id, "email=?, updated_at=CURRENT_TIMESTAMP",
                        {sql::ToValue(identity::Normalize(email))});
}
base::Result<void> Store::UpdateUserDisplayName(const base::Context& ctx, int64_t user_id,
                                                std::string_view display_name) {
  return setUserColumns(ctx, *this, user_id, "display_name=?, updated_at=CURRENT_TIMESTAMP", {sql::ToValue(display_name)});
}
base::Result<void> Store::UpdateUserAvatar(const base::Context& ctx, int64_t user_id, std::string_view avatar_url) {
  return setUserColumns(ctx, *this, user_id, "avatar_url=?, updated_at=CURRENT_TIMESTAMP", {sql::ToValue(avatar_url)});
}
base::Result<void> Store::UpdateUserLocale(const base::Context& ctx, int64_t user_id, std::string_view locale,
                                           std::string_view timezone) {
  return setUserColumns(ctx, *this, user_id, "locale=?, timezone=?, updated_at=CURRENT_TIMESTAMP",
                        {sql::ToValue(locale), sql::ToValue(timezone)});
}
base::Result<void> Store::UpdateUserRole(const base::Context& ctx, int64_t user_id, std::string_view role) {
  return setUserColumns(ctx, *this, user_id, "role=?, admin_by_group=FALSE, updated_at=CURRENT_TIMESTAMP", {sql::ToValue(role)});
}
base::Result<void> Store::SetUserAdminByGroup(const base::Context& ctx, int64_t user_id) {
  return setUserColumns(ctx, *this, user_id, "role='admin', admin_by_group=TRUE, updated_at=CURRENT_TIMESTAMP", {});
}
base::Result<void> Store::SetUserUsername(const base::Context& ctx, int64_t user_id, std::string_view username) {
  return setUserColumns(ctx, *this, user_id, "username=?, updated_at=CURRENT_TIMESTAMP", {sql::ToValue(username)});
}
base::Result<void> Store::SetUserAuthSource(const base::Context& ctx, int64_t user_id, std::string_view source) {
  return setUserColumns(ctx, *this, user_id, "auth_source=?, updated_at=CURRENT_TIMESTAMP", {sql::ToValue(source)});
}
base::Result<void> Store::SetUserAuthDirectory(const base::Context& ctx, int64_t user_id,
                                               std::string_view directory) {
  return setUserColumns(ctx, *this, user_id, "auth_directory=?, updated_at=CURRENT_TIMESTAMP", {sql::ToValue(directory)});
}
base::Result<void> Store::SetUserDirectoryID(const base::Context& ctx, int64_t user_id,
                                             std::string_view directory_id) {
  return setUserColumns(ctx, *this, user_id, "directory_id=?, updated_at=CURRENT_TIMESTAMP", {sql::ToValue(directory_id)});
}
base::Result<void> Store::SetUserEnabledByDirectory(const base::Context& ctx, int64_t user_id, bool enabled) {
  return setUserColumns(ctx, *this, user_id,
                        enabled ? "enabled=TRUE, disabled_reason=NULL" : "enabled=FALSE, disabled_reason='directory'", {});
}
base::Result<void> Store::TouchLastLogin(const base::Context& ctx, int64_t user_id) {
  return setUserColumns(ctx, *this, user_id, "last_login_at=CURRENT_TIMESTAMP", {});
}

base::Result<void> Store::SetTotpPendingSecret(const base::Context& ctx, int64_t user_id, std::string_view secret,
                                               const OptStrings& recovery_codes) {
  nlohmann::json codes = nullptr;
  if (recovery_codes) codes = *recovery_codes;
  return setUserColumns(ctx, *this, user_id,
                        "totp_pending_secret=?, totp_recovery_codes_json=?, updated_at=CURRENT_TIMESTAMP",
                        {sql::ToValue(secret), sql::ToValue(json::Dump(codes))});
}
base::Result<void> Store::ActivateTotp(const base::Context& ctx, int64_t user_id) {
  return setUserColumns(ctx, *this, user_id,
                        "totp_secret=COALESCE(totp_pending_secret, ''), totp_pending_secret=NULL, totp_enabled=TRUE,"
                        " updated_at=CURRENT_TIMESTAMP",
                        {});
}
base::Result<void> Store::ClearTotp(const base::Context& ctx, int64_t user_id) {
  return setUserColumns(ctx, *this, user_id,
                        "totp_secret=NULL, totp_pending_secret=NULL, totp_enabled=FALSE, totp_recovery_codes_json='[]',"
                        " updated_at=CURRENT_TIMESTAMP",
                        {});
}

// ---- tenant move and deletion ------------------------------------------------

base::Result<void> Store::SetUserProvider(const base::Context& ctx, int64_t user_id, int64_t provider_id,
                                          std::string_view subject) {
  TRY(setUserColumns(ctx, *this, user_id,
                     "provider_id=?, oidc_subject=?, oidc_issuer=CASE WHEN ?='' THEN NULL ELSE oidc_issuer END,"
                     " updated_at=CURRENT_TIMESTAMP",
                     {sql::ToValue(provider_id), sql::ToValue(subject), sql::ToValue(subject)}));
  return DropForeignMemberships(ctx, user_id, provider_id);
}

base::Result<int64_t> Store::DeleteUserWithLinks(const base::Context& ctx, int64_t user_id) {
  // App pages (a plug-in's page of its own) outlive their creator.
  static constexpr std::string_view kNotAppPage = "NOT (plugin_id>0 AND page_id<>'')";
  int64_t live = 0;
  TRY(RunInTx(ctx, db_, [&](const base::Context& tx) -> base::Status {
    TRY(Conn(tx, db_).QueryRow(tx,
                               fmt::format("SELECT COUNT(*) FROM shares WHERE created_by=? AND {} AND"
                                           " (expires_at IS NULL OR expires_at>CURRENT_TIMESTAMP)",
                                           kNotAppPage),
                               user_id)
            .Scan(live));
    TRY(Conn(tx, db_).Exec(tx, fmt::format("DELETE FROM shares WHERE created_by=? AND {}", kNotAppPage), user_id));
    TRY(Conn(tx, db_).Exec(tx, "DELETE FROM users WHERE id=?", user_id));
    return base::Ok();
  }));
  return live;
}

base::Result<void> Store::DeleteUser(const base::Context& ctx, int64_t user_id) {
  TRY(DeleteUserWithLinks(ctx, user_id));
  return base::Ok();
}

}  // namespace tavmo::db::sqlstore
