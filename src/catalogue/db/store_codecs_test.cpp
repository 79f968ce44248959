#include "catalogue/db/store_codecs.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/testdir.h"

#include "base/strings.h"
#include "catalogue/db/tx.h"

namespace tavmo::db {
namespace {

std::filesystem::path CodecsDir() {
  auto d = base::MakeTestDir("codecs");
  EXPECT_FALSE(d.empty());
  return d;
}

constexpr std::string_view kSchema = R"(
CREATE TABLE permission_rules (
  id INTEGER PRIMARY KEY, name TEXT NOT NULL, description TEXT NOT NULL DEFAULT '',
  enabled INTEGER NOT NULL DEFAULT 1, permissions_json TEXT, provider_id INTEGER,
  targets_json TEXT NOT NULL DEFAULT '[]', effects_json TEXT NOT NULL DEFAULT '{}',
  settings_json TEXT NOT NULL DEFAULT '{}', conditions_json TEXT NOT NULL DEFAULT '{}',
  created_by INTEGER, created_at TEXT NOT NULL, updated_at TEXT NOT NULL,
  names_json TEXT NOT NULL DEFAULT '{}', descriptions_json TEXT NOT NULL DEFAULT '{}');
CREATE TABLE catalogue_folders (
  storage_id INTEGER NOT NULL, path_hash TEXT NOT NULL, path TEXT NOT NULL, depth INTEGER NOT NULL,
  state TEXT NOT NULL DEFAULT 'uncatalogued', reconciled_at TEXT, visited_at TEXT, watched_at TEXT,
  reconcile_on_open INTEGER NOT NULL DEFAULT 0, entries INTEGER NOT NULL DEFAULT 0,
  held_back INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (storage_id, path_hash));
CREATE TABLE custom_themes (
  id INTEGER PRIMARY KEY, theme_key TEXT NOT NULL UNIQUE, name TEXT NOT NULL,
  tokens_light TEXT, tokens_dark TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
CREATE TABLE user_permissions (user_id INTEGER PRIMARY KEY, overrides_json TEXT NOT NULL);
CREATE TABLE user_sso_groups (user_id INTEGER NOT NULL, group_name TEXT NOT NULL CHECK (group_name <> 'forbidden'),
  PRIMARY KEY (user_id, group_name));
)";

constexpr std::string_view kRuleColumns =
    "id, name, description, enabled, permissions_json, provider_id, targets_json, effects_json, settings_json, "
    "conditions_json, created_by, created_at, updated_at, names_json, descriptions_json";

class CodecsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = CodecsDir();
    auto db = sql::Open("sqlite3", (dir_ / "c.db").string());
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
    for (const std::string& stmt : base::Split(kSchema, ";")) {
      if (base::TrimSpace(stmt).empty()) continue;
      auto r = db_.Exec(ctx_, stmt);
      ASSERT_TRUE(r) << r.error().message();
    }
  }
  void TearDown() override {
    (void)db_.Close();
    std::filesystem::remove_all(dir_);
  }

  // Writes the rule the way a dialect store does, then reads it back.
  base::Result<model::PermissionRule> RoundTrip(const model::PermissionRule& r) {
    PermRuleJSON j = TRY(EncodePermRuleAll(r));
    PermTextsJSON t = TRY(EncodePermRuleTexts(r));
    TRY(db_.Exec(ctx_,
                 "INSERT INTO permission_rules (id, name, description, enabled, permissions_json, provider_id, "
                 "targets_json, effects_json, settings_json, conditions_json, created_by, created_at, updated_at, "
                 "names_json, descriptions_json) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                 r.ID, r.Name, r.Description, r.Enabled, EncodePermList(r.Permissions), r.ProviderID, j.Targets,
                 j.Effects, j.Settings, j.Conditions, r.CreatedBy, CatalogueTime(r.CreatedAt),
                 CatalogueTime(r.UpdatedAt), t.Names, t.Descriptions));
    auto rules = TRY(CollectPermRules(
        db_.Query(ctx_, "SELECT " + std::string(kRuleColumns) + " FROM permission_rules WHERE id = ?", r.ID)));
    if (rules.size() != 1) return base::Fail("expected one rule");
    return rules.front();
  }

  std::string Column(std::string_view col, int64_t id) {
    std::string v;
    auto st = db_.QueryRow(ctx_, "SELECT " + std::string(col) + " FROM permission_rules WHERE id = ?", id).Scan(v);
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    return v;
  }

