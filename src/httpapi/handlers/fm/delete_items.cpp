// The file manager's "delete": items go into the storage's trash tree and
// their rows are marked deleted at the trash path, so they can be
// restored; a driver without a way into the trash deletes for good (for a
// caller who may purge). The removal is the file layer's one
// (callerfs::Discard).
#include "base/defer.h"
#include "base/log.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "httpapi/handlers/fm/manager.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/fm/manager_guards.h"
#include "httpapi/handlers/fm/mutations_kit.h"
#include "content/writepath/writepath.h"
#include "files/callerfs/remove.h"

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
  (void)mctx;
  // The file layer's one removal: into the trash, or for good where the
  // storage keeps none and the caller may purge.
  writepath::Syncer sync = rows();
  callerfs::Removal removal;
  removal.MayPurge = kit::ACLCanID(hold_ctx, ACL.get(), Store.get(), st.ID, kit::CleanRel(path), "files.purge").ok;
  auto out = callerfs::Discard(hold_ctx, sync, st, d, path, removal);
  if (!out) return {base::Is(out.error(), callerfs::ErrNoTrash) ? "delete" : "trash", base::Fail(out.error())};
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
    if (!done && base::Is(done.error(), callerfs::ErrNoTrash)) {
      kit::WriteErrorText(w, 403, "insufficient permission: " + it.sent);
      return;
    }
    if (!done) {
      kit::WriteErrorText(w, kit::MapDriverErr(&done.error()), word + ": " + kit::ClientErrText(done.error()));
      return;
    }
  }
  writeListing(w, r, *dir, dir->folder);
}

}  // namespace tavmo::handlers::fm
