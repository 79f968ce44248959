#include "files/trash/finishing.h"

#include <charconv>

#include "base/strings.h"
#include "backends/rowgate/rowgate.h"
#include "backends/storage/guards.h"

namespace tavmo::trash {

base::Status checkRename(const std::vector<std::string>& sources, std::string_view target) {
  if (sources.size() != 1) return base::Fail(ErrRenameOneItem);
  if (target.ends_with('/') || normalizeSource(target).empty()) return base::Fail(ErrRenameNoTarget);
  return base::Ok();
}

base::Result<std::vector<int64_t>> trashIDs(const std::vector<std::string>& sources) {
  std::vector<int64_t> out;
  for (const auto& s : sources) {
    int64_t id = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), id);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || id <= 0 || s[0] == '+') {
      return base::Fail(base::Errorf("ops: a restore or a purge names trash entries by id, not {}", base::Quote(s)));
    }
    out.push_back(id);
  }
  return out;
}

base::Status runRename(const base::Context& ctx, storage::Driver& drv, RenameSync* sync, const RenameInput& in,
                       const HoldFunc& hold, const SettleFunc& settle) {
  base::Context c = base::WithoutCancel(ctx);
  auto* mv = storage::As<storage::Mover>(drv);
  if (!mv) return base::Fail(ErrNotMovable);
  if (!sync) return base::Fail(ErrNoRenameSync);
  std::string target = normalizeSource(in.Dest);
  if (settle) TRY(settle(c, in.Source, target));
  rowgate::Held held;
  if (hold) held.release = TRY(hold(c, {in.Source, target}));
  auto taken = sync->NameTaken(c, in.StorageID, in.Source, target);
  if (!taken) return base::Fail(base::Wrap(taken.error(), "could not tell whether the name is free"));
  if (*taken) {
    if (!in.Resumed) return base::Fail(ErrNameExists);
    // Resumed after a restart: the storage move may be done already.
    if (!storage::Exists(c, drv, in.Source)) {
      sync->SyncRename(c, in.StorageID, in.Source, target);
      return base::Ok();
    }
  }
  TRY(sync->RunRename(c, in.StorageID, in.Source, target, [&] { return mv->Move(c, in.Source, target); }));
  sync->SyncRename(c, in.StorageID, in.Source, target);
  return base::Ok();
}

base::Status runRestore(const base::Context& ctx, Restorer* restorer, int64_t storage_id, std::string_view source,
                        const std::function<void()>& end_turn) {
  base::Context c = base::WithoutCancel(ctx);
  if (!restorer) return base::Fail(ErrNoRestorer);
  auto ids = TRY(trashIDs({std::string(source)}));
  std::vector<std::string> fence;
  if (auto* f = dynamic_cast<RestoreFencer*>(restorer)) fence = f->RestoreFence(c, storage_id, ids[0]);
  rowgate::Release release = TRY(rowgate::HoldCtx(base::Background(), storage_id, fence));
  if (end_turn) end_turn();
  auto st = restorer->RestoreNode(c, storage_id, ids[0]);
  release();
  return st;
}

base::Status runPurge(const base::Context& ctx, Purger* purger, int64_t storage_id, std::string_view source) {
  base::Context c = base::WithoutCancel(ctx);
  if (!purger) return base::Fail(ErrNoPurger);
  auto ids = TRY(trashIDs({std::string(source)}));
  return purger->PurgeNode(c, storage_id, ids[0]);
}

}  // namespace tavmo::trash