  base::Context ctx_;
  std::filesystem::path dir_;
  sql::DB db_;
};

const base::Time kT = base::FromUnixSeconds(1'700'000'000);

TEST_F(CodecsTest, PermissionRuleRoundTrip) {
  model::PermissionRule r;
  r.ID = 5;
  r.Name = "Editors";
  r.Description = "edit things";
  r.Names = {{"de", "Redaktion"}, {"a", "first"}};
  r.Enabled = true;
  r.Permissions = std::vector<std::string>{"files.write", "files.read"};
  r.ProviderID = 7;
  r.Targets = std::vector<model::PermRuleTarget>{{"sso_group", "staff"}, {"everyone", ""}};
  r.Effects = std::map<std::string, std::string>{{"files.delete", "deny"}};
  r.Settings.ShareLinkMaxDays = 7;
  r.Settings.BlockedExtensions = {"exe"};
  r.Settings.MaxUploadBytes = 1024;
  r.Settings.Apps = {{"sign", "on"}};
  r.Conditions.StorageIDs = {3, 1};
  r.Conditions.Paths = {"/team"};
  r.CreatedBy = 2;
  r.CreatedAt = kT;
  r.UpdatedAt = kT + base::seconds(5);

  auto back = RoundTrip(r);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Name, r.Name);
  EXPECT_EQ(back->Names, r.Names);
  EXPECT_EQ(back->Permissions, r.Permissions);
  EXPECT_EQ(back->ProviderID, r.ProviderID);
  ASSERT_TRUE(back->Targets);
  ASSERT_EQ(back->Targets->size(), 2u);
  EXPECT_EQ((*back->Targets)[0].Kind, "sso_group");
  EXPECT_EQ((*back->Targets)[0].Value, "staff");
  EXPECT_EQ(back->Effects, r.Effects);
  EXPECT_EQ(back->Settings.ShareLinkMaxDays, std::optional<int64_t>(7));
  EXPECT_EQ(back->Settings.MaxUploadBytes, std::optional<int64_t>(1024));
  EXPECT_EQ(back->Settings.BlockedExtensions, r.Settings.BlockedExtensions);
  EXPECT_EQ(back->Settings.Apps, r.Settings.Apps);
  EXPECT_EQ(back->Conditions.StorageIDs, r.Conditions.StorageIDs);
  EXPECT_EQ(back->Conditions.Paths, r.Conditions.Paths);
  EXPECT_EQ(back->CreatedBy, r.CreatedBy);
  EXPECT_EQ(back->CreatedAt, r.CreatedAt);
  EXPECT_EQ(back->UpdatedAt, r.UpdatedAt);

  // The stored forms: records in declared order, maps by key, targets
  // without an empty value.
  EXPECT_EQ(Column("targets_json", 5), R"([{"kind":"sso_group","value":"staff"},{"kind":"everyone"}])");
  EXPECT_EQ(Column("settings_json", 5),
            R"({"share_link_max_days":7,"blocked_extensions":["exe"],"max_upload_bytes":1024,"apps":{"sign":"on"}})");
  EXPECT_EQ(Column("conditions_json", 5), R"({"storage_ids":[3,1],"paths":["/team"]})");
  EXPECT_EQ(Column("names_json", 5), R"({"a":"first","de":"Redaktion"})");
}

TEST_F(CodecsTest, EmptyPermissionRule) {
  model::PermissionRule r;
  r.ID = 1;
  r.Name = "nothing";
  r.CreatedAt = r.UpdatedAt = kT;
  auto back = RoundTrip(r);
  ASSERT_TRUE(back) << back.error().message();
  for (auto [col, want] : std::vector<std::pair<const char*, const char*>>{{"targets_json", "[]"},
                                                                           {"effects_json", "{}"},
                                                                           {"settings_json", "{}"},
                                                                           {"conditions_json", "{}"},
                                                                           {"permissions_json", "[]"},
                                                                           {"names_json", "{}"},
                                                                           {"descriptions_json", "{}"}}) {
    EXPECT_EQ(Column(col, 1), want) << col;
  }
  ASSERT_TRUE(back->Targets);
  EXPECT_TRUE(back->Targets->empty());
  ASSERT_TRUE(back->Effects);
  EXPECT_TRUE(back->Effects->empty());
  ASSERT_TRUE(back->Permissions);
  EXPECT_TRUE(back->Permissions->empty());
  EXPECT_TRUE(back->Conditions.Empty());
  EXPECT_TRUE(back->Names.empty());
  EXPECT_TRUE(back->Descriptions.empty());
  EXPECT_FALSE(back->ProviderID);
  EXPECT_FALSE(back->CreatedBy);
  EXPECT_EQ(EncodePermRule(*back)->Settings, "{}");
}

