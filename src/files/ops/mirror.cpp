#include "files/ops/mirror.h"

#include <nlohmann/json.hpp>

#include "base/defer.h"
#include "base/strings.h"
#include "kit/pathkey/pathkey.h"
#include "content/quota/quota.h"
#include "backends/storage/guards.h"
#include "catalogue/db/store.h"

namespace tavmo::ops {

namespace {

// The folder of a catalogue path: its parent, "/" at the storage root.
std::string mirrorFolderOf(std::string_view normal) {
  size_t slash = normal.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return std::string(normal.substr(0, slash));
}

std::string mirrorNameOf(std::string_view normal) {
  size_t slash = normal.rfind('/');
  return std::string(slash == std::string_view::npos ? normal : normal.substr(slash + 1));
}

}  // namespace

std::string normalizeDBPath(std::string_view path) { return writepath::NormalizePath(path); }

writepath::Syncer CatalogueMirror::Rows(const std::string& origin) const {
  writepath::Syncer s = writepath::New(Store, Index, nullptr, origin);
  s.Hooks = Hooks;
  s.Log = Log;
  s.Versioning = Versioning;
  if (Resolver) {
    s.Resolver = [r = Resolver](int64_t id) { return r(base::Background(), id); };
  }
  return s;
}

std::optional<model::Node> CatalogueMirror::liveRow(const base::Context& ctx, int64_t storage,
                                                    std::string_view path) const {
  std::string n = normalizeDBPath(path);
  auto row = Store->GetNodeByPath(ctx, storage, pathkey::Hash(storage, n));
  if (!row || row->DeletedAt) return std::nullopt;
  return *row;
}

void CatalogueMirror::applyDBMove(const base::Context& ctx, int64_t storage, std::string_view from,
                                  std::string_view to) {
  auto st = Store->GetStorage(ctx, storage);
  if (!st) {
    Log.Warn("manager: db move: storage lookup", {{"storage", storage}, {"from", from}, {"to", to}});
    return;
  }
  (void)Rows("manager").MoveRows(ctx, *st, from, to);
}

void CatalogueMirror::SyncSoftDelete(const base::Context& ctx, int64_t storage, std::string_view path,
                                     std::string_view trashKey) {
  std::string n = normalizeDBPath(path);
  std::string t = normalizeDBPath(trashKey);
  base::Defer onExit{[this, storage, folder = mirrorFolderOf(n), name = mirrorNameOf(n)] {
    writepath::Announce(storage, folder, "delete", name);
  }};
  hooks().OnFileTrashed(ctx, storage, n, mirrorNameOf(n), t, "ops");
  // The write path's retagging: RunRename's note of the move goes once the
  // rows followed it (or when there were none); rows that could not follow
  // keep it for the next start.
  auto st = Store->GetStorage(ctx, storage);
  if (!st) {
    Log.Warn("manager: trash rows: storage lookup", {{"storage", storage}, {"path", n}, {"err", st.error()}});
    return;
  }
  (void)Rows("manager").TrashRows(ctx, *st, n, t);
}

void CatalogueMirror::SyncHardDelete(const base::Context& ctx, int64_t storage, std::string_view path) {
  std::string n = normalizeDBPath(path);
  base::Defer onExit{[this, storage, folder = mirrorFolderOf(n), name = mirrorNameOf(n)] {
    writepath::Announce(storage, folder, "delete", name);
  }};
  writepath::NameOK dropped = dropGoneRows(ctx, storage, n);
  if (dropped.OK) hooks().OnFileDeleted(ctx, storage, n, dropped.Name, "ops");
}

writepath::NameOK CatalogueMirror::dropGoneRows(const base::Context& ctx, int64_t storage, std::string_view path) {
  std::string n = normalizeDBPath(path);
  auto st = Store->GetStorage(ctx, storage);
  if (!st) {
    Log.Warn("manager: drop rows: storage lookup", {{"storage", storage}, {"path", n}});
    return {};
  }
  return Rows("manager").DeleteRows(ctx, *st, n);
}

bool CatalogueMirror::describeLanded(const base::Context& ctx, int64_t storage, model::Node& row) {
  if (!Resolver) return false;
  auto d = Resolver(ctx, storage);
  if (!d) return false;
  auto st = (*d)->Stat(ctx, base::TrimLeft(row.Path, "/"));
  if (!st) return false;
  row.Size = st->Size;
  row.Mime = st->Mime;
  if (st->Kind == storage::KindDir) {
    row.Type = std::string(model::NodeTypeDir);
    row.Size = 0;
  } else {
    row.Type = std::string(model::NodeTypeFile);
  }
  return true;
}

void CatalogueMirror::mirrorCopiedTree(const base::Context& ctx, int64_t storage, std::string_view folder,
                                       std::optional<int64_t> folderID) {
  if (!Resolver) return;
  auto st = Store->GetStorage(ctx, storage);
  if (!st) {
    Log.Warn("manager: copy mirror skipped, storage lookup failed", {{"storage", storage}, {"path", folder}});
    return;
  }
  auto d = Resolver(ctx, storage);
  if (!d) {
    Log.Warn("manager: copy mirror skipped, storage driver unavailable",
             {{"storage", storage}, {"path", folder}, {"err", d.error()}});
    return;
  }
  if (!Tree) return;
  if (auto done = Tree(ctx, *st, **d, folder, folderID); !done) {
    Log.Warn("manager: copy mirror incomplete, the copied folder lists partly until the next sync",
             {{"storage", storage}, {"path", folder}, {"err", done.error()}});
  }
}

void CatalogueMirror::copyRow(const base::Context& ctxIn, int64_t srcStorage, std::string_view src,
                              int64_t dstStorage, std::string_view dst, bool across,
                              copyTells* later) {
  base::Context ctx = ctxIn;
  base::Context tellCtx = later ? later->outside : ctxIn;
  std::string s = normalizeDBPath(src), t = normalizeDBPath(dst);
  std::optional<model::Node> source = liveRow(ctx, srcStorage, s);
  if (source && quota::OwnerFrom(ctx) <= 0) {
    if (auto owner = Store->GetNodeOwner(ctx, source->ID); owner && *owner && **owner > 0) {
      ctx = quota::WithOwner(ctx, **owner);
      tellCtx = quota::WithOwner(tellCtx, **owner);
    }
  }
  std::optional<model::Node> row = liveRow(ctx, dstStorage, t);
  if (!row) {
    auto st = Store->GetStorage(ctx, dstStorage);
    if (!st) return;
    auto parent = Rows("manager").EnsureDirChainQuiet(ctx, *st, mirrorFolderOf(t) == "/" ? "" : mirrorFolderOf(t));
    if (!parent) return;
    model::Node n;
    n.StorageID = dstStorage;
    n.ParentID = *parent;
    n.Name = mirrorNameOf(t);
    n.Path = t;
    n.PathHash = pathkey::Hash(dstStorage, t);
    if (source) {
      n.Type = source->Type;
      n.Size = source->Size;
      n.Mime = source->Mime;
    } else if (!describeLanded(ctx, dstStorage, n)) {
      if (!across) {
        Log.Warn("manager: copy mirror skipped, nothing describes the copy", {{"storage", dstStorage}, {"path", t}});
        return;
      }
      n.Type = std::string(model::NodeTypeFile);
      n.Size = 0;
    }
    auto created = Store->CreateNode(ctx, n);
    if (!created || created->ID == 0) return;
    row = *created;
    Rows("manager").IndexNode(ctx, *row);
    auto tell = [this, ctx = tellCtx, dstStorage, s, t, across, made = *row]() mutable {
      if (made.Type != model::NodeTypeDir) {
        nlohmann::json meta{{"copy", true}, {"from", s}};
        if (across) meta["cross_storage"] = true;
        hooks().OnFileWritten(ctx, dstStorage, &made, "ops", writehook::Created, {meta});
      }
      writepath::Announce(dstStorage, mirrorFolderOf(t), "upload", made.Name);
    };
    if (later) {
      later->calls.push_back(std::move(tell));
    } else {
      tell();
    }
  } else if (across) {
    return;
  }
  if (!across && row->Type == model::NodeTypeDir) mirrorCopiedTree(ctx, dstStorage, t, row->ID);
}

void CatalogueMirror::SyncCopiesAcross(const base::Context& ctx, int64_t storage, int64_t destStorage,
                                       const std::vector<Copied>& items) {
  if (items.empty()) return;
  if (storage == destStorage || !Store) {
    DBSync::SyncCopiesAcross(ctx, storage, destStorage, items);
    return;
  }
  copyTells later{ctx, {}};
  auto st = Store->WithTx(ctx, [&](const base::Context& tx) -> base::Status {
    for (const auto& c : items) copyRow(tx, storage, c.src, destStorage, c.dst, true, &later);
    return base::Ok();
  });
  if (!st) {
    // Nothing of the batch was kept: one row at a time, as without one.
    Log.Warn("manager: copy mirror batch failed, writing its rows one by one",
             {{"storage", destStorage}, {"rows", static_cast<int64_t>(items.size())}, {"err", st.error()}});
    DBSync::SyncCopiesAcross(ctx, storage, destStorage, items);
    return;
  }
  for (auto& f : later.calls) f();
}

void CatalogueMirror::SyncCopy(const base::Context& ctx, int64_t storage, std::string_view src,
                               std::string_view dst) {
  copyRow(ctx, storage, src, storage, dst, false);
}

void CatalogueMirror::SyncCopyAcross(const base::Context& ctx, int64_t storage, std::string_view src,
                                     int64_t destStorage, std::string_view dst) {
  if (storage == destStorage) {
    SyncCopy(ctx, storage, src, dst);
    return;
  }
  copyRow(ctx, storage, src, destStorage, dst, true);
}

}  // namespace tavmo::ops
