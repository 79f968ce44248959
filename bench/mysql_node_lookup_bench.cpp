// Node lookups by path hash on MariaDB: the catalogue store's GetNodeByPath
// (driver pool, cached prepared statement, typed scan into a node record)
// against the same statement through the raw client library (one
// connection, one prepared statement, every column bound by its type and a
// node record filled from the buffers), rounds alternating in one run.
//
// Needs a MariaDB server: TAVMO_TEST_MARIADB names a folder made by
//   scripts/mariadb-private.sh start DIR
// (the folder's "dsn"); the benchmark makes and drops its own database.
//
// bench-deps: tavmo_db_drivers_mysql tavmo_db_drivers_sqlite tavmo_db tavmo_lib_sql tavmo_pathkey tavmo_model PkgConfig::TAVMO_MARIADB

#include <mysql.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/context.h"
#include "best_time.h"
#include "catalogue/db/driver.h"
#include "catalogue/db/drivers/mysql/driver.h"
#include "catalogue/db/sqlstore/rows.h"
#include "catalogue/db/sqlstore/store.h"
#include "lib/sql/mysql.h"
#include "lib/sql/mysql_testing.h"
#include "catalogue/model/files.h"
#include "kit/pathkey/pathkey.h"

namespace {

constexpr int kStorages = 4;
constexpr int kNodesPerStorage = 25'000;
constexpr int kLookups = 20'000;
constexpr int kRounds = 3;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// The raw side: one connection and the statement prepared once.
class RawLookup {
 public:
  RawLookup(const tavmo::sql::mysql::DSN& dsn, const std::string& select) {
    m_ = mysql_init(nullptr);
    std::string host = dsn.addr.substr(0, dsn.addr.rfind(':'));
    unsigned port = 3306;
    std::string p = dsn.addr.substr(dsn.addr.rfind(':') + 1);
    std::from_chars(p.data(), p.data() + p.size(), port);
    mysql_optionsv(m_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    if (!mysql_real_connect(m_, host.c_str(), dsn.user.c_str(), dsn.password.c_str(), dsn.dbname.c_str(), port,
                            nullptr, 0))
      die(std::string("raw connect: ") + mysql_error(m_));
    if (mysql_query(m_, "SET time_zone = '+00:00'") != 0) die(mysql_error(m_));
    st_ = mysql_stmt_init(m_);
    if (mysql_stmt_prepare(st_, select.data(), select.size()) != 0) die(mysql_stmt_error(st_));
    MYSQL_RES* meta = mysql_stmt_result_metadata(st_);
    unsigned n = mysql_num_fields(meta);
    MYSQL_FIELD* f = mysql_fetch_fields(meta);
    out_.assign(n, MYSQL_BIND{});
    cols_.resize(n);
    for (unsigned i = 0; i < n; ++i) {
      Col& c = cols_[i];
      MYSQL_BIND& b = out_[i];
      switch (f[i].type) {
        case MYSQL_TYPE_TINY:
        case MYSQL_TYPE_SHORT:
        case MYSQL_TYPE_LONG:
        case MYSQL_TYPE_INT24:
        case MYSQL_TYPE_LONGLONG:
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &c.i;
          break;
        case MYSQL_TYPE_DATETIME:
        case MYSQL_TYPE_TIMESTAMP:
        case MYSQL_TYPE_DATE:
          b.buffer_type = MYSQL_TYPE_DATETIME;
          b.buffer = &c.t;
          break;
        default:
          c.text.resize(4096);
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = c.text.data();
          b.buffer_length = c.text.size();
          b.length = &c.len;
      }
      b.is_null = &c.null;
    }
    mysql_free_result(meta);
    if (mysql_stmt_bind_result(st_, out_.data()) != 0) die(mysql_stmt_error(st_));
  }
  ~RawLookup() {
    mysql_stmt_close(st_);
    mysql_close(m_);
  }

  bool Find(int64_t storage, const std::string& hash) {
    MYSQL_BIND in[2]{};
    unsigned long hlen = hash.size();
    in[0].buffer_type = MYSQL_TYPE_LONGLONG;
    in[0].buffer = &storage;
    in[1].buffer_type = MYSQL_TYPE_STRING;
    in[1].buffer = const_cast<char*>(hash.data());
    in[1].buffer_length = hlen;
    in[1].length = &hlen;
    if (mysql_stmt_bind_param(st_, in) != 0 || mysql_stmt_execute(st_) != 0) die(mysql_stmt_error(st_));
    bool found = false;
    while (mysql_stmt_fetch(st_) == 0) {
      // Every column into a record, as a caller would.
      tavmo::model::Node node;
      node.ID = cols_[0].i;
      node.StorageID = cols_[1].i;
      if (!cols_[2].null) node.ParentID = cols_[2].i;
      node.Name = text(3);
      node.Path = text(4);
      node.PathHash = text(5);
      node.StorageKey = text(6);
      node.Type = text(7);
      node.Size = cols_[8].i;
      node.Mime = text(9);
      node.Etag = text(10);
      for (size_t c = 11; c < cols_.size(); ++c) benchmark::DoNotOptimize(cols_[c]);
      benchmark::DoNotOptimize(node);
      found = true;
    }
    mysql_stmt_free_result(st_);
    return found;
  }

 private:
  struct Col {
    long long i = 0;
    MYSQL_TIME t{};
    std::string text;
    unsigned long len = 0;
    my_bool null = 0;
  };
  std::string text(size_t c) const { return cols_[c].null ? std::string() : cols_[c].text.substr(0, cols_[c].len); }

  MYSQL* m_ = nullptr;
  MYSQL_STMT* st_ = nullptr;
  std::vector<MYSQL_BIND> out_;
  std::vector<Col> cols_;
};

}  // namespace

int main() {
  namespace db = tavmo::db;
  namespace sql = tavmo::sql;
  auto ctx = tavmo::base::Background();
  auto server = sql::mysql::testing::FindPrivateServer();
  if (server.dsn.empty()) die("mysql node lookup bench: " + server.skip);
  auto scratch = sql::mysql::testing::ScratchDatabase::Create(server.dsn, "bench_lookup");
  if (!scratch) die(scratch.error().message());

  db::mysql::Driver driver;
  auto handle = driver.Open(ctx, scratch->DSN());
  if (!handle) die(handle.error().message());
  if (auto st = db::Migrate(ctx, driver, *handle); !st) die(st.error().message());
  auto store = db::sqlstore::newStore(*handle, db::sqlstore::Engine::kMySQL);

  // ---- fixture: storages through the store, nodes in multi-row inserts ----
  std::mt19937_64 rng{7};
  std::vector<std::pair<int64_t, std::string>> hashes;
  for (int s = 1; s <= kStorages; ++s) {
    tavmo::model::Storage st;
    st.Name = "s" + std::to_string(s);
    st.Driver = "local";
    st.MountPath = "/s" + std::to_string(s);
    st.SyncMode = "poll";
    st.Enabled = true;
    auto made = store->CreateStorage(ctx, st);
    if (!made) die(made.error().message());
    const int64_t sid = made->ID;
    for (int base = 0; base < kNodesPerStorage; base += 500) {
      std::string q =
          "INSERT INTO nodes (storage_id, parent_id, name, path, path_hash, storage_key, type, size) VALUES ";
      for (int k = base; k < std::min(base + 500, kNodesPerStorage); ++k) {
        std::string name = "file" + std::to_string(k) + ".txt";
        std::string path = "/d" + std::to_string(k % 100) + "/" + name;
        std::string hash = tavmo::pathkey::Hash(sid, path);
        if (k != base) q += ", ";
        q += "(" + std::to_string(sid) + ", NULL, '" + name + "', '" + path + "', '" + hash + "', '" + path +
             "', 'file', " + std::to_string(rng() % 1'000'000) + ")";
        hashes.emplace_back(sid, hash);
      }
      if (auto r = handle->Exec(ctx, q); !r) die(r.error().message());
    }
  }
  (void)handle->Exec(ctx, "ANALYZE TABLE nodes");
  std::printf("fixture: %zu nodes on MariaDB\n", hashes.size());

  std::vector<size_t> picks(kLookups);
  for (auto& p : picks) p = rng() % hashes.size();
  const std::string select = "SELECT " + std::string(db::sqlstore::kNodeColumns) +
                             " FROM nodes WHERE storage_id=? AND path_hash=? AND deleted_at IS NULL";
  auto dsn = sql::mysql::ParseDSN(scratch->DSN());
  if (!dsn) die(dsn.error().message());
  RawLookup raw(*dsn, select);

  size_t foundOurs = 0, foundRaw = 0;
  auto ours = [&] {
    foundOurs = 0;
    for (size_t i : picks) {
      auto n = store->GetNodeByPath(ctx, hashes[i].first, hashes[i].second);
      foundOurs += n.has_value();
      benchmark::DoNotOptimize(n);
    }
  };
  auto reference = [&] {
    foundRaw = 0;
    for (size_t i : picks) foundRaw += raw.Find(hashes[i].first, hashes[i].second);
  };
  double tOurs = 1e100, tRaw = 1e100;
  for (int r = 0; r < kRounds; ++r) {
    tOurs = std::min(tOurs, tavmo::bench::BestSeconds(1, ours));
    tRaw = std::min(tRaw, tavmo::bench::BestSeconds(1, reference));
  }
  if (foundOurs != picks.size() || foundRaw != picks.size())
    die("lookups missed rows: store " + std::to_string(foundOurs) + ", raw " + std::to_string(foundRaw) + " of " +
        std::to_string(picks.size()));
  std::printf("%-40s ours %8.1f us   raw client %8.1f us   ours/raw time %.2f   throughput %.0f%% of raw\n",
              "lookup by path hash (MariaDB)", tOurs * 1e6 / kLookups, tRaw * 1e6 / kLookups, tOurs / tRaw,
              100.0 * tRaw / tOurs);
  (void)handle->Close();
  return 0;
}
