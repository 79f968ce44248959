// The catalogue walk: folders listed one at a time under the storage's row
// gate, each listing applied in transactional chunks and handed off.
#include <algorithm>
#include <chrono>

#include "base/defer.h"
#include "base/strings.h"
#include "catalogue/db/durability.h"
#include "catalogue/db/store.h"
#include "kit/syspath/syspath.h"
#include "content/sync/ahead.h"
#include "content/sync/syncer.h"
#include "content/versioning/versioning.h"

namespace tavmo::sync {

namespace {

// When this process started: an upload temporary last written before it
// was left by a process that ended mid-upload.
const base::Time kProcessStarted = base::Now();

// Removes the upload temporaries of earlier processes among objects.
void dropLeftoverUploads(const base::Context& c, storage::Driver& d, const std::vector<storage::Object>& objects,
                         const base::Logger& log, std::string_view storage_name) {
  auto* del = storage::As<storage::Deleter>(d);
  if (del == nullptr) return;
  for (const auto& o : objects) {
    if (o.Kind != storage::KindFile || !syspath::IsUploadTemp(o.Name)) continue;
    if (base::IsZero(o.Mtime) || o.Mtime >= kProcessStarted) continue;
    if (auto st = del->Delete(c, o.Path); !st) {
      log.Warn("sync: could not remove an upload temporary an earlier process left",
               {{"path", o.Path}, {"storage", storage_name}, {"err", st.error()}});
      continue;
    }
    log.Info("sync: removed an upload temporary an earlier process left", {{"path", o.Path}, {"storage", storage_name}});
  }
}

// The key a folder is entered under once per walk: its identity on the
// machine where the driver tells it, else where a followed link leads.
std::string folderKey(const storage::Object& o) {
  if (auto id = o.Metadata.find("dir_id"); id != o.Metadata.end() && !id->second.empty()) return "id:" + id->second;
  if (auto t = o.Metadata.find("link_target"); t != o.Metadata.end() && !t->second.empty()) return "at:" + t->second;
  return {};
}

bool followedLink(const storage::Object& o) {
  auto t = o.Metadata.find("link_target");
  return t != o.Metadata.end() && !t->second.empty();
}

}  // namespace

std::vector<storage::Object> fencedOut(const rowgate::FenceSet& fences, std::string_view folder,
                                       std::vector<storage::Object> objects, walkCounts* counts) {
  std::vector<std::string> kids = fences.Kids(folder);
  if (kids.empty()) return objects;
  std::erase_if(objects, [&](const storage::Object& o) { return fencedKid(kids, o.Path); });
  if (counts) {
    counts->partial = true;
    counts->unlisted.insert(counts->unlisted.end(), kids.begin(), kids.end());
  }
  return objects;
}

bool fencedKid(const std::vector<std::string>& kids, std::string_view path) {
  std::string c = rowgate::Clean(path);
  return std::find(kids.begin(), kids.end(), c) != kids.end();
}

std::optional<storageSyncer::Tree> storageSyncer::prefetchTree(const base::Context& c, std::string_view root) {
  auto* walker = storage::As<storage::TreeWalker>(driver);
  if (walker == nullptr) return std::nullopt;
  auto began = std::chrono::steady_clock::now();
  Tree tree;
  size_t count = 0;
  auto st = walker->WalkTree(c, root, [&](const storage::Object& o) -> base::Status {
    if (rule.Skips(o.Path)) return base::Ok();
    if (++count > kPrefetchMax) return base::Fail(kErrTreeTooLarge);
    tree[rowgate::Clean(base::PathDir(rowgate::Clean(o.Path)))].push_back(o);
    return base::Ok();
  });
  if (!st) {
    log.Warn("sync: single-pass listing unavailable, walking directory by directory",
             {{"storage", storage.Name}, {"objects", static_cast<int64_t>(count)}, {"err", st.error()}});
    return std::nullopt;
  }
  log.Debug("sync: tree prefetched in one pass",
            {{"storage", storage.Name},
             {"objects", static_cast<int64_t>(count)},
             {"took", std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - began)}});
  return tree;
}

Lister storageSyncer::lister(const base::Context& c, std::string_view root) {
  const uint64_t moves = rowgate::Moves(storage.ID);
  storage::DriverPtr d = driver;
  auto tree = prefetchTree(c, root);
  if (!tree) {
    // Folder by folder, the next ones listed while one is judged.
    ahead = std::make_shared<listAhead>(c, d, storage.ID, kListAhead, kListAheadThreads, kListAheadObjects);
    return [a = ahead](const base::Context& cc, std::string_view dir) { return a->list(cc, dir); };
  }
  auto shared = std::make_shared<Tree>(std::move(*tree));
  auto live = std::make_shared<bool>(false);
  const int64_t id = storage.ID;
  // Answers from the prefetched tree until any change finishes on the
  // storage, then lists live for the rest of the walk.
  return [d, shared, live, moves, id](const base::Context& cc,
                                      std::string_view dir) -> base::Result<std::vector<storage::Object>> {
    if (!*live && rowgate::Moves(id) == moves) {
      auto it = shared->find(rowgate::Clean(dir));
      if (it == shared->end()) return std::vector<storage::Object>{};
      return it->second;
    }
    *live = true;
    return d->List(cc, dir);
  };
}

