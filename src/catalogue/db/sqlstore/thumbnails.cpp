// Thumbnail state of file nodes: batch reads, preview candidates of
// folders, the problem list and the existence check of node ids.
#include <fmt/format.h>

#include <algorithm>

#include "catalogue/db/sqlstore/dialect.h"
#include "catalogue/db/sqlstore/rows.h"
#include "catalogue/db/sqlstore/store.h"
#include "catalogue/db/store_codecs.h"

namespace tavmo::db::sqlstore {
namespace {

constexpr std::string_view kThumbColumns =
    "node_id, state, COALESCE(storage_key, ''), COALESCE(width, 0), COALESCE(height, 0), COALESCE(error, ''), "
    "generated_at, COALESCE(source_sig, ''), attempted_at, COALESCE(generator, ''), COALESCE(attempts, '')";

constexpr size_t kThumbIDBatch = 500;
// Folders per statement of preview candidates (one branch each).
constexpr size_t kPreviewFolderBatch = 100;

// The problem list's limit: 100 when none is given, at most 1000.
int64_t thumbProblemLimit(int64_t limit) { return limit <= 0 ? 100 : std::min<int64_t>(limit, 5000); }

// A file's recency on SQLite as a Julian day: the later of its catalogue
// creation time and its backend modification time. A backend time the date
// functions cannot read is tried as "YYYY-MM-DD HH:MM:SS[.f] +hhmm ZONE"
// (local time, then its offset); unreadable or NULL counts as day 0.
std::string sqliteRecency() {
  // Position of the first blank at or after character 20.
  const std::string blank = "(19+INSTR(SUBSTR(backend_mtime, 20), ' '))";
  const std::string offset_minutes = fmt::format(
      "(CAST(SUBSTR(backend_mtime, {0}+2, 2) AS INTEGER)*60 + CAST(SUBSTR(backend_mtime, {0}+4, 2) AS INTEGER))",
      blank);
  const std::string sign = fmt::format("(CASE WHEN SUBSTR(backend_mtime, {}+1, 1)='-' THEN -1 ELSE 1 END)", blank);
  return fmt::format(
      "MAX(julianday(created_at), CASE"
      " WHEN julianday(backend_mtime) IS NOT NULL THEN julianday(backend_mtime)"
      " WHEN julianday(SUBSTR(backend_mtime, 1, 19)) IS NOT NULL AND INSTR(SUBSTR(backend_mtime, 20), ' ')>0"
      " THEN julianday(SUBSTR(backend_mtime, 1, 19)) - {}*{}/1440.0"
      " ELSE 0 END)",
      sign, offset_minutes);
}

// On MySQL and PostgreSQL, whose time columns hold instants.
constexpr std::string_view kServerRecency = "GREATEST(created_at, COALESCE(backend_mtime, created_at))";

base::Result<model::Thumbnail> scanThumb(sql::RowScanner& row) {
  model::Thumbnail t;
  TRY(row.Scan(t.NodeID, t.State, t.StorageKey, t.Width, t.Height, t.Error, t.GeneratedAt, t.SourceSig, t.AttemptedAt,
               t.Generator, t.Attempts));
  return t;
}

// Runs one query per batch of ids; stmt(marks) gives the statement for
// the batch's "?, ?, ..." list, and each row goes to add.
template <class Add>
base::Status eachIDBatch(const base::Context& ctx, const sql::DB& db, const IDs& ids, size_t batch,
                         const std::function<std::string(const std::string&)>& stmt,
                         const std::vector<sql::Value>& leading, Add&& add) {
  for (size_t start = 0; start < ids.size(); start += batch) {
    IDs part(ids.begin() + static_cast<ptrdiff_t>(start),
             ids.begin() + static_cast<ptrdiff_t>(std::min(ids.size(), start + batch)));
    SQLFragment list = IDList(part, 1, &QuestionMark);
    std::vector<sql::Value> args = leading;
    args.insert(args.end(), list.Args.begin(), list.Args.end());
    auto rows = TRY(Conn(ctx, db).Query(ctx, stmt(list.Text), args));
    while (rows.Next()) TRY(add(rows));
    TRY(rows.Err());
  }
  return base::Ok();
}

}  // namespace

base::Result<model::Thumbnail> Store::GetThumbnail(const base::Context& ctx, int64_t node_id) {
  static const std::string stmt = fmt::format("SELECT {} FROM thumbnails WHERE node_id=?", kThumbColumns);
  sql::Row row = Conn(ctx, db_).QueryRow(ctx, stmt, node_id);
  return scanThumb(row);
}

base::Result<IDMap<model::Thumbnail>> Store::GetThumbnails(const base::Context& ctx, const IDs& node_ids) {
  IDMap<model::Thumbnail> out;
  TRY(eachIDBatch(
      ctx, db_, node_ids, kThumbIDBatch,
      [](const std::string& marks) {
        return fmt::format("SELECT {} FROM thumbnails WHERE node_id IN ({})", kThumbColumns, marks);
      },
      {},
      [&](sql::Rows& rows) -> base::Status {
        model::Thumbnail t = TRY(scanThumb(rows));
        int64_t id = t.NodeID;
        out[id] = std::move(t);
        return base::Ok();
      }));
  return out;
}

base::Result<IDMap<bool>> Store::ExistingNodeIDs(const base::Context& ctx, const IDs& node_ids) {
  IDMap<bool> out;
  TRY(eachIDBatch(
      ctx, db_, node_ids, kThumbIDBatch,
      [](const std::string& marks) { return fmt::format("SELECT id FROM nodes WHERE id IN ({})", marks); }, {},
      [&](sql::Rows& rows) -> base::Status {
        int64_t id = 0;
        TRY(rows.Scan(id));
        out[id] = true;
        return base::Ok();
      }));
  return out;
}

base::Result<IDMap<std::vector<model::Node>>> Store::ListPreviewCandidates(const base::Context& ctx,
                                                                           int64_t storage_id, const IDs& folder_ids,
                                                                           int64_t per_folder) {
  IDMap<std::vector<model::Node>> out;
  if (folder_ids.empty() || per_folder <= 0) return out;
  const std::string recency = mysql() || postgres() ? std::string(kServerRecency) : sqliteRecency();
  // Each folder's newest files in a branch of their own, cut to per_folder
  // there: the engine keeps the few best rows of a folder instead of
  // numbering and sorting every file of it (a folder of 10,000 files is
  // listed with its parent). The outer query reads the rows of the
  // candidates in the same order.
  auto stmt = [&](size_t folders) {
    std::string branches;
    for (size_t i = 0; i < folders; ++i) {
      if (i > 0) branches += " UNION ALL ";
      branches += fmt::format(
          "SELECT * FROM (SELECT id AS rid, parent_id AS pid, {} AS rec, name AS nm FROM nodes WHERE storage_id=?"
          " AND parent_id=? AND type='file' AND deleted_at IS NULL ORDER BY rec DESC, nm ASC LIMIT ?) p{}",
          recency, i);
    }
    return fmt::format("SELECT {} FROM nodes n JOIN ({}) r ON n.id=r.rid ORDER BY r.pid, r.rec DESC, r.nm ASC",
                       kNodeColumnsN, branches);
  };
  for (size_t start = 0; start < folder_ids.size(); start += kPreviewFolderBatch) {
    const size_t end = std::min(folder_ids.size(), start + kPreviewFolderBatch);
    std::vector<sql::Value> args;
    for (size_t i = start; i < end; ++i) {
      args.emplace_back(storage_id);
      args.emplace_back(folder_ids[i]);
      args.emplace_back(per_folder);
    }
    auto rows = TRY(Conn(ctx, db_).Query(ctx, stmt(end - start), args));
    auto nodes = TRY(CollectRows(rows, &ScanNode));
    for (auto& n : nodes) {
      int64_t parent = n.ParentID.value_or(0);
      out[parent].push_back(std::move(n));
    }
  }
  return out;
}

base::Result<std::vector<model::ThumbnailProblem>> Store::ListThumbnailProblems(const base::Context& ctx,
                                                                                const OptIDs& storage_ids,
                                                                                int64_t limit) {
  std::vector<model::ThumbnailProblem> out;
  if (storage_ids && storage_ids->empty()) return out;
  std::string stmt =
      "SELECT t.node_id, n.storage_id, n.path, n.name, n.size, t.state, COALESCE(t.error, ''), t.attempted_at,"
      " COALESCE(t.attempts, '') FROM thumbnails t JOIN nodes n ON n.id=t.node_id WHERE n.deleted_at IS NULL"
      " AND (t.state IN ('failed', 'skipped') OR (t.state='ready' AND COALESCE(t.attempts, '') LIKE '%},{%'))"
      " AND SUBSTR(COALESCE(t.error, ''), 1, 13)<>'e2e-encrypted'";
  std::vector<sql::Value> args;
  if (storage_ids) {
    SQLFragment list = IDList(*storage_ids, 1, &QuestionMark);
    stmt += " AND n.storage_id IN (" + list.Text + ")";
    args = std::move(list.Args);
  }
  stmt += " ORDER BY CASE WHEN t.attempted_at IS NULL THEN 1 ELSE 0 END, t.attempted_at DESC, t.node_id DESC LIMIT ?";
  args.emplace_back(thumbProblemLimit(limit));
  auto rows = TRY(Conn(ctx, db_).Query(ctx, stmt, args));
  while (rows.Next()) {
    model::ThumbnailProblem p;
    TRY(rows.Scan(p.NodeID, p.StorageID, p.Path, p.Name, p.Size, p.State, p.Error, p.AttemptedAt, p.Attempts));
    out.push_back(std::move(p));
  }
  TRY(rows.Err());
  return out;
}

base::Result<void> Store::UpsertThumbnail(const base::Context& ctx, const model::Thumbnail& t) {
  static const std::string sqlite_stmt =
      "INSERT INTO thumbnails (node_id, state, storage_key, width, height, error, generated_at, source_sig,"
      " attempted_at, generator, attempts) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
      " ON CONFLICT (node_id) DO UPDATE SET state=excluded.state, storage_key=excluded.storage_key,"
      " width=excluded.width, height=excluded.height, error=excluded.error, generated_at=excluded.generated_at,"
      " source_sig=excluded.source_sig, attempted_at=excluded.attempted_at, generator=excluded.generator,"
      " attempts=excluded.attempts";
  static const std::string mysql_stmt = UpsertForMySQL(sqlite_stmt);
  TRY(Conn(ctx, db_).Exec(ctx, mysql() ? mysql_stmt : sqlite_stmt, t.NodeID,
                          t.State.empty() ? std::string("pending") : t.State, t.StorageKey, t.Width, t.Height,
                          t.Error, t.GeneratedAt, t.SourceSig, t.AttemptedAt, t.Generator, t.Attempts));
  return base::Ok();
}

base::Result<void> Store::SetThumbnailState(const base::Context& ctx, int64_t node_id, std::string_view state,
                                            std::string_view error) {
  TRY(Conn(ctx, db_).Exec(ctx, "UPDATE thumbnails SET state=?, error=? WHERE node_id=?", state, error, node_id));
  return base::Ok();
}

base::Result<void> Store::DeleteThumbnail(const base::Context& ctx, int64_t node_id) {
  TRY(Conn(ctx, db_).Exec(ctx, "DELETE FROM thumbnails WHERE node_id=?", node_id));
  return base::Ok();
}

}  // namespace tavmo::db::sqlstore
