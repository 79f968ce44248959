// Rows no listing showed: each is asked for again under the row gate; one
// the storage confirms gone is first marked vanished and dropped when a
// later pass confirms it again. Also the clean-ups of rows earlier versions
// wrote in the trash and the internal trees.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/defer.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "kit/syspath/syspath.h"
#include "content/sync/syncer.h"
#include "content/versioning/versioning.h"

namespace tavmo::sync {

namespace {

// Deeper paths first, then higher ids, equals in their order.
void deepestFirst(std::vector<model::Node>& rows, int (*depth)(std::string_view)) {
  std::stable_sort(rows.begin(), rows.end(), [depth](const model::Node& a, const model::Node& b) {
    int da = depth(a.Path), db = depth(b.Path);
    if (da != db) return da > db;
    return a.ID > b.ID;
  });
}

int slashCount(std::string_view p) { return static_cast<int>(std::count(p.begin(), p.end(), '/')); }

bool markedVanishedBefore(const model::Node& row, base::Time since) {
  return row.UnavailableReason == kVanishedReason && row.UnavailableAt && *row.UnavailableAt < since;
}

}  // namespace

bool belowAny(std::string_view path, const std::vector<std::string>& folders) {
  std::string p = "/" + std::string(base::Trim(path, "/"));
  for (const auto& f : folders) {
    std::string_view t = base::Trim(f, "/");
    if (t.empty()) return true;
    std::string prefix = "/" + std::string(t) + "/";
    if (p.starts_with(prefix)) return true;
  }
  return false;
}

int pathDepth(std::string_view path) { return slashCount(base::Trim(path, "/")); }

int64_t storageSyncer::tombstone(const base::Context& c, const std::vector<model::Node>& listed, base::Time since) {
  // Deepest first, so that a folder is judged after everything below it and
  // leaves in the same pass as its contents.
  std::vector<model::Node> candidates = listed;
  std::stable_sort(candidates.begin(), candidates.end(), [](const model::Node& a, const model::Node& b) {
    return pathDepth(a.Path) > pathDepth(b.Path);
  });
  entryBatch batch;
  int64_t dropped = 0;
  int64_t marked = 0;
  for (size_t begin = 0; begin < candidates.size(); begin += kTombstoneChunk) {
    auto leave = rowgate::JudgeWithin(c, storage.ID, judgeWait);
    if (!leave) {
      log.Info("sync: the tombstone pass stopped before its last candidates; the next pass judges them",
               {{"left", static_cast<int64_t>(candidates.size() - begin)},
                {"storage", storage.Name},
                {"why", leave.error().message()}});
      break;
    }
    base::Defer hold{[release = *leave] {
      if (release) release();
    }};
    size_t end = std::min(candidates.size(), begin + kTombstoneChunk);
    std::vector<model::Node> chunk(candidates.begin() + static_cast<std::ptrdiff_t>(begin),
                                   candidates.begin() + static_cast<std::ptrdiff_t>(end));
    dropped += tombstoneRows(c, chunk, batch, since, marked);
  }
  handOff(c, batch);
  if (marked > 0) {
    log.Info("sync: marked entries the storage no longer has as vanished; a later pass drops them unless they return",
             {{"marked", marked}, {"storage", storage.Name}});
  }
  return dropped;
}

int64_t storageSyncer::tombstoneRows(const base::Context& c, const std::vector<model::Node>& chunk,
                                     entryBatch& batch, base::Time since, int64_t& marked) {
  rowgate::FenceSet fences = rowgate::Fences(storage.ID);
  std::vector<model::Node> aside;
  for (const auto& cand : chunk) {
    if (rule.Skips(cand.Path) || fences.Covers(cand.Path)) continue;
    auto fresh = stillAsListed(c, cand);
    if (!fresh || !confirmGone(c, *fresh, batch)) continue;
    if (markedVanishedBefore(*fresh, since)) {
      aside.push_back(std::move(*fresh));
      continue;
    }
    // First confirmation: the row stays, shown unavailable, until a later
    // pass confirms it again.
    auto changed = store->MarkNodeUnavailable(c, fresh->ID, kVanishedReason);
    if (!changed) {
      log.Warn("sync: could not mark an entry the storage no longer has",
               {{"node", fresh->ID}, {"path", fresh->Path}, {"storage", storage.Name}, {"err", changed.error()}});
      continue;
    }
    marked++;
    if (*changed) {
      batch.states.push_back(
          EntryState{storage, fresh->ID, fresh->Path, fresh->Type, std::string(kVanishedReason), true});
    }
  }
  return dropRows(c, aside, batch);
}

std::optional<model::Node> storageSyncer::stillAsListed(const base::Context& c, const model::Node& row) {
  auto fresh = store->GetNode(c, row.ID);
  if (!fresh || fresh->ID == 0) return std::nullopt;
  if (fresh->PathHash == row.PathHash && fresh->StorageKey == row.StorageKey &&
      fresh->DeletedAt.has_value() == row.DeletedAt.has_value()) {
    return std::move(*fresh);
  }
  log.Info("sync: keeping a row that moved while the pass was judging it",
           {{"node", row.ID}, {"was", row.Path}, {"now", fresh->Path}, {"storage", storage.Name}});
  return std::nullopt;
}

bool storageSyncer::confirmGone(const base::Context& c, const model::Node& row, entryBatch& batch) {
  if (!row.TransferState.empty() && row.TransferState != "stored") {
    log.Info("sync: keeping unstored node out of the tombstone pass", {{"node", row.ID},
                                                                        {"path", row.Path},
                                                                        {"transfer_state", row.TransferState},
                                                                        {"storage", storage.Name}});
    return false;
  }
  const std::string& key = row.StorageKey.empty() ? row.Path : row.StorageKey;
  auto obj = driver->Stat(c, key);
  if (!obj) {
    if (base::Is(obj.error(), storage::ErrNotFound)) return true;
    if (!c.Done()) unanswered(c, row, obj.error(), batch);
    return false;
  }
  log.Warn("sync: listing missed an object that is still there",
           {{"node", row.ID}, {"path", row.Path}, {"storage", storage.Name}});
  model::Node copy = row;
  answered(c, copy, batch);
  return false;
}

int64_t storageSyncer::dropRows(const base::Context& c, const std::vector<model::Node>& input, entryBatch& batch) {
  std::vector<model::Node> rows;
  std::unordered_map<int64_t, bool> live;
  std::vector<std::string> dirs;
  for (const auto& r : input) {
    if (live.contains(r.ID)) continue;
    live[r.ID] = !r.DeletedAt.has_value();
    rows.push_back(r);
    if (r.Type == model::NodeTypeDir) dirs.push_back(r.Path);
  }
  if (!dirs.empty()) {
    auto any = store->ListVanishedNodeIDs(c, storage.ID, 0, 1);
    if (any && !any->empty()) {
      for (const auto& d : dirs) {
        if (belowAny(d, dirs)) continue;
        auto under = store->ListNodesUnder(c, storage.ID, d, true);
        if (!under) continue;
        for (auto& u : *under) {
          if (!u.DeletedAt || syspath::InTrash(u.Path) || live.contains(u.ID)) continue;
          live[u.ID] = false;
          rows.push_back(std::move(u));
        }
      }
    }
  }
  deepestFirst(rows, pathDepth);

  int64_t result = 0;
  int64_t count = 0;
  for (const auto& r : rows) {
    if (r.Type == model::NodeTypeDir) {
      auto kids = store->CountChildRows(c, r.ID);
      if (!kids) continue;
      if (*kids > 0) {
        if (live[r.ID]) {
          log.Info("sync: keeping a folder row that still has rows under it",
                   {{"node", r.ID}, {"path", r.Path}, {"rows", *kids}, {"storage", storage.Name}});
        }
        continue;
      }
    }
    if (!stillAsListed(c, r)) continue;
    std::vector<std::string> keys;
    if (r.Type == model::NodeTypeFile) keys = versioning::Keys(c, store.get(), r.ID);
    if (auto st = store->HardDeleteNode(c, r.ID); !st) {
      log.Warn("sync: could not drop the row of an object gone from the storage",
               {{"node", r.ID}, {"path", r.Path}, {"err", st.error()}});
      continue;
    }
    if (count < kDropLogLines) {
      log.Info("sync: dropped the row of an object gone from the storage", {{"node", r.ID},
                                                                              {"path", r.Path},
                                                                              {"type", r.Type},
                                                                              {"live", live[r.ID]},
                                                                              {"storage", storage.Name}});
    }
    batch.unindex.push_back(r.ID);
    batch.reclaim.push_back(r.ID);
    if (!keys.empty()) batch.history.push_back({r.ID, std::move(keys)});
    count++;
    if (live[r.ID]) result++;
  }
  if (count > kDropLogLines) {
    log.Info("sync: dropped more rows of objects gone from the storage than are listed one by one",
             {{"more", count - kDropLogLines}, {"storage", storage.Name}});
  }
  return result;
}

void storageSyncer::dropVanished(const base::Context& c) {
  std::vector<model::Node> taken;
  int64_t after = 0;
  for (;;) {
    auto page = store->ListVanishedNodeIDs(c, storage.ID, after, kVanishedPage);
    if (!page) {
      log.Warn("sync: vanished-row query", {{"storage", storage.Name}, {"err", page.error()}});
      return;
    }
    for (int64_t id : *page) {
      after = std::max(after, id);
      auto n = store->GetNode(c, id);
      if (n && n->ID != 0 && n->DeletedAt && !syspath::InTrash(n->Path)) taken.push_back(std::move(*n));
    }
    if (static_cast<int64_t>(page->size()) < kVanishedPage || c.Done()) break;
  }
  if (taken.empty()) return;
  entryBatch batch;
  int64_t before = static_cast<int64_t>(taken.size());
  (void)dropRows(c, taken, batch);
  int64_t dropped = static_cast<int64_t>(batch.unindex.size());
  handOff(c, batch);
  log.Info(
      "sync: dropped rows an earlier version left in the trash for files gone from the storage; none of them had "
      "anything in the trash",
      {{"dropped", dropped}, {"found", before}, {"storage", storage.Name}});
}

void storageSyncer::reconcileTrash(const base::Context& c) {
  auto rows = store->ListLiveNodesInTrash(c, storage.ID, kTrashFolder);
  if (!rows) {
    log.Warn("sync: trash reconcile query", {{"storage", storage.Name}, {"err", rows.error()}});
    return;
  }
  for (const auto& r : *rows) {
    if (!r.StorageKey.empty() && !syspath::InTrash(r.StorageKey)) {
      if (auto st = store->SoftDeleteNode(c, r.ID); !st) {
        log.Warn("sync: could not return a revived node to the trash", {{"node", r.ID}, {"err", st.error()}});
        continue;
      }
      log.Warn("sync: returned a node to the trash that an earlier sync had un-deleted",
               {{"node", r.ID}, {"path", r.Path}, {"original_path", r.StorageKey}, {"storage", storage.Name}});
    } else {
      if (auto st = store->HardDeleteNode(c, r.ID); !st) {
        log.Warn("sync: could not drop a catalogue row for trash bytes", {{"node", r.ID}, {"err", st.error()}});
        continue;
      }
      log.Info("sync: dropped a catalogue row an earlier sync minted for the trash's own bytes",
               {{"node", r.ID}, {"path", r.Path}, {"storage", storage.Name}});
    }
    if (index) (void)index->DeleteNode(c, r.ID);
  }
}

void storageSyncer::reconcileInternalTrees(const base::Context& c) {
  for (std::string_view tree : {std::string_view(".versions"), std::string_view(".thumbs")}) {
    auto rows = store->ListNodesUnder(c, storage.ID, tree, true);
    if (!rows) {
      log.Warn("sync: internal-tree reconcile query", {{"tree", tree}, {"storage", storage.Name}, {"err", rows.error()}});
      continue;
    }
    if (rows->empty()) continue;
    deepestFirst(*rows, [](std::string_view p) { return slashCount(p); });
    int64_t count = 0;
    for (const auto& r : *rows) {
      if (auto st = store->HardDeleteNode(c, r.ID); !st) {
        log.Warn("sync: could not drop a catalogue row inside tavmo's own tree",
                 {{"node", r.ID}, {"path", r.Path}, {"err", st.error()}});
        continue;
      }
      if (index) (void)index->DeleteNode(c, r.ID);
      count++;
    }
    log.Info("sync: dropped catalogue rows an earlier sync minted inside tavmo's own tree; the backend was not touched",
             {{"tree", tree}, {"rows", count}, {"storage", storage.Name}});
  }
}

}  // namespace tavmo::sync
