// The postgres catalogue driver and its migration set, on the private
// PostgreSQL cluster of the test run: the schema a new database gets
// against the SQLite manifest, two servers migrating one database at once,
// the data steps of old versions and every down section; and the store's
// subtree questions on a database whose collation is not byte order.
#include "catalogue/db/drivers/postgres/driver.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "base/context.h"
#include "base/strings.h"
#include "catalogue/db/driver.h"
#include "catalogue/db/sqlstore/components.h"
#include "catalogue/db/drivers/sqlite/sqlite_migrations.h"
#include "catalogue/db/sqlstore/store.h"
#include "catalogue/db/migrate.h"
#include "catalogue/model/files.h"
#include "kit/pathkey/pathkey.h"
#include "lib/sql/postgres_testing.h"

namespace tavmo::db::postgres {
namespace {

using base::Background;

// ---- the SQLite catalogue's declared final shape (schema_manifest.inc) ----

struct ColumnSpec {
  const char* name;
  const char* type;
  bool notnull;
  const char* dflt;
  int pk;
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
  const char* columns;
  const char* where;
};
struct TableSpec {
  const char* name;
  bool autoincrement;
  bool single_row;
  std::vector<ColumnSpec> columns;
  std::vector<ForeignKeySpec> foreign_keys;
  std::vector<IndexSpec> indexes;
  std::vector<const char*> unique_constraints;
};

const std::vector<TableSpec>& SQLiteManifest() {
  static const std::vector<TableSpec> schema = {
#include "catalogue/db/drivers/sqlite/schema_manifest.inc"
  };
  return schema;
}

TEST(PostgresDriver, RefusesAnEmptyDSNAndWarnsOfUncheckedRemoteServers) {
  base::CapturedLog log;
  Driver d(log.TextLogger());
  auto empty = d.Open(Background(), "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "postgres: empty DSN");
  auto bad = d.Open(Background(), "host=h password=Secret-1 stray");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("postgres: open: postgres: DSN: ")) << bad.error().message();
  EXPECT_EQ(bad.error().message().find("Secret-1"), std::string::npos);

  struct Case {
    const char* dsn;
    bool warns;
  };
  const Case cases[] = {
      {"host=db.example.com user=u password=Secret-2 dbname=c", true},
      {"postgres://u:Secret-2@db.example.com/c?sslmode=require", true},
      {"host=db.example.com user=u password=Secret-2 dbname=c sslmode=verify-full", false},
      {"host=127.0.0.1 user=u password=Secret-2 dbname=c", false},
      {"host=/run/postgresql dbname=c", false},
  };
  for (const auto& c : cases) {
    size_t before = log.Lines().size();
    auto db = d.Open(Background(), c.dsn);
    ASSERT_TRUE(db) << c.dsn << ": " << db.error().message();
    EXPECT_EQ(log.Lines().size() - before, c.warns ? 1u : 0u) << c.dsn << "\n" << log.Text();
    (void)db->Close();
  }
  EXPECT_NE(log.Text().find("hosts=db.example.com"), std::string::npos) << log.Text();
  EXPECT_EQ(log.Text().find("Secret-2"), std::string::npos) << log.Text();

  auto reg = db::Get("postgres");
  ASSERT_TRUE(reg) << reg.error().message();
  EXPECT_EQ((*reg)->Dialect(), "postgres");
  EXPECT_EQ((*reg)->Name(), "postgres");
}

TEST(PostgresMigrationSet, SameVersionsAsTheOtherDialects) {
  std::vector<std::string> pg, lite;
  for (const auto& f : Driver().MigrationsFS().Files()) {
    pg.emplace_back(f.name);
    auto m = ParseMigration(f.name, f.text);
    EXPECT_TRUE(m) << m.error().message();
  }
  for (const auto& f : embedded::sqlite_migrations().Files()) lite.emplace_back(f.name);
  EXPECT_EQ(pg, lite);
  EXPECT_EQ(pg.size(), 116u);
}

// A scratch database per case, and the runner on it.
class PostgresCatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = sql::postgres::testing::FindPrivateServer();
    if (server.dsn.empty()) GTEST_SKIP() << server.skip;
    auto scratch = sql::postgres::testing::ScratchDatabase::Create(server.dsn, "catalogue");
    ASSERT_TRUE(scratch) << scratch.error().message();
    scratch_ = std::move(*scratch);
    db_ = Open();
  }
  void TearDown() override {
    if (db_) (void)db_.Close();
  }

