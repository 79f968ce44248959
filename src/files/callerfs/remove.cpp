#include "files/callerfs/remove.h"

#include "backends/rowgate/rowgate.h"
#include "backends/storage/guards.h"
#include "base/defer.h"
#include "files/callerfs/callerfs.h"
#include "files/callerfs/relocate.h"
#include "files/trash/tree.h"

namespace tavmo::callerfs {

base::Result<Removed> Discard(const base::Context& ctx, writepath::Syncer& rows, const model::Storage& st,
                              storage::Driver& d, std::string_view path, const Removal& r) {
  if (CleanRel(path).empty()) return base::Fail(storage::ErrnoError("remove", path, EINVAL));
  // Through a link, the entry and its rows are where the link leads.
  const std::string rel = EntryPath(ctx, d, path);
  Removed out;
  bool purge = !rows.TrashService;
  if (!purge) {
    std::vector<std::string> fence = storage::FenceAt(ctx, &d, {rel});
    rowgate::Release release = TRY(rowgate::HoldCtx(ctx, st.ID, fence));
    auto [wctx, cancel] = storage::DetachMutation(ctx);
    base::Defer done{[&] {
      cancel();
      release();
    }};
    for (const auto& check : r.Checks) {
      if (check) TRY(check(wctx));
    }
    db::NodesStore* store = rows.Store.get();
    writepath::NotedMove noted = [&](std::string_view from, std::string_view key,
                                     const std::function<base::Status()>& move) {
      return writepath::NotedRename(wctx, store, st.ID, from, key, move);
    };
    auto put = rows.TrashService(wctx, d, rel, noted);
    if (put) {
      if (put->Moved) {
        rows.Trash(wctx, st, rel, put->Key);
        out.TrashKey = put->Key;
        out.Trashed = true;
      } else if (put->Gone) {
        rows.Delete(wctx, st, rel);
        out.Gone = true;
      }
      return out;
    }
    if (!base::Is(put.error(), trash::ErrNoMoveOrCopy)) return base::Fail(put.error());
    purge = true;
  }
  // A storage that keeps no trash: deleted for good.
  if (!r.MayPurge) return base::Fail(ErrNoTrash);
  auto* del = storage::As<storage::Deleter>(d);
  if (del == nullptr) return base::Fail(storage::ErrUnsupported);
  auto obj = d.Stat(ctx, rel);
  if (!obj) {
    if (!base::Is(obj.error(), storage::ErrNotFound)) return base::Fail(obj.error());
    rows.Delete(ctx, st, rel);
    out.Gone = true;
    return out;
  }
  if (obj->Kind == storage::KindDir) {
    TRY(rows.PurgeTree(
        ctx, st, *del, rel, [&d, rel](const base::Context& gctx) { return WalkFiles(gctx, d, rel); }, r.Checks));
  } else {
    TRY(rows.Purge(
        ctx, st, rel,
        [del, rel](const base::Context& gctx) -> base::Status {
          auto gone = del->Delete(gctx, rel);
          if (!gone && !base::Is(gone.error(), storage::ErrNotFound)) return gone;
          return base::Ok();
        },
        r.Checks));
  }
  out.Purged = true;
  return out;
}

}  // namespace tavmo::callerfs
