// Uploads that arrive in pieces: multipart uploads handed to a backend
// (chunked_uploads) and uploads received into the staging area
// (staged_uploads), with the transfer state of the nodes they publish.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "catalogue/db/sqlstore/rows.h"
#include "catalogue/db/sqlstore/store.h"
#include "lib/json/json.h"
#include "catalogue/model/json.h"

namespace tavmo::db::sqlstore {
namespace {

constexpr std::string_view kStagedColumns =
    "id, storage_id, storage_key, COALESCE(user_id, 0), total_size, chunk_size, COALESCE(mime, ''), "
    "COALESCE(hash, ''), received_bytes, state, COALESCE(error, ''), node_id, op_id, created_at, updated_at, "
    "expires_at";

// Listing limits of staged uploads and unstored nodes.
int64_t uploadListLimit(int64_t limit) { return limit >= 1 && limit <= 1000 ? limit : 200; }

std::string stagedSelect(std::string_view rest) {
  return fmt::format("SELECT {} FROM staged_uploads {}", kStagedColumns, rest);
}

base::Result<model::StagedUpload> scanStagedUpload(sql::RowScanner& row) {
  model::StagedUpload u;
  TRY(row.Scan(u.ID, u.StorageID, u.StorageKey, u.UserID, u.TotalSize, u.ChunkSize, u.Mime, u.Hash, u.ReceivedBytes,
               u.State, u.Error, u.NodeID, u.OpID, u.CreatedAt, u.UpdatedAt, u.ExpiresAt));
  return u;
}

// The stored form of a part list: a JSON array, or null for none.
base::Result<std::string> encodeUploadParts(const std::optional<std::vector<model::UploadPart>>& parts) {
  if (!parts) return std::string("null");
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& p : *parts) {
    nlohmann::ordered_json e;
    model::to_json(e, p);
    j.push_back(std::move(e));
  }
  return json::Dump(j);
}

// A stored part list read back; text that is neither null nor an array of
// parts is an error, so a damaged list never reads as an upload with no
// parts sent.
base::Result<std::optional<std::vector<model::UploadPart>>> decodeUploadParts(std::string_view text) {
  try {
    auto j = nlohmann::ordered_json::parse(text);
    if (j.is_null()) return std::optional<std::vector<model::UploadPart>>();
    if (!j.is_array()) return base::Fail(base::Errorf("not a JSON array but {}", j.type_name()));
    std::vector<model::UploadPart> parts;
    parts.reserve(j.size());
    for (const auto& e : j) {
      if (!e.is_object()) return base::Fail(base::Errorf("part {} is {}, not an object", parts.size() + 1, e.type_name()));
      model::UploadPart p;
      model::from_json(e, p);
      parts.push_back(std::move(p));
    }
    return std::optional<std::vector<model::UploadPart>>(std::move(parts));
  } catch (const std::exception& e) {
    return base::Fail(std::string(e.what()));
  }
}

}  // namespace

// ---- chunked uploads ---------------------------------------------------------