  sql::DB Open() {
    auto db = driver_.Open(ctx, scratch_.DSN());
    EXPECT_TRUE(db) << db.error().message();
    return db ? *db : sql::DB();
  }
  // Applies the set's files up to and including version.
  std::string MigrateTo(int64_t version) {
    auto runner = MigrationRunner::New(&driver_.MigrationsFS(), "postgres", log_.TextLogger());
    if (!runner) return runner.error().message();
    auto st = runner->Up(ctx, db_, ".", version);
    return st ? "" : st.error().message();
  }
  std::string Down() {
    auto st = MigrateDown(ctx, driver_, db_, log_.TextLogger());
    return st ? "" : st.error().message();
  }
  std::string Exec(const std::string& statements) {
    auto r = db_.Exec(ctx, statements);
    return r ? "" : r.error().message();
  }
  // The rows a query answers, columns joined with "|", rows with "\n",
  // NULL as "NULL".
  std::string Text(const std::string& query) {
    auto rows = db_.Query(ctx, query);
    if (!rows) return "error: " + rows.error().message();
    std::vector<std::string> lines;
    while (rows->Next()) lines.push_back(RowText(*rows));
    if (auto st = rows->Err(); !st) return "error: " + st.error().message();
    return base::Join(lines, "\n");
  }
  static std::string RowText(sql::Rows& rows) {
    std::vector<sql::Value> v(rows.Columns().size());
    std::vector<sql::Dest> dests;
    for (auto& x : v) dests.push_back(sql::MakeDest(x));
    if (auto st = rows.ScanDests(dests); !st) return "error: " + st.error().message();
    std::vector<std::string> cells;
    for (const auto& x : v) cells.push_back(x.is_null() ? "NULL" : sql::ValueToString(x).value_or("?"));
    return base::Join(cells, "|");
  }

  base::Context ctx = Background();
  base::CapturedLog log_;
  Driver driver_{log_.TextLogger()};
  sql::postgres::testing::ScratchDatabase scratch_;
  sql::DB db_;
};

std::string ColumnList(std::string_view indexdef) {
  // "CREATE INDEX i ON public.t USING btree (a, b DESC) WHERE (...)"
  auto open = indexdef.find(" USING ");
  open = indexdef.find('(', open);
  int depth = 0;
  size_t close = open;
  for (; close < indexdef.size(); ++close) {
    if (indexdef[close] == '(') ++depth;
    if (indexdef[close] == ')' && --depth == 0) break;
  }
  std::string cols(indexdef.substr(open + 1, close - open - 1));
  return base::ReplaceAll(cols, ", ", ",");
}

