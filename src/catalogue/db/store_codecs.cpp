#include "catalogue/db/store_codecs.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "catalogue/db/tx.h"
#include "lib/json/json.h"
#include "catalogue/model/json.h"

namespace tavmo::db {

namespace {

using nlohmann::ordered_json;

// Invalid UTF-8 in a text is written as U+FFFD rather than failing (the
// encoder would throw out of the store).
template <class T>
std::string EncodeJSON(const T& v) {
  return json::Dump(ordered_json(v));
}

// Decodes JSON text into out (null leaves it as it is); a syntax error or a
// value of the wrong shape is the decoder's message.
template <class T>
base::Status DecodeJSON(std::string_view text, T& out) {
  try {
    ordered_json j = ordered_json::parse(text);
    if (!j.is_null()) out = j.get<T>();
    return base::Ok();
  } catch (const std::exception& e) {
    return base::Fail(base::Error(e.what()));
  }
}

// A token map column: an object, or null for a theme without a map.
bool DecodeTokens(const std::optional<std::string>& text, std::optional<std::map<std::string, std::string>>& out) {
  out.reset();
  if (!text) return true;
  try {
    ordered_json j = ordered_json::parse(*text);
    if (j.is_null()) return true;
    if (!j.is_object()) return false;
    out = j.get<std::map<std::string, std::string>>();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// ---- catalogue folders and times ---------------------------------------------

base::Result<model::CatalogueFolder> ScanCatalogueFolder(sql::RowScanner& row) {
  model::CatalogueFolder f;
  TRY(row.Scan(f.StorageID, f.PathHash, f.Path, f.Depth, f.State, f.ReconciledAt, f.VisitedAt, f.WatchedAt,
               f.ReconcileOnOpen, f.Entries, f.HeldBack));
  return f;
}

std::string CatalogueFolderPath(std::string_view path) {
  std::string p = base::ReplaceAll(path, "\\", "/");
  std::string_view trimmed = base::Trim(p, "/");
  return base::CleanPath("/" + std::string(trimmed));
}

int64_t CatalogueFolderDepth(std::string_view path) {
  std::string p = CatalogueFolderPath(path);
  if (p == "/") return 0;
  return static_cast<int64_t>(std::ranges::count(p, '/'));
}

sql::Value CatalogueTime(std::optional<base::Time> t) {
  if (!t || base::IsZero(*t)) return sql::Value(sql::Null{});
  return sql::Value(base::FormatCatalogue(*t));
}

// ---- custom themes -----------------------------------------------------------

std::optional<model::CustomTheme> ScanCustomTheme(sql::RowScanner& row) {
  model::CustomTheme t;
  std::optional<std::string> light, dark;
  if (!row.Scan(t.ID, t.Key, t.Name, light, dark, t.CreatedAt, t.UpdatedAt)) return std::nullopt;
  if (!DecodeTokens(light, t.TokensLight) || !DecodeTokens(dark, t.TokensDark)) return std::nullopt;
  return t;
}

base::Result<std::vector<model::CustomTheme>> ScanCustomThemes(sql::Rows& rows) {
  std::vector<model::CustomTheme> out;
  while (rows.Next()) {
    if (auto t = ScanCustomTheme(rows)) out.push_back(std::move(*t));
  }
  base::Status err = rows.Err();
  rows.Close();
  if (!err) return base::Fail(err.error());
  return out;
}

base::Result<ThemeTokensJSON> CustomThemeJSON(const model::CustomTheme& theme) {
  auto tokens = [](const std::optional<std::map<std::string, std::string>>& m) {
    return m ? EncodeJSON(*m) : std::string("null");
  };
  return ThemeTokensJSON{tokens(theme.TokensLight), tokens(theme.TokensDark)};
}

// ---- permission rules and overrides ------------------------------------------

base::Result<PermRuleJSON> EncodePermRule(const model::PermissionRule& rule) {
  PermRuleJSON out;
  out.Targets = rule.Targets ? EncodeJSON(*rule.Targets) : "[]";
  out.Effects = rule.Effects ? EncodeJSON(*rule.Effects) : "{}";
  out.Settings = EncodeJSON(rule.Settings);
  return out;
}

base::Result<PermRuleJSON> EncodePermRuleAll(const model::PermissionRule& rule) {
  PermRuleJSON out = TRY(EncodePermRule(rule));
  out.Conditions = EncodeJSON(rule.Conditions);
  return out;
}

std::string EncodePermTexts(const std::map<std::string, std::string>& texts) { return EncodeJSON(texts); }

base::Result<PermTextsJSON> EncodePermRuleTexts(const model::PermissionRule& rule) {
  return PermTextsJSON{EncodePermTexts(rule.Names), EncodePermTexts(rule.Descriptions)};
}

sql::Value EncodePermList(const std::optional<std::vector<std::string>>& permissions) {
  return sql::Value(permissions ? EncodeJSON(*permissions) : std::string("[]"));
}

base::Result<std::map<std::string, std::string>> DecodePermOverrides(std::string_view text) {
  std::map<std::string, std::string> out;
  if (text.empty()) return out;
  if (auto st = DecodeJSON(text, out); !st) return base::Fail(base::Wrap(st.error(), "permission overrides"));
  return out;
}

base::Status DecodePermRule(model::PermissionRule& rule, std::string_view targets, std::string_view effects,
                            std::string_view settings) {
  std::vector<model::PermRuleTarget> t;
  if (!targets.empty()) {
    if (auto st = DecodeJSON(targets, t); !st) {
      return base::Fail(base::Wrapf(st.error(), "permission rule {} targets", rule.ID));
    }
  }
  rule.Targets = std::move(t);
  auto e = DecodePermOverrides(effects);
  if (!e) return base::Fail(base::Wrapf(e.error(), "permission rule {} effects", rule.ID));
  rule.Effects = std::move(*e);
  rule.Settings = model::PermRuleSettings{};
  if (!settings.empty()) {
    if (auto st = DecodeJSON(settings, rule.Settings); !st) {
      return base::Fail(base::Wrapf(st.error(), "permission rule {} settings", rule.ID));
    }
  }
  return base::Ok();
}

base::Result<model::PermRuleConditions> DecodePermConditions(std::string_view text) {
  model::PermRuleConditions c;
  if (text.empty()) return c;
  if (auto st = DecodeJSON(text, c); !st) return base::Fail(base::Wrap(st.error(), "permission rule conditions"));
  return c;
}

base::Result<std::optional<std::map<std::string, std::string>>> DecodePermTexts(std::string_view text) {
  using Texts = std::optional<std::map<std::string, std::string>>;
  if (text.empty()) return Texts();
  std::map<std::string, std::string> m;
  TRY(DecodeJSON(text, m));
  if (m.empty()) return Texts();
  return Texts(std::move(m));
}

base::Result<std::vector<std::string>> DecodePermList(std::string_view text, bool present) {
  std::vector<std::string> out;
  if (!present || text.empty()) return out;
  TRY(DecodeJSON(text, out));
  return out;
}

base::Result<model::PermissionRule> ScanPermRule(sql::RowScanner& row) {
  model::PermissionRule r;
  std::optional<std::string> permissions, targets, effects, settings, conditions, names, descriptions;
  std::optional<int64_t> provider, created_by;
  TRY(row.Scan(r.ID, r.Name, r.Description, r.Enabled, permissions, provider, targets, effects, settings, conditions,
               created_by, r.CreatedAt, r.UpdatedAt, names, descriptions));
  r.ProviderID = provider;
  r.CreatedBy = created_by;
  TRY(DecodePermRule(r, targets.value_or(""), effects.value_or(""), settings.value_or("")));
  r.Conditions = TRY(DecodePermConditions(conditions.value_or("")));
  auto perms = DecodePermList(permissions.value_or(""), permissions.has_value());
  if (!perms) return base::Fail(base::Wrapf(perms.error(), "permission rule {} permissions", r.ID));
  r.Permissions = std::move(*perms);
  auto n = DecodePermTexts(names.value_or(""));
  if (!n) return base::Fail(base::Wrapf(n.error(), "permission rule {} names", r.ID));
  r.Names = n->value_or(std::map<std::string, std::string>{});
  auto d = DecodePermTexts(descriptions.value_or(""));
  if (!d) return base::Fail(base::Wrapf(d.error(), "permission rule {} descriptions", r.ID));
  r.Descriptions = d->value_or(std::map<std::string, std::string>{});
  return r;
}

base::Result<std::vector<model::PermissionRule>> CollectPermRules(base::Result<sql::Rows> rows) {
  if (!rows) return base::Fail(rows.error());
  std::vector<model::PermissionRule> out;
  while (rows->Next()) {
    auto r = ScanPermRule(*rows);
    if (!r) {
      rows->Close();
      return base::Fail(r.error());
    }
    out.push_back(std::move(*r));
  }
  base::Status err = rows->Err();
  rows->Close();
  if (!err) return base::Fail(err.error());
  return out;
}

base::Result<std::map<int64_t, std::map<std::string, std::string>>> CollectPermOverrides(
    base::Result<sql::Rows> rows) {
  if (!rows) return base::Fail(rows.error());
  std::map<int64_t, std::map<std::string, std::string>> out;
  while (rows->Next()) {
    int64_t user = 0;
    std::optional<std::string> text;
    auto st = rows->Scan(user, text);
    if (!st) {
      rows->Close();
      return base::Fail(st.error());
    }
    auto m = DecodePermOverrides(text.value_or(""));
    if (!m) {
      rows->Close();
      return base::Fail(m.error());
    }
    out[user] = std::move(*m);
  }
  base::Status err = rows->Err();
  rows->Close();
  if (!err) return base::Fail(err.error());
  return out;
}

base::Result<std::map<int64_t, int64_t>> CollectUserCustomRoles(base::Result<sql::Rows> rows) {
  if (!rows) return base::Fail(rows.error());
  std::map<int64_t, int64_t> out;
  while (rows->Next()) {
    int64_t user = 0, role = 0;
    auto st = rows->Scan(user, role);
    if (!st) {
      rows->Close();
      return base::Fail(st.error());
    }
    out[user] = role;
  }
  base::Status err = rows->Err();
  rows->Close();
  if (!err) return base::Fail(err.error());
  return out;
}

namespace {

template <class T>
base::Result<std::vector<T>> collectColumn(base::Result<sql::Rows> rows) {
  if (!rows) return base::Fail(rows.error());
  std::vector<T> out;
  while (rows->Next()) {
    T v{};
    auto st = rows->Scan(v);
    if (!st) {
      rows->Close();
      return base::Fail(st.error());
    }
    out.push_back(std::move(v));
  }
  base::Status err = rows->Err();
  rows->Close();
  if (!err) return base::Fail(err.error());
  return out;
}

}  // namespace

base::Result<std::vector<std::string>> CollectStrings(base::Result<sql::Rows> rows) {
  return collectColumn<std::string>(std::move(rows));
}

base::Result<IDs> CollectIDs(base::Result<sql::Rows> rows) { return collectColumn<int64_t>(std::move(rows)); }

base::Result<std::map<std::string, std::string>> OverridesOrEmpty(std::string_view text, const base::Status& read) {
  if (!read) {
    if (read.error().sentinel() == &sql::kErrNoRows) return std::map<std::string, std::string>{};
    return base::Fail(read.error());
  }
  return DecodePermOverrides(text);
}

// ---- group names -------------------------------------------------------------

base::Status ReplaceUserSSOGroups(const base::Context& ctx, const sql::DB& handle, std::string_view delete_stmt,
                                  std::string_view insert_stmt, int64_t user_id,
                                  const std::vector<std::string>& names) {
  return RunInTx(ctx, handle, [&](const base::Context& tx) -> base::Status {
    const sql::Querier& q = Conn(tx, handle);
    TRY(q.Exec(tx, delete_stmt, user_id));
    std::set<std::string> done;
    for (const std::string& name : names) {
      if (name.empty() || !done.insert(name).second) continue;
      TRY(q.Exec(tx, insert_stmt, user_id, name));
    }
    return base::Ok();
  });
}

// ---- tag queries -------------------------------------------------------------

std::string QuestionMark(int) { return "?"; }

SQLFragment TagQueryWhere(const model::TagQuery& q, std::string_view alias, int first_param, const ParamMark& mark) {
  std::vector<std::string> conds;
  SQLFragment out;
  int n = first_param;
  const std::string a(alias);
  if (q.OwnerID > 0) {
    conds.push_back(a + ".owner_id = " + mark(n++));
    out.Args.emplace_back(q.OwnerID);
  }
  if (q.Team) {
    if (!q.TeamTenants) {
      conds.push_back(a + ".kind = 'team'");
    } else if (!q.TeamTenants->empty()) {
      SQLFragment ids = IDList(*q.TeamTenants, n, mark);
      n += static_cast<int>(q.TeamTenants->size());
      conds.push_back("(" + a + ".kind = 'team' AND " + a + ".tenant_id IN (" + ids.Text + "))");
      for (auto& v : ids.Args) out.Args.push_back(std::move(v));
    }
  }
  if (conds.empty()) return SQLFragment{"1=0", {}};
  out.Text = "(" + base::Join(conds, " OR ") + ")";
  return out;
}

SQLFragment IDList(const std::vector<int64_t>& ids, int first_param, const ParamMark& mark) {
  SQLFragment out;
  std::vector<std::string> marks;
  for (size_t i = 0; i < ids.size(); ++i) {
    marks.push_back(mark(first_param + static_cast<int>(i)));
    out.Args.emplace_back(ids[i]);
  }
  out.Text = base::Join(marks, ",");
  return out;
}

}  // namespace tavmo::db