base::Result<void> Store::CreateChunkedUpload(const base::Context& ctx, const model::ChunkedUpload& u) {
  std::string parts = TRY(encodeUploadParts(u.Parts));
  TRY(Conn(ctx, db_).Exec(ctx,
                          "INSERT INTO chunked_uploads (id, storage_id, storage_key, upload_id, total_size, parts_json,"
                          " expires_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                          u.ID, u.StorageID, u.StorageKey, u.UploadID, u.TotalSize, parts, u.ExpiresAt));
  return base::Ok();
}

base::Result<model::ChunkedUpload> Store::GetChunkedUpload(const base::Context& ctx, std::string_view id) {
  model::ChunkedUpload u;
  std::string parts;
  TRY(Conn(ctx, db_)
          .QueryRow(ctx,
                    "SELECT id, storage_id, storage_key, upload_id, total_size, parts_json, expires_at"
                    " FROM chunked_uploads WHERE id=?",
                    id)
          .Scan(u.ID, u.StorageID, u.StorageKey, u.UploadID, u.TotalSize, parts, u.ExpiresAt));
  auto decoded = decodeUploadParts(parts);
  if (!decoded) return base::Fail(base::Wrapf(decoded.error(), "sqlite: chunked upload {}: parts list", u.ID));
  u.Parts = std::move(*decoded);
  return u;
}

base::Result<void> Store::UpdateChunkedUploadParts(const base::Context& ctx, std::string_view id,
                                                   const std::vector<model::UploadPart>& parts) {
  std::string text = TRY(encodeUploadParts(parts));
  TRY(Conn(ctx, db_).Exec(ctx, "UPDATE chunked_uploads SET parts_json=? WHERE id=?", text, id));
  return base::Ok();
}

base::Result<void> Store::DeleteChunkedUpload(const base::Context& ctx, std::string_view id) {
  TRY(Conn(ctx, db_).Exec(ctx, "DELETE FROM chunked_uploads WHERE id=?", id));
  return base::Ok();
}

base::Result<void> Store::DeleteExpiredChunkedUploads(const base::Context& ctx) {
  TRY(Conn(ctx, db_).Exec(ctx, "DELETE FROM chunked_uploads WHERE expires_at<CURRENT_TIMESTAMP"));
  return base::Ok();
}

// ---- staged uploads ----------------------------------------------------------

base::Result<void> Store::CreateStagedUpload(const base::Context& ctx, const model::StagedUpload& u) {
  TRY(Conn(ctx, db_).Exec(
      ctx,
      "INSERT INTO staged_uploads (id, storage_id, storage_key, user_id, total_size, chunk_size, mime, hash,"
      " received_bytes, state, expires_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      u.ID, u.StorageID, u.StorageKey, u.UserID, u.TotalSize, u.ChunkSize, u.Mime, u.Hash, u.ReceivedBytes,
      u.State.empty() ? std::string("staging") : u.State, u.ExpiresAt));
  return base::Ok();
}

base::Result<model::StagedUpload> Store::GetStagedUpload(const base::Context& ctx, std::string_view id) {
  static const std::string stmt = stagedSelect("WHERE id=?");
  sql::Row row = Conn(ctx, db_).QueryRow(ctx, stmt, id);
  return scanStagedUpload(row);
}

base::Result<model::StagedUpload> Store::GetStagedUploadByNode(const base::Context& ctx, int64_t node_id) {
  static const std::string stmt = stagedSelect("WHERE node_id=? ORDER BY updated_at DESC LIMIT 1");
  sql::Row row = Conn(ctx, db_).QueryRow(ctx, stmt, node_id);
  return scanStagedUpload(row);
}

base::Result<void> Store::UpdateStagedUploadProgress(const base::Context& ctx, std::string_view id,
                                                     int64_t received_bytes) {
  TRY(Conn(ctx, db_).Exec(ctx, "UPDATE staged_uploads SET received_bytes=?, updated_at=CURRENT_TIMESTAMP WHERE id=?",
                          received_bytes, id));
  return base::Ok();
}

base::Result<void> Store::UpdateStagedUploadState(const base::Context& ctx, std::string_view id,
                                                  std::string_view state, std::string_view error) {
  TRY(Conn(ctx, db_).Exec(ctx, "UPDATE staged_uploads SET state=?, error=?, updated_at=CURRENT_TIMESTAMP WHERE id=?",
                          state, error, id));
  return base::Ok();
}

base::Result<void> Store::AttachStagedUploadTarget(const base::Context& ctx, std::string_view id, int64_t node_id,
                                                   int64_t op_id) {
  TRY(Conn(ctx, db_).Exec(ctx, "UPDATE staged_uploads SET node_id=?, op_id=?, updated_at=CURRENT_TIMESTAMP WHERE id=?",
                          node_id, op_id, id));
  return base::Ok();
}

base::Result<void> Store::DeleteStagedUpload(const base::Context& ctx, std::string_view id) {
  TRY(Conn(ctx, db_).Exec(ctx, "DELETE FROM staged_uploads WHERE id=?", id));
  return base::Ok();
}

base::Result<std::vector<model::StagedUpload>> Store::ListStagedUploads(const base::Context& ctx,
                                                                        std::string_view state, int64_t limit) {
  int64_t n = uploadListLimit(limit);
  auto rows = state.empty()
                  ? TRY(Conn(ctx, db_).Query(ctx, stagedSelect("ORDER BY updated_at DESC LIMIT ?"), n))
                  : TRY(Conn(ctx, db_).Query(ctx, stagedSelect("WHERE state=? ORDER BY updated_at DESC LIMIT ?"), state, n));
  return CollectRows(rows, &scanStagedUpload);
}

base::Result<std::vector<model::StagedUpload>> Store::ListIdleStagedUploads(const base::Context& ctx, Time before,
                                                                            int64_t limit) {
  // updated_at holds the database's own 19-character UTC stamp; the cut-off
  // is compared in that same text form.
  auto rows = TRY(Conn(ctx, db_).Query(ctx, stagedSelect("WHERE updated_at<? ORDER BY updated_at ASC LIMIT ?"),
                                       base::FormatCatalogue(before), uploadListLimit(limit)));
  return CollectRows(rows, &scanStagedUpload);
}

base::Result<int64_t> Store::SumOpenStagedUploadBytes(const base::Context& ctx, int64_t user_id) {
  if (user_id <= 0) return int64_t{0};
  int64_t sum = 0;
  TRY(Conn(ctx, db_)
          .QueryRow(ctx,
                    "SELECT COALESCE(SUM(total_size), 0) FROM staged_uploads WHERE user_id=?"
                    " AND state IN ('staging', 'committing')",
                    user_id)
          .Scan(sum));
  return sum;
}

// ---- node transfer state -----------------------------------------------------

base::Result<std::vector<model::Node>> Store::ListUnstoredNodes(const base::Context& ctx, int64_t after_id,
                                                                int64_t limit) {
  static const std::string stmt = fmt::format(
      "SELECT {} FROM nodes WHERE deleted_at IS NULL AND transfer_state IN ('staged', 'failed') AND id>?"
      " ORDER BY id LIMIT ?",
      kNodeColumns);
  auto rows = TRY(Conn(ctx, db_).Query(ctx, stmt, after_id, uploadListLimit(limit)));
  return CollectRows(rows, &ScanNode);
}

base::Result<void> Store::SetNodeTransferState(const base::Context& ctx, int64_t node_id, std::string_view state) {
  TRY(Conn(ctx, db_).Exec(ctx, "UPDATE nodes SET transfer_state=?, updated_at=CURRENT_TIMESTAMP WHERE id=?", state,
                          node_id));
  return base::Ok();
}

}  // namespace tavmo::db::sqlstore