TEST_F(PostgresCatalogueTest, MigratesToTheSQLiteManifestAndAgainAppliesNothing) {
  ASSERT_TRUE(db::Migrate(ctx, driver_, db_, log_.TextLogger())) << log_.Text();

  // Columns the schema repair adds on every dialect are part of the shape.
  std::map<std::string, std::set<std::string>> repaired;
  for (const auto& r : SchemaRepairs()) {
    if (r.dialect != "postgres") continue;
    repaired[r.table].insert(r.column);
    bool elsewhere = false;
    for (const auto& o : SchemaRepairs()) elsewhere |= o.dialect == "sqlite3" && o.table == r.table && o.column == r.column;
    EXPECT_TRUE(elsewhere) << r.table << "." << r.column << " is repaired on PostgreSQL only";
  }

  std::set<std::string> want_tables, got_tables;
  for (const auto& t : SQLiteManifest()) want_tables.insert(t.name);
  for (const std::string& line : base::Split(Text("SELECT tablename FROM pg_tables WHERE schemaname = 'public' "
                                                  "AND tablename <> 'tavmo_db_version'"),
                                             "\n"))
    got_tables.insert(line);
  EXPECT_EQ(got_tables, want_tables);
  EXPECT_EQ(got_tables.size(), 99u);

  for (const auto& t : SQLiteManifest()) {
    SCOPED_TRACE(t.name);
    const std::string name = t.name;
    std::set<std::string> want_cols, got_cols, want_notnull, got_notnull, want_pk, got_pk;
    for (const auto& c : t.columns) {
      want_cols.insert(c.name);
      if (c.notnull || c.pk > 0) want_notnull.insert(c.name);
      if (c.pk > 0) want_pk.insert(c.name);
    }
    for (const auto& c : repaired[name]) want_cols.insert(c), want_notnull.insert(c);
    for (const std::string& line :
         base::Split(Text("SELECT column_name, is_nullable FROM information_schema.columns WHERE table_schema = "
                          "'public' AND table_name = '" + name + "'"),
                     "\n")) {
      auto cells = base::Split(line, "|");
      got_cols.insert(cells[0]);
      if (cells[1] == "NO") got_notnull.insert(cells[0]);
    }
    EXPECT_EQ(got_cols, want_cols);
    EXPECT_EQ(got_notnull, want_notnull);
    std::string pk = Text(
        "SELECT a.attname FROM pg_index i JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = ANY(i.indkey) "
        "WHERE i.indrelid = '" + name + "'::regclass AND i.indisprimary");
    if (!pk.empty())
      for (const std::string& c : base::Split(pk, "\n")) got_pk.insert(c);
    EXPECT_EQ(got_pk, want_pk);

    std::set<std::string> want_fks, got_fks;
    for (const auto& f : t.foreign_keys)
      want_fks.insert(std::string(f.from) + "->" + f.table + "(" + f.to + ") " + f.on_delete);
    std::string fks = Text(
        "SELECT a.attname, c.confrelid::regclass::text, b.attname, CASE c.confdeltype WHEN 'c' THEN 'CASCADE' "
        "WHEN 'n' THEN 'SET NULL' ELSE 'NO ACTION' END FROM pg_constraint c "
        "JOIN pg_attribute a ON a.attrelid = c.conrelid AND a.attnum = c.conkey[1] "
        "JOIN pg_attribute b ON b.attrelid = c.confrelid AND b.attnum = c.confkey[1] "
        "WHERE c.contype = 'f' AND c.conrelid = '" + name + "'::regclass");
    if (!fks.empty())
      for (const std::string& line : base::Split(fks, "\n")) {
        auto c = base::Split(line, "|");
        got_fks.insert(c[0] + "->" + c[1] + "(" + c[2] + ") " + c[3]);
      }
    EXPECT_EQ(got_fks, want_fks);

    // Named indexes by name, uniqueness, columns and whether partial;
    // unique constraints by their columns.
    std::map<std::string, std::pair<bool, std::string>> named;  // name -> unique, definition
    std::multiset<std::string> got_unique;
    std::string idx = Text(
        "SELECT x.relname, i.indisunique, pg_get_indexdef(i.indexrelid), "
        "EXISTS (SELECT 1 FROM pg_constraint c WHERE c.conindid = i.indexrelid AND c.contype = 'u') "
        "FROM pg_index i JOIN pg_class x ON x.oid = i.indexrelid "
        "WHERE i.indrelid = '" + name + "'::regclass AND NOT i.indisprimary");
    if (!idx.empty())
      for (const std::string& line : base::Split(idx, "\n")) {
        auto c = base::Split(line, "|");
        if (c[3] == "true") got_unique.insert(ColumnList(c[2]));
        else named[c[0]] = {c[1] == "true", c[2]};
      }
    std::multiset<std::string> want_unique(t.unique_constraints.begin(), t.unique_constraints.end());
    EXPECT_EQ(got_unique, want_unique);
    std::set<std::string> want_names, got_names;
    for (const auto& [n, _] : named) got_names.insert(n);
    for (const auto& ix : t.indexes) want_names.insert(ix.name);
    EXPECT_EQ(got_names, want_names);
    for (const auto& ix : t.indexes) {
      auto it = named.find(ix.name);
      if (it == named.end()) continue;
      SCOPED_TRACE(ix.name);
      EXPECT_EQ(it->second.first, ix.unique);
      // The subtree index is this dialect's own: a byte-order prefix of
      // the path (see 00083).
      if (std::string_view(ix.name) == "idx_nodes_storage_path") {
        EXPECT_EQ(ColumnList(it->second.second), "storage_id,\"left\"(path,512) COLLATE \"C\"");
        continue;
      }
      EXPECT_EQ(ColumnList(it->second.second), ix.columns);
      EXPECT_EQ(it->second.second.find(" WHERE ") != std::string::npos, *ix.where != '\0') << it->second.second;
    }
  }

  // The seeded rows and no others.
  EXPECT_EQ(Text("SELECT name, permissions_json FROM roles ORDER BY name"),
            "admin|[\"*\"]\nuser|[\"files.read\", \"files.write\", \"files.delete\", \"files.share\"]\n"
            "viewer|[\"files.read\"]");
  EXPECT_EQ(Text("SELECT slug, name, is_supertenant, enabled, auth_type, realm FROM providers"),
            "default|Default|true|true|oidc|NULL");
  EXPECT_EQ(Text("SELECT lock_id, record_count, anonymous_count FROM mcp_oauth_record_lock"), "1|0|0");
  EXPECT_EQ(Text("SELECT count(*) FROM settings"), "0");

  EXPECT_EQ(Text("SELECT MAX(version), COUNT(*) FROM tavmo_db_version"), "159|116");
  size_t applied = base::Split(log_.Text(), "migrate: applied").size() - 1;
  EXPECT_EQ(applied, 116u);
  ASSERT_TRUE(db::Migrate(ctx, driver_, db_, log_.TextLogger()));
  EXPECT_EQ(base::Split(log_.Text(), "migrate: applied").size() - 1, applied);
  EXPECT_EQ(Text("SELECT COUNT(*) FROM tavmo_db_version"), "116");
}

