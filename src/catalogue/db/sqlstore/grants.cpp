// Per-path grants, permission rules (also custom roles), per-account
// permission overrides, custom-role assignments, single-sign-on group
// names and custom themes.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "catalogue/db/sqlstore/rows.h"
#include "catalogue/db/sqlstore/dialect.h"
#include "catalogue/db/sqlstore/store.h"
#include "catalogue/db/store_codecs.h"
#include "lib/json/json.h"

namespace tavmo::db::sqlstore {
namespace {

constexpr std::string_view kGrantColumns = "id, storage_id, path_prefix, is_dir, user_id, level, created_by, created_at";
constexpr std::string_view kRuleColumns =
    "id, name, description, enabled, permissions_json, provider_id, targets_json, effects_json, settings_json, "
    "conditions_json, created_by, created_at, updated_at, names_json, descriptions_json";
constexpr std::string_view kThemeColumns = "id, theme_key, name, tokens_light, tokens_dark, created_at, updated_at";

base::Result<model::FileGrant> scanFileGrant(sql::RowScanner& row) {
  model::FileGrant g;
  int64_t is_dir = 0;
  TRY(row.Scan(g.ID, g.StorageID, g.PathPrefix, is_dir, g.UserID, g.Level, g.CreatedBy, g.CreatedAt));
  g.IsDir = TRY(StrictFlag(is_dir, "is_dir"));
  return g;
}

std::string grantSelect(std::string_view where) {
  return fmt::format("SELECT {} FROM file_grants {}", kGrantColumns, where);
}

std::string ruleSelect(std::string_view where) {
  return fmt::format("SELECT {} FROM permission_rules {}", kRuleColumns, where);
}

// The JSON columns of a rule, in the order create and update bind them.
struct ruleColumns {
  PermRuleJSON rule;
  PermTextsJSON texts;
  sql::Value permissions;
};

base::Result<ruleColumns> encodeRule(const model::PermissionRule& r) {
  ruleColumns c;
  c.rule = TRY(EncodePermRuleAll(r));
  c.permissions = EncodePermList(r.Permissions);
  c.texts = TRY(EncodePermRuleTexts(r));
  return c;
}

}  // namespace

// ---- per-path grants -------------------------------------------------------------

base::Result<std::vector<model::FileGrant>> Store::ListFileGrantsByStorageUser(const base::Context& ctx,
                                                                               int64_t storage_id, int64_t user_id) {
  auto rows = TRY(Conn(ctx, db_).Query(ctx, grantSelect("WHERE storage_id=? AND user_id=?"), storage_id, user_id));
  return CollectRows(rows, &scanFileGrant);
}

base::Result<std::vector<model::FileGrant>> Store::ListFileGrantsByStorage(const base::Context& ctx,
                                                                           int64_t storage_id) {
  auto rows =
      TRY(Conn(ctx, db_).Query(ctx, grantSelect("WHERE storage_id=? ORDER BY path_prefix, user_id"), storage_id));
  return CollectRows(rows, &scanFileGrant);
}

base::Result<std::vector<model::FileGrant>> Store::ListAllFileGrants(const base::Context& ctx) {
  auto rows = TRY(Conn(ctx, db_).Query(ctx, grantSelect("ORDER BY storage_id, path_prefix, user_id")));
  return CollectRows(rows, &scanFileGrant);
}

base::Result<model::FileGrant> Store::GetFileGrant(const base::Context& ctx, int64_t id) {
  sql::Row row = Conn(ctx, db_).QueryRow(ctx, grantSelect("WHERE id=?"), id);
  return scanFileGrant(row);
}

base::Result<model::FileGrant> Store::CreateFileGrant(const base::Context& ctx, const model::FileGrant& g) {
  const Querier& c = Conn(ctx, db_);
  TRY(c.Exec(ctx,
             "UPDATE file_grants SET level=?, is_dir=?, created_by=? WHERE storage_id=? AND path_prefix=? AND "
             "user_id=?",
             g.Level, g.IsDir, g.CreatedBy, g.StorageID, g.PathPrefix, g.UserID));
  // Whether the grant stands is read, not taken from the affected-row
  // count: MySQL counts only rows whose values changed.
  sql::Row row = c.QueryRow(ctx, grantSelect("WHERE storage_id=? AND path_prefix=? AND user_id=?"), g.StorageID,
                            g.PathPrefix, g.UserID);
  auto existing = scanFileGrant(row);
  if (existing || !base::Is(existing.error(), sql::kErrNoRows)) return existing;
  auto res = TRY(InsertID(
      ctx, *this,
      "INSERT INTO file_grants (storage_id, path_prefix, is_dir, user_id, level, created_by) "
                        "VALUES (?, ?, ?, ?, ?, ?)",
                        g.StorageID, g.PathPrefix, g.IsDir, g.UserID, g.Level, g.CreatedBy));
  return GetFileGrant(ctx, res);
}

base::Result<void> Store::UpdateFileGrantLevel(const base::Context& ctx, int64_t id, std::string_view level) {
  TRY(Conn(ctx, db_).Exec(ctx, "UPDATE file_grants SET level=? WHERE id=?", level, id));
  return base::Ok();
}

base::Result<void> Store::DeleteFileGrant(const base::Context& ctx, int64_t id) {
  TRY(Conn(ctx, db_).Exec(ctx, "DELETE FROM file_grants WHERE id=?", id));
  return base::Ok();
}

// ---- permission rules and custom roles ----------------------------------------------

base::Result<std::vector<model::PermissionRule>> Store::ListPermissionRules(const base::Context& ctx) {
  return CollectPermRules(Conn(ctx, db_).Query(ctx, ruleSelect("ORDER BY id")));
}

base::Result<model::PermissionRule> Store::GetPermissionRule(const base::Context& ctx, int64_t id) {
  sql::Row row = Conn(ctx, db_).QueryRow(ctx, ruleSelect("WHERE id=?"), id);
  return ScanPermRule(row);
}

base::Result<model::PermissionRule> Store::CreatePermissionRule(const base::Context& ctx,
                                                                const model::PermissionRule& r) {
  ruleColumns c = TRY(encodeRule(r));
  auto res = TRY(InsertID(
      ctx, *this,
      "INSERT INTO permission_rules (name, description, enabled, permissions_json, provider_id, targets_json, "
      "effects_json, settings_json, conditions_json, created_by, names_json, descriptions_json) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      r.Name, r.Description, r.Enabled, c.permissions, r.ProviderID, c.rule.Targets, c.rule.Effects, c.rule.Settings,
      c.rule.Conditions, r.CreatedBy, c.texts.Names, c.texts.Descriptions));
  return GetPermissionRule(ctx, res);
}

base::Result<void> Store::UpdatePermissionRule(const base::Context& ctx, const model::PermissionRule& r) {
  ruleColumns c = TRY(encodeRule(r));
  auto res = TRY(Conn(ctx, db_).Exec(
      ctx,
      "UPDATE permission_rules SET name=?, description=?, enabled=?, permissions_json=?, provider_id=?, "
      "targets_json=?, effects_json=?, settings_json=?, conditions_json=?, names_json=?, descriptions_json=?, "
      "updated_at=CURRENT_TIMESTAMP WHERE id=?",
      r.Name, r.Description, r.Enabled, c.permissions, r.ProviderID, c.rule.Targets, c.rule.Effects, c.rule.Settings,
      c.rule.Conditions, c.texts.Names, c.texts.Descriptions, r.ID));
  if (res.RowsAffected().value_or(0) > 0) return base::Ok();
  // No row changed: either there is none, or (MySQL) nothing differed.
  int64_t one = 0;
  TRY(Conn(ctx, db_).QueryRow(ctx, "SELECT 1 FROM permission_rules WHERE id=?", r.ID).Scan(one));
  return base::Ok();
}

base::Result<void> Store::DeletePermissionRule(const base::Context& ctx, int64_t id) {
  TRY(Conn(ctx, db_).Exec(ctx, "DELETE FROM permission_rules WHERE id=?", id));
  return base::Ok();
}

base::Result<int64_t> Store::GetUserCustomRole(const base::Context& ctx, int64_t user_id) {
  int64_t role = 0;
  auto st = Conn(ctx, db_).QueryRow(ctx, "SELECT role_id FROM user_custom_roles WHERE user_id=?", user_id).Scan(role);
  if (!st) {
    if (base::Is(st.error(), sql::kErrNoRows)) return int64_t{0};
    return base::Fail(st.error());
  }
  return role;
}

base::Result<void> Store::SetUserCustomRole(const base::Context& ctx, int64_t user_id, int64_t rule_id) {
  if (rule_id == 0) {
    TRY(Conn(ctx, db_).Exec(ctx, "DELETE FROM user_custom_roles WHERE user_id=?", user_id));
    return base::Ok();
  }
  TRY(Conn(ctx, db_).Exec(ctx,
                          Upsert("INSERT INTO user_custom_roles (user_id, role_id) VALUES (?, ?) "
                                 "ON CONFLICT (user_id) DO UPDATE SET role_id=excluded.role_id"),
                          user_id, rule_id));
  return base::Ok();
}

base::Result<IDMap<int64_t>> Store::ListUserCustomRoles(const base::Context& ctx) {
  return CollectUserCustomRoles(Conn(ctx, db_).Query(ctx, "SELECT user_id, role_id FROM user_custom_roles"));
}

// ---- permission overrides and single-sign-on groups ---------------------------------

base::Result<StringMap> Store::GetUserPermissionOverrides(const base::Context& ctx, int64_t user_id) {
  std::string text;
  base::Status read =
      Conn(ctx, db_).QueryRow(ctx, "SELECT overrides_json FROM user_permissions WHERE user_id=?", user_id).Scan(text);
  return OverridesOrEmpty(text, read);
}

base::Result<void> Store::SetUserPermissionOverrides(const base::Context& ctx, int64_t user_id,
                                                     const StringMap& overrides, OptID actor_id) {
  if (overrides.empty()) {
    TRY(Conn(ctx, db_).Exec(ctx, "DELETE FROM user_permissions WHERE user_id=?", user_id));
    return base::Ok();
  }
  TRY(Conn(ctx, db_).Exec(
      ctx,
      Upsert("INSERT INTO user_permissions (user_id, overrides_json, updated_by, updated_at) "
             "VALUES (?, ?, ?, CURRENT_TIMESTAMP) ON CONFLICT (user_id) DO UPDATE SET "
             "overrides_json=excluded.overrides_json, updated_by=excluded.updated_by, updated_at=CURRENT_TIMESTAMP"),
      user_id, json::Dump(nlohmann::json(overrides)), actor_id));
  return base::Ok();
}

base::Result<IDMap<StringMap>> Store::ListUserPermissionOverrides(const base::Context& ctx) {
  return CollectPermOverrides(
      Conn(ctx, db_).Query(ctx, "SELECT user_id, overrides_json FROM user_permissions ORDER BY user_id"));
}

base::Result<Strings> Store::ListUserSSOGroups(const base::Context& ctx, int64_t user_id) {
  return CollectStrings(Conn(ctx, db_).Query(
      ctx, "SELECT group_name FROM user_sso_groups WHERE user_id=? ORDER BY group_name", user_id));
}

base::Result<void> Store::SetUserSSOGroups(const base::Context& ctx, int64_t user_id, const Strings& names) {
  return ReplaceUserSSOGroups(ctx, db_, "DELETE FROM user_sso_groups WHERE user_id=?",
                              "INSERT INTO user_sso_groups (user_id, group_name) VALUES (?, ?)", user_id, names);
}

// ---- custom themes -------------------------------------------------------------------

base::Result<std::vector<model::CustomTheme>> Store::ListCustomThemes(const base::Context& ctx) {
  auto rows = TRY(Conn(ctx, db_).Query(ctx, fmt::format("SELECT {} FROM custom_themes ORDER BY id", kThemeColumns)));
  return ScanCustomThemes(rows);
}

base::Result<std::optional<model::CustomTheme>> Store::GetCustomTheme(const base::Context& ctx, std::string_view key) {
  sql::Row row =
      Conn(ctx, db_).QueryRow(ctx, fmt::format("SELECT {} FROM custom_themes WHERE theme_key=?", kThemeColumns), key);
  return ScanCustomTheme(row);
}

base::Result<void> Store::UpsertCustomTheme(const base::Context& ctx, const model::CustomTheme& theme) {
  ThemeTokensJSON tokens = TRY(CustomThemeJSON(theme));
  TRY(Conn(ctx, db_).Exec(
      ctx,
      Upsert("INSERT INTO custom_themes (theme_key, name, tokens_light, tokens_dark, created_at, updated_at) "
             "VALUES (?, ?, ?, ?, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP) ON CONFLICT (theme_key) DO UPDATE SET "
             "name=excluded.name, tokens_light=excluded.tokens_light, tokens_dark=excluded.tokens_dark, "
             "updated_at=CURRENT_TIMESTAMP"),
      theme.Key, theme.Name, tokens.Light, tokens.Dark));
  return base::Ok();
}

base::Result<bool> Store::DeleteCustomTheme(const base::Context& ctx, std::string_view key) {
  return Claimed(Conn(ctx, db_).Exec(ctx, "DELETE FROM custom_themes WHERE theme_key=?", key));
}

}  // namespace tavmo::db::sqlstore
