// Row readers of the SQLite store's main records: the column list each
// query selects, in the order the reader scans it, and the reader itself.
//
// A reader scans one row (a QueryRow result or the current row of a result
// set) in one call, applies the derived fields and returns the record; a
// failed scan returns the error and no record. Flags read as booleans must
// hold 0 or 1. Stateless and thread-safe.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "catalogue/db/store_types.h"
#include "lib/sql/sql.h"
#include "catalogue/model/accounts.h"
#include "catalogue/model/files.h"
#include "catalogue/model/sharing.h"

namespace tavmo::db::sqlstore {

// The 25 node columns, bare and with every column prefixed by "n.".
extern const std::string_view kNodeColumns;
extern const std::string_view kNodeColumnsN;
// The 19 storage columns.
extern const std::string_view kStorageColumns;
// The 27 account columns.
extern const std::string_view kUserColumns;
// The 11 API-token columns.
extern const std::string_view kAPITokenColumns;
// The 26 share-link columns.
extern const std::string_view kShareColumns;
// The 12 sync-run columns.
extern const std::string_view kSyncRunColumns;
// The 7 external-service columns.
extern const std::string_view kExternalServiceColumns;
// The 11 conflict columns (texts as COALESCE(column, '')).
extern const std::string_view kSyncConflictColumns;

base::Result<model::Node> ScanNode(sql::RowScanner& row);
base::Result<model::Storage> ScanStorage(sql::RowScanner& row);
base::Result<model::User> ScanUser(sql::RowScanner& row);
base::Result<model::APIToken> ScanAPIToken(sql::RowScanner& row);
base::Result<model::Share> ScanShare(sql::RowScanner& row);
base::Result<model::SyncRun> ScanSyncRun(sql::RowScanner& row);
base::Result<ExternalService> ScanExternalService(sql::RowScanner& row);
base::Result<model::SyncConflict> ScanSyncConflict(sql::RowScanner& row);

// Every conflict of the result set; the first failing row (or the set's
// own error) fails the list. No rows is an empty list.
base::Result<std::vector<model::SyncConflict>> ScanSyncConflicts(sql::Rows& rows);

// Every row of rows read by reader; the first failure ends the list.
template <class T>
base::Result<std::vector<T>> CollectRows(sql::Rows& rows, base::Result<T> (*reader)(sql::RowScanner&)) {
  std::vector<T> out;
  if (auto n = rows.Size()) out.reserve(*n);
  while (rows.Next()) {
    auto rec = reader(rows);
    if (!rec) {
      rows.Close();
      return base::Fail(rec.error());
    }
    out.push_back(std::move(*rec));
  }
  TRY(rows.Err());
  return out;
}

// A row found by a text key, kept only when its stored key equals the one
// asked for byte for byte (a case-insensitive collation, as MySQL's, may
// match more); otherwise the no-rows error.
template <class T>
base::Result<T> ExactMatch(base::Result<T> rec, std::string T::*field, std::string_view want) {
  if (rec && (*rec).*field != want) return base::Fail(sql::kErrNoRows);
  return rec;
}

// A 0/1 flag column read strictly: any other value fails.
base::Result<bool> StrictFlag(int64_t v, std::string_view column);

}  // namespace tavmo::db::sqlstore