// Servers starting together on one empty database: each file is applied
// once, by one of them, and both come up.
TEST_F(PostgresCatalogueTest, ServersMigratingAtOnceTakeTurns) {
  constexpr int kServers = 3;
  std::vector<base::CapturedLog> logs(kServers);
  std::vector<base::Status> results(kServers, base::Ok());
  std::vector<std::thread> threads;
  for (int i = 0; i < kServers; ++i) {
    threads.emplace_back([&, i] {
      Driver d(logs[i].TextLogger());
      auto db = d.Open(ctx, scratch_.DSN());
      if (!db) {
        results[i] = base::Fail(db.error());
        return;
      }
      results[i] = db::Migrate(ctx, d, *db, logs[i].TextLogger());
      (void)db->Close();
    });
  }
  for (auto& t : threads) t.join();
  size_t applied = 0;
  for (int i = 0; i < kServers; ++i) {
    EXPECT_TRUE(results[i]) << results[i].error().message();
    applied += base::Split(logs[i].Text(), "migrate: applied").size() - 1;
  }
  EXPECT_EQ(applied, 116u);
  EXPECT_EQ(Text("SELECT COUNT(*), COUNT(DISTINCT version) FROM tavmo_db_version"), "116|116");
  EXPECT_EQ(Text("SELECT COUNT(*) FROM roles"), "3");
}

// Rows an older release left are carried through the files that move them.
struct DataCase {
  const char* name;
  int64_t before;
  const char* fixture;
  int64_t through;
  std::vector<std::pair<const char*, const char*>> checks;  // query, expected rows
};

