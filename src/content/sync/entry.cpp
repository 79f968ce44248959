// What the catalogue says about one listed object: a new row, a refreshed
// one, or the row as it was; and the availability answers of rows.
#include "base/strings.h"
#include "catalogue/db/not_found.h"
#include "catalogue/db/store.h"
#include "kit/pathkey/pathkey.h"
#include "content/sync/syncer.h"
#include "content/versioning/versioning.h"

namespace tavmo::sync {

namespace {

std::optional<base::Time> timeOf(const storage::Object& o) {
  if (base::IsZero(o.Mtime)) return std::nullopt;
  return o.Mtime;
}

bool pendingTransfer(const model::Node& row) {
  return row.Type == model::NodeTypeFile && !row.TransferState.empty() && row.TransferState != "stored";
}

// The row type an object is catalogued as.
std::string_view kindOf(const storage::Object& o) {
  if (o.Kind == storage::KindDir) return model::NodeTypeDir;
  if (o.Kind == storage::KindSymlink) return model::NodeTypeSymlink;
  return model::NodeTypeFile;
}

bool kindChanged(const model::Node& row, const storage::Object& obj) {
  return row.Type != kindOf(obj) && !pendingTransfer(row);
}

}  // namespace

bool etagDrift(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return a.empty() != b.empty();
  return base::Trim(a, "\"") != base::Trim(b, "\"");
}

bool objectDrift(const model::Node* row, const storage::Object& obj) {
  if (row == nullptr) return false;
  if (!obj.Etag.empty()) return etagDrift(row->Etag, obj.Etag);
  if (row->Type != model::NodeTypeFile) return false;
  if (row->Size != obj.Size) return true;
  if (!row->BackendMtime || base::IsZero(obj.Mtime)) return false;
  return base::UnixSeconds(*row->BackendMtime) != base::UnixSeconds(obj.Mtime);
}

model::Node storageSyncer::newRow(std::optional<int64_t> parent, const storage::Object& obj, std::string hash) const {
  model::Node n;
  n.StorageID = storage.ID;
  n.ParentID = parent;
  n.Name = obj.Name;
  n.Path = obj.Path;
  n.PathHash = std::move(hash);
  n.StorageKey = obj.Path;
  if (obj.Kind == storage::KindDir) {
    n.Type = std::string(model::NodeTypeDir);
    n.Size = 0;
  } else {
    n.Type = std::string(obj.Kind == storage::KindSymlink ? model::NodeTypeSymlink : model::NodeTypeFile);
    n.Size = obj.Size;
  }
  n.Mime = obj.Mime;
  n.Etag = obj.Etag;
  n.BackendMtime = timeOf(obj);
  n.SyncState = std::string(model::SyncStateSynced);
  return n;
}

storageSyncer::judged storageSyncer::refreshed(const base::Context& c, model::Node row, walkCounts& counts,
                                                entryBatch& batch, const storage::Object& obj) {
  refreshEntry(c, row, counts, batch, obj);
  bool dir = row.Type == model::NodeTypeDir;
  return judged{std::move(row), dir};
}

void storageSyncer::noteTrashed(const model::Node& old, const storage::Object& obj) {
  log.Info("sync: an object reappeared where a trashed row still sits; catalogueing it as a new file",
           {{"trashed_node", old.ID}, {"path", obj.Path}, {"storage", storage.Name}});
}

base::Status storageSyncer::dropChangedKind(const base::Context& c, const model::Node& row,
                                            const storage::Object& obj, entryBatch& batch) {
  std::vector<int64_t> gone{row.ID};
  if (row.Type == model::NodeTypeDir) {
    auto under = TRY(store->ListNodesUnder(c, storage.ID, row.Path, true));
    for (const auto& u : under) gone.push_back(u.ID);
  }
  std::vector<droppedHistory> history;
  for (int64_t id : gone) {
    if (auto keys = versioning::Keys(c, store.get(), id); !keys.empty()) history.push_back({id, std::move(keys)});
  }
  // The rows below go with it (their parent's rows cascade).
  if (auto st = store->HardDeleteNode(c, row.ID); !st) {
    if (batch.inTx) return base::Fail(kErrTxWrite);
    return st;
  }
  log.Info("sync: an entry changed kind; its old row goes and the entry is catalogued anew",
           {{"node", row.ID}, {"path", obj.Path}, {"was", row.Type}, {"now", kindOf(obj)},
            {"rows", static_cast<int64_t>(gone.size())}, {"storage", storage.Name}});
  batch.unindex.insert(batch.unindex.end(), gone.begin(), gone.end());
  batch.reclaim.insert(batch.reclaim.end(), gone.begin(), gone.end());
  for (auto& h : history) batch.history.push_back(std::move(h));
  return base::Ok();
}

void storageSyncer::created(const base::Context& c, walkCounts& counts, entryBatch& batch, const model::Node& row,
                            const storage::Object& obj, bool repaired) {
  if (repaired) {
    counts.updated++;
  } else {
    counts.added++;
  }
  recordLinkState(c, row, obj);
  // Only attached hooks read these lists.
  if (index) batch.index.push_back(row);
  if (avScan) batch.scan.push_back(row);
}

base::Status storageSyncer::judgeChunk(const base::Context& tx, std::optional<int64_t> parent, walkCounts& counts,
                                       entryBatch& batch, const std::vector<const storage::Object*>& objs,
                                       folderRows* known, std::vector<listedEntry>& out) {
  std::vector<std::string> hashes;
  hashes.reserve(objs.size());
  db::Strings ask;
  for (const storage::Object* o : objs) {
    hashes.push_back(pathkey::Hash(storage.ID, o->Path));
    if (known == nullptr || !known->contains(hashes.back())) ask.push_back(hashes.back());
  }
  // Rows outside the folder's read, live first, in one lookup: a live row
  // filed under another parent is still found, and so is a trashed one.
  folderRows found;
  if (!ask.empty()) {
    auto rows = TRY(store->ListNodesByPathHashes(tx, storage.ID, ask));
    for (auto& r : rows) {
      std::string h = r.PathHash;
      found.try_emplace(std::move(h), std::move(r));
    }
  }
  std::vector<model::Node> creates;
  std::vector<size_t> createdAt;
  out.reserve(out.size() + objs.size());
  for (size_t k = 0; k < objs.size(); ++k) {
    if (tx.Done()) return tx.Err();
    const storage::Object& o = *objs[k];
    // Each row is taken once: a second object with the same path finds
    // none and its create fails the chunk, which is then applied one by one.
    std::optional<model::Node> row;
    if (known != nullptr) {
      if (auto it = known->find(hashes[k]); it != known->end()) row = std::move(known->extract(it).mapped());
    }
    if (!row) {
      if (auto it = found.find(hashes[k]); it != found.end()) row = std::move(found.extract(it).mapped());
    }
    if (row && !row->DeletedAt && kindChanged(*row, o)) {
      TRY(dropChangedKind(tx, *row, o, batch));
      row.reset();
    }
    if (row && !row->DeletedAt) {
      judged j = refreshed(tx, std::move(*row), counts, batch, o);
      out.push_back({o, std::move(j.node), j.descend});
      continue;
    }
    if (row) noteTrashed(*row, o);
    creates.push_back(newRow(parent, o, std::move(hashes[k])));
    createdAt.push_back(out.size());
    out.push_back({o, std::nullopt, false});
  }
  if (creates.empty()) return base::Ok();
  auto made = store->CreateNodes(tx, creates);
  if (!made) return base::Fail(kErrTxWrite);
  for (size_t m = 0; m < made->size(); ++m) {
    listedEntry& e = out[createdAt[m]];
    created(tx, counts, batch, (*made)[m], e.obj, false);
    e.descend = e.obj.Kind == storage::KindDir;
    e.node = std::move((*made)[m]);
  }
  return base::Ok();
}

base::Result<storageSyncer::judged> storageSyncer::catalogueEntry(const base::Context& c, std::string_view folder,
                                                                  std::optional<int64_t> parent, walkCounts& counts,
                                                                  entryBatch& batch, const storage::Object& obj) {
  std::string hash = pathkey::Hash(storage.ID, obj.Path);
  std::optional<model::Node> old;
  if (auto got = store->GetNodeByPath(c, storage.ID, hash); got && kindChanged(*got, obj)) {
    TRY(dropChangedKind(c, *got, obj, batch));
  } else if (got) {
    return refreshed(c, std::move(*got), counts, batch, obj);
  } else if (auto any = store->GetNodeByPathIncludingDeleted(c, storage.ID, hash); any) {
    old = std::move(*any);
  }
  if (old && old->DeletedAt) noteTrashed(*old, obj);

  model::Node n = newRow(parent, obj, hash);
  bool repaired = false;
  std::optional<model::Node> row;
  if (auto made = store->CreateNode(c, n); made) {
    row = std::move(*made);
  } else {
    if (batch.inTx) return base::Fail(kErrTxWrite);
    row = repairStalePath(c, parent, hash, obj);
    if (row) {
      repaired = true;
    } else if (auto again = store->GetNodeByPath(c, storage.ID, hash); again) {
      return refreshed(c, std::move(*again), counts, batch, obj);
    } else {
      log.Warn("sync: create node failed", {{"path", obj.Path}, {"err", made.error()}});
      if (obj.Name == kE2EMarker && obj.Kind != storage::KindDir) {
        log.Warn("sync: leaving a directory uncatalogued this pass, its encrypted-folder marker row could not be written",
                 {{"path", folder}, {"storage", storage.Name}});
        return base::Fail(kErrMarkerFailed);
      }
      return judged{};
    }
  }
  created(c, counts, batch, *row, obj, repaired);
  return judged{std::move(row), obj.Kind == storage::KindDir};
}

void storageSyncer::refreshEntry(const base::Context& c, model::Node& row, walkCounts& counts, entryBatch& batch,
                                 const storage::Object& obj) {
  answered(c, row, batch);
  recordLinkState(c, row, obj);
  const bool pending = pendingTransfer(row);
  const bool settled = pending && settleTransfer(c, row, obj);
  if (pending && !settled) {
    noteSeen(c, row.ID);
    return;
  }
  bool changed = false;
  if (objectDrift(&row, obj)) {
    std::string mime = obj.Mime.empty() ? row.Mime : obj.Mime;
    changed = store->UpdateNodeMeta(c, row.ID, obj.Size, mime, obj.Etag, timeOf(obj)).has_value();
  } else {
    noteSeen(c, row.ID);
    if (!row.BackendMtime && !base::IsZero(obj.Mtime)) (void)store->SetNodeMtime(c, row.ID, obj.Mtime);
  }
  if (settled) counts.reconciled++;
  if (settled || changed) {
    counts.updated++;
    if (index || avScan || thumbs) {
      if (auto fresh = store->GetNode(c, row.ID); fresh) {
        batch.index.push_back(*fresh);
        batch.scan.push_back(*fresh);
        batch.thumbs.push_back(*fresh);
      }
    }
  }
}

void storageSyncer::recordLinkState(const base::Context& c, const model::Node& row, const storage::Object& obj) {
  if (row.Type != model::NodeTypeSymlink) return;
  std::string state;
  if (obj.Kind == storage::KindSymlink) {
    auto it = obj.Metadata.find("link_state");
    if (it != obj.Metadata.end()) state = it->second;
  }
  if (auto st = store->SetNodeLinkState(c, row.ID, state); !st) {
    log.Warn("sync: could not record why a link will not open",
             {{"node", row.ID}, {"path", row.Path}, {"storage", storage.Name}, {"err", st.error()}});
  }
}

bool storageSyncer::settleTransfer(const base::Context& c, const model::Node& row, const storage::Object& obj) {
  if (obj.Kind == storage::KindDir) return false;
  if (!model::TransferLanded(&row, obj.Size, obj.Mtime)) return false;
  auto staged = store->GetStagedUploadByNode(c, row.ID);
  if (staged) return false;
  if (!db::IsNotFound(staged.error())) return false;
  if (auto st = store->SetNodeTransferState(c, row.ID, "stored"); !st) {
    log.Warn("sync: could not mark a landed staged upload stored",
             {{"node", row.ID}, {"path", row.Path}, {"err", st.error()}});
    return false;
  }
  log.Info("sync: a staged upload's bytes were already on the storage; the row now says stored",
           {{"node", row.ID}, {"path", row.Path}, {"was", row.TransferState}, {"storage", storage.Name}});
  return true;
}

std::optional<model::Node> storageSyncer::repairStalePath(const base::Context& c, std::optional<int64_t> parent,
                                                          std::string_view path_hash, const storage::Object& obj) {
  auto kids = store->ListNodesByParent(c, storage.ID, parent);
  if (!kids) return std::nullopt;
  const model::Node* stale = nullptr;
  for (const auto& k : *kids) {
    if (k.Name == obj.Name && k.Path != obj.Path) {
      stale = &k;
      break;
    }
  }
  if (stale == nullptr) return std::nullopt;
  if (auto st = store->MoveNode(c, stale->ID, parent, obj.Name, obj.Path, path_hash); !st) {
    log.Warn("sync: repair stale path failed",
             {{"node", stale->ID}, {"from", stale->Path}, {"to", obj.Path}, {"err", st.error()}});
    return std::nullopt;
  }
  log.Info("sync: repaired a row left behind by a folder move",
           {{"node", stale->ID}, {"was", stale->Path}, {"now", obj.Path}, {"storage", storage.Name}});
  if (auto fresh = store->GetNode(c, stale->ID); fresh) return std::move(*fresh);
  model::Node moved = *stale;
  moved.Path = obj.Path;
  moved.PathHash = std::string(path_hash);
  return moved;
}

void storageSyncer::answered(const base::Context& c, model::Node& row, entryBatch& batch) {
  if (!row.Unavailable && row.UnavailableReason.empty()) return;
  auto cleared = store->ClearNodeUnavailable(c, row.ID);
  if (!cleared || !*cleared) return;
  row.Unavailable = false;
  row.UnavailableReason.clear();
  row.UnavailableAt.reset();
  batch.states.push_back(EntryState{storage, row.ID, row.Path, row.Type, "", true});
}

void storageSyncer::unanswered(const base::Context& c, const model::Node& row, const base::Error& failure,
                               entryBatch& batch) {
  auto changed = store->MarkNodeUnavailable(c, row.ID, failure.message());
  if (!changed) {
    log.Warn("sync: could not record that the storage gave no answer for an entry",
             {{"node", row.ID}, {"path", row.Path}, {"storage", storage.Name}, {"err", changed.error()}});
    return;
  }
  batch.states.push_back(EntryState{storage, row.ID, row.Path, row.Type, failure.message(), *changed});
}

}  // namespace tavmo::sync