TEST_F(CodecsTest, BadRuleColumnsNameTheColumn) {
  struct Case {
    const char* column;
    const char* value;
    const char* prefix;
  } cases[] = {
      {"targets_json", "{", "permission rule 9 targets: "},
      {"effects_json", "[1]", "permission rule 9 effects: permission overrides: "},
      {"settings_json", "nope", "permission rule 9 settings: "},
      {"conditions_json", "[", "permission rule conditions: "},
      {"permissions_json", "{\"a\":1}", "permission rule 9 permissions: "},
      {"names_json", "[]", "permission rule 9 names: "},
      {"descriptions_json", "1", "permission rule 9 descriptions: "},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(db_.Exec(ctx_, "DELETE FROM permission_rules"));
    ASSERT_TRUE(db_.Exec(ctx_,
                         "INSERT INTO permission_rules (id, name, created_at, updated_at) "
                         "VALUES (9, 'r', '2023-01-01 00:00:00', '2023-01-01 00:00:00')"));
    ASSERT_TRUE(db_.Exec(ctx_, "UPDATE permission_rules SET " + std::string(c.column) + " = ?", c.value));
    auto rules = CollectPermRules(db_.Query(ctx_, "SELECT " + std::string(kRuleColumns) + " FROM permission_rules"));
    ASSERT_FALSE(rules) << c.column;
    EXPECT_TRUE(rules.error().message().starts_with(c.prefix)) << rules.error().message();
  }
  // The query's own error comes back as it is.
  auto failed = CollectPermRules(db_.Query(ctx_, "SELECT nothing FROM nowhere"));
  ASSERT_FALSE(failed);
}