TEST_F(PostgresCatalogueTest, OldRowsAreCarriedForward) {
  const std::vector<DataCase> cases = {
      {"replica storages become replication targets", 8,
       "INSERT INTO storages (id, name, driver, mount_path) VALUES (1, 'main', 'local', '/m');"
       "INSERT INTO storages (id, name, driver, mount_path, config_json, role, replica_mode, enabled) "
       "  VALUES (2, 'backup', 's3', '/b', '{\"b\":1}', 'replica', 'sync', FALSE);"
       "INSERT INTO storages (id, name, driver, mount_path, role) VALUES (3, 'old', 'local', '/o', 'replica');"
       "UPDATE storages SET replica_of_id = 2 WHERE id = 1;"
       "INSERT INTO nodes (id, storage_id, name, path, path_hash, type) VALUES (1, 2, 'a', '/a', 'h', 'file');",
       9,
       {{"SELECT id, name, driver, config_json, mode, enabled FROM replication_targets ORDER BY id",
         "2|backup|s3|{\"b\": 1}|sync|false\n3|old|local|{}|async|true"},
        {"SELECT id, replica_target_id FROM storages", "1|2"},
        {"SELECT count(*) FROM nodes", "0"},
        // New targets are numbered after the ones that came along.
        {"INSERT INTO replication_targets (name, driver) VALUES ('new', 'local') RETURNING id", "4"}}},
      {"an empty catalogue numbers its first target 1", 8, "SELECT 1", 9,
       {{"INSERT INTO replication_targets (name, driver) VALUES ('new', 'local') RETURNING id", "1"}}},
      {"accounts join the default tenant", 13, "INSERT INTO users (id, email) VALUES (1, 'a@x'), (2, 'b@x');", 14,
       {{"SELECT u.id, p.slug FROM users u JOIN providers p ON p.id = u.provider_id ORDER BY u.id",
         "1|default\n2|default"}}},
      {"trashed and live rows at one path and name are both kept", 17,
       "INSERT INTO storages (id, name, driver, mount_path) VALUES (1, 's', 'local', '/');"
       "DROP INDEX idx_nodes_storage_parent_name; DROP INDEX idx_nodes_storage_pathhash;"
       "INSERT INTO nodes (id, storage_id, name, path, path_hash, type, deleted_at) VALUES"
       "  (1, 1, 'a', '/a', 'h1', 'file', NULL), (2, 1, 'a', '/a', 'h1', 'file', '2024-01-01 00:00:00');",
       32, {{"SELECT id, coalesce(deleted_at::text, 'live') FROM nodes ORDER BY id", "1|live\n2|2024-01-01 00:00:00+00"}}},
      {"live rows take their path as storage key, trashed rows keep theirs", 32,
       "INSERT INTO storages (id, name, driver, mount_path) VALUES (1, 's', 'local', '/');"
       "INSERT INTO nodes (id, storage_id, name, path, path_hash, type, storage_key, deleted_at) VALUES"
       "  (1, 1, 'a', '/a', 'h1', 'file', '/old/a', NULL),"
       "  (2, 1, 'b', '/.trash/b', 'h2', 'file', '/b', '2024-01-01 00:00:00'),"
       "  (3, 1, 'c', '/c', 'h3', 'file', NULL, NULL),"
       "  (4, 1, 'd', '/d', 'h4', 'file', '', NULL);",
       33, {{"SELECT id, coalesce(storage_key, 'NULL') FROM nodes ORDER BY id", "1|/a\n2|/b\n3|NULL\n4|"}}},
      {"renamed key columns keep their values", 33, "INSERT INTO settings (\"key\", value) VALUES ('site.name', 'x');",
       35, {{"SELECT setting_key, value FROM settings", "site.name|x"}}},
      {"every storage gets its own version-4 uid", 36,
       "INSERT INTO storages (id, name, driver, mount_path) VALUES (1, 'a', 'local', '/'), (2, 'b', 'local', '/'),"
       "  (3, 'c', 'local', '/');",
       37,
       {{"SELECT count(DISTINCT uid) FROM storages WHERE uid ~ '^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
         "[0-9a-f]{12}$'",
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
       "INSERT INTO api_tokens (id, user_id, token_hash, scopes) VALUES (1, 1, 'h1', ''), (2, 1, 'h2', E' \\t\\n'),"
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
       {{"SELECT kind, tenant_id, coalesce(owner_id::text, 'NULL'), name, name_key FROM tags ORDER BY tenant_id, name",
         "team|0|NULL|file|file\nteam|2|NULL|Report|report\nteam|3|NULL|Report|report"},
        {"SELECT nt.node_id, t.tenant_id, t.name FROM node_tags nt JOIN tags t ON t.id = nt.tag_id "
         "ORDER BY nt.node_id, t.tenant_id",
         "1|2|Report\n1|3|Report\n2|0|file\n3|0|file"},
        {"SELECT node_id, meta_key FROM node_meta ORDER BY node_id", "1|color"}}},
      {"the tenant realm is the lower-cased slug, the platform's own has none", 72,
       "INSERT INTO providers (id, slug) VALUES (5, 'Acme');", 73,
       {{"SELECT slug, coalesce(realm, 'NULL') FROM providers ORDER BY id", "default|NULL\nAcme|acme"}}},
      {"databases with accounts get the address-trust upgrade mark", 78, "INSERT INTO users (id, email) VALUES (1, 'a@x');",
       79, {{"SELECT setting_key, value FROM settings", "auth.oidc_trust.upgrade|pending"}}},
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
      {"replica failures keep their ids under storage 0 and are unique per storage", 92,
       "INSERT INTO replica_failures (id, path, op, attempts) VALUES (4, '/a', 'write', 3), (9, '/a', 'delete', 1);", 94,
       {{"SELECT id, storage_id, path, op, attempts FROM replica_failures ORDER BY id", "4|0|/a|write|3\n9|0|/a|delete|1"},
        {"INSERT INTO replica_failures (id, storage_id, path, op) VALUES (10, 7, '/a', 'write') RETURNING id", "10"}}},
      {"shares take the first tenant of their storage", 134,
       "INSERT INTO storages (id, name, driver, mount_path) VALUES (1, 'a', 'local', '/'), (2, 'b', 'local', '/');"
       "INSERT INTO providers (id, slug) VALUES (4, 't4'), (7, 't7');"
       "INSERT INTO provider_storages (provider_id, storage_id) VALUES (7, 1), (4, 1);"
       "INSERT INTO nodes (id, storage_id, name, path, path_hash, type) VALUES (1, 1, 'a', '/a', 'h1', 'file'),"
       "  (2, 2, 'b', '/b', 'h2', 'file');"
       "INSERT INTO shares (id, node_id, token) VALUES (1, 1, 't1'), (2, 2, 't2');",
       135, {{"SELECT id, tenant_id FROM shares ORDER BY id", "1|4\n2|0"}}},
      {"the conversion service row goes", 67, "INSERT INTO external_services (name) VALUES ('convert'), ('office');", 68,
       {{"SELECT name FROM external_services", "office"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Exec("DROP SCHEMA public CASCADE; CREATE SCHEMA public"), "");
    ASSERT_EQ(MigrateTo(c.before), "");
    ASSERT_EQ(Exec(c.fixture), "");
    ASSERT_EQ(MigrateTo(c.through), "");
    for (const auto& [query, want] : c.checks) EXPECT_EQ(Text(query), want) << query;
    ASSERT_EQ(MigrateTo(kMaxVersion), "");
  }
}

// Every down section runs, back to an empty catalogue, and the set then
// builds the same schema again; those that move rows move them back.
TEST_F(PostgresCatalogueTest, DownSectionsRunBackToTheStart) {
  const std::string shape_query =
      "SELECT table_name, column_name, data_type, is_nullable FROM information_schema.columns "
      "WHERE table_schema = 'public' ORDER BY 1, 2";
  ASSERT_EQ(MigrateTo(kMaxVersion), "");
  const std::string shape = Text(shape_query);
  ASSERT_EQ(Exec("INSERT INTO storages (id, name, driver, mount_path) VALUES (1, 's', 'local', '/');"
                 "INSERT INTO users (id, email) VALUES (1, 'a@x');"
                 "INSERT INTO nodes (id, storage_id, name, path, path_hash, type) VALUES (1, 1, 'a', '/a', 'h1', 'dir');"
                 "INSERT INTO tags (id, kind, tenant_id, name, name_key) VALUES (1, 'team', 0, 'Draft', 'draft');"
                 "INSERT INTO tags (id, kind, owner_id, name, name_key) VALUES (2, 'personal', 1, 'Mine', 'mine');"
                 "INSERT INTO node_tags (tag_id, node_id) VALUES (1, 1), (2, 1);"
                 "INSERT INTO shares (id, node_id, token, download_count, visit_count, plugin_id, page_id)"
                 "  VALUES (1, 1, 't1', 2, 5, 3, 'main');"
                 "INSERT INTO replica_failures (id, storage_id, path, op) VALUES"
                 "  (5, 2, '/a', 'write'), (3, 1, '/a', 'write'), (8, 1, '/b', 'copy');"
                 "INSERT INTO settings (setting_key, value) VALUES ('auth.oidc_trust.upgrade', 'done'),"
                 "  ('auth.oidc_trustX', 'kept');"),
            "");
  std::map<int64_t, std::pair<const char*, const char*>> after_down = {
      {94, {"SELECT id, path, op FROM replica_failures ORDER BY id", "3|/a|write\n8|/b|copy"}},
      {79, {"SELECT setting_key FROM settings ORDER BY setting_key", "auth.oidc_trustX"}},
      {55, {"SELECT meta_key, value FROM node_meta", "tag:draft|1"}},
      {52, {"SELECT id, download_count FROM shares", "1|7"}},
  };
  const auto& files = driver_.MigrationsFS().Files();
  for (size_t i = files.size(); i-- > 0;) {
    int64_t version = std::stoll(std::string(files[i].name.substr(0, 5)));
    SCOPED_TRACE(files[i].name);
    ASSERT_EQ(Down(), "");
    if (auto it = after_down.find(version); it != after_down.end()) {
      EXPECT_EQ(Text(it->second.first), it->second.second);
    }
  }
  EXPECT_EQ(Text("SELECT COUNT(*) FROM tavmo_db_version"), "0");
  ASSERT_EQ(Exec("DROP SCHEMA public CASCADE; CREATE SCHEMA public"), "");
  ASSERT_EQ(MigrateTo(kMaxVersion), "");
  EXPECT_EQ(Text(shape_query), shape);
}

TEST_F(PostgresCatalogueTest, LiveRowsAreUniqueAndTrashedOnesMayRepeat) {
  ASSERT_TRUE(db::Migrate(ctx, driver_, db_, log_.TextLogger()));
  ASSERT_TRUE(db_.Exec(ctx, "INSERT INTO storages (name, driver, mount_path) VALUES ('s', 'local', '/s')"));
  const char* ins =
      "INSERT INTO nodes (storage_id, parent_id, name, path, path_hash, type, deleted_at) VALUES (1, NULL, ?, ?, ?, "
      "'file', ?)";
  base::Time t = std::chrono::system_clock::now();
  ASSERT_TRUE(db_.Exec(ctx, ins, "a", "/a", "h1", t));
  ASSERT_TRUE(db_.Exec(ctx, ins, "a", "/a", "h1", t));         // trashed twice: allowed
  ASSERT_TRUE(db_.Exec(ctx, ins, "a", "/a", "h1", nullptr));   // one live row
  EXPECT_FALSE(db_.Exec(ctx, ins, "a", "/a", "h1", nullptr));  // a second live one: refused
  EXPECT_TRUE(db_.Exec(ctx, ins, "A", "/A", "h2", nullptr));   // names differ by case: both live
  // One pending job per coalescing key.
  const char* job = "INSERT INTO ops_queue (id, type, payload, status, dedup_key) VALUES (?, 't', '{}', ?, 'k')";
  ASSERT_TRUE(db_.Exec(ctx, job, "j1", "pending"));
  EXPECT_FALSE(db_.Exec(ctx, job, "j2", "pending"));
  EXPECT_TRUE(db_.Exec(ctx, job, "j3", "done"));
}

// Subtree questions compare paths byte by byte whatever the database
// collates by: under an ICU collation "/docs/x" falls between "/Docs/" and
// "/Docs0", and a folder path longer than the 512-character index key
// shares that key with its siblings. The count runs through the path index.
TEST(PostgresSubtrees, AreByteRangesUnderAnICUCollation) {
  auto server = sql::postgres::testing::FindPrivateServer();
  if (server.dsn.empty()) GTEST_SKIP() << server.skip;
  auto icu = sql::postgres::testing::ScratchDatabase::Create(server.dsn, "catalogue_icu",
                                                             "ENCODING 'UTF8' LOCALE_PROVIDER icu ICU_LOCALE 'en-US'");
  ASSERT_TRUE(icu) << icu.error().message();
  base::Context ctx = Background();
  base::CapturedLog log;
  Driver driver(log.TextLogger());
  sql::DB db = driver.Open(ctx, icu->DSN()).value();
  ASSERT_TRUE(db::Migrate(ctx, driver, db, log.TextLogger())) << log.Text();
  std::string collation;
  ASSERT_TRUE(db.QueryRow(ctx, "SELECT datlocprovider::text FROM pg_database WHERE datname = current_database()")
                  .Scan(collation));
  ASSERT_EQ(collation, "i");
  auto store = sqlstore::newStore(db, sqlstore::Engine::kPostgres);
  model::Storage st;
  st.Name = "docs";
  st.Driver = "local";
  st.MountPath = "/docs";
  const int64_t s = store->CreateStorage(ctx, st).value().ID;
  auto make = [&](const std::string& path, std::string_view type = "file") {
    model::Node n;
    n.StorageID = s;
    n.Path = path;
    n.PathHash = pathkey::Hash(s, path);
    n.StorageKey = path;
    n.Name = path.substr(path.rfind('/') + 1);
    n.Type = std::string(type);
    ASSERT_TRUE(store->CreateNode(ctx, n)) << path;
  };
  for (const char* p : {"/Docs", "/Docs/a", "/docs", "/docs/x", "/docs/y", "/Docs0", "/DocsB/c"})
    make(p, std::string_view(p).find('/', 1) == std::string_view::npos ? "dir" : "file");
  const std::string longer = "/" + std::string(600, 'f');
  for (const std::string& p : {longer, longer + "/x", longer + "/y", longer + "/y/z", longer + "b", longer + "b/w"})
    make(p);
  EXPECT_EQ(store->CountLiveNodesUnder(ctx, s, "/Docs").value(), 1);
  EXPECT_EQ(store->CountLiveNodesUnder(ctx, s, "docs").value(), 2);
  EXPECT_EQ(store->CountLiveNodesUnder(ctx, s, longer).value(), 3);
  EXPECT_TRUE(store->HasLiveNodesUnder(ctx, s, longer + "/y").value());
  EXPECT_FALSE(store->HasLiveNodesUnder(ctx, s, longer + "/x").value());
  std::vector<std::string> under;
  for (const auto& n : store->ListNodesUnder(ctx, s, "/Docs", false).value()) under.push_back(n.Path);
  EXPECT_EQ(under, (std::vector<std::string>{"/Docs", "/Docs/a"}));
  under.clear();
  for (const auto& n : store->ListNodesUnder(ctx, s, longer, false).value()) under.push_back(n.Path.substr(601));
  EXPECT_EQ(under, (std::vector<std::string>{"", "/x", "/y", "/y/z"}));

  // Enough other rows, and their statistics, that the planner weighs the
  // indexes.
  ASSERT_TRUE(db.Exec(ctx,
                      "INSERT INTO nodes (storage_id, name, path, path_hash, type) SELECT ?, 'n' || x, '/other/' || x, "
                      "md5('n' || x), 'file' FROM generate_series(1, 2000) AS x",
                      s));
  ASSERT_TRUE(db.Exec(ctx, "ANALYZE nodes"));
  auto [count, args] = sqlstore::nodesUnder(*store).CountLiveStatement(s, longer);
  std::string plan;
  ASSERT_TRUE(RunInTx(ctx, db, [&](const base::Context& tx) -> base::Status {
    // A few rows: ask which index the statement can use, not whether a
    // scan is cheaper for them.
    TRY(Conn(tx, db).Exec(tx, "SET LOCAL enable_seqscan = off"));
    sql::Rows rows = TRY(Conn(tx, db).Query(tx, "EXPLAIN (COSTS OFF) " + count, args));
    while (rows.Next()) {
      std::string line;
      TRY(rows.Scan(line));
      plan += line + "\n";
    }
    return rows.Err();
  }));
  EXPECT_NE(plan.find("Index Cond: ((storage_id = "), std::string::npos) << plan;
  EXPECT_NE(plan.find("using idx_nodes_storage_path on nodes"), std::string::npos) << plan;
  (void)store->Close();
}

}  // namespace
}  // namespace tavmo::db::postgres
