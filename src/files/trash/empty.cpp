#include "files/trash/empty.h"

#include <algorithm>

#include "base/defer.h"
#include "catalogue/db/store.h"
#include "files/trash/service.h"
#include "kit/tenant/tenant.h"

namespace tavmo::trash {

db::OptIDs Reach(const base::Context& ctx) {
  auto scope = tenant::FromContext(ctx);
  if (!scope || scope->IsSupertenant) return std::nullopt;
  return scope->StorageIDs;
}

db::OptIDs EmptyJob::Scope() const {
  if (StorageID == 0) return Reach;
  if (!Reach || std::find(Reach->begin(), Reach->end(), StorageID) != Reach->end()) return db::IDs{StorageID};
  return db::IDs{};
}

base::Result<std::pair<int64_t, int64_t>> Service::Tally(const base::Context& ctx, const EmptyJob& job) {
  if (!Store) return base::Fail(ErrNotInitialised);
  auto counts = Store->CountTrashedExpired(ctx, job.Before);
  if (!counts) return base::Fail(base::Wrap(counts.error(), "trash: count"));
  db::OptIDs scope = job.Scope();
  int64_t rows = 0, bytes = 0;
  for (const auto& [storage, t] : *counts) {
    if (scope && std::find(scope->begin(), scope->end(), storage) == scope->end()) continue;
    rows += t.Count;
    bytes += t.Bytes;
  }
  return std::pair{rows, bytes};
}

base::Result<PurgeResult> Service::RunEmpty(const base::Context& ctx, const EmptyJob& job, const EmptyBegin& begin,
                                            const EmptyProgress& progress) {
  if (!Store) return base::Fail(ErrNotInitialised);
  TRY(acquireSweep(ctx));
  base::Defer held{[this] { releaseSweep(); }};
  if (begin && !begin()) return base::Fail(ErrEmptyWithdrawn);
  PurgeResult out;
  ProgressFunc each;
  if (progress) {
    each = [&](int64_t scanned, int64_t deleted, int64_t failed, int64_t bytes) {
      progress(PurgeResult{scanned, deleted, failed, bytes});
    };
  }
  auto st = purgeOlderThan(ctx, job.Before, job.Scope(), each, out);
  if (!st) return base::Fail(st.error());
  return out;
}

base::Result<PurgeResult> Service::EmptyOlderThan(const base::Context& ctx, int64_t days, int64_t storage_id) {
  return RunEmpty(ctx, EmptyJob{EmptyCutoff(base::Now(), days), storage_id, Reach(ctx)}, nullptr, nullptr);
}

}  // namespace tavmo::trash
