#include "files/callerfs/relocate.h"

#include <cerrno>
#include <utility>

#include "access/acl/acl.h"
#include "access/linkscope/linkscope.h"
#include "backends/storage/guards.h"
#include "base/defer.h"
#include "files/callerfs/callerfs.h"
#include "kit/pathkey/pathkey.h"

namespace tavmo::callerfs {

namespace {

constexpr int kWalkMaxDepth = 64;
constexpr size_t kWalkMaxFiles = 50000;

// The live row at path, if any.
std::optional<model::Node> relocateLiveRow(const base::Context& ctx, db::NodesStore* rows, int64_t storage_id,
                                           std::string_view path) {
  if (rows == nullptr) return std::nullopt;
  std::string normal = writepath::NormalizePath(path);
  auto row = rows->GetNodeByPath(ctx, storage_id, pathkey::Hash(storage_id, normal));
  if (!row || row->DeletedAt) return std::nullopt;
  return *row;
}

}  // namespace

base::Result<std::vector<std::string>> WalkFiles(const base::Context& ctx, storage::Driver& drv,
                                                 const std::string& folder) {
  std::vector<std::string> out;
  std::function<base::Status(const std::string&, int)> walk = [&](const std::string& dir, int depth) -> base::Status {
    if (depth > kWalkMaxDepth) return base::Fail(base::Error("the folder tree is too deep"));
    auto list = drv.List(ctx, dir);
    if (!list) {
      if (base::Is(list.error(), storage::ErrNotFound)) return base::Ok();
      return base::Fail(list.error());
    }
    for (const storage::Object& o : *list) {
      std::string p = acl::CleanRel(o.Path);
      if (p.empty()) p = JoinRel(dir, o.Name);
      if (o.Kind == storage::KindDir) {
        TRY(walk(p, depth + 1));
      } else {
        out.push_back(std::move(p));
        if (out.size() > kWalkMaxFiles) return base::Fail(base::Error("the folder holds too many entries"));
      }
    }
    return base::Ok();
  };
  TRY(walk(CleanRel(folder), 0));
  return out;
}

std::string EntryPath(const base::Context& ctx, storage::Driver& d, std::string_view path) {
  std::string rel = CleanRel(path);
  auto reach = linkscope::Of(ctx, &d, rel);
  if (!reach || !reach->Linked || reach->Nowhere || reach->Entry.empty()) return rel;
  return CleanRel(reach->Entry);
}

TakenFunc LiveRows(const base::Context& ctx, db::NodesStore* rows, int64_t storage_id) {
  if (rows == nullptr) return nullptr;
  return [ctx, rows, storage_id](std::string_view p) { return relocateLiveRow(ctx, rows, storage_id, p).has_value(); };
}

base::Result<bool> NameTaken(const base::Context& ctx, db::NodesStore* rows, storage::Driver& d, int64_t storage_id,
                             std::string_view from, std::string_view to) {
  std::string f = CleanRel(from), t = CleanRel(to);
  if (auto row = relocateLiveRow(ctx, rows, storage_id, t)) {
    auto own = f.empty() ? std::nullopt : relocateLiveRow(ctx, rows, storage_id, f);
    if (!own || own->ID != row->ID) return true;
  }
  auto there = d.Stat(ctx, t);
  if (!there) {
    if (base::Is(there.error(), storage::ErrNotFound)) return false;
    return base::Fail(there.error());
  }
  if (f.empty() || !caseOnlyRename(f, t)) return true;
  // A storage that ignores case finds the entry itself at to: only an
  // entry spelled exactly like to is another one.
  CaseOnlyAnswer a = caseOnlyFree(ctx, d, f, t, {});
  if (!a.decided) return base::Fail(storage::ErrnoError("list", JoinRel(t, ".."), EIO));
  return !a.free;
}

Relocation RelocationOf(std::string from, std::string to, Collision collide, writepath::Syncer::MoveKind told) {
  Relocation r;
  r.From = std::move(from);
  r.To = std::move(to);
  r.Collide = collide;
  r.Told = told;
  return r;
}

base::Result<std::string> Relocate(const base::Context& ctx, writepath::Syncer& rows, const model::Storage& st,
                                   storage::Driver& d, const Relocation& r) {
  if (CleanRel(r.From).empty() || CleanRel(r.To).empty()) {
    return base::Fail(storage::ErrnoError("rename", r.From, EINVAL));
  }
  // Through a link, the entry and its rows are where the link leads.
  const std::string from = EntryPath(ctx, d, r.From), want = EntryPath(ctx, d, r.To);
  if (from == want) return from;
  auto* mover = storage::As<storage::Mover>(d);
  auto* copier = storage::As<storage::Copier>(d);
  auto* deleter = storage::As<storage::Deleter>(d);
  if (mover == nullptr && (copier == nullptr || deleter == nullptr)) return base::Fail(storage::ErrUnsupported);
  auto* exclusive = storage::As<storage::ExclusiveMover>(d);
  db::NodesStore* store = rows.Store.get();

  // The paths are fenced where the storage walks trees; elsewhere the
  // change holds the whole storage.
  std::vector<std::string> fence = storage::FenceAt(ctx, &d, {from, want});
  rowgate::Release release = r.Hold ? TRY(r.Hold(fence)) : TRY(rowgate::HoldCtx(ctx, st.ID, fence));
  // Once it holds, the change runs to its end whatever the caller does.
  auto [wctx, cancel] = storage::DetachMutation(ctx);
  rowgate::Release extra;  // the fence of a free name other than the one asked for
  base::Defer done{[&] {
    if (extra) extra();
    cancel();
    release();
  }};
  for (const auto& check : r.Checks) {
    if (check) TRY(check(wctx));
  }
  if (r.Resumed && !storage::Exists(wctx, d, from) && storage::Exists(wctx, d, want)) {
    // Renamed before the restart: only the rows are left to follow.
    rows.Move(wctx, st, from, want, r.Told);
    return want;
  }

  // The storage's rename of from to to, with its note in the catalogue; a
  // folder on a storage that moves only files goes file by file.
  auto renameTo = [&](const std::string& to, bool replace) -> base::Status {
    if (!fence.empty() && to != want) {
      if (extra) std::exchange(extra, nullptr)();
      extra = TRY(rowgate::FenceCtx(wctx, st.ID, {to}));
    }
    if (r.Admit && to != want) TRY(r.Admit(to));
    if (r.Chosen) r.Chosen(to);
    return writepath::NotedRename(wctx, store, st.ID, from, to, [&]() -> base::Status {
      base::Status moved = base::Ok();
      if (mover == nullptr) {
        // A storage that cannot rename: the file is copied and its source
        // deleted.
        TRY(copier->Copy(wctx, from, to));
        return deleter->Delete(wctx, from);
      }
      if (!replace && !r.Resumed && exclusive != nullptr && !caseOnlyRename(from, to)) {
        moved = exclusive->MoveNoReplace(wctx, from, to);
      } else {
        moved = mover->Move(wctx, from, to);
      }
      if (moved || base::Is(moved.error(), storage::ErrCrossFilesystem) || base::Is(moved.error(), storage::ErrExist) ||
          base::Is(moved.error(), storage::ErrNotFound)) {
        return moved;
      }
      auto obj = d.Stat(wctx, from);
      if (!obj || obj->Kind != storage::KindDir) return moved;
      auto files = WalkFiles(wctx, d, from);
      if (!files) return moved;
      for (const std::string& f : *files) TRY(mover->Move(wctx, f, to + f.substr(from.size())));
      if (deleter != nullptr) {
        (void)deleter->Delete(wctx, from);
        (void)deleter->Delete(wctx, from + "/");
      }
      return base::Ok();
    });
  };

  std::string final = want;
  switch (r.Collide) {
    case Collision::kReplace:
      TRY(renameTo(want, true));
      break;
    case Collision::kRefuse: {
      if (!r.Resumed && TRY(NameTaken(wctx, store, d, st.ID, from, want))) {
        return base::Fail(storage::ErrDestinationTaken());
      }
      auto moved = renameTo(want, false);
      if (!moved && base::Is(moved.error(), storage::ErrExist)) return base::Fail(storage::ErrDestinationTaken());
      TRY(std::move(moved));
      break;
    }
    case Collision::kFreeName: {
      if (r.Resumed) {
        TRY(renameTo(want, true));
        break;
      }
      std::vector<TakenFunc> taken = r.Taken;
      taken.push_back(LiveRows(wctx, store, st.ID));
      final = CleanRel(TRY(placeFree([&] { return MoveDest(wctx, d, from, want, taken, r.LooksEncrypted); },
                                     [&](const std::string& to) -> base::Status {
                                       if (CleanRel(to) == from) return base::Ok();
                                       return renameTo(CleanRel(to), false);
                                     })));
      if (final == from) return from;
      break;
    }
  }
  rows.Move(wctx, st, from, final, r.Told);
  return final;
}

}  // namespace tavmo::callerfs
