// The reconcile of one folder of a lazy catalogue: list it under the row
// gate, apply the listing with the scan's application, record child
// folders and the folder itself, and delete what the listing no longer
// shows unless the listing saw too little of the folder to be trusted.
#include <algorithm>

#include "backends/rowgate/rowgate.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "catalogue/db/store_codecs.h"
#include "content/quota/quota.h"
#include "content/realtime/change_event.h"
#include "content/sync/lazy.h"
#include "kit/pathkey/pathkey.h"

namespace tavmo::sync {

namespace {

bool listedState(const model::CatalogueFolder& f) {
  return f.State == model::CatalogueFolderCatalogued || f.State == model::CatalogueFolderWatched;
}

std::string lastSegment(std::string_view path) {
  std::string_view t = base::TrimRight(path, "/");
  size_t at = t.rfind('/');
  return std::string(at == std::string_view::npos ? t : t.substr(at + 1));
}

// What the completion step of one application found; reset on every run.
struct completion {
  std::set<std::string> seen;
  std::vector<std::string> childDirs;
  int64_t removed = 0;
  int64_t held = 0;
};

}  // namespace

base::Result<folderResult> lazyCatalogue::reconcile(const base::Context& ctx, std::string_view path,
                                                    std::string_view why) {
  std::string p = lazyPath(path);
  bool opened = why == kReasonOpen;
  {
    std::lock_guard lock(mu);
    auto it = running.find(p);
    if (it != running.end()) {
      it->second.dirty = true;
      it->second.opened = it->second.opened || opened;
      folderResult absorbed;
      absorbed.Path = p;
      absorbed.Deduped = true;
      return absorbed;
    }
    running.emplace(p, folderRun{false, opened});
  }
  // A fill group's folder is never opened here: an open that arrives
  // meanwhile is queued again, to be served once the group has committed.
  fillGroup* group = groupOf(ctx);
  bool first = false;
  int64_t changes = 0;
  base::Result<folderResult> last = folderResult{};
  for (int pass = 0;; ++pass) {
    if (opened && watch) watch->add(p);
    last = reconcileOnce(ctx, p, why);
    if (last) {
      first = first || last->First;
      changes += last->Added + last->Updated + last->Removed;
    }
    bool again;
    {
      std::lock_guard lock(mu);
      folderRun& run = running[p];
      again = run.dirty && last && !last->Gone && pass < kMaxPasses - 1;
      run.dirty = false;
      opened = run.opened;
      if (group && opened) again = false;
      if (!again) running.erase(p);
    }
    if (!again) break;
  }
  reconciles.fetch_add(1);
  if (s->metrics && s->metrics->Reconciled) s->metrics->Reconciled(label, why);
  if (!last || last->Gone) {
    if (watch && group) {
      group->afterCommit.push_back([this, p] { watch->remove(p); });
    } else if (watch) {
      watch->remove(p);
    }
    if (group && opened) request(p, kReasonOpen);
    return last;
  }
  if (group) {
    if (opened) request(p, kReasonOpen);
    group->entries += last->Entries;
    const bool shown = why == kReasonPair;
    group->afterCommit.push_back([this, p, first, changes, shown] { announce(p, first, changes, shown); });
    return last;
  }
  if (opened) {
    if (watch) watch->confirm(ctx, p);
    visit(ctx, p, true);
  }
  announce(p, first, changes, opened || why == kReasonPair);
  return last;
}

namespace {

// One reconcile of folder p, in its steps: the folder's row, the row gate,
// the listing, its application with the folder's records, and the result.
class reconcileRun {
 public:
  reconcileRun(lazyCatalogue& lc, const base::Context& ctx, const std::string& p, std::string_view why)
      : lc_(lc),
        ctx_(ctx),
        // Rows a reconcile writes have no owner or actor and charge nobody.
        c_(quota::WithActor(quota::WithOwner(ctx, 0), 0)),
        p_(p),
        why_(why),
        id_(lc.s->storage.ID) {}

  base::Result<folderResult> Run() {
    if (p_ != "/" && lc_.s->rule.Skips(p_)) return base::Fail(kErrFolderExcluded);
    row_ = TRY(lc_.folderRow(c_, p_));
    result_.Path = p_;
    result_.First = !(row_ && listedState(*row_) && row_->ReconciledAt);
    TRY(hold());
    auto objects = lc_.s->driver->List(c_, p_);
    if (!objects) {
      if (base::Is(objects.error(), storage::ErrNotFound)) {
        result_.Gone = true;
        return result_;
      }
      return base::Fail(objects.error());
    }
    for (auto& o : *objects) o.Path = rowgate::Clean(o.Path);
    std::vector<storage::Object> objs = TRY(entriesOf(std::move(*objects)));
    TRY(apply(std::move(objs)));
    return report();
  }