TEST(Codecs, PermTextsListsAndOverrides) {
  EXPECT_EQ(DecodePermTexts("{}").value(), std::nullopt);
  EXPECT_EQ(DecodePermTexts("").value(), std::nullopt);
  EXPECT_EQ(DecodePermTexts(R"({"de":"x"})").value(), (std::map<std::string, std::string>{{"de", "x"}}));
  EXPECT_TRUE(DecodePermList("", true).value().empty());
  EXPECT_TRUE(DecodePermList("garbage", false).value().empty());
  EXPECT_EQ(DecodePermList(R"(["a","b"])", true).value(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(EncodePermList(std::nullopt).as_text(), "[]");
  // Invalid UTF-8 in a text is written as U+FFFD instead of throwing.
  EXPECT_EQ(EncodePermTexts({{"de", "a\xff" "b"}}), "{\"de\":\"a\xef\xbf\xbd" "b\"}");
  EXPECT_EQ(EncodePermList(std::vector<std::string>{"\xc3"}).as_text(), "[\"\xef\xbf\xbd\"]");

  base::Status no_rows = base::Fail(sql::kErrNoRows);
  EXPECT_TRUE(OverridesOrEmpty("ignored", no_rows).value().empty());
  base::Status wrapped = base::Fail(base::Wrap(sql::kErrNoRows, "read overrides"));
  auto w = OverridesOrEmpty("", wrapped);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "read overrides: sql: no rows in result set");
  EXPECT_EQ(OverridesOrEmpty(R"({"b":"2","a":"1"})", base::Ok()).value(),
            (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  auto bad = OverridesOrEmpty("[", base::Ok());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("permission overrides: "));
}

TEST_F(CodecsTest, OverridesAndRolesCollect) {
  ASSERT_TRUE(db_.Exec(ctx_, R"(INSERT INTO user_permissions VALUES (2, '{"x":"deny"}'), (1, ''))"));
  auto m = CollectPermOverrides(db_.Query(ctx_, "SELECT user_id, overrides_json FROM user_permissions"));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->size(), 2u);
  EXPECT_TRUE((*m)[1].empty());
  EXPECT_EQ((*m)[2], (std::map<std::string, std::string>{{"x", "deny"}}));
  auto roles = CollectUserCustomRoles(db_.Query(ctx_, "SELECT 4, 9 UNION ALL SELECT 5, 10"));
  ASSERT_TRUE(roles);
  EXPECT_EQ(*roles, (std::map<int64_t, int64_t>{{4, 9}, {5, 10}}));
  auto strings = CollectStrings(db_.Query(ctx_, "SELECT 'a' UNION ALL SELECT 'b'"));
  ASSERT_TRUE(strings);
  EXPECT_EQ(*strings, (std::vector<std::string>{"a", "b"}));
}

TEST_F(CodecsTest, CatalogueFolderRoundTrip) {
  model::CatalogueFolder f;
  f.StorageID = 3;
  f.PathHash = "abc";
  f.Path = CatalogueFolderPath("docs\\2024\\");
  f.Depth = CatalogueFolderDepth(f.Path);
  f.State = "watched";
  f.ReconciledAt = kT + base::milliseconds(700);  // stored without the fraction
  f.WatchedAt = kT;
  f.ReconcileOnOpen = true;
  f.Entries = 12;
  f.HeldBack = 2;
  ASSERT_TRUE(db_.Exec(ctx_, "INSERT INTO catalogue_folders VALUES (?,?,?,?,?,?,?,?,?,?,?)", f.StorageID,
                       f.PathHash, f.Path, f.Depth, f.State, CatalogueTime(f.ReconciledAt),
                       CatalogueTime(f.VisitedAt), CatalogueTime(f.WatchedAt), f.ReconcileOnOpen, f.Entries,
                       f.HeldBack));
  sql::Row row = db_.QueryRow(ctx_,
                              "SELECT storage_id, path_hash, path, depth, state, reconciled_at, visited_at, "
                              "watched_at, reconcile_on_open, entries, held_back FROM catalogue_folders");
  auto back = ScanCatalogueFolder(row);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Path, "/docs/2024");
  EXPECT_EQ(back->Depth, 2);
  EXPECT_EQ(back->State, "watched");
  EXPECT_EQ(back->ReconciledAt, std::optional<base::Time>(kT));
  EXPECT_FALSE(back->VisitedAt);
  EXPECT_EQ(back->WatchedAt, std::optional<base::Time>(kT));
  EXPECT_TRUE(back->ReconcileOnOpen);
  EXPECT_EQ(back->Entries, 12);
  EXPECT_EQ(back->HeldBack, 2);
  EXPECT_TRUE(back->Catalogued());
}

TEST(Codecs, CatalogueFolderPathsAndTimes) {
  struct Case {
    const char* in;
    const char* path;
    int64_t depth;
  } cases[] = {
      {"", "/", 0},          {"/", "/", 0},           {"a", "/a", 1},
      {"\\a\\b\\", "/a/b", 2}, {"//a//./b/../c/", "/a/c", 2}, {"/../..", "/", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CatalogueFolderPath(c.in), c.path) << c.in;
    EXPECT_EQ(CatalogueFolderDepth(c.in), c.depth) << c.in;
  }
  EXPECT_TRUE(CatalogueTime(std::nullopt).is_null());
  EXPECT_TRUE(CatalogueTime(base::kZeroTime).is_null());
  EXPECT_EQ(CatalogueTime(kT + base::milliseconds(250)).as_text(), "2023-11-14 22:13:20");
}

