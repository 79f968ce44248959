#include "catalogue/db/sqlstore/components.h"

#include "catalogue/db/sqlstore/dialect.h"
#include "catalogue/db/sqlstore/rows.h"
#include "catalogue/db/sqlstore/node_search.h"
#include "catalogue/db/store_codecs.h"
#include "kit/pathkey/pathkey.h"
#include "lib/sql/sqlite.h"

namespace tavmo::db::sqlstore {
namespace {

// tv_path_hash(path, storage_id): pathkey::Hash in SQL.
base::Result<sql::Value> tvPathHash(std::span<const sql::Value> args) {
  if (args.size() != 2 || args[1].kind() != sql::Value::Kind::kInt)
    return base::Fail(std::string("tv_path_hash: want a path and a storage id"));
  std::string path = TRY(textArg("tv_path_hash", args[0]));
  return sql::Value(pathkey::Hash(args[1].as_int(), path));
}

// Registered while the program initialises, before any catalogue opens.
const bool kPathHashFunction = (sql::sqlite::RegisterFunction("tv_path_hash", 2, &tvPathHash, true), true);

}  // namespace

CatalogueFolderSQL catalogueFolders(const Store& s) {
  CatalogueDialect d;
  if (s.mysql()) d.Upsert = [](std::string_view stmt) { return UpsertForMySQL(stmt); };
  d.Time = &CatalogueTime;
  return CatalogueFolderSQL(s.db(), std::move(d));
}

NodesUnderSQL nodesUnder(const Store& s) {
  NodesUnderSQL c;
  c.Pool = s.db();
  c.Time = &CatalogueTime;
  c.Columns = std::string(kNodeColumns);
  c.Scan = &ScanNode;
  if (s.postgres()) {
    // Byte order, through the index on a 512-character prefix of the path.
    c.Path = s.Bytewise("path");
    c.Key = [](std::string_view x) { return "left(" + std::string(x) + ", 512) COLLATE \"C\""; };
    c.PathHash = [](std::string_view x) { return "md5(convert_to(" + std::string(x) + ", 'UTF8') || decode(?, 'hex'))"; };
    c.PathHashArg = [](int64_t id) { return sql::Value(pathkey::TailHex(id)); };
  } else if (s.mysql()) {
    c.PathHash = [](std::string_view x) { return "MD5(CONCAT(" + std::string(x) + ", UNHEX(?)))"; };
    c.PathHashArg = [](int64_t id) { return sql::Value(pathkey::TailHex(id)); };
    c.Concat = [](std::string_view a, std::string_view b) {
      return "CONCAT(" + std::string(a) + ", " + std::string(b) + ")";
    };
  } else {
    (void)kPathHashFunction;
    c.PathHash = [](std::string_view x) { return "tv_path_hash(" + std::string(x) + ", ?)"; };
    c.PathHashArg = [](int64_t id) { return sql::Value(id); };
  }
  return c;
}

VanishedSQL vanished(const Store& s) { return VanishedSQL{s.db(), {}}; }
NodeUnavailableSQL nodeUnavailable(const Store& s) { return NodeUnavailableSQL{s.db(), {}}; }
NodeLinkStateSQL nodeLinkState(const Store& s) { return NodeLinkStateSQL{s.db(), {}}; }
NodeDeletedBySQL nodeDeletedBy(const Store& s) { return NodeDeletedBySQL{s.db(), {}}; }

}  // namespace tavmo::db::sqlstore