 private:
  // The judgement of the storage's rows (a fill group holds it for all of
  // its folders), refused while p is being moved or trashed.
  base::Status hold() {
    if (!groupOf(ctx_)) {
      auto leave = rowgate::JudgeWithin(c_, id_, lc_.s->judgeWait);
      if (!leave) return base::Fail(leave.error());
      lease_.release = *leave;
    }
    fences_ = rowgate::Fences(id_);
    if (fences_.Covers(p_)) {
      return base::Fail(
          base::Errorf("{} ({} is being moved or trashed object by object)", rowgate::kErrDeferred.message(), p_)
              .WithSentinel(rowgate::kErrDeferred));
    }
    return base::Ok();
  }

  // The folder's parent row, and the listing without what the fences hold,
  // the encryption marker first.
  base::Result<std::vector<storage::Object>> entriesOf(std::vector<storage::Object> objects) {
    if (p_ != "/") {
      auto dir = TRY(lc_.ps.EnsureDirChainQuiet(c_, lc_.s->storage, p_));
      if (!dir) return base::Fail(base::Errorf("sync: lazy: no catalogue row for {}", p_));
      parent_ = *dir;
    }
    kids_ = fences_.Kids(p_);
    std::vector<storage::Object> objs = fencedOut(fences_, p_, std::move(objects), nullptr);
    for (size_t i = 0; i < objs.size(); ++i) {
      if (objs[i].Name == kE2EMarker && objs[i].Kind != storage::KindDir) {
        if (i != 0) std::swap(objs[0], objs[i]);
        break;
      }
    }
    return objs;
  }

  // The scan's application of the listing, completed by the folder's
  // records.
  base::Status apply(std::vector<storage::Object> objs) {
    listedAt_ = base::FromUnixSeconds(base::UnixSeconds(base::Now()));
    AfterListing complete = [this](const base::Context& tx, const std::vector<listedEntry>& entries,
                                   entryBatch& batch) { return record(tx, entries, batch); };
    // Unchanged rows are stamped seen as a scan would, even when the
    // listing stopped early; a failure is logged and changes nothing else.
    std::vector<int64_t> seen;
    listing l = lc_.s->applyListing(gatheringSeen(c_, &seen), p_, parent_, std::move(objs), counts_, complete);
    (void)lc_.s->writeSeen(c_, std::move(seen));
    if (!l.err) return base::Fail(l.err.error());
    return base::Ok();
  }

  // The child folders the listing found, the folder's own record, and the
  // rows the listing no longer shows.
  base::Status record(const base::Context& tx, const std::vector<listedEntry>& entries, entryBatch& batch) {
    done_ = completion{};
    for (const auto& k : kids_) done_.seen.insert(lastSegment(k));
    for (const auto& e : entries) done_.seen.insert(e.obj.Name);
    std::vector<model::CatalogueFolder> found;
    for (const auto& e : entries) {
      if (!e.node || !e.descend) continue;
      model::CatalogueFolder f;
      f.StorageID = id_;
      f.Path = lazyPath(e.obj.Path);
      f.PathHash = lc_.hashOf(f.Path);
      f.Depth = db::CatalogueFolderDepth(f.Path);
      f.State = std::string(model::CatalogueFolderUncatalogued);
      done_.childDirs.push_back(f.Path);
      found.push_back(std::move(f));
    }
    if (!found.empty()) TRY(lc_.s->store->DiscoverCatalogueFolders(tx, id_, found));
    model::CatalogueFolder own;
    own.StorageID = id_;
    own.Path = p_;
    own.PathHash = lc_.hashOf(p_);
    own.Depth = db::CatalogueFolderDepth(p_);
    own.State = std::string(model::CatalogueFolderCatalogued);
    own.ReconciledAt = listedAt_;
    own.Entries = static_cast<int64_t>(done_.seen.size());
    if (row_) own.VisitedAt = row_->VisitedAt;
    if (lc_.watch && lc_.watch->has(p_)) {
      own.State = std::string(model::CatalogueFolderWatched);
      if (row_) own.WatchedAt = row_->WatchedAt;
    }
    TRY(lc_.s->store->RecordCatalogueFolder(tx, own));
    auto [removed, held] = lc_.deletePass(tx, p_, parent_, done_.seen, listedAt_, &batch);
    done_.removed = removed;
    done_.held = held;
    if (held > 0) {
      own.HeldBack = held;
      TRY(lc_.s->store->RecordCatalogueFolder(tx, own));
    }
    return base::Ok();
  }

  folderResult report() {
    lc_.setHeldBack(p_, done_.held > 0);
    result_.Added = counts_.added;
    result_.Updated = counts_.updated;
    result_.Removed = done_.removed;
    result_.HeldBack = done_.held;
    result_.Entries = static_cast<int64_t>(done_.seen.size());
    result_.ChildDirs = std::move(done_.childDirs);
    lc_.s->log.Debug("sync: lazy: folder reconciled", {{"storage", lc_.s->storage.Name},
                                                       {"path", p_},
                                                       {"reason", why_},
                                                       {"entries", result_.Entries},
                                                       {"added", result_.Added},
                                                       {"updated", result_.Updated},
                                                       {"removed", result_.Removed},
                                                       {"held_back", result_.HeldBack}});
    return std::move(result_);
  }