listing storageSyncer::listDir(const base::Context& c, std::string_view folder, std::optional<int64_t> parent,
                               walkCounts& counts, const Lister& list) {
  auto leave = rowgate::JudgeWithin(c, storage.ID, judgeWait);
  if (!leave) return {{}, base::Fail(leave.error())};
  // The judgement of the folder is released on every way out.
  base::Defer hold{[release = *leave] {
    if (release) release();
  }};
  rowgate::FenceSet fences = rowgate::Fences(storage.ID);
  if (fences.Covers(folder)) return {{}, base::Fail(kErrDirFenced)};
  auto objects = list(c, folder);
  if (!objects) {
    if (base::Is(objects.error(), storage::ErrNotFound)) return {{}, base::Fail(kErrDirGone)};
    return {{}, base::Fail(objects.error())};
  }
  // One catalogue form for every path: rooted and cleaned.
  for (auto& o : *objects) o.Path = rowgate::Clean(o.Path);
  std::vector<storage::Object> objs = fencedOut(fences, folder, std::move(*objects), &counts);
  dropLeftoverUploads(c, *driver, objs, log, storage.Name);
  // The folder's key file is judged first.
  for (size_t i = 0; i < objs.size(); ++i) {
    if (objs[i].Name == kE2EMarker && objs[i].Kind != storage::KindDir) {
      if (i != 0) std::swap(objs[0], objs[i]);
      break;
    }
  }
  AfterListing record;
  if (recordFolders) {
    record = [this, folder](const base::Context& tx, const std::vector<listedEntry>& entries, entryBatch&) {
      dirListed(tx, folder, static_cast<int64_t>(entries.size()));
      return base::Ok();
    };
  }
  return applyListing(c, folder, parent, std::move(objs), counts, record);
}

listing storageSyncer::applyListing(const base::Context& c, std::string_view folder, std::optional<int64_t> parent,
                                    std::vector<storage::Object> objects, walkCounts& counts,
                                    const AfterListing& hook) {
  listing out;
  const size_t n = objects.size();
  out.entries.reserve(n);
  // The folder's rows in one read (for folders of a bounded size); when it
  // fails every object is looked up on its own.
  std::optional<folderRows> known;
  if (n <= kKnownRowsMax) {
    if (auto kids = store->ListNodesByParent(c, storage.ID, parent); kids) {
      known.emplace();
      known->reserve(kids->size());
      for (auto& k : *kids) {
        std::string h = k.PathHash;
        known->insert_or_assign(std::move(h), std::move(k));
      }
    }
  }
  for (size_t begin = 0;; begin += kListingChunk) {
    const size_t end = std::min(n, begin + kListingChunk);
    const bool last = end == n;
    walkCounts chunkCounts;
    entryBatch batch;
    std::vector<listedEntry> chunk;
    auto withEarlier = [&] {
      std::vector<listedEntry> all = out.entries;
      all.insert(all.end(), chunk.begin(), chunk.end());
      return all;
    };
    std::vector<const storage::Object*> picked;
    picked.reserve(end - begin);
    for (size_t i = begin; i < end; ++i) {
      if (!rule.Skips(objects[i].Path)) picked.push_back(&objects[i]);
    }
    auto st = store->WithTx(c, [&](const base::Context& tx) -> base::Status {
      chunkCounts = counts;
      batch = entryBatch{};
      batch.inTx = true;
      chunk.clear();
      TRY(judgeChunk(tx, parent, chunkCounts, batch, picked, known ? &*known : nullptr, chunk));
      if (last && hook) TRY(hook(tx, withEarlier(), batch));
      return base::Ok();
    });
    base::Status err;
    if (!st) {
      if (c.Done()) {
        out.err = st;
        return out;
      }
      if (!base::Is(st.error(), kErrTxWrite)) {
        log.Warn("sync: a directory's catalogue transaction failed; applying its entries one by one",
                 {{"path", folder}, {"storage", storage.Name}, {"err", st.error()}});
      }
      chunkCounts = counts;
      batch = entryBatch{};
      chunk.clear();
      bool all = true;
      for (size_t i = begin; i < end; ++i) {
        if (c.Done()) {
          err = c.Err();
          all = false;
          break;
        }
        const storage::Object& o = objects[i];
        if (rule.Skips(o.Path)) continue;
        auto j = catalogueEntry(c, folder, parent, chunkCounts, batch, o);
        if (!j) {
          err = base::Fail(j.error());
          all = false;
          break;
        }
        chunk.push_back({o, std::move(j->node), j->descend});
      }
      if (all && last && hook) err = hook(c, withEarlier(), batch);
    }
    counts = std::move(chunkCounts);
    handOffOrHold(c, batch);
    out.entries.insert(out.entries.end(), std::make_move_iterator(chunk.begin()),
                       std::make_move_iterator(chunk.end()));
    if (!err) {
      out.err = err;
      return out;
    }
    if (last) return out;
  }
}

