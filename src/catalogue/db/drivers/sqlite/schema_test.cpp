// Tests of the SQLite migration set: the schema it builds on an empty
// database against the declared final shape, the seeded rows, the down
// sections, the data steps of old versions and the constraints the schema
// enforces on its own.
//
// The set is the one the driver embeds. Most tests apply its files with the
// sqlite3 C API, one transaction per file and split at the runner's
// annotations, so that a schema fault shows up as a schema fault and not as
// a runner fault; two tests go through the driver's Migrate (runner and
// schema repair) and check that it lands on the same schema.

#include <sqlite3.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include "base/testdir.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "catalogue/db/driver.h"
#include "catalogue/db/drivers/sqlite/driver.h"
#include "lib/sql/sql.h"

namespace tavmo::db::sqlite {
namespace {

// ---- the declared final shape ----

struct ColumnSpec {
  const char* name;
  const char* type;
  bool notnull;
  const char* dflt;  // as written in the DDL; nullptr = no default
  int pk;            // 1-based position in the primary key, 0 = not part of it
};
struct ForeignKeySpec {
  const char* from;
  const char* table;
  const char* to;
  const char* on_delete;
};
struct IndexSpec {
  const char* name;
  bool unique;
  const char* columns;  // "a,b DESC"
  const char* where;    // "" = not partial
};
struct TableSpec {
  const char* name;
  bool autoincrement;
  bool single_row;
  std::vector<ColumnSpec> columns;
  std::vector<ForeignKeySpec> foreign_keys;
  std::vector<IndexSpec> indexes;
  std::vector<const char*> unique_constraints;  // "a,b"
};

const std::vector<TableSpec>& FinalSchema() {
  static const std::vector<TableSpec> schema = {
#include "catalogue/db/drivers/sqlite/schema_manifest.inc"
  };
  return schema;
}

// ---- the migration files ----

struct MigrationFile {
  int64_t version = 0;
  std::string file;
  std::vector<std::string> up;
  std::vector<std::string> down;
  bool has_up = false;
  bool has_down = false;
};

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// Splits a file the way the runner does: statements end with ";" at a line
// end, a StatementBegin/StatementEnd block is one statement.
MigrationFile ParseFile(std::string_view name, std::string_view text) {
  MigrationFile m;
  m.file = std::string(name);
  m.version = std::stoll(m.file.substr(0, 5));
  std::istringstream in{std::string(text)};
  std::string line, buf;
  std::vector<std::string>* cur = nullptr;
  bool block = false;
  while (std::getline(in, line)) {
    std::string t = Trim(line);
    if (t == "-- +tavmo Up") {
      cur = &m.up;
      m.has_up = true;
      continue;
    }
    if (t == "-- +tavmo Down") {
      cur = &m.down;
      m.has_down = true;
      continue;
    }
    if (t == "-- +tavmo StatementBegin") {
      block = true;
      buf.clear();
      continue;
    }
    if (t == "-- +tavmo StatementEnd") {
      block = false;
      if (cur) cur->push_back(buf);
      buf.clear();
      continue;
    }
    if (!cur) continue;
    if (buf.empty() && (t.empty() || t.rfind("--", 0) == 0)) continue;
    buf += line;
    buf += '\n';
    if (!block && !t.empty() && t.back() == ';') {
      cur->push_back(buf);
      buf.clear();
    }
  }
  return m;
}

// The set as the executable carries it.
const std::vector<MigrationFile>& MigrationSet() {
  static const std::vector<MigrationFile> set = [] {
    std::vector<MigrationFile> files;
    for (const auto& f : Driver().MigrationsFS().Files()) {
      if (f.name.ends_with(".sql")) files.push_back(ParseFile(f.name, f.text));
    }
    std::sort(files.begin(), files.end(),
              [](const MigrationFile& a, const MigrationFile& b) { return a.file < b.file; });
    return files;
  }();
  return set;
}

// ---- a small database handle ----

class TestDb {
 public:
  explicit TestDb(const std::string& path = ":memory:") {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    EXPECT_EQ(Exec("PRAGMA foreign_keys = ON"), "");
  }
  ~TestDb() { sqlite3_close(db_); }
  TestDb(const TestDb&) = delete;
  TestDb& operator=(const TestDb&) = delete;

  // Runs one or more statements; answers the error text, "" on success.
  std::string Exec(const std::string& sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
    std::string msg = rc == SQLITE_OK ? "" : (err ? err : "error");
    sqlite3_free(err);
    return msg;
  }

  // Rows as "a|b" lines joined by "\n"; NULL reads as "NULL".
  std::string Text(const std::string& sql) {
    std::string out;
    for (const auto& row : Rows(sql)) {
      if (!out.empty()) out += '\n';
      for (size_t i = 0; i < row.size(); ++i) {
        if (i) out += '|';
        out += row[i].value_or("NULL");
      }
    }
    return out;
  }

  std::vector<std::vector<std::optional<std::string>>> Rows(const std::string& sql) {
    std::vector<std::vector<std::optional<std::string>>> rows;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sqlite3_errmsg(db_) << ": " << sql;
      return rows;
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::vector<std::optional<std::string>> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (sqlite3_column_type(st, i) == SQLITE_NULL) {
          row.emplace_back();
        } else {
          row.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
        }
      }
      rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) ADD_FAILURE() << sqlite3_errmsg(db_) << ": " << sql;
    sqlite3_finalize(st);
    return rows;
  }

  // Runs one section in its own transaction; on failure rolls back and
  // answers the error.
  std::string RunSection(const MigrationFile& m, const std::vector<std::string>& stmts) {
    if (auto e = Exec("BEGIN"); !e.empty()) return e;
    for (const auto& s : stmts) {
      if (auto e = Exec(s); !e.empty()) {
        Exec("ROLLBACK");
        return m.file + ": " + e + "\n" + s;
      }
    }
    return Exec("COMMIT");
  }

  // Applies every file above the current version up to and including
  // `through`; stops at the first failure and answers it.
  std::string MigrateTo(int64_t through) {
    for (const auto& m : MigrationSet()) {
      if (m.version <= version_ || m.version > through) continue;
      if (auto e = RunSection(m, m.up); !e.empty()) return e;
      version_ = m.version;
    }
    return "";
  }
  std::string MigrateAll() { return MigrateTo(INT64_MAX); }