  lazyCatalogue& lc_;
  const base::Context& ctx_;
  base::Context c_;
  const std::string& p_;
  std::string_view why_;
  const int64_t id_;
  std::optional<model::CatalogueFolder> row_;
  folderResult result_;
  rowgate::Held lease_;
  rowgate::FenceSet fences_;
  std::optional<int64_t> parent_;
  std::vector<std::string> kids_;
  base::Time listedAt_;
  walkCounts counts_;
  completion done_;
};

}  // namespace

base::Result<folderResult> lazyCatalogue::reconcileOnce(const base::Context& ctx, const std::string& p,
                                                        std::string_view why) {
  return reconcileRun(*this, ctx, p, why).Run();
}

std::pair<int64_t, int64_t> lazyCatalogue::deletePass(const base::Context& ctx, const std::string& p,
                                                      std::optional<int64_t> parent,
                                                      const std::set<std::string>& seen, base::Time listedAt,
                                                      entryBatch* batch) {
  entryBatch own;
  entryBatch& b = batch ? *batch : own;
  struct handOffLater {
    storageSyncer* s;
    const base::Context& ctx;
    entryBatch* b;
    ~handOffLater() {
      if (b) s->handOff(ctx, *b);
    }
  } later{s, ctx, batch ? nullptr : &own};
  const int64_t id = s->storage.ID;

  auto row = folderRow(ctx, p);
  if (!row || !*row || !listedState(**row) || !(*row)->ReconciledAt ||
      base::UnixSeconds(*(*row)->ReconciledAt) != base::UnixSeconds(listedAt)) {
    s->log.Warn("sync: lazy: refusing a delete pass on a folder this listing did not reconcile",
                {{"storage", s->storage.Name}, {"path", p}});
    return {0, 0};
  }
  auto kids = s->store->ListNodesByParent(ctx, id, parent);
  if (!kids) return {0, 0};
  int64_t catalogued = 0;
  std::vector<model::Node> missing;
  for (auto& k : *kids) {
    if (k.DeletedAt || s->rule.Skips(k.Path)) continue;
    catalogued++;
    if (!seen.contains(k.Name)) missing.push_back(std::move(k));
  }
  if (missing.empty()) return {0, 0};
  const int64_t listed = static_cast<int64_t>(seen.size());
  const int64_t gone = static_cast<int64_t>(missing.size());
  bool hold = (p == "/" && listed == 0 && catalogued >= 1) ||
              (gone >= kGuardMissing && catalogued >= 1 &&
               static_cast<double>(listed) < kGuardListedShare * static_cast<double>(catalogued));
  if (hold) {
    if (s->metrics && s->metrics->HeldBack) s->metrics->HeldBack(label, static_cast<double>(gone));
    s->log.Warn("sync: lazy: deletions held back, the listing saw too little of this folder",
                {{"storage", s->storage.Name},
                 {"path", p},
                 {"listed", listed},
                 {"catalogued", catalogued},
                 {"missing", gone}});
    return {0, gone};
  }
  int64_t removed = 0;
  for (const auto& m : missing) {
    if (!s->confirmGone(ctx, m, b)) continue;
    const bool dir = m.Type == model::NodeTypeDir;
    std::vector<model::Node> rows;
    if (dir) {
      if (auto under = s->store->ListNodesUnder(ctx, id, m.Path, false); under && !under->empty()) rows = std::move(*under);
    }
    if (rows.empty()) rows.push_back(m);
    removed += s->dropRows(ctx, rows, b);
    if (dir) {
      std::string folder = lazyPath(m.Path);
      (void)s->store->DeleteCatalogueFoldersUnder(ctx, id, folder);
      if (watch) watch->removeUnder(folder);
      setHeldBackUnder(folder);
    }
  }
  return {removed, 0};
}

void lazyCatalogue::setHeldBack(const std::string& path, bool on) {
  std::lock_guard lock(mu);
  if (on) {
    heldBack.insert(path);
  } else {
    heldBack.erase(path);
  }
}

void lazyCatalogue::setHeldBackUnder(const std::string& path) {
  std::lock_guard lock(mu);
  const std::string prefix = path == "/" ? "/" : path + "/";
  for (auto it = heldBack.begin(); it != heldBack.end();) {
    if (*it == path || it->starts_with(prefix)) {
      it = heldBack.erase(it);
    } else {
      ++it;
    }
  }
}

bool lazyCatalogue::isHeldBack(const std::string& path) {
  std::lock_guard lock(mu);
  return heldBack.contains(path);
}

void lazyCatalogue::announce(const std::string& path, bool first, int64_t changes, bool shown) {
  if (!emit) return;
  std::shared_ptr<ChangeEmitter> e = emit();
  if (!e) return;
  std::string rel = path == "/" ? std::string() : path.substr(1);
  realtime::ChangeEvent ev;
  ev.Action = "modify";
  if (first) {
    if (!shown) return;
    ev.Derived = true;
    e->EmitChange(s->storage.ID, rel, ev);
    return;
  }
  if (changes > 0) e->EmitChange(s->storage.ID, rel, ev);
}

}  // namespace tavmo::sync