TEST_F(CodecsTest, CustomThemes) {
  model::CustomTheme t;
  t.Key = "ocean";
  t.Name = "Ocean";
  t.TokensLight = std::map<std::string, std::string>{{"bg", "#fff"}, {"accent", "#08f"}};
  auto j = CustomThemeJSON(t);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->Light, R"({"accent":"#08f","bg":"#fff"})");
  EXPECT_EQ(j->Dark, "null");
  ASSERT_TRUE(db_.Exec(ctx_, "INSERT INTO custom_themes VALUES (1, ?, ?, ?, ?, ?, ?)", t.Key, t.Name, j->Light,
                       j->Dark, CatalogueTime(kT), CatalogueTime(kT)));
  ASSERT_TRUE(db_.Exec(ctx_,
                       "INSERT INTO custom_themes VALUES (2, 'broken', 'B', '[1]', 'null', '2023-01-01 00:00:00', "
                       "'2023-01-01 00:00:00')"));
  ASSERT_TRUE(db_.Exec(ctx_,
                       "INSERT INTO custom_themes VALUES (3, 'plain', 'P', NULL, '{}', '2023-01-01 00:00:00', "
                       "'2023-01-01 00:00:00')"));
  auto rows = db_.Query(ctx_, "SELECT id, theme_key, name, tokens_light, tokens_dark, created_at, updated_at "
                              "FROM custom_themes ORDER BY id");
  ASSERT_TRUE(rows);
  auto themes = ScanCustomThemes(*rows);
  ASSERT_TRUE(themes) << themes.error().message();
  ASSERT_EQ(themes->size(), 2u);  // the broken row is skipped
  EXPECT_EQ((*themes)[0].Key, "ocean");
  EXPECT_EQ((*themes)[0].TokensLight, t.TokensLight);
  EXPECT_FALSE((*themes)[0].TokensDark);
  EXPECT_EQ((*themes)[0].CreatedAt, kT);
  EXPECT_EQ((*themes)[1].Key, "plain");
  EXPECT_FALSE((*themes)[1].TokensLight);
  ASSERT_TRUE((*themes)[1].TokensDark);
  EXPECT_TRUE((*themes)[1].TokensDark->empty());

  sql::Row broken = db_.QueryRow(ctx_,
                                 "SELECT id, theme_key, name, tokens_light, tokens_dark, created_at, updated_at "
                                 "FROM custom_themes WHERE id = 2");
  EXPECT_FALSE(ScanCustomTheme(broken));
}

TEST_F(CodecsTest, ReplaceUserSSOGroups) {
  const std::string del = "DELETE FROM user_sso_groups WHERE user_id = ?";
  const std::string ins = "INSERT INTO user_sso_groups (user_id, group_name) VALUES (?, ?)";
  auto names = [&] {
    return CollectStrings(
               db_.Query(ctx_, "SELECT group_name FROM user_sso_groups WHERE user_id = 1 ORDER BY group_name"))
        .value();
  };
  ASSERT_TRUE(ReplaceUserSSOGroups(ctx_, db_, del, ins, 1, {"a", "", "b", "a"}));
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "b"}));

  // A failing insert leaves the old groups in place.
  auto st = ReplaceUserSSOGroups(ctx_, db_, del, ins, 1, {"c", "forbidden"});
  ASSERT_FALSE(st);
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "b"}));

  ASSERT_TRUE(ReplaceUserSSOGroups(ctx_, db_, del, ins, 1, {}));
  EXPECT_TRUE(names().empty());
}

TEST(Codecs, TagQueryWhere) {
  ParamMark dollar = [](int n) { return "$" + std::to_string(n); };
  auto args = [](const SQLFragment& f) {
    std::vector<int64_t> out;
    for (const auto& v : f.Args) out.push_back(v.as_int());
    return out;
  };
  model::TagQuery q;
  q.OwnerID = 7;
  q.Team = true;
  q.TeamTenants = std::vector<int64_t>{3, 4};
  SQLFragment f = TagQueryWhere(q, "t", 1, dollar);
  EXPECT_EQ(f.Text, "(t.owner_id = $1 OR (t.kind = 'team' AND t.tenant_id IN ($2,$3)))");
  EXPECT_EQ(args(f), (std::vector<int64_t>{7, 3, 4}));

  q.TeamTenants.reset();
  f = TagQueryWhere(q, "t", 5, QuestionMark);
  EXPECT_EQ(f.Text, "(t.owner_id = ? OR t.kind = 'team')");
  EXPECT_EQ(args(f), (std::vector<int64_t>{7}));

  q.OwnerID = 0;
  q.TeamTenants = std::vector<int64_t>{};
  EXPECT_EQ(TagQueryWhere(q, "t", 1, dollar).Text, "1=0");
  EXPECT_EQ(TagQueryWhere(model::TagQuery{}, "x", 1, dollar).Text, "1=0");
  EXPECT_TRUE(TagQueryWhere(model::TagQuery{}, "x", 1, dollar).Args.empty());

  SQLFragment ids = IDList({10, 20, 30}, 4, dollar);
  EXPECT_EQ(ids.Text, "$4,$5,$6");
  EXPECT_EQ(args(ids), (std::vector<int64_t>{10, 20, 30}));
  EXPECT_EQ(IDList({}, 1, dollar).Text, "");
}

}  // namespace
}  // namespace tavmo::db
