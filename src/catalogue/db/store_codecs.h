// Row readers and column encoders that every dialect store shares, so that
// SQLite, MySQL and PostgreSQL write and read the same values: catalogue
// folder rows and times, custom themes, permission rules with their JSON
// columns, user permission overrides, custom-role maps, group-name lists,
// the replacement of a user's single-sign-on or directory groups, and the
// WHERE fragments of tag queries.
//
// JSON columns hold maps with their keys in ascending order and records
// with their keys in declared order. The Collect helpers take the query's
// result as it came (rows or the query's error), return that error at once,
// and otherwise read every row; rows are closed on every way out. All
// functions are stateless and thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "catalogue/db/store_types.h"
#include "lib/sql/sql.h"
#include "catalogue/model/accounts.h"
#include "catalogue/model/apps.h"
#include "catalogue/model/files.h"

namespace tavmo::db {

// ---- catalogue folders and times ---------------------------------------------

// Reads storage_id, path_hash, path, depth, state, reconciled_at,
// visited_at, watched_at (NULL: none), reconcile_on_open, entries and
// held_back.
base::Result<model::CatalogueFolder> ScanCatalogueFolder(sql::RowScanner& row);

// The catalogue form of a folder path: "/" separators, one leading "/", no
// trailing one, cleaned; "" and "/" give "/".
std::string CatalogueFolderPath(std::string_view path);
// Segments of CatalogueFolderPath(path): "/" is 0, "/a/b" is 2.
int64_t CatalogueFolderDepth(std::string_view path);

// The value components bind for a time: NULL for none or the zero time,
// else UTC "YYYY-MM-DD HH:MM:SS" text without fraction or zone.
sql::Value CatalogueTime(std::optional<base::Time> t);

// ---- custom themes -----------------------------------------------------------

// Reads id, theme_key, name, tokens_light, tokens_dark, created_at and
// updated_at; none when the row cannot be read or a token column is
// neither a JSON object nor null.
std::optional<model::CustomTheme> ScanCustomTheme(sql::RowScanner& row);
// Every readable theme in row order, unreadable rows skipped; the error is
// the row set's own.
base::Result<std::vector<model::CustomTheme>> ScanCustomThemes(sql::Rows& rows);

struct ThemeTokensJSON {
  std::string Light;
  std::string Dark;
};
// The two token maps as JSON, "null" for a theme without a map.
base::Result<ThemeTokensJSON> CustomThemeJSON(const model::CustomTheme& theme);

// ---- permission rules and overrides ------------------------------------------

struct PermRuleJSON {
  std::string Targets;     // "[]" when none
  std::string Effects;     // "{}" when none
  std::string Settings;    // "{}" when nothing is set
  std::string Conditions;  // "{}" when the rule applies everywhere
};
// Targets, effects and settings (Conditions left empty).
base::Result<PermRuleJSON> EncodePermRule(const model::PermissionRule& rule);
// Targets, effects, settings and conditions.
base::Result<PermRuleJSON> EncodePermRuleAll(const model::PermissionRule& rule);

struct PermTextsJSON {
  std::string Names;         // "{}" when absent
  std::string Descriptions;  // "{}" when absent
};
base::Result<PermTextsJSON> EncodePermRuleTexts(const model::PermissionRule& rule);
// A language map as JSON; an empty map is "{}".
std::string EncodePermTexts(const std::map<std::string, std::string>& texts);
// The permission list as a JSON array bound as text; none is "[]".
sql::Value EncodePermList(const std::optional<std::vector<std::string>>& permissions);

// Fills Targets, Effects and Settings of rule from their column texts.
base::Status DecodePermRule(model::PermissionRule& rule, std::string_view targets, std::string_view effects,
                            std::string_view settings);
// Storage ids and paths of a conditions column; "" gives none.
base::Result<model::PermRuleConditions> DecodePermConditions(std::string_view text);
// An object of text to text; "" gives an empty map.
base::Result<std::map<std::string, std::string>> DecodePermOverrides(std::string_view text);
// A language map; "" or an object without entries gives none.
base::Result<std::optional<std::map<std::string, std::string>>> DecodePermTexts(std::string_view text);
// A JSON array of text; absent (NULL) or "" gives an empty list.
base::Result<std::vector<std::string>> DecodePermList(std::string_view text, bool present);

// Reads the 15 columns of a permission rule row (id, name, description,
// enabled, permissions_json, provider_id, targets_json, effects_json,
// settings_json, conditions_json, created_by, created_at, updated_at,
// names_json, descriptions_json) and decodes them.
base::Result<model::PermissionRule> ScanPermRule(sql::RowScanner& row);
// Every rule of the rows; the first undecodable one fails the whole list.
base::Result<std::vector<model::PermissionRule>> CollectPermRules(base::Result<sql::Rows> rows);
// Rows of (user id, overrides JSON): user id to decoded overrides.
base::Result<std::map<int64_t, std::map<std::string, std::string>>> CollectPermOverrides(
    base::Result<sql::Rows> rows);
// Rows of (user id, role id).
base::Result<std::map<int64_t, int64_t>> CollectUserCustomRoles(base::Result<sql::Rows> rows);
// Rows of one text column.
base::Result<std::vector<std::string>> CollectStrings(base::Result<sql::Rows> rows);
// Rows of one integer column.
base::Result<IDs> CollectIDs(base::Result<sql::Rows> rows);
// The overrides of a single-row read: the no-rows error itself (not one
// that wraps it) gives an empty map; another error comes back unchanged.
base::Result<std::map<std::string, std::string>> OverridesOrEmpty(std::string_view text, const base::Status& read);

// ---- any record ----------------------------------------------------------------

// Every row of the query read by scan; the query's error, or the first row
// that cannot be read, fails the whole list.
template <class T>
base::Result<std::vector<T>> CollectScanned(base::Result<sql::Rows> rows, base::Result<T> (*scan)(sql::RowScanner&)) {
  if (!rows) return base::Fail(rows.error());
  std::vector<T> out;
  if (auto n = rows->Size()) out.reserve(*n);
  while (rows->Next()) {
    auto rec = scan(*rows);
    if (!rec) {
      rows->Close();
      return base::Fail(rec.error());
    }
    out.push_back(std::move(*rec));
  }
  TRY(rows->Err());
  return out;
}

// A single-row read where no row means no record: the no-rows error
// becomes none, any other error comes back unchanged.
template <class T>
base::Result<std::optional<T>> RowOrNone(base::Result<T> rec) {
  if (!rec) {
    if (base::Is(rec.error(), sql::kErrNoRows)) return std::optional<T>();
    return base::Fail(rec.error());
  }
  return std::optional<T>(std::move(*rec));
}

// ---- group names -------------------------------------------------------------

// Replaces a user's stored group names in one transaction on handle: the
// delete statement (bound to the user id) first, then the insert statement
// (user id, name) for each name in order, skipping empty and repeated
// names. The first failing statement rolls everything back.
base::Status ReplaceUserSSOGroups(const base::Context& ctx, const sql::DB& handle, std::string_view delete_stmt,
                                  std::string_view insert_stmt, int64_t user_id, const std::vector<std::string>& names);

// ---- tag queries -------------------------------------------------------------

// Turns a parameter number into its mark: "?" for SQLite and MySQL, "$N"
// for PostgreSQL.
using ParamMark = std::function<std::string(int)>;
std::string QuestionMark(int n);

struct SQLFragment {
  std::string Text;
  std::vector<sql::Value> Args;
};
// The WHERE condition of the tags a reader sees (owner's own tags, team
// tags, team tags of some tenants), numbered from first_param; "1=0" when
// the reader sees none.
SQLFragment TagQueryWhere(const model::TagQuery& q, std::string_view alias, int first_param, const ParamMark& mark);
// One mark per id, numbered from first_param, joined by ","; "" for none.
SQLFragment IDList(const std::vector<int64_t>& ids, int first_param, const ParamMark& mark);

}  // namespace tavmo::db
