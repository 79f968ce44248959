// Batched node writes and lookups: many rows per statement, for the sync
// pass that judges whole listings at once.
#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "catalogue/db/sqlstore/rows.h"
#include "catalogue/db/sqlstore/store.h"
#include "catalogue/model/files.h"

namespace tavmo::db::sqlstore {

namespace {

// Rows (or ids) per statement: well below the bound-parameter limits of
// both engines (16 parameters per inserted row).
constexpr size_t kScanBatchRows = 500;

constexpr std::string_view kScanInsertColumns =
    "INSERT INTO nodes (storage_id, parent_id, name, path, path_hash, storage_key, type, size, mime, etag,"
    " backend_mtime, sync_state, transfer_state, owner_id, last_actor_id, external_upload) VALUES ";
constexpr std::string_view kScanInsertRow = "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

std::string scanMarks(size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
  return out;
}

void scanInsertArgs(const model::Node& n, std::vector<sql::Value>& args) {
  args.push_back(sql::ToValue(n.StorageID));
  args.push_back(sql::ToValue(n.ParentID));
  args.push_back(sql::ToValue(n.Name));
  args.push_back(sql::ToValue(n.Path));
  args.push_back(sql::ToValue(n.PathHash));
  args.push_back(sql::ToValue(n.StorageKey));
  args.push_back(sql::ToValue(n.Type));
  args.push_back(sql::ToValue(n.Size));
  args.push_back(sql::ToValue(n.Mime));
  args.push_back(sql::ToValue(n.Etag));
  args.push_back(sql::ToValue(n.BackendMtime));
  args.push_back(sql::ToValue(n.SyncState.empty() ? std::string(model::SyncStateSynced) : n.SyncState));
  args.push_back(sql::ToValue(n.TransferState.empty() ? std::string("stored") : n.TransferState));
  args.push_back(sql::ToValue(n.OwnerID));
  args.push_back(sql::ToValue(n.LastActorID));
  args.push_back(sql::ToValue(n.ExternalUpload));
}

}  // namespace

base::Result<std::vector<model::Node>> Store::CreateNodes(const base::Context& ctx,
                                                          const std::vector<model::Node>& nodes) {
  std::vector<model::Node> out(nodes.size());
  if (nodes.empty()) return out;
  // All rows or none; inside a carried transaction, a savepoint of it.
  TRY(RunInTx(ctx, db_, [&](const base::Context& tx) -> base::Status {
    for (size_t begin = 0; begin < nodes.size(); begin += kScanBatchRows) {
      const size_t end = std::min(nodes.size(), begin + kScanBatchRows);
      std::string stmt(kScanInsertColumns);
      std::vector<sql::Value> args;
      args.reserve((end - begin) * 16);
      for (size_t i = begin; i < end; ++i) {
        if (i > begin) stmt += ",";
        stmt += kScanInsertRow;
        scanInsertArgs(nodes[i], args);
      }
      // The rows as stored come back from the insert itself; they are
      // matched to the input by path hash, which names one live row.
      stmt += " RETURNING ";
      stmt += kNodeColumns;
      auto rows = TRY(Conn(tx, db_).Query(tx, stmt, args));
      auto got = TRY(CollectRows(rows, &ScanNode));
      std::map<std::pair<int64_t, std::string_view>, size_t> want;
      for (size_t i = begin; i < end; ++i) want.emplace(std::pair{nodes[i].StorageID, std::string_view(nodes[i].PathHash)}, i);
      for (auto& row : got) {
        auto it = want.find({row.StorageID, row.PathHash});
        if (it != want.end()) out[it->second] = std::move(row);
      }
    }
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (out[i].ID == 0) return base::Fail(base::Errorf("sqlite: created node {} not found again", nodes[i].Path));
    }
    return base::Ok();
  }));
  return out;
}

base::Result<std::vector<model::Node>> Store::ListNodesByPathHashes(const base::Context& ctx, int64_t storage_id,
                                                                    const Strings& path_hashes) {
  std::vector<model::Node> out;
  for (size_t begin = 0; begin < path_hashes.size(); begin += kScanBatchRows) {
    const size_t end = std::min(path_hashes.size(), begin + kScanBatchRows);
    std::vector<sql::Value> args;
    args.reserve(end - begin + 1);
    args.push_back(sql::ToValue(storage_id));
    for (size_t i = begin; i < end; ++i) args.push_back(sql::ToValue(path_hashes[i]));
    auto rows = TRY(Conn(ctx, db_).Query(
        ctx,
        fmt::format("SELECT {} FROM nodes WHERE storage_id=? AND path_hash IN ({})", kNodeColumns,
                    scanMarks(end - begin)),
        args));
    auto got = TRY(CollectRows(rows, &ScanNode));
    for (auto& row : got) out.push_back(std::move(row));
  }
  // Per hash: the live row first, then trashed rows newest first.
  std::sort(out.begin(), out.end(), [](const model::Node& a, const model::Node& b) {
    if (a.PathHash != b.PathHash) return a.PathHash < b.PathHash;
    if (a.DeletedAt.has_value() != b.DeletedAt.has_value()) return !a.DeletedAt.has_value();
    return a.ID > b.ID;
  });
  // A case-insensitive collation may match more than was asked for.
  std::vector<std::string_view> asked(path_hashes.begin(), path_hashes.end());
  std::sort(asked.begin(), asked.end());
  std::erase_if(out, [&](const model::Node& n) { return !std::binary_search(asked.begin(), asked.end(), n.PathHash); });
  out.erase(std::unique(out.begin(), out.end(), [](const model::Node& a, const model::Node& b) { return a.ID == b.ID; }),
            out.end());
  return out;
}

base::Result<void> Store::TouchNodesSeen(const base::Context& ctx, const IDs& given) {
  if (given.empty()) return base::Ok();
  // In id order each statement rewrites neighbouring rows and index entries.
  IDs ids = given;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return RunInTx(ctx, db_, [&](const base::Context& tx) -> base::Status {
    for (size_t begin = 0; begin < ids.size(); begin += kScanBatchRows) {
      const size_t end = std::min(ids.size(), begin + kScanBatchRows);
      std::vector<sql::Value> args;
      args.reserve(end - begin);
      for (size_t i = begin; i < end; ++i) args.push_back(sql::ToValue(ids[i]));
      TRY(Conn(tx, db_).Exec(
          tx, fmt::format("UPDATE nodes SET seen_at=CURRENT_TIMESTAMP WHERE id IN ({})", scanMarks(end - begin)), args));
    }
    return base::Ok();
  });
}

}  // namespace tavmo::db::sqlstore