walked storageSyncer::walkFrom(const base::Context& c, std::string_view folder, std::optional<int64_t> parent,
                               walkCounts& counts, const Lister& list, std::unordered_set<std::string>* links,
                               int depth) {
  listing l = listDir(c, folder, parent, counts, list);
  if (seenWaiting() >= kSeenFlush) {
    if (auto st = flushSeen(c); !st && l.err) l.err = st;
  }
  if (!l.err) {
    if (base::Is(l.err.error(), kErrDirGone)) return {0, l.err};
    if (base::Is(l.err.error(), kErrMarkerFailed) || base::Is(l.err.error(), kErrDirFenced)) {
      counts.partial = true;
      counts.unlisted.emplace_back(folder);
      return {0, base::Ok()};
    }
  }
  int64_t seen = 0;
  for (const auto& e : l.entries)
    if (e.node) seen++;
  if (!l.err) return {seen, l.err};
  // Each real folder is entered once, and folder links only after the
  // whole real tree: a link into the tree (or up to an ancestor) then
  // finds its folder walked and is not entered.
  auto enterable = [&](const listedEntry& e) { return e.node && e.descend && depth + 1 < kMaxDepth; };
  if (ahead) {
    std::vector<std::string> next;
    for (const auto& e : l.entries) {
      if (!enterable(e) || (links && followedLink(e.obj))) continue;
      next.push_back(e.obj.Path);
    }
    ahead->expect(next);
  }
  for (const auto& e : l.entries) {
    if (c.Done()) return {seen, c.Err()};
    if (!enterable(e)) continue;
    if (links) {
      std::string key = folderKey(e.obj);
      if (followedLink(e.obj)) {
        laterLinks.push_back({e.obj.Path, e.node->ID, depth + 1, std::move(key)});
        continue;
      }
      if (!key.empty() && !links->insert(key).second) continue;
    }
    walked child = walkFrom(c, e.obj.Path, e.node->ID, counts, list, links, depth + 1);
    if (child.err) {
      seen += child.seen;
      continue;
    }
    if (base::Is(child.err.error(), rowgate::kErrDeferred)) return {seen + child.seen, child.err};
    if (base::Is(child.err.error(), kErrDirGone)) {
      log.Info(
          "sync: a folder its parent's listing showed was gone when the walk reached it; nothing below it is judged "
          "this pass",
          {{"node", e.node->ID}, {"path", e.obj.Path}, {"storage", storage.Name}});
    }
    counts.partial = true;
    counts.unlisted.push_back(e.obj.Path);
  }
  return {seen, base::Ok()};
}

walked storageSyncer::walkLinks(const base::Context& c, walkCounts& counts, const Lister& list,
                                std::unordered_set<std::string>* links) {
  int64_t seen = 0;
  // Links found below a link join the end of the list.
  for (size_t i = 0; i < laterLinks.size(); ++i) {
    if (c.Done()) return {seen, c.Err()};
    laterLink at = laterLinks[i];
    if (!at.key.empty() && !links->insert(at.key).second) {
      log.Debug("sync: a folder link leads to a folder the walk entered already; not entered again",
                {{"path", at.path}, {"storage", storage.Name}});
      continue;
    }
    walked child = walkFrom(c, at.path, at.node, counts, list, links, at.depth);
    seen += child.seen;
    if (child.err) continue;
    if (base::Is(child.err.error(), rowgate::kErrDeferred)) return {seen, child.err};
    counts.partial = true;
    counts.unlisted.push_back(at.path);
  }
  return {seen, base::Ok()};
}

