// The peak memory of sync runs.
#include <algorithm>
#include <string>
#include <vector>

#include "catalogue/db/sqlstore/store.h"
#include "catalogue/model/files.h"

namespace tavmo::db::sqlstore {

namespace {

constexpr size_t kMaxPeakIDs = 500;

}  // namespace

base::Result<void> Store::SetSyncRunPeakMemory(const base::Context& ctx, int64_t run_id, int64_t bytes) {
  TRY(Conn(ctx, db_).Exec(ctx, "UPDATE sync_runs SET peak_mem_bytes=? WHERE id=?", std::max<int64_t>(bytes, 0), run_id));
  return base::Ok();
}

base::Result<IDMap<int64_t>> Store::SyncRunPeaks(const base::Context& ctx, const IDs& run_ids) {
  IDMap<int64_t> out;
  const size_t n = std::min(run_ids.size(), kMaxPeakIDs);
  if (n == 0) return out;
  std::string marks;
  std::vector<sql::Value> args;
  args.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) marks += ",";
    marks += "?";
    args.emplace_back(run_ids[i]);
  }
  auto rows = TRY(Conn(ctx, db_).Query(
      ctx, "SELECT id, peak_mem_bytes FROM sync_runs WHERE id IN (" + marks + ") AND peak_mem_bytes>0", args));
  while (rows.Next()) {
    int64_t id = 0, peak = 0;
    TRY(rows.Scan(id, peak));
    out[id] = peak;
  }
  TRY(rows.Err());
  return out;
}

base::Result<model::SyncRun> Store::LastMeasuredSyncRun(const base::Context& ctx, int64_t storage_id) {
  model::SyncRun r;
  TRY(Conn(ctx, db_)
          .QueryRow(ctx,
                    "SELECT id, storage_id, started_at, finished_at, seen_count, added, updated, deleted, status,"
                    " peak_mem_bytes FROM sync_runs WHERE storage_id=? AND status='ok' AND finished_at IS NOT NULL"
                    " ORDER BY started_at DESC, id DESC LIMIT 1",
                    storage_id)
          .Scan(r.ID, r.StorageID, r.StartedAt, r.FinishedAt, r.SeenCount, r.Added, r.Updated, r.Deleted, r.Status,
                r.PeakMemBytes));
  return r;
}

}  // namespace tavmo::db::sqlstore
