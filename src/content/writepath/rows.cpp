#include <algorithm>
#include <exception>
#include <mutex>
#include <set>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/defer.h"
#include "base/strings.h"
#include "catalogue/db/durability.h"
#include "catalogue/db/not_found.h"
#include "kit/pathkey/pathkey.h"
#include "content/writepath/writepath.h"
#include "backends/storage/guards.h"
#include "catalogue/db/store.h"
#include "kit/syspath/syspath.h"

namespace tavmo::writepath {

namespace {

// How many more times a write beaten by another writer is run.
constexpr int kContentionRetries = 3;

std::mutex emitterMu;
std::shared_ptr<ChangeEmitter> emitter;

void announce(int64_t storage_id, const std::string& folder, std::string action, std::string name,
              std::string new_name) {
  Announce(storage_id, folder, std::move(action), std::move(name), std::move(new_name));
}

std::string lastElement(std::string_view normal) {
  auto slash = normal.rfind('/');
  return std::string(slash == std::string_view::npos ? normal : normal.substr(slash + 1));
}


// Drops the rows at and below a trash path (the rows of one trashed item)
// from the index.
bool dropTrashedFromIndex(const base::Context& ctx, db::NodesStore& store, search::Index& index, int64_t storage_id,
                          const std::string& trash_path, const base::Logger& log, const std::string& origin) {
  auto rows = store.ListNodesUnder(ctx, storage_id, trash_path, true);
  if (!rows) {
    log.Debug(origin + ": index trashed nodes", {{"path", trash_path}, {"err", rows.error()}});
    return false;
  }
  std::vector<int64_t> ids;
  ids.reserve(rows->size());
  for (const auto& r : *rows) ids.push_back(r.ID);
  if (auto gone = index.DeleteNodes(ctx, ids); !gone) {
    log.Debug(origin + ": index trashed nodes", {{"path", trash_path}, {"err", gone.error()}});
    return false;
  }
  return true;
}

size_t depthOf(std::string_view path) {
  std::string_view t = base::Trim(path, "/");
  return static_cast<size_t>(std::count(t.begin(), t.end(), '/'));
}

}  // namespace

namespace {
const base::ValueKey<AfterCommit*> laterKey{"writepath.after_commit"};
}  // namespace

base::Context WithAfterCommit(const base::Context& ctx, AfterCommit* later) {
  return base::WithValue(ctx, laterKey, later);
}

AfterCommit* afterCommitOf(const base::Context& ctx) {
  AfterCommit* const* p = base::Value(ctx, laterKey);
  return p ? *p : nullptr;
}

void SetChangeEmitter(std::shared_ptr<ChangeEmitter> e) {
  std::lock_guard lk(emitterMu);
  emitter = std::move(e);
}

void Announce(int64_t storage_id, std::string_view folder, std::string action, std::string name,
              std::string new_name) {
  std::shared_ptr<ChangeEmitter> e;
  {
    std::lock_guard lk(emitterMu);
    e = emitter;
  }
  if (!e) return;
  std::string f = NormalizePath(folder);
  e->EmitChange(storage_id, f, realtime::ChangeEvent{std::move(action), std::move(name), std::move(new_name), false});
}

std::string NormalizePath(std::string_view path) {
  std::string p = base::CleanPath("/" + std::string(base::Trim(path, "/")));
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p;
}

std::string ParentOf(std::string_view path) {
  std::string n = NormalizePath(path);
  auto slash = n.rfind('/');
  if (slash == std::string::npos || slash == 0) return "";
  return n.substr(0, slash);
}

Syncer New(std::shared_ptr<db::NodesStore> store, std::shared_ptr<search::Index> index,
           std::shared_ptr<thumb::Pipeline> thumbs, std::string origin) {
  Syncer s;
  s.Store = std::move(store);
  s.Index = std::move(index);
  s.Thumbs = std::move(thumbs);
  s.Origin = std::move(origin);
  return s;
}

writehook::Hooks& Syncer::hooks() const { return Hooks ? *Hooks : writehook::Default(); }

std::string Syncer::msg(std::string_view m) const { return Origin + ": " + std::string(m); }

void Syncer::logPanic(std::string_view op, int64_t storage_id, std::string_view path) const {
  Log.Warn(Origin + ": sync panic", {{"op", op},
                                     {"storage", storage_id},
                                     {"path", path},
                                     {"recover", jobpool::PanicText(std::current_exception())}});
}

std::optional<model::Node> Syncer::lookup(const base::Context& ctx, int64_t storage_id, std::string_view normal) {
  auto n = Store->GetNodeByPath(ctx, storage_id, pathkey::Hash(storage_id, normal));
  if (!n || n->ID == 0) return std::nullopt;
  return *n;
}

storage::DriverPtr Syncer::resolve(int64_t storage_id) {
  if (!Resolver) return nullptr;
  auto d = Resolver(storage_id);
  if (!d) return nullptr;
  return *d;
}

// ---- writes ----

bool Syncer::Write(const base::Context& ctx, const model::Storage& st, std::string_view path, int64_t size,
                   std::string_view mime) {
  return write(ctx, st, path, size, mime, WriteFlavour::kPlain);
}
bool Syncer::WriteSaved(const base::Context& ctx, const model::Storage& st, std::string_view path, int64_t size,
                        std::string_view mime) {
  return write(ctx, st, path, size, mime, WriteFlavour::kSaved);
}
bool Syncer::WriteWithoutNotification(const base::Context& ctx, const model::Storage& st, std::string_view path,
                                      int64_t size, std::string_view mime) {
  return write(ctx, st, path, size, mime, WriteFlavour::kQuiet);
}

bool Syncer::write(const base::Context& ctx, const model::Storage& st, std::string_view path, int64_t size,
                   std::string_view mime, WriteFlavour flavour) {
  std::string n = NormalizePath(path);
  base::Defer announceUpload{[&] { announce(st.ID, ParentOf(n), "upload", lastElement(n), ""); }};
  try {
    WriteRowsResult r = WriteRows(ctx, st, path, size, mime);
    if (!r.OK) return false;
    const model::Node* node = r.Node ? &*r.Node : nullptr;
    auto kind = r.Existed ? writehook::Replaced : writehook::Created;
    switch (flavour) {
      case WriteFlavour::kQuiet:
        hooks().OnFileWrittenWithoutNotification(ctx, node);
        break;
      case WriteFlavour::kSaved:
        hooks().OnFileSaved(ctx, st.ID, node, Origin, kind);
        break;
      case WriteFlavour::kPlain:
        hooks().OnFileWritten(ctx, st.ID, node, Origin, kind);
        break;
    }
    return true;
  } catch (...) {
    logPanic("write", st.ID, path);
    return false;
  }
}

void Syncer::AfterWriteRows(const base::Context& ctx, const model::Storage& st, std::string_view path,
                            const WriteRowsResult& rows) {
  std::string n = NormalizePath(path);
  try {
    if (rows.OK) {
      const model::Node* node = rows.Node ? &*rows.Node : nullptr;
      auto kind = rows.Existed ? writehook::Replaced : writehook::Created;
      if (rows.Scanned) {
        hooks().EmitWritten(ctx, st.ID, node, Origin, kind);
      } else {
        hooks().OnFileWritten(ctx, st.ID, node, Origin, kind);
      }
    }
  } catch (...) {
    logPanic("write", st.ID, path);
  }
  announce(st.ID, ParentOf(n), "upload", lastElement(n), "");
}

void Syncer::ScanWrittenRows(const base::Context& ctx, WriteRowsResult& rows) {
  if (!rows.OK || !rows.Node) return;
  try {
    hooks().OnFileWrittenWithoutNotification(ctx, &*rows.Node);
    rows.Scanned = true;
  } catch (...) {
    logPanic("scan", rows.Node->StorageID, rows.Node->Path);
  }
}

WriteRowsResult Syncer::WriteRows(const base::Context& ctx, const model::Storage& st, std::string_view path,
                                  int64_t size, std::string_view mime) {
  std::string n = NormalizePath(path);
  std::string h = pathkey::Hash(st.ID, n);
  storage::DriverPtr drv = resolve(st.ID);
  auto probe = [&] { return storage::Landed(ctx, drv.get(), path, size); };
  if (auto row = lookup(ctx, st.ID, n)) {
    storage::LandedInfo got = probe();
    auto st2 = Store->UpdateNodeMeta(ctx, row->ID, got.Size, mime, got.Etag, got.Mtime);
    if (!st2) {
      Log.Warn(msg("node meta update"), {{"path", n}, {"err", st2.error()}});
      return {std::nullopt, true, false};
    }
    row->Size = got.Size;
    row->Mime = std::string(mime);
    row->Etag = got.Etag;
    row->BackendMtime = got.Mtime;
    IndexNode(ctx, *row);
    if (AfterCommit* later = afterCommitOf(ctx)) {
      later->Thumbs.push_back(*row);
    } else {
      DispatchThumb(*row);
    }
    return {std::move(row), true, true};
  }
  auto parent = ensureDirChain(ctx, st.ID, ParentOf(n), true);
  if (!parent) {
    Log.Warn(msg("parent chain"), {{"path", n}, {"err", parent.error()}});
    return {std::nullopt, false, false};
  }
  storage::LandedInfo got = probe();
  model::Node node;
  node.StorageID = st.ID;
  node.ParentID = *parent;
  node.Name = lastElement(n);
  node.Path = n;
  node.StorageKey = n;
  node.PathHash = h;
  node.Type = std::string(model::NodeTypeFile);
  node.Size = got.Size;
  node.Mime = std::string(mime);
  node.Etag = got.Etag;
  node.BackendMtime = got.Mtime;
  node.SyncState = std::string(model::SyncStateSynced);
  auto created = Store->CreateNode(ctx, node);
  if (!created) {
    Log.Warn(msg("node create"), {{"path", n}, {"err", created.error()}});
    return {std::nullopt, false, false};
  }
  if (created->ID == 0) return {std::nullopt, false, false};
  IndexNode(ctx, *created);
  if (AfterCommit* later = afterCommitOf(ctx)) {
    later->Thumbs.push_back(*created);
  } else {
    DispatchThumb(*created);
  }
  return {*created, false, true};
}

void Syncer::Touch(const base::Context& ctx, const model::Storage& st, std::string_view path, base::Time mtime) {
  try {
    std::string n = NormalizePath(path);
    auto row = lookup(ctx, st.ID, n);
    if (!row) return;
    // A door's setting of the time it just gave the file: drawn from the
    // storage as the file's rows are, it commits as they do, in a
    // transaction that does not wait for the disk (a statement on its own
    // would). Only the time changes: one statement on the row, no size,
    // owner or usage to move.
    base::Result<void> r;
    if (auto* life = dynamic_cast<db::LifecycleStore*>(Store.get())) {
      r = life->WithTx(db::WithoutDiskWait(ctx), [&](const base::Context& tx) -> base::Status {
        return Store->SetNodeMtime(tx, row->ID, mtime);
      });
    } else {
      r = Store->SetNodeMtime(ctx, row->ID, mtime);
    }
    if (!r) Log.Warn(msg("node touch"), {{"path", n}, {"err", r.error()}});
  } catch (...) {
    logPanic("touch", st.ID, path);
  }
}

// ---- folders ----

void Syncer::Mkdir(const base::Context& ctx, const model::Storage& st, std::string_view path) {
  try {
    auto r = ensureDirChain(ctx, st.ID, path, true);
    if (!r) Log.Warn(msg("mkdir sync"), {{"path", path}, {"err", r.error()}});
  } catch (...) {
    logPanic("mkdir", st.ID, path);
  }
}

base::Result<std::optional<int64_t>> Syncer::EnsureDirChain(const base::Context& ctx, const model::Storage& st,
                                                            std::string_view path) {
  return ensureDirChain(ctx, st.ID, path, true);
}

base::Result<std::optional<int64_t>> Syncer::EnsureDirChainQuiet(const base::Context& ctx, const model::Storage& st,
                                                                 std::string_view path) {
  return ensureDirChain(ctx, st.ID, path, false);
}

base::Result<std::optional<int64_t>> Syncer::ensureDirChain(const base::Context& ctx, int64_t storage_id,
                                                            std::string_view path, bool announce_new) {
  std::string n = NormalizePath(path);
  if (n.empty()) return std::optional<int64_t>{};
  std::optional<int64_t> prev;
  std::string cur;
  for (const std::string& el : base::Split(n, "/")) {
    if (el.empty()) continue;
    cur = cur.empty() ? el : cur + "/" + el;
    std::string norm = NormalizePath(cur);
    if (auto row = lookup(ctx, storage_id, norm)) {
      prev = row->ID;
      continue;
    }
    model::Node dir;
    dir.StorageID = storage_id;
    dir.ParentID = prev;
    dir.Name = el;
    dir.Path = norm;
    dir.StorageKey = norm;
    dir.PathHash = pathkey::Hash(storage_id, norm);
    dir.Type = std::string(model::NodeTypeDir);
    dir.SyncState = std::string(model::SyncStateSynced);
    auto created = Store->CreateNode(ctx, dir);
    if (!created || created->ID == 0) {
      // Another task may have made it meanwhile.
      auto again = lookup(ctx, storage_id, norm);
      if (again && again->Type == model::NodeTypeDir) {
        prev = again->ID;
        continue;
      }
      if (!created) return base::Fail(created.error());
      return base::Fail(base::Errorf("{}: folder row {} was not created", Origin, norm));
    }
    IndexNode(ctx, *created);
    if (announce_new) announce(storage_id, ParentOf(cur), "create", el, "");
    prev = created->ID;
  }
  return prev;
}

// ---- trash and delete ----

void Syncer::Trash(const base::Context& ctx, const model::Storage& st, std::string_view path,
                   std::string_view trash_path) {
  std::string n = NormalizePath(path);
  base::Defer announceDelete{[&] { announce(st.ID, ParentOf(n), "delete", lastElement(n), ""); }};
  try {
    NameOK r = TrashRows(ctx, st, path, trash_path);
    if (r.OK) hooks().OnFileTrashed(ctx, st.ID, n, r.Name, NormalizePath(trash_path), Origin);
  } catch (...) {
    logPanic("trash", st.ID, path);
  }
}

NameOK Syncer::TrashRows(const base::Context& ctx, const model::Storage& st, std::string_view path,
                         std::string_view trash_path) {
  std::string n = NormalizePath(path);
  std::string tp = NormalizePath(trash_path);
  auto row = lookup(ctx, st.ID, n);
  if (!row) {
    // No rows to retag: nothing is left for a start to repair either.
    dropMoveNote(ctx, st.ID, n, tp);
    return {};
  }
  // The folder's row and every live row below it in one range update. The
  // storage has moved the entry already, so a transaction that another
  // writer beat (a deadlock with rows it was stamping) is run again rather
  // than leaving the rows live until the next start.
  auto below = Store->SoftDeleteAndRetag(ctx, row->ID, tp, pathkey::Hash(st.ID, tp), n, std::nullopt);
  for (int again = 0; !below && db::IsContention(below.error()) && again < kContentionRetries && !ctx.Done();
       ++again) {
    below = Store->SoftDeleteAndRetag(ctx, row->ID, tp, pathkey::Hash(st.ID, tp), n, std::nullopt);
  }
  if (!below) {
    // The note stays: the next start moves the rows after the entry.
    Log.Warn(msg("node trash"), {{"id", row->ID}, {"err", below.error()}});
    return {};
  }
  dropMoveNote(ctx, st.ID, n, tp);
  if (Index) {
    // Searches leave out trashed rows whatever the index holds, so a large
    // tree leaves the index after the answer.
    if (*below == 0) {
      RemoveFromIndex(ctx, row->ID);
    } else if (*below <= kInlineReindexRows || !dropFromIndexLater(st.ID, tp)) {
      (void)dropFromIndex(ctx, st.ID, tp);
    }
  }
  return {row->Name, true};
}

bool Syncer::dropFromIndex(const base::Context& ctx, int64_t storage_id, const std::string& trash_path) {
  return dropTrashedFromIndex(ctx, *Store, *Index, storage_id, trash_path, Log, Origin);
}

bool Syncer::dropFromIndexLater(int64_t storage_id, const std::string& trash_path) {
  jobpool::Pool& pool = Tasks ? *Tasks : hooks().Tasks();
  return pool.TryGo([index = Index, store = Store, storage_id, trash_path, log = Log, origin = Origin] {
    try {
      auto [ctx, cancel] = base::WithTimeout(base::Background(), base::minutes(10));
      (void)dropTrashedFromIndex(ctx, *store, *index, storage_id, trash_path, log, origin);
      cancel();
    } catch (...) {
      log.Warn(origin + ": index trashed nodes panic", {{"recover", jobpool::PanicText(std::current_exception())}});
    }
  });
}

void Syncer::Delete(const base::Context& ctx, const model::Storage& st, std::string_view path) {
  std::string n = NormalizePath(path);
  base::Defer announceDelete{[&] { announce(st.ID, ParentOf(n), "delete", lastElement(n), ""); }};
  try {
    NameOK r = DeleteRows(ctx, st, path);
    if (r.OK) hooks().OnFileDeleted(ctx, st.ID, n, r.Name, Origin);
  } catch (...) {
    logPanic("delete", st.ID, path);
  }
}

NameOK Syncer::DeleteRows(const base::Context& ctx, const model::Storage& st, std::string_view path) {
  std::string n = NormalizePath(path);
  auto row = lookup(ctx, st.ID, n);
  if (!row) return {};
  std::vector<model::Node> list = CollectSubtree(ctx, st.ID, *row);
  if (row->Type == model::NodeTypeDir) {
    if (auto under = Store->ListNodesUnder(ctx, st.ID, row->Path, true)) {
      for (auto& u : *under) {
        if (u.DeletedAt && !syspath::InTrash(std::string(base::Trim(u.Path, "/")))) list.push_back(std::move(u));
      }
    }
  }
  std::stable_sort(list.begin(), list.end(),
                   [](const model::Node& a, const model::Node& b) { return depthOf(a.Path) > depthOf(b.Path); });
  storage::DriverPtr drv = resolve(st.ID);
  std::set<int64_t> done;
  std::vector<const model::Node*> todo;
  for (const auto& r : list) {
    if (done.insert(r.ID).second) todo.push_back(&r);
  }
  // A big tree's rows go in batches, one transaction each rather than one
  // a row; the version bodies of a batch are forgotten once it committed.
  struct forget {
    int64_t id;
    std::vector<std::string> keys;
  };
  auto dropRows = [&](const base::Context& c, std::span<const model::Node* const> rows, std::vector<forget>& later) {
    for (const model::Node* r : rows) {
      std::vector<std::string> keys;
      if (r->Type == model::NodeTypeFile && drv && Versioning) keys = Versioning->Keys(c, r->ID);
      auto del = Store->HardDeleteNode(c, r->ID);
      if (!del) {
        Log.Warn(msg("node delete"), {{"id", r->ID}, {"err", del.error()}});
        continue;
      }
      RemoveFromIndex(c, r->ID);
      if (!keys.empty()) later.push_back({r->ID, std::move(keys)});
    }
  };
  constexpr size_t kRowsPerBatch = 500;
  for (size_t at = 0; at < todo.size(); at += kRowsPerBatch) {
    std::span<const model::Node* const> batch(todo.data() + at, std::min(kRowsPerBatch, todo.size() - at));
    std::vector<forget> later;
    auto* life = dynamic_cast<db::LifecycleStore*>(Store.get());
    bool one = batch.size() == 1 || life == nullptr;
    base::Status batched = base::Ok();
    if (!one) {
      batched = life->WithTx(ctx, [&](const base::Context& tx) -> base::Status {
        dropRows(tx, batch, later);
        return base::Ok();
      });
    }
    if (one || !batched) {
      if (!batched) {
        Log.Warn(msg("node delete batch, one row at a time"),
                 {{"rows", static_cast<int64_t>(batch.size())}, {"err", batched.error()}});
      }
      later.clear();
      dropRows(ctx, batch, later);
    }
    if (Versioning && drv) {
      for (const auto& f : later) Versioning->Forget(ctx, drv.get(), f.id, f.keys);
    }
  }
  return {row->Name, true};
}

// ---- moves ----

void Syncer::Move(const base::Context& ctx, const model::Storage& st, std::string_view from, std::string_view to,
                  MoveKind kind) {
  std::string f = NormalizePath(from), t = NormalizePath(to);
  base::Defer announceMove{[&] {
    switch (kind) {
      case MoveKind::kRename: announce(st.ID, ParentOf(f), "rename", lastElement(f), lastElement(t)); return;
      case MoveKind::kArrival: announce(st.ID, ParentOf(t), "upload", lastElement(t), ""); return;
      case MoveKind::kMove: break;
    }
    announce(st.ID, ParentOf(f), "move", lastElement(f), lastElement(t));
    if (ParentOf(t) != ParentOf(f)) announce(st.ID, ParentOf(t), "move", lastElement(t), "");
  }};
  try {
    if (!MoveRows(ctx, st, from, to)) {
      // Rows the catalogue did not have: the destination is recorded from
      // the storage.
      storage::DriverPtr drv = resolve(st.ID);
      auto obj = drv ? drv->Stat(ctx, t) : base::Result<storage::Object>(base::Fail(storage::ErrNotFound));
      if (!obj) return;
      if (obj->Kind == storage::KindDir) {
        (void)ensureDirChain(ctx, st.ID, t, false);
      } else {
        (void)WriteRows(ctx, st, t, obj->Size, obj->Mime.empty() ? "application/octet-stream" : obj->Mime);
      }
    }
    if (kind == MoveKind::kArrival) {
      if (auto row = lookup(ctx, st.ID, t)) {
        hooks().OnFileWritten(ctx, st.ID, &*row, Origin, writehook::Created);
        if (row->Type != model::NodeTypeDir) DispatchThumb(*row);
      }
      return;
    }
    writehook::MetaMaps meta;
    if (kind == MoveKind::kRename) meta.push_back(nlohmann::json{{"rename", true}});
    hooks().OnFileMoved(ctx, st.ID, f, t, lastElement(t), Origin, meta);
  } catch (...) {
    logPanic("move", st.ID, from);
  }
}

bool Syncer::MoveRows(const base::Context& ctx, const model::Storage& st, std::string_view from,
                      std::string_view to) {
  std::string f = NormalizePath(from), t = NormalizePath(to);
  auto root = lookup(ctx, st.ID, f);
  if (!root) {
    // No rows to move: nothing is left for a start to repair either.
    dropMoveNote(ctx, st.ID, f, t);
    return false;
  }
  auto parent = ensureDirChain(ctx, st.ID, ParentOf(t), true);
  if (!parent) {
    Log.Warn(msg("move parent chain"), {{"path", t}, {"err", parent.error()}});
    return false;
  }
  const bool dir = root->Type == model::NodeTypeDir;
  const std::string name = lastElement(t), hash = pathkey::Hash(st.ID, t);

  // The folder's row and, by prefix, every live row below it in one
  // transaction: a crash leaves the tree at one path or the other. It
  // commits without its own wait for the disk, as the storage's rename
  // itself does: the move's note, written and synced before the rename,
  // goes in the same transaction as the rows, so a start after a power
  // loss that took them finds the note and moves them again, and no
  // second transaction waits behind other writers for the note alone.
  if (auto* life = dynamic_cast<db::LifecycleStore*>(Store.get())) {
    int64_t below = 0;
    auto one = life->WithTx(db::WithoutDiskWait(ctx), [&](const base::Context& tx) -> base::Status {
      // A stale file row holding the destination gives way first.
      (void)ReclaimDestination(tx, st.ID, t, root->ID);
      TRY(Store->MoveNode(tx, root->ID, *parent, name, t, hash));
      if (dir) below = TRY(Store->MoveSubtree(tx, st.ID, f, t));
      if (f != t) TRY(Store->ClearPendingMove(tx, st.ID, f, t));
      return base::Ok();
    });
    if (one) {
      model::Node moved = *root;
      moved.Path = t;
      moved.PathHash = hash;
      moved.Name = name;
      moved.ParentID = *parent;
      // A large tree's paths are indexed again after the answer: the rows
      // are read when the job runs, so it writes what they hold then.
      if (Index && below > kInlineReindexRows && reindexLater(st.ID, t)) return true;
      if (Index) {
        std::vector<model::Node> rows{moved};
        if (dir) {
          if (auto under = Store->ListNodesUnder(ctx, st.ID, t, false)) {
            for (auto& u : *under)
              if (u.ID != root->ID) rows.push_back(std::move(u));
          }
        }
        if (auto r = Index->IndexNodes(ctx, rows); !r)
          Log.Debug(msg("index moved nodes"), {{"rows", static_cast<int64_t>(rows.size())}, {"err", r.error()}});
      }
      return true;
    }
    Log.Warn(msg("move in one transaction failed; moving row by row"),
             {{"from", f}, {"to", t}, {"err", one.error()}});
  }
  bool moved = moveRowByRow(ctx, st, *root, *parent, f, t);
  if (moved) dropMoveNote(ctx, st.ID, f, t);
  return moved;
}

bool Syncer::reindexLater(int64_t storage_id, const std::string& path) {
  jobpool::Pool& pool = Tasks ? *Tasks : hooks().Tasks();
  return pool.TryGo([index = Index, store = Store, storage_id, path, log = Log, origin = Origin] {
    try {
      auto [ctx, cancel] = base::WithTimeout(base::Background(), base::minutes(10));
      auto rows = store->ListNodesUnder(ctx, storage_id, path, false);
      if (rows) {
        if (auto r = index->IndexNodes(ctx, *rows); !r)
          log.Debug(origin + ": index moved nodes", {{"path", path}, {"err", r.error()}});
      }
      cancel();
    } catch (...) {
      log.Warn(origin + ": index moved nodes panic", {{"recover", jobpool::PanicText(std::current_exception())}});
    }
  });
}

void Syncer::dropMoveNote(const base::Context& ctx, int64_t storage_id, const std::string& f, const std::string& t) {
  if (f.empty() || t.empty() || f == t) return;
  // A note outliving its move only makes the next start look at the paths
  // again and find nothing to do: its removal does not wait for the disk.
  base::Status gone = base::Ok();
  if (auto* life = dynamic_cast<db::LifecycleStore*>(Store.get())) {
    gone = life->WithTx(db::WithoutDiskWait(ctx), [&](const base::Context& tx) -> base::Status {
      TRY(Store->ClearPendingMove(tx, storage_id, f, t));
      return base::Ok();
    });
  } else if (auto cleared = Store->ClearPendingMove(ctx, storage_id, f, t); !cleared) {
    gone = base::Fail(cleared.error());
  }
  if (!gone) {
    Log.Debug(msg("drop the note of a move"), {{"from", f}, {"to", t}, {"err", gone.error()}});
  }
}

bool Syncer::moveRowByRow(const base::Context& ctx, const model::Storage& st, const model::Node& root,
                          std::optional<int64_t> parent, const std::string& f, const std::string& t) {
  bool rootMoved = false;
  for (model::Node& r : CollectSubtree(ctx, st.ID, root)) {
    const bool isRoot = r.ID == root.ID;
    std::string path = t;
    if (!isRoot) {
      std::string rp = NormalizePath(r.Path);
      if (!rp.starts_with(f + "/")) {
        Log.Warn(msg("move skipped a descendant outside the source path"),
                 {{"id", r.ID}, {"from", f}, {"node", r.Path}});
        continue;
      }
      path = t + rp.substr(f.size());
    }
    std::optional<int64_t> p = isRoot ? parent : r.ParentID;
    std::string hash = pathkey::Hash(st.ID, path), name = lastElement(path);
    auto moved = Store->MoveNode(ctx, r.ID, p, name, path, hash);
    if (!moved && isRoot && ReclaimDestination(ctx, st.ID, path, r.ID)) {
      moved = Store->MoveNode(ctx, r.ID, p, name, path, hash);
    }
    if (!moved) {
      Log.Warn(msg("move node"), {{"id", r.ID}, {"from", r.Path}, {"to", path}, {"err", moved.error()}});
      if (isRoot) return false;
      continue;
    }
    r.Path = path;
    r.PathHash = hash;
    r.Name = name;
    r.ParentID = p;
    if (isRoot) rootMoved = true;
    IndexNode(ctx, r);
  }
  return rootMoved;
}

bool Syncer::ReclaimDestination(const base::Context& ctx, int64_t storage_id, std::string_view path,
                                int64_t moving_id) {
  auto row = Store->GetNodeByPath(ctx, storage_id, pathkey::Hash(storage_id, path));
  if (!row || row->ID == 0 || row->ID == moving_id || row->Type == model::NodeTypeDir) return false;
  auto del = Store->HardDeleteNode(ctx, row->ID);
  if (!del) {
    Log.Warn(msg("could not drop the stale row holding a move destination"),
             {{"id", row->ID}, {"path", path}, {"err", del.error()}});
    return false;
  }
  RemoveFromIndex(ctx, row->ID);
  return true;
}

std::vector<model::Node> Syncer::CollectSubtree(const base::Context& ctx, int64_t storage_id,
                                                const model::Node& node) {
  std::vector<model::Node> out{node};
  if (node.Type != model::NodeTypeDir) return out;
  std::function<void(int64_t, int)> visit = [&](int64_t id, int depth) {
    if (depth > 64) return;
    auto kids = Store->ListNodesByParent(ctx, storage_id, id);
    if (!kids) return;
    for (auto& k : *kids) {
      if (k.DeletedAt) continue;
      bool dir = k.Type == model::NodeTypeDir;
      int64_t kid = k.ID;
      out.push_back(std::move(k));
      if (dir) visit(kid, depth + 1);
    }
  };
  visit(node.ID, 0);
  return out;
}

// ---- index and thumbnails ----

void Syncer::IndexNode(const base::Context& ctx, const model::Node& node) {
  if (!Index) return;
  if (AfterCommit* later = afterCommitOf(ctx)) {
    later->Index.push_back(node);
    return;
  }
  auto r = Index->IndexNodes(ctx, {node});
  if (!r) Log.Debug(msg("index node"), {{"id", node.ID}, {"err", r.error()}});
}

void Syncer::RemoveFromIndex(const base::Context& ctx, int64_t node_id) {
  if (!Index) return;
  auto r = Index->DeleteNode(ctx, node_id);
  if (!r) Log.Debug(msg("index delete"), {{"id", node_id}, {"err", r.error()}});
}

void Syncer::DispatchThumb(const model::Node& node) {
  if (!Thumbs) return;
  jobpool::Pool& pool = Tasks ? *Tasks : hooks().Tasks();
  auto job = [thumbs = Thumbs, node, log = Log, origin = Origin] {
    try {
      auto [ctx, cancel] = base::WithTimeout(base::Background(), base::seconds(120));
      auto r = thumbs->GenerateThumb(ctx, node);
      cancel();
      if (!r && !base::Is(r.error(), thumb::ErrSkipped)) {
        log.Debug(origin + ": thumbnail dispatch", {{"node", node.ID}, {"err", r.error()}});
      }
    } catch (...) {
      log.Warn(origin + ": thumbnail panic", {{"recover", jobpool::PanicText(std::current_exception())}});
    }
  };
  // A full queue drops the request: the scan's thumbnail pass catches up.
  if (!pool.TryGo(std::move(job))) {
    Log.Debug(msg("thumbnail dispatch"), {{"node", node.ID}, {"err", std::string("hand-off queue full")}});
  }
}

}  // namespace tavmo::writepath