  // Runs the down section of the newest applied file.
  std::string Down() {
    const MigrationFile* cur = nullptr;
    const MigrationFile* prev = nullptr;
    for (const auto& m : MigrationSet()) {
      if (m.version == version_) cur = &m;
      if (m.version < version_) prev = &m;
    }
    if (!cur) return "nothing applied";
    if (auto e = RunSection(*cur, cur->down); !e.empty()) return e;
    version_ = prev ? prev->version : 0;
    return "";
  }

  int64_t version() const { return version_; }
  sqlite3* raw() { return db_; }

 private:
  sqlite3* db_ = nullptr;
  int64_t version_ = 0;
};

std::string Quote(const std::string& name) { return "\"" + name + "\""; }

// A canonical text form of the whole schema: for every table its columns,
// foreign keys and indexes (with their columns and partial clauses). The
// runner's own version table is left out.
// byName: columns in name order without their position (a column that a
// later file drops and adds again comes back last).
std::string DescribeSchema(TestDb& db, bool byName = false) {
  std::ostringstream out;
  for (const auto& row : db.Rows("SELECT name, sql FROM sqlite_master WHERE type = 'table' "
                                 "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' AND name <> 'tavmo_db_version' "
                                 "ORDER BY name")) {
    std::string t = *row[0];
    out << "table " << t << (row[1]->find("AUTOINCREMENT") != std::string::npos ? " auto" : "")
        << "\n"
        << db.Text(byName ? "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(" + Quote(t) +
                                ") ORDER BY name"
                          : "SELECT cid, name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(" + Quote(t) +
                                ")")
        << "\nfk " << db.Text("SELECT \"from\", \"table\", \"to\", on_update, on_delete FROM pragma_foreign_key_list(" +
                              Quote(t) + ") ORDER BY \"from\"")
        << "\n";
    for (const auto& ix : db.Rows("SELECT name, \"unique\", origin, partial FROM pragma_index_list(" + Quote(t) +
                                  ") ORDER BY name")) {
      out << "index " << *ix[0] << " " << *ix[1] << " " << *ix[2] << " " << *ix[3] << " "
          << db.Text("SELECT group_concat(coalesce(name, '') || ' ' || \"desc\", ',') FROM pragma_index_xinfo(" +
                     Quote(*ix[0]) + ") WHERE key = 1")
          << " " << db.Text("SELECT coalesce(sql, '') FROM sqlite_master WHERE name = '" + *ix[0] + "'") << "\n";
    }
  }
  return out.str();
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Collapses white space and lower-cases, for comparing WHERE clauses.
std::string NormalizeSql(const std::string& s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string IndexColumns(TestDb& db, const std::string& index) {
  std::string out;
  for (const auto& r :
       db.Rows("SELECT name, \"desc\" FROM pragma_index_xinfo(" + Quote(index) + ") WHERE key = 1 ORDER BY seqno")) {
    if (!out.empty()) out += ',';
    out += r[0].value_or("<expr>");
    if (*r[1] == "1") out += " DESC";
  }
  return out;
}

// ---- tests ----

TEST(SqliteMigrationSet, FilesAreNumberedAndHaveBothSections) {
  const auto& set = MigrationSet();
  ASSERT_EQ(set.size(), 116u);
  EXPECT_EQ(set.front().file, "00001_init.sql");
  EXPECT_EQ(set.back().file, "00159_catalogue_changes.sql");
  std::set<int64_t> versions;
  for (const auto& m : set) {
    SCOPED_TRACE(m.file);
    EXPECT_TRUE(versions.insert(m.version).second) << "duplicate version";
    EXPECT_EQ(m.file[5], '_');
    EXPECT_TRUE(m.has_up);
    EXPECT_TRUE(m.has_down);
    EXPECT_FALSE(m.up.empty());
  }
  for (int64_t missing : {88, 89, 93, 99, 104, 106, 108, 110, 125, 127, 132}) {
    EXPECT_EQ(versions.count(missing), 0u) << missing;
  }
}

TEST(SqliteSchema, EmptyDatabaseMigratesToTheDeclaredShape) {
  TestDb db;
  ASSERT_EQ(db.MigrateAll(), "");

  std::set<std::string> want_tables;
  size_t want_indexes = 0;
  for (const auto& t : FinalSchema()) {
    want_tables.insert(t.name);
    want_indexes += t.indexes.size();
  }
  std::set<std::string> got_tables;
  for (const auto& r : db.Rows("SELECT name FROM sqlite_master WHERE type = 'table' "
                               "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'")) {
    got_tables.insert(*r[0]);
  }
  EXPECT_EQ(got_tables, want_tables);
  EXPECT_EQ(want_tables.size(), 99u);
  EXPECT_EQ(want_indexes, 123u);
  EXPECT_EQ(db.Text("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"), "123");
  EXPECT_EQ(db.Text("SELECT count(*) FROM sqlite_master WHERE type = 'view'"), "0");
  // The sign-in change counter's, one per table and change that moves it.
  EXPECT_EQ(db.Text("SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'signin\\_changes\\_%' "
                    "ESCAPE '\\' AND tbl_name IN ('sessions', 'api_tokens', 'users', 'providers', 'user_permissions')"),
            "11");
  // The other change counters', one per change of app locks and of sign-in
  // failure counts.
  EXPECT_EQ(db.Text("SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE "
                    "'catalogue\\_changes\\_%' ESCAPE '\\' AND tbl_name IN ('app_plugin_locks', 'login_throttle')"),
            "6");
  EXPECT_EQ(db.Text("SELECT count(*) FROM sqlite_master WHERE type = 'trigger'"), "17");

  for (const auto& t : FinalSchema()) {
    SCOPED_TRACE(t.name);
    const std::string q = Quote(t.name);

    auto cols = db.Rows("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(" + q + ")");
    ASSERT_EQ(cols.size(), t.columns.size());
    for (size_t i = 0; i < cols.size(); ++i) {
      const ColumnSpec& c = t.columns[i];
      SCOPED_TRACE(c.name);
      EXPECT_EQ(*cols[i][0], c.name);
      EXPECT_EQ(*cols[i][1], c.type);
      EXPECT_EQ(*cols[i][2], c.notnull ? "1" : "0");
      EXPECT_EQ(cols[i][3].value_or("<none>"), c.dflt ? c.dflt : "<none>");
      EXPECT_EQ(*cols[i][4], std::to_string(c.pk));
    }

    std::string sql = db.Text("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = '" + std::string(t.name) + "'");
    EXPECT_EQ(sql.find("AUTOINCREMENT") != std::string::npos, t.autoincrement);
    EXPECT_EQ(NormalizeSql(sql).find("check (id = 1)") != std::string::npos, t.single_row);

    std::set<std::string> want_fks, got_fks;
    for (const auto& f : t.foreign_keys) {
      want_fks.insert(std::string(f.from) + "->" + f.table + "(" + f.to + ") " + f.on_delete);
    }
    for (const auto& r : db.Rows("SELECT \"from\", \"table\", \"to\", on_delete, on_update FROM "
                                 "pragma_foreign_key_list(" + q + ")")) {
      got_fks.insert(*r[0] + "->" + *r[1] + "(" + *r[2] + ") " + *r[3]);
      EXPECT_EQ(*r[4], "NO ACTION");
    }
    EXPECT_EQ(got_fks, want_fks);

    std::map<std::string, std::vector<std::optional<std::string>>> named;
    std::multiset<std::string> got_unique;
    for (auto& r : db.Rows("SELECT name, \"unique\", origin, partial FROM pragma_index_list(" + q + ")")) {
      if (*r[2] == "c") {
        named[*r[0]] = r;
      } else if (*r[2] == "u") {
        got_unique.insert(IndexColumns(db, *r[0]));
      }
    }
    std::multiset<std::string> want_unique(t.unique_constraints.begin(), t.unique_constraints.end());
    EXPECT_EQ(got_unique, want_unique);

    std::set<std::string> want_names, got_names;
    for (const auto& [name, _] : named) got_names.insert(name);
    for (const auto& ix : t.indexes) want_names.insert(ix.name);
    EXPECT_EQ(got_names, want_names);
    for (const auto& ix : t.indexes) {
      auto it = named.find(ix.name);
      if (it == named.end()) continue;
      SCOPED_TRACE(ix.name);
      EXPECT_EQ(*it->second[1], ix.unique ? "1" : "0");
      EXPECT_EQ(IndexColumns(db, ix.name), ix.columns);
      std::string isql = db.Text("SELECT sql FROM sqlite_master WHERE type = 'index' AND name = '" +
                                 std::string(ix.name) + "'");
      size_t w = Lower(isql).find(" where ");
      std::string where = w == std::string::npos ? "" : isql.substr(w + 7);
      EXPECT_EQ(NormalizeSql(where), NormalizeSql(ix.where));
      EXPECT_EQ(*it->second[3], *ix.where ? "1" : "0");
    }
  }

  EXPECT_EQ(db.Text("PRAGMA foreign_key_check"), "");
  EXPECT_EQ(db.Text("PRAGMA integrity_check"), "ok");
}

TEST(SqliteSchema, MigrationsSeedTheirRows) {
  TestDb db;
  ASSERT_EQ(db.MigrateAll(), "");
  EXPECT_EQ(db.Text("SELECT name, permissions_json FROM roles ORDER BY name"),
            "admin|[\"*\"]\n"
            "user|[\"files.read\",\"files.write\",\"files.delete\",\"files.share\"]\n"
            "viewer|[\"files.read\"]");
  EXPECT_EQ(db.Text("SELECT slug, name, is_supertenant, enabled, auth_type, realm FROM providers"),
            "default|Default|1|1|oidc|NULL");
  EXPECT_EQ(db.Text("SELECT lock_id, record_count, anonymous_count FROM mcp_oauth_record_lock"), "1|0|0");
  // A fresh database has no accounts, so it gets no address-trust upgrade mark.
  EXPECT_EQ(db.Text("SELECT count(*) FROM settings"), "0");
}

TEST(SqliteMigrationSet, NewestDownThenUpGivesTheSameSchema) {
  TestDb db;
  ASSERT_EQ(db.MigrateAll(), "");
  const std::string before = DescribeSchema(db);
  const int64_t newest = db.version();
  ASSERT_EQ(db.Down(), "");
  EXPECT_EQ(db.Text("SELECT count(*) FROM sqlite_master WHERE name = 'catalogue_changes'"), "0");
  EXPECT_NE(DescribeSchema(db), before);
  ASSERT_EQ(db.MigrateAll(), "");
  EXPECT_EQ(db.version(), newest);
  EXPECT_EQ(DescribeSchema(db), before);
  EXPECT_EQ(db.Text("SELECT * FROM mcp_oauth_record_lock"), "1|0|0");
}

// Every down section brings the schema back to what the version before left,
// except the few that knowingly keep what they cannot undo.
TEST(SqliteMigrationSet, DownSectionsRestoreThePreviousSchema) {
  // 8 and 37 keep the storage columns they added, 9 and 48 have no
  // statements, 46 does not bring back the app page table it dropped.
  const std::set<int64_t> keeps = {8, 9, 37, 46, 48};
  const auto& set = MigrationSet();
  std::vector<std::string> after;  // schema after each file, by index
  {
    TestDb db;
    for (const auto& m : set) {
      ASSERT_EQ(db.MigrateTo(m.version), "");
      after.push_back(DescribeSchema(db));
    }
  }
  auto db = std::make_unique<TestDb>();
  ASSERT_EQ(db->MigrateAll(), "");
  for (size_t i = set.size(); i-- > 0;) {
    const auto& m = set[i];
    SCOPED_TRACE(m.file);
    ASSERT_EQ(db->version(), m.version);
    ASSERT_EQ(db->Down(), "");
    if (keeps.count(m.version)) {
      // Go on from a database built straight to the version before.
      db = std::make_unique<TestDb>();
      if (i > 0) {
        ASSERT_EQ(db->MigrateTo(set[i - 1].version), "");
      }
      continue;
    }
    EXPECT_EQ(DescribeSchema(*db), i > 0 ? after[i - 1] : "");
  }
}

std::filesystem::path SchemaDir() {
  auto d = base::MakeTestDir("schematest");
  EXPECT_FALSE(d.empty());
  return d;
}

// The server's own path over the same files: the driver opens the file,
// Migrate runs the set through the migration runner and repairs the
// schema; then one version down, up again, and a second Migrate that finds
// nothing to do.
TEST(SqliteMigrationSet, DriverMigrateLandsOnTheSameSchema) {
  std::string want, wantByName;
  {
    TestDb db;
    ASSERT_EQ(db.MigrateAll(), "");
    // The repair adds the columns that no file of the set has.
    for (const auto& r : SchemaRepairs()) {
      if (r.dialect != "sqlite3" ||
          db.Text("SELECT count(*) FROM pragma_table_info('" + r.table + "') WHERE name='" + r.column + "'") != "0")
        continue;
      ASSERT_EQ(db.Exec(r.statement), "") << r.statement;
    }
    want = DescribeSchema(db);
    wantByName = DescribeSchema(db, true);
  }
  const auto dir = SchemaDir();
  const std::string file = (dir / "catalogue.db").string();
  const auto ctx = base::Background();
  Driver driver;
  auto db = driver.Open(ctx, file);
  ASSERT_TRUE(db) << db.error().message();

  auto st = Migrate(ctx, driver, *db);
  ASSERT_TRUE(st) << st.error().message();
  auto version = CurrentVersion(ctx, *db);
  ASSERT_TRUE(version) << version.error().message();
  EXPECT_EQ(*version, 159);
  {
    TestDb raw(file);
    EXPECT_EQ(DescribeSchema(raw), want);
    EXPECT_EQ(raw.Text("PRAGMA foreign_key_check"), "");
    EXPECT_EQ(raw.Text("SELECT count(*) FROM tavmo_db_version"), "116");
  }

  st = MigrateDown(ctx, driver, *db);
  ASSERT_TRUE(st) << st.error().message();
  version = CurrentVersion(ctx, *db);
  ASSERT_TRUE(version);
  EXPECT_EQ(*version, 158);
  for (int i = 0; i < 2; ++i) {
    st = Migrate(ctx, driver, *db);
    ASSERT_TRUE(st) << st.error().message();
  }
  {
    // Compared by name: a file taken down and run again may add its columns
    // after the repaired ones.
    TestDb raw(file);
    EXPECT_EQ(DescribeSchema(raw, true), wantByName);
    EXPECT_EQ(raw.Text("SELECT * FROM mcp_oauth_record_lock"), "1|0|0");
    EXPECT_EQ(raw.Text("SELECT count(*) FROM tavmo_db_version"), "116");
  }
  (void)db->Close();
  std::filesystem::remove_all(dir);
}

// An earlier release made pending_ops at start-up, before the set had it and
// without dest_storage_id: the set keeps the table and its rows, and the
// repair after the last file adds the column.
TEST(SqliteMigrationSet, OperationsTableFromAnEarlierReleaseIsRepaired) {
  const auto dir = SchemaDir();
  const std::string file = (dir / "catalogue.db").string();
  {
    TestDb raw(file);
    ASSERT_EQ(raw.Exec("CREATE TABLE pending_ops (id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL,"
                       " storage_id INTEGER NOT NULL, sources_json TEXT NOT NULL, dest TEXT,"
                       " total INTEGER NOT NULL DEFAULT 0, done INTEGER NOT NULL DEFAULT 0,"
                       " failed INTEGER NOT NULL DEFAULT 0, status TEXT NOT NULL DEFAULT 'pending', error TEXT,"
                       " created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP, started_at DATETIME,"
                       " finished_at DATETIME);"
                       "INSERT INTO pending_ops (id, kind, storage_id, sources_json) VALUES (7, 'copy', 1, '[]');"),
              "");
  }
  const auto ctx = base::Background();
  Driver driver;
  auto db = driver.Open(ctx, file);
  ASSERT_TRUE(db) << db.error().message();
  auto st = Migrate(ctx, driver, *db);
  ASSERT_TRUE(st) << st.error().message();
  {
    TestDb raw(file);
    EXPECT_EQ(raw.Text("SELECT id, kind, coalesce(actor_id, 'NULL'), skipped, dest_storage_id FROM pending_ops"),
              "7|copy|NULL|0|0");
    EXPECT_EQ(raw.Text("SELECT count(*) FROM sqlite_master WHERE name IN ('idx_pending_ops_status',"
                       " 'idx_pending_ops_actor')"),
              "2");
  }
  (void)db->Close();
  std::filesystem::remove_all(dir);
}

TEST(SqliteMigrationSet, VersionWithExistingOAuthTablesFailsWhole) {
  TestDb db;
  ASSERT_EQ(db.MigrateTo(139), "");
  ASSERT_EQ(db.Exec("CREATE TABLE mcp_oauth_records (x INTEGER)"), "");
  EXPECT_NE(db.MigrateAll(), "");
  EXPECT_EQ(db.version(), 139);
  EXPECT_EQ(db.Text("SELECT count(*) FROM sqlite_master WHERE name = 'mcp_oauth_record_lock'"), "0");
}

// Data steps of old versions: rows written at the version before are
// migrated forward and read back.
struct DataCase {
  const char* name;
  int64_t before;  // the fixture is written at this version
  const char* fixture;
  int64_t through;
  std::vector<std::pair<const char*, const char*>> checks;  // query, expected rows
};

TEST(SqliteMigrationData, OldRowsAreCarriedForward) {
  const std::vector<DataCase> cases = {
      {"replica storages become replication targets", 8,
       "INSERT INTO storages (id, name, driver, mount_path) VALUES (1, 'main', 'local', '/m');"
       "INSERT INTO storages (id, name, driver, mount_path, config_json, role, replica_mode, enabled) "
       "  VALUES (2, 'backup', 's3', '/b', '{\"b\":1}', 'replica', 'sync', 0);"
       "INSERT INTO storages (id, name, driver, mount_path, role) VALUES (3, 'old', 'local', '/o', 'replica');"
       "UPDATE storages SET replica_of_id = 2 WHERE id = 1;"
       "INSERT INTO nodes (id, storage_id, name, path, path_hash, type) VALUES (1, 2, 'a', '/a', 'h', 'file');",
       9,
       {{"SELECT id, name, driver, config_json, mode, enabled FROM replication_targets ORDER BY id",
         "2|backup|s3|{\"b\":1}|sync|0\n3|old|local|{}|async|1"},
        {"SELECT id, replica_target_id FROM storages", "1|2"},
        {"SELECT count(*) FROM nodes", "0"}}},
      {"accounts join the default tenant", 13,
       "INSERT INTO users (id, email) VALUES (1, 'a@x'), (2, 'b@x');", 14,
       {{"SELECT u.id, p.slug FROM users u JOIN providers p ON p.id = u.provider_id ORDER BY u.id",
         "1|default\n2|default"}}},
      {"live rows take their path as storage key, trashed rows keep theirs", 32,
       "INSERT INTO storages (id, name, driver, mount_path) VALUES (1, 's', 'local', '/');"
       "INSERT INTO nodes (id, storage_id, name, path, path_hash, type, storage_key, deleted_at) VALUES"
       "  (1, 1, 'a', '/a', 'h1', 'file', '/old/a', NULL),"
       "  (2, 1, 'b', '/.trash/b', 'h2', 'file', '/b', '2024-01-01 00:00:00'),"
       "  (3, 1, 'c', '/c', 'h3', 'file', NULL, NULL),"
       "  (4, 1, 'd', '/d', 'h4', 'file', '', NULL);",
       33, {{"SELECT id, coalesce(storage_key, 'NULL') FROM nodes ORDER BY id", "1|/a\n2|/b\n3|NULL\n4|"}}},
      {"renamed key columns keep their values", 33,
       "INSERT INTO settings (\"key\", value) VALUES ('site.name', 'x');"
       "INSERT INTO plugins (name, \"binary\") VALUES ('p', '/bin/p');",
       35,
       {{"SELECT setting_key, value FROM settings", "site.name|x"},
        {"SELECT name, binary_path FROM plugins", "p|/bin/p"}}},
      {"every storage gets its own version-4 uid", 36,
       "INSERT INTO storages (id, name, driver, mount_path) VALUES (1, 'a', 'local', '/'), (2, 'b', 'local', '/'),"
       "  (3, 'c', 'local', '/');",
       37,
       {{"SELECT count(DISTINCT uid) FROM storages", "3"},
        {"SELECT count(*) FROM storages WHERE length(uid) = 36 AND uid = lower(uid)"
         " AND substr(uid, 9, 1) = '-' AND substr(uid, 14, 2) = '-4' AND substr(uid, 19, 1) = '-'"
         " AND substr(uid, 20, 1) IN ('8', '9', 'a', 'b') AND substr(uid, 24, 1) = '-'"
         " AND replace(uid, '-', '') NOT GLOB '*[^0-9a-f]*'",
         "3"}}},
      {"the UTC time zone becomes the device clock", 39,
       "INSERT INTO users (id, email, timezone) VALUES (1, 'a@x', 'UTC'), (2, 'b@x', 'Europe/Paris');", 40,
       {{"SELECT id, timezone FROM users ORDER BY id", "1|\n2|Europe/Paris"}}},
      {"app-page downloads become visits", 51,
       "INSERT INTO storages (id, name, driver, mount_path) VALUES (1, 's', 'local', '/');"
       "INSERT INTO nodes (id, storage_id, name, path, path_hash, type) VALUES (1, 1, 'a', '/a', 'h', 'dir');"
       "INSERT INTO shares (id, node_id, token, download_count, plugin_id, page_id) VALUES"
       "  (1, 1, 't1', 5, 3, 'main'), (2, 1, 't2', 7, 0, ''), (3, 1, 't3', 2, 3, '');",
       52, {{"SELECT id, download_count, visit_count FROM shares ORDER BY id", "1|0|5\n2|7|0\n3|2|0"}}},
      {"empty scope lists are written out", 53,
       "INSERT INTO users (id, email) VALUES (1, 'a@x');"
       "INSERT INTO api_tokens (id, user_id, token_hash, scopes) VALUES (1, 1, 'h1', ''), (2, 1, 'h2', '   '),"
       "  (3, 1, 'h3', 'root:/docs'), (4, 1, 'h4', 'read');",
       54,
       {{"SELECT id, scopes FROM api_tokens ORDER BY id",
         "1|read,write,delete,mcp,admin\n2|read,write,delete,mcp,admin\n3|root:/docs\n4|read"}}},
      {"node_meta tags become team tags of every tenant of the storage", 54,
       "INSERT INTO storages (id, name, driver, mount_path) VALUES (1, 'shared', 'local', '/'),"
       "  (2, 'solo', 'local', '/');"
       "INSERT INTO providers (id, slug) VALUES (2, 't2'), (3, 't3');"
       "INSERT INTO provider_storages (provider_id, storage_id) VALUES (2, 1), (3, 1);"
       "INSERT INTO nodes (id, storage_id, name, path, path_hash, type) VALUES"
       "  (1, 1, 'r', '/r', 'h1', 'file'), (2, 2, 'x', '/x', 'h2', 'file'), (3, 2, 'y', '/y', 'h3', 'file');"
       "INSERT INTO node_meta (node_id, meta_key, value) VALUES"
       "  (1, 'tag:Report', '1'), (1, 'color', 'red'),"
       "  (2, 'tag:fıle', '1'), (3, 'tag:file', '1'), (3, 'tag:', '1');",
       55,
       {{"SELECT kind, tenant_id, coalesce(owner_id, 'NULL'), name, name_key FROM tags ORDER BY tenant_id, name",
         "team|0|NULL|file|file\nteam|2|NULL|Report|report\nteam|3|NULL|Report|report"},
        {"SELECT nt.node_id, t.tenant_id, t.name FROM node_tags nt JOIN tags t ON t.id = nt.tag_id "
         "ORDER BY nt.node_id, t.tenant_id",
         "1|2|Report\n1|3|Report\n2|0|file\n3|0|file"},
        {"SELECT node_id, meta_key FROM node_meta ORDER BY node_id", "1|color"}}},
      {"the tenant realm is the lower-cased slug, the platform's own has none", 72,
       "INSERT INTO providers (id, slug) VALUES (5, 'Acme');", 73,
       {{"SELECT slug, coalesce(realm, 'NULL') FROM providers ORDER BY id", "default|NULL\nAcme|acme"}}},
      {"databases with accounts get the address-trust upgrade mark", 78,
       "INSERT INTO users (id, email) VALUES (1, 'a@x');", 79,
       {{"SELECT setting_key, value FROM settings", "auth.oidc_trust.upgrade|pending"}}},
      {"existing accounts are labelled by how they sign in", 83,
       "INSERT INTO users (id, email, password_hash, oidc_subject) VALUES"
       "  (1, 'a@x', '$2b$x', NULL), (2, 'b@x', NULL, 'sub'), (3, 'c@x', '', ''), (4, 'd@x', '$2b$x', 'sub');",
       84, {{"SELECT id, auth_source FROM users ORDER BY id", "1|local\n2|sso\n3|\n4|sso"}}},
      {"desktop pairings get the comment level once", 90,
       "INSERT INTO users (id, email) VALUES (1, 'a@x');"
       "INSERT INTO api_tokens (id, user_id, token_hash, scopes, source) VALUES"
       "  (1, 1, 'h1', 'read,write', 'desktop'), (2, 1, 'h2', 'read,comments:r', 'desktop'),"
       "  (3, 1, 'h3', '', 'desktop'), (4, 1, 'h4', 'read', ''), (5, 1, 'h5', 'mycomments:x', 'desktop');",
       91,
       {{"SELECT id, scopes FROM api_tokens ORDER BY id",
         "1|read,write,comments:rw\n2|read,comments:r\n3|\n4|read\n5|mycomments:x,comments:rw"}}},
      {"replica failures keep their ids under storage 0", 92,
       "INSERT INTO replica_failures (id, path, op, attempts) VALUES (4, '/a', 'write', 3), (9, '/a', 'delete', 1);",
       94,
       {{"SELECT id, storage_id, path, op, attempts FROM replica_failures ORDER BY id",
         "4|0|/a|write|3\n9|0|/a|delete|1"},
        {"INSERT INTO replica_failures (storage_id, path, op) VALUES (7, '/a', 'write') RETURNING id", "10"}}},
      {"shares take the first tenant of their storage", 134,
       "INSERT INTO storages (id, name, driver, mount_path) VALUES (1, 'a', 'local', '/'), (2, 'b', 'local', '/');"
       "INSERT INTO providers (id, slug) VALUES (4, 't4'), (7, 't7');"
       "INSERT INTO provider_storages (provider_id, storage_id) VALUES (7, 1), (4, 1);"
       "INSERT INTO nodes (id, storage_id, name, path, path_hash, type) VALUES (1, 1, 'a', '/a', 'h1', 'file'),"
       "  (2, 2, 'b', '/b', 'h2', 'file');"
       "INSERT INTO shares (id, node_id, token) VALUES (1, 1, 't1'), (2, 2, 't2');",
       135, {{"SELECT id, tenant_id FROM shares ORDER BY id", "1|4\n2|0"}}},
      {"the conversion service row goes", 67,
       "INSERT INTO external_services (name) VALUES ('convert'), ('office');", 68,
       {{"SELECT name FROM external_services", "office"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDb db;
    ASSERT_EQ(db.MigrateTo(c.before), "");
    ASSERT_EQ(db.Exec(c.fixture), "");
    ASSERT_EQ(db.MigrateTo(c.through), "");
    for (const auto& [query, want] : c.checks) EXPECT_EQ(db.Text(query), want) << query;
    ASSERT_EQ(db.MigrateAll(), "");
    EXPECT_EQ(db.Text("PRAGMA foreign_key_check"), "");
  }
}

// Down sections that move rows back.
TEST(SqliteMigrationData, DownSectionsMoveRowsBack) {
  {
    SCOPED_TRACE("team tags go back to node_meta");
    TestDb db;
    ASSERT_EQ(db.MigrateTo(55), "");
    ASSERT_EQ(db.Exec("INSERT INTO storages (id, name, driver, mount_path) VALUES (1, 's', 'local', '/');"
                      "INSERT INTO users (id, email) VALUES (1, 'a@x');"
                      "INSERT INTO nodes (id, storage_id, name, path, path_hash, type) VALUES"
                      "  (1, 1, 'a', '/a', 'h1', 'file');"
                      "INSERT INTO node_meta (node_id, meta_key, value) VALUES (1, 'tag:draft', 'kept');"
                      "INSERT INTO tags (id, kind, tenant_id, name, name_key) VALUES (1, 'team', 0, 'Draft', 'draft'),"
                      "  (2, 'team', 0, 'Final', 'final');"
                      "INSERT INTO tags (id, kind, owner_id, name, name_key) VALUES (3, 'personal', 1, 'Mine', 'mine');"
                      "INSERT INTO node_tags (tag_id, node_id) VALUES (1, 1), (2, 1), (3, 1);"),
              "");
    ASSERT_EQ(db.Down(), "");
    EXPECT_EQ(db.Text("SELECT meta_key, value FROM node_meta ORDER BY meta_key"), "tag:draft|kept\ntag:final|1");
    EXPECT_EQ(db.Text("SELECT count(*) FROM sqlite_master WHERE name IN ('tags', 'node_tags')"), "0");
  }
  {
    SCOPED_TRACE("app-page visits go back into downloads");
    TestDb db;
    ASSERT_EQ(db.MigrateTo(52), "");
    ASSERT_EQ(db.Exec("INSERT INTO storages (id, name, driver, mount_path) VALUES (1, 's', 'local', '/');"
                      "INSERT INTO nodes (id, storage_id, name, path, path_hash, type) VALUES"
                      "  (1, 1, 'a', '/a', 'h1', 'dir');"
                      "INSERT INTO shares (id, node_id, token, download_count, visit_count, plugin_id, page_id)"
                      "  VALUES (1, 1, 't1', 2, 5, 3, 'main'), (2, 1, 't2', 4, 0, 0, '');"),
              "");
    ASSERT_EQ(db.Down(), "");
    EXPECT_EQ(db.Text("SELECT id, download_count FROM shares ORDER BY id"), "1|7\n2|4");
  }
  {
    SCOPED_TRACE("replica failures fall back to one row per path and operation");
    TestDb db;
    ASSERT_EQ(db.MigrateTo(94), "");
    ASSERT_EQ(db.Exec("INSERT INTO replica_failures (id, storage_id, path, op) VALUES"
                      "  (5, 2, '/a', 'write'), (3, 1, '/a', 'write'), (8, 1, '/b', 'copy');"),
              "");
    ASSERT_EQ(db.Down(), "");
    EXPECT_EQ(db.Text("SELECT id, path, op FROM replica_failures ORDER BY id"), "3|/a|write\n8|/b|copy");
  }
  {
    SCOPED_TRACE("the address-trust marks go");
    TestDb db;
    ASSERT_EQ(db.MigrateTo(79), "");
    ASSERT_EQ(db.Exec("INSERT INTO settings (setting_key, value) VALUES ('auth.oidc_trust.upgrade', 'done'),"
                      "  ('auth.oidc_trust.t2', '1'), ('auth.oidc_trustX', 'kept'), ('site.name', 'x');"),
              "");
    ASSERT_EQ(db.Down(), "");
    EXPECT_EQ(db.Text("SELECT setting_key FROM settings ORDER BY setting_key"), "auth.oidc_trustX\nsite.name");
  }
}

// What the schema itself refuses, cascades and sets to NULL. Steps run in
// order on one migrated database: want nullptr = must succeed, "!" = must
// fail, anything else = the rows the query answers.
struct Step {
  const char* sql;
  const char* want;
};

TEST(SqliteSchema, ConstraintsAndCascades) {
  const std::vector<std::pair<const char*, std::vector<Step>>> groups = {
      {"live and trashed nodes",
       {{"INSERT INTO storages (id, name, driver, mount_path) VALUES (1, 's', 'local', '/')", nullptr},
        {"INSERT INTO nodes (id, storage_id, name, path, path_hash, type) VALUES (1, 1, 'a', '/a', 'ha', 'dir')",
         nullptr},
        {"INSERT INTO nodes (id, storage_id, name, path, path_hash, type, deleted_at) VALUES"
         " (2, 1, 'a', '/a', 'ha', 'dir', '2024-01-01 00:00:00')",
         nullptr},
        {"INSERT INTO nodes (storage_id, name, path, path_hash, type) VALUES (1, 'a2', '/a', 'ha', 'file')", "!"},
        {"INSERT INTO nodes (id, storage_id, parent_id, name, path, path_hash, type) VALUES"
         " (3, 1, 1, 'x', '/a/x', 'hx', 'file')",
         nullptr},
        {"INSERT INTO nodes (storage_id, parent_id, name, path, path_hash, type) VALUES"
         " (1, 1, 'x', '/a/x2', 'hx2', 'file')",
         "!"},
        {"INSERT INTO nodes (id, storage_id, parent_id, name, path, path_hash, type, deleted_at) VALUES"
         " (4, 1, 1, 'x', '/a/x', 'hx', 'file', '2024-01-01 00:00:00')",
         nullptr},
        {"INSERT INTO nodes (id, storage_id, parent_id, name, path, path_hash, type) VALUES"
         " (5, 1, 3, 'y', '/a/x/y', 'hy', 'file')",
         nullptr},
        {"DELETE FROM nodes WHERE id = 1", nullptr},
        {"SELECT id FROM nodes ORDER BY id", "2"},
        {"DELETE FROM storages WHERE id = 1", nullptr},
        {"SELECT count(*) FROM nodes", "0"}}},
      {"storage uids",
       {{"INSERT INTO storages (name, driver, mount_path) VALUES ('a', 'local', '/'), ('b', 'local', '/')", nullptr},
        {"UPDATE storages SET uid = 'u1' WHERE name = 'a'", nullptr},
        {"UPDATE storages SET uid = 'u1' WHERE name = 'b'", "!"},
        {"INSERT INTO storages (name, driver, mount_path) VALUES ('a', 'local', '/')", "!"}}},
      {"single-row tables",
       {{"INSERT INTO replica_settings (report_cron) VALUES ('@daily')", nullptr},
        {"INSERT INTO replica_settings (id) VALUES (2)", "!"},
        {"INSERT INTO replica_status_reports (id) VALUES (2)", "!"},
        {"SELECT id, default_mode FROM replica_settings", "1|mirror"}}},
      {"job dedup keys block only while pending",
       {{"INSERT INTO ops_queue (id, type, dedup_key) VALUES ('j1', 'thumb', 'k')", nullptr},
        {"INSERT INTO ops_queue (id, type, dedup_key) VALUES ('j2', 'thumb', 'k')", "!"},
        {"UPDATE ops_queue SET status = 'done' WHERE id = 'j1'", nullptr},
        {"INSERT INTO ops_queue (id, type, dedup_key) VALUES ('j2', 'thumb', 'k')", nullptr},
        {"INSERT INTO ops_queue (id, type) VALUES ('j3', 'thumb'), ('j4', 'thumb')", nullptr}}},
      {"deleting an account",
       {{"INSERT INTO storages (id, name, driver, mount_path) VALUES (1, 's', 'local', '/')", nullptr},
        {"INSERT INTO users (id, email) VALUES (1, 'a@x'), (2, 'b@x')", nullptr},
        {"INSERT INTO users (id, email) VALUES (3, 'a@x')", "!"},
        {"INSERT INTO users (id, email, username) VALUES (3, 'c@x', NULL), (4, 'd@x', NULL)", nullptr},
        {"UPDATE users SET username = 'b' WHERE id IN (3, 4)", "!"},
        {"INSERT INTO nodes (id, storage_id, name, path, path_hash, type, owner_id, last_actor_id, deleted_by)"
         " VALUES (1, 1, 'a', '/a', 'h', 'file', 1, 1, 1)",
         nullptr},
        {"INSERT INTO tags (id, kind, owner_id, name, name_key) VALUES (1, 'personal', 1, 'T', 't')", nullptr},
        {"INSERT INTO node_tags (tag_id, node_id) VALUES (1, 1)", nullptr},
        {"INSERT INTO drafts (draft_key, user_id, storage_id, node_id, target_name) VALUES ('k', 1, 1, 1, 'd')",
         nullptr},
        {"INSERT INTO api_tokens (id, user_id, token_hash) VALUES (1, 2, 'th')", nullptr},
        {"INSERT INTO s3_access_keys (access_key_id, secret_enc, user_id, api_token_id) VALUES ('ak', 's', 2, 1)",
         nullptr},
        {"INSERT INTO shares (node_id, token, created_by) VALUES (1, 'tok', 1)", nullptr},
        {"INSERT INTO audit_log (user_id, action) VALUES (1, 'x')", nullptr},
        {"DELETE FROM users WHERE id = 1", nullptr},
        {"SELECT coalesce(owner_id, 'NULL'), coalesce(last_actor_id, 'NULL'), coalesce(deleted_by, 'NULL')"
         " FROM nodes",
         "NULL|NULL|NULL"},
        {"SELECT (SELECT count(*) FROM tags) || (SELECT count(*) FROM node_tags) || (SELECT count(*) FROM drafts)",
         "000"},
        {"SELECT coalesce(created_by, 'NULL') FROM shares", "NULL"},
        {"SELECT coalesce(user_id, 'NULL') FROM audit_log", "NULL"},
        {"DELETE FROM api_tokens WHERE id = 1", nullptr},
        {"SELECT count(*) FROM s3_access_keys", "0"}}},
      {"deleting a tenant",
       {{"INSERT INTO storages (id, name, driver, mount_path) VALUES (1, 's', 'local', '/')", nullptr},
        {"INSERT INTO providers (id, slug, realm) VALUES (2, 't2', 'r'), (3, 't3', NULL), (4, 't4', NULL)",
         nullptr},
        {"INSERT INTO providers (slug, realm) VALUES ('t5', 'r')", "!"},
        {"INSERT INTO users (id, email, provider_id) VALUES (1, 'a@x', 2)", nullptr},
        {"INSERT INTO provider_storages (provider_id, storage_id) VALUES (2, 1)", nullptr},
        {"INSERT INTO permission_rules (id, name, provider_id) VALUES (1, 'r', 2)", nullptr},
        {"INSERT INTO user_custom_roles (user_id, role_id) VALUES (1, 1)", nullptr},
        {"INSERT INTO user_groups (id, name, provider_id, role_id, tenant_key) VALUES (1, 'g', NULL, 1, 0)",
         nullptr},
        {"INSERT INTO user_groups (name, tenant_key) VALUES ('g', 0)", "!"},
        {"INSERT INTO user_groups (id, name, provider_id, tenant_key) VALUES (2, 'g', 2, 2)", nullptr},
        {"INSERT INTO user_group_members (group_id, user_id) VALUES (2, 1)", nullptr},
        {"DELETE FROM permission_rules WHERE id = 1", nullptr},
        {"SELECT (SELECT count(*) FROM user_custom_roles) || '|' || coalesce(role_id, 'NULL') FROM user_groups"
         " WHERE id = 1",
         "0|NULL"},
        {"DELETE FROM providers WHERE id = 2", nullptr},
        {"SELECT (SELECT count(*) FROM provider_storages) || (SELECT count(*) FROM user_groups)"
         " || (SELECT count(*) FROM user_group_members) || (SELECT count(*) FROM users)",
         "0101"}}},
      {"co-editing log positions and app wake-ups are taken once",
       {{"INSERT INTO coedit_entries (sid, seq) VALUES ('s', 1)", nullptr},
        {"INSERT INTO coedit_entries (sid, seq) VALUES ('s', 1)", "!"},
        {"INSERT INTO app_plugin_schedule (plugin_id, \"key\", due_at) VALUES (1, '', '2024-01-01 00:00:00')",
         nullptr},
        {"INSERT INTO app_plugin_schedule (plugin_id, \"key\", due_at) VALUES (1, '', '2024-01-02 00:00:00')",
         "!"},
        {"INSERT INTO templates (tenant_id, tkey) VALUES (0, 'mail.share'), (2, 'mail.share')", nullptr},
        {"INSERT INTO templates (tenant_id, tkey) VALUES (2, 'mail.share')", "!"}}},
      {"an app's kept versions go with it, its other rows stay for the store to remove",
       {{"INSERT INTO app_plugins (id, name) VALUES (1, 'a')", nullptr},
        {"INSERT INTO app_plugin_versions (plugin_id, version, manifest_json, sha256, dir) VALUES"
         " (1, '1', '{}', 'x', 'd')",
         nullptr},
        {"INSERT INTO app_thumb_limits (plugin_id) VALUES (1)", nullptr},
        {"DELETE FROM app_plugins WHERE id = 1", nullptr},
        {"SELECT (SELECT count(*) FROM app_plugin_versions) || (SELECT count(*) FROM app_thumb_limits)", "01"}}},
  };
  for (const auto& [name, steps] : groups) {
    SCOPED_TRACE(name);
    TestDb db;
    ASSERT_EQ(db.MigrateAll(), "");
    for (const auto& s : steps) {
      SCOPED_TRACE(s.sql);
      if (s.want == nullptr) {
        EXPECT_EQ(db.Exec(s.sql), "");
      } else if (std::string(s.want) == "!") {
        EXPECT_NE(db.Exec(s.sql), "");
      } else {
        EXPECT_EQ(db.Text(s.sql), s.want);
      }
    }
    EXPECT_EQ(db.Text("PRAGMA foreign_key_check"), "");
  }
}

}  // namespace
}  // namespace tavmo::db::sqlite
