// The lazy catalogue's folder bookkeeping (table catalogue_folders): which
// folders of a storage were listed, when, and what the listing saw.
//
// CatalogueFolderSQL is dialect-neutral: each catalogue store embeds one
// with the shared handle and its dialect hooks. It holds no state besides
// them, takes no locks and is safe for concurrent use; statements run on
// Conn, so they join a transaction carried in the context.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "lib/sql/sql.h"
#include "catalogue/model/files.h"

namespace tavmo::db {

// The hooks of one SQL dialect; each is optional.
struct CatalogueDialect {
  // Rewrites "?" marks into the dialect's form (absent: unchanged).
  std::function<std::string(std::string_view)> Placeholders;
  // Rewrites an insert with a conflict clause (absent: unchanged).
  std::function<std::string(std::string_view)> Upsert;
  // The value bound for a time (absent: CatalogueTime).
  std::function<sql::Value(std::optional<base::Time>)> Time;
};

// "?" marks numbered "$1", "$2", ... in order of appearance, outside
// quoted texts, quoted names and comments: the PostgreSQL driver's own
// numbering (sql::postgres::NumberMarks), the one place marks are turned.
std::string DollarPlaceholders(std::string_view stmt);
// NULL for none or the zero time, else the instant in UTC.
sql::Value PlainTime(std::optional<base::Time> t);

class CatalogueFolderSQL {
 public:
  CatalogueFolderSQL(sql::DB db, CatalogueDialect dialect) : DB(std::move(db)), Dialect(std::move(dialect)) {}

  // The folder's row; none when there is no row.
  base::Result<std::optional<model::CatalogueFolder>> GetCatalogueFolder(const base::Context& ctx,
                                                                         int64_t storage_id,
                                                                         std::string_view path_hash) const;
  // Adds folders seen in a listing as "uncatalogued"; folders that have a
  // row keep it unchanged. 200 folders per statement.
  base::Status DiscoverCatalogueFolders(const base::Context& ctx, int64_t storage_id,
                                        const std::vector<model::CatalogueFolder>& folders) const;
  // Writes the whole row (insert or replace).
  base::Status RecordCatalogueFolder(const base::Context& ctx, const model::CatalogueFolder& folder) const;
  // Watches (with a time) or unwatches a folder that was listed.
  base::Status SetCatalogueFolderWatch(const base::Context& ctx, int64_t storage_id, std::string_view path_hash,
                                       std::optional<base::Time> watched_at, bool reconcile_on_open) const;
  base::Status TouchCatalogueFolderVisit(const base::Context& ctx, int64_t storage_id, std::string_view path_hash,
                                         base::Time at) const;
  base::Result<std::vector<model::CatalogueFolder>> ListCatalogueFolders(
      const base::Context& ctx, int64_t storage_id, const model::CatalogueFolderFilter& filter) const;
  base::Result<model::CatalogueCounts> CountCatalogueFolders(const base::Context& ctx, int64_t storage_id) const;
  // Demotes every watched folder of the storage; the number of rows changed.
  base::Result<int64_t> ResetCatalogueWatches(const base::Context& ctx, int64_t storage_id) const;
  // The folder and its subtree ("/": every row of the storage).
  base::Status DeleteCatalogueFoldersUnder(const base::Context& ctx, int64_t storage_id,
                                           std::string_view folder_path) const;
  // Whether a folder strictly below is still "uncatalogued".
  base::Result<bool> HasUncataloguedUnder(const base::Context& ctx, int64_t storage_id,
                                          std::string_view folder_path) const;

  sql::DB DB;
  CatalogueDialect Dialect;

 private:
  std::string q(std::string_view stmt) const;
  std::string upsert(std::string_view stmt) const;
  sql::Value t(std::optional<base::Time> v) const;
};

}  // namespace tavmo::db
