// The file manager's "delete": items go into the storage's trash tree and
// their rows are marked deleted at the trash path, so they can be
// restored; a driver without a way into the trash deletes for good.
#include "base/defer.h"
#include "base/log.h"
#include "base/strings.h"
#include "httpapi/handlers/fm/manager.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/fm/manager_guards.h"
#include "httpapi/handlers/fm/mutations_kit.h"
#include "files/ops/mirror.h"
#include "kit/pathkey/pathkey.h"
#include "backends/rowgate/rowgate.h"
#include "files/trash/tree.h"
#include "content/writepath/writepath.h"

namespace tavmo::handlers::fm {

namespace {

// Levels below a folder whose children are listed (the folder's own
// children are level 0).
constexpr int kDeleteMaxLevel = 64;

void deleteCollect(const base::Context& ctx, db::NodesStore& store, int64_t storage_id, int64_t id, int level,
                   std::vector<int64_t>& out) {
  if (level > kDeleteMaxLevel) return;
  auto kids = store.ListNodesByParent(ctx, storage_id, db::OptID(id));
  if (!kids) return;
  for (const auto& k : *kids) {
    if (k.DeletedAt) continue;
    out.push_back(k.ID);
    if (k.Type == model::NodeTypeDir) deleteCollect(ctx, store, storage_id, k.ID, level + 1, out);
  }
}

}  // namespace

std::vector<int64_t> Manager::collectSubtreeIDs(const base::Context& ctx, int64_t storage_id,
                                                int64_t folder_id) const {
  std::vector<int64_t> out;
  deleteCollect(ctx, *Store, storage_id, folder_id, 0, out);
  return out;
}

std::pair<std::string, base::Status> Manager::deleteItem(const base::Context& hold_ctx, const base::Context& mctx,
                                                         const model::Storage& st, storage::Driver& d,
                                                         std::string_view path) const {
  std::vector<std::string> fence = storage::FenceAt(mctx, &d, {std::string(path)});
  auto held = rowgate::HoldCtx(hold_ctx, st.ID, fence);
  if (!held) return {"delete", base::Fail(held.error())};
  base::Defer onExit{[&] {
    if (*held) (*held)();
  }};
  std::string normal = kit::NormalizeDBPath(path);
  std::string name = base::PathBase(base::Trim(path, "/"));
  // A note of the move into the trash is kept from before the storage
  // change until the rows follow it: a start after a crash between the
  // two moves the rows (writepath::RepairMoves).
  trash::MoveWrap noted = [&](std::string_view from, std::string_view key, const std::function<base::Status()>& move) {
    return writepath::NotedRename(mctx, Store.get(), st.ID, from, key, move);
  };
  auto put = trash::Put(mctx, d, path, noted);
  if (put && put->Trashed) {
    std::string trashNormal = kit::NormalizeDBPath(put->Key);
    auto dropNote = [&] {
      (void)Store->ClearPendingMove(mctx, st.ID, writepath::NormalizePath(path), writepath::NormalizePath(put->Key));
    };
    writehook::Default().OnFileTrashed(mctx, st.ID, normal, name, trashNormal, "manager");
    auto row = Store->GetNodeByPath(mctx, st.ID, pathkey::Hash(st.ID, normal));
    if (row && !row->DeletedAt) {
      // The ids below are gathered before the folder's row moves away.
      std::vector<int64_t> below;
      if (row->Type == model::NodeTypeDir) below = collectSubtreeIDs(mctx, st.ID, row->ID);
      auto retagged =
          Store->SoftDeleteAndRetag(mctx, row->ID, trashNormal, pathkey::Hash(st.ID, trashNormal), normal);
      if (!retagged) {
        // The note stays: the next start moves the rows after the files.
        base::DefaultLogger().Warn("manager: trash rows", {{"storage", st.ID}, {"path", normal}, {"err", retagged.error()}});
        return {"", base::Ok()};
      }
      dropNote();
      if (Index) {
        below.push_back(row->ID);
        (void)Index->DeleteNodes(mctx, below);
      }
      return {"", base::Ok()};
    }
    dropNote();
    return {"", base::Ok()};
  }
  if (put && put->Missing) {
    (void)catalogueMirror()->dropGoneRows(mctx, st.ID, path);
    return {"", base::Ok()};
  }
  if (!put && base::Is(put.error(), trash::ErrNoMoveOrCopy)) {
    auto* del = storage::As<storage::Deleter>(d);
    if (del == nullptr) return {"delete", base::Fail(base::Error("driver not deletable"))};
    if (auto gone = del->Delete(mctx, path); !gone && !base::Is(gone.error(), storage::ErrNotFound)) {
      return {"delete", base::Fail(gone.error())};
    }
    writehook::Default().OnFileDeleted(mctx, st.ID, normal, name, "manager");
    (void)catalogueMirror()->dropGoneRows(mctx, st.ID, path);
    return {"", base::Ok()};
  }
  if (!put) return {"trash", base::Fail(put.error())};
  return {"", base::Ok()};
}

void Manager::vfDelete(http::ResponseWriter& w, http::Request& r) {
  const base::Context& ctx = r.Context();
  auto call = readItemsTarget(w, r, "files.delete");
  if (!call) return;
  auto dir = &call->dir;
  auto items = &call->items;
  const model::Storage& st = dir->storage;
  struct deleteTarget {
    std::string sent, storage, path;
  };
  std::vector<deleteTarget> list;
  for (const auto& sent : *items) {
    auto [name, path] = SplitAdapterPath(confinedPath(ctx, sent));
    list.push_back({sent, name, path});
  }
  for (const auto& it : list) {
    if (kit::Gate(w, r, ACL.get(), st.ID, {kit::GateTarget(it.path, syspath::VerbDelete)})) return;
  }
  auto drv = StorageResolver(st.ID);
  if (!drv) {
    kit::WriteErrorText(w, 500, "no driver: " + drv.error().message());
    return;
  }
  auto [mctx, release] = storage::DetachMutation(ctx);
  base::Defer onExit{[&] { release(); }};
  bool first = true;
  for (const auto& it : list) {
    if (!it.storage.empty() && it.storage != st.Name) {
      kit::WriteErrorText(w, 400, "delete across adapters not supported: " + it.sent);
      return;
    }
    if (badItemPath(it.path)) {
      kit::WriteErrorText(w, 400, "bad item path: " + it.sent);
      return;
    }
    if (!require(w, r, st, it.path, "files.delete", "insufficient permission: " + it.sent)) return;
    std::string leaf = base::PathBase(it.path);
    if (leaf == "." || leaf == "/") {
      kit::WriteErrorText(w, 400, "bad item base: " + it.sent);
      return;
    }
    // Once the first item is gone, a client that goes away no longer stops
    // the rest.
    auto [word, done] = deleteItem(first ? ctx : mctx, mctx, st, **drv, it.path);
    first = false;
    if (!done) {
      kit::WriteErrorText(w, kit::MapDriverErr(&done.error()), word + ": " + kit::ClientErrText(done.error()));
      return;
    }
  }
  std::string name = list.size() == 1 ? base::PathBase(list.front().path) : std::string();
  EmitChange(st.ID, dir->folder, "delete", name);
  writeListing(w, r, *dir, dir->folder);
}

}  // namespace tavmo::handlers::fm