walked storageSyncer::walk(const base::Context& c, std::string_view folder, std::optional<int64_t> parent,
                           walkCounts& counts, const Lister& list, std::unordered_set<std::string>* links,
                           int depth) {
  laterLinks.clear();
  std::optional<base::Error> unreachable;
  if (links) {
    // The folder the walk starts from counts as entered.
    auto top = driver->Stat(c, folder);
    if (top) {
      if (std::string key = folderKey(*top); !key.empty()) links->insert(std::move(key));
    } else if (base::Is(top.error(), storage::ErrUnavailable)) {
      // The store has had its retries: listing would wait as long again.
      unreachable = top.error();
    }
  }
  walked w = unreachable ? walked{0, base::Fail(*unreachable)} : walkFrom(c, folder, parent, counts, list, links, depth);
  if (w.err && links && !laterLinks.empty()) {
    walked more = walkLinks(c, counts, list, links);
    w.seen += more.seen;
    w.err = more.err;
  }
  laterLinks.clear();
  if (ahead) {
    ahead->stop();
    ahead.reset();
  }
  if (!w.err && base::Is(w.err.error(), kErrDirGone)) w = {0, base::Ok()};
  // The marks go in even when the walk stopped early.
  auto flushed = flushSeen(c);
  if (w.err && !flushed) w.err = flushed;
  return w;
}

namespace {

const base::ValueKey<std::vector<int64_t>*> kSeenMarks{"sync.seen_marks"};

}  // namespace

base::Context gatheringSeen(const base::Context& ctx, std::vector<int64_t>* marks) {
  return base::WithValue(ctx, kSeenMarks, marks);
}

void storageSyncer::noteSeen(const base::Context& c, int64_t id) {
  if (std::vector<int64_t>* const* own = base::Value(c, kSeenMarks); own && *own) {
    (*own)->push_back(id);
    return;
  }
  std::lock_guard lock(seenMu);
  seenPending.push_back(id);
}

size_t storageSyncer::seenWaiting() {
  std::lock_guard lock(seenMu);
  return seenPending.size();
}

base::Status storageSyncer::flushSeen(const base::Context& c) {
  std::vector<int64_t> ids;
  {
    std::lock_guard lock(seenMu);
    ids.swap(seenPending);
  }
  return writeSeen(c, std::move(ids));
}

base::Status storageSyncer::writeSeen(const base::Context& c, std::vector<int64_t> ids) {
  if (ids.empty()) return base::Ok();
  auto [wctx, cancel] = base::WithTimeout(base::WithoutCancel(c), base::seconds(30));
  // Marks a pass can draw again: they wait for no disk, and hold no write
  // lock through a sync that a door's upload would wait behind.
  auto st = store->TouchNodesSeen(db::WithoutDiskWait(wctx), ids);
  cancel();
  if (!st) {
    log.Warn("sync: could not record which entries the pass saw",
             {{"entries", static_cast<int64_t>(ids.size())}, {"storage", storage.Name}, {"err", st.error()}});
    return base::Fail(base::Wrap(st.error(), "sync: seen marks"));
  }
  return base::Ok();
}

namespace {

const base::ValueKey<entryBatch*> kHeldHandOffs{"sync.held_hand_offs"};

template <class T>
void appendAll(std::vector<T>& to, std::vector<T>&& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  from.clear();
}

}  // namespace

void entryBatch::take(entryBatch&& other) {
  appendAll(index, std::move(other.index));
  appendAll(scan, std::move(other.scan));
  appendAll(unindex, std::move(other.unindex));
  appendAll(reclaim, std::move(other.reclaim));
  appendAll(history, std::move(other.history));
  appendAll(states, std::move(other.states));
  appendAll(thumbs, std::move(other.thumbs));
}

base::Context holdingHandOffs(const base::Context& ctx, entryBatch* held) {
  return base::WithValue(ctx, kHeldHandOffs, held);
}

void storageSyncer::handOffOrHold(const base::Context& c, entryBatch& batch) {
  if (entryBatch* const* held = base::Value(c, kHeldHandOffs); held && *held) {
    (*held)->take(std::move(batch));
    return;
  }
  handOff(c, batch);
}

void storageSyncer::handOff(const base::Context& c, entryBatch& batch) {
  if (index) {
    if (!batch.unindex.empty()) (void)index->DeleteNodes(c, batch.unindex);
    if (!batch.index.empty()) (void)index->IndexNodes(c, batch.index);
  }
  if (avScan) {
    for (const auto& n : batch.scan)
      if (n.Type == model::NodeTypeFile) avScan(c, n);
  }
  if (reclaim) {
    for (int64_t id : batch.reclaim) reclaim(c, id);
  }
  for (const auto& h : batch.history) versioning::Forget(c, driver.get(), h.node, h.keys, log);
  if (entryState) {
    for (const auto& s : batch.states) entryState(c, s);
  }
  if (thumbs && !batch.thumbs.empty()) thumbs(c, batch.thumbs);
}

}  // namespace tavmo::sync
