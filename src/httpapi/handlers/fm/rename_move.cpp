// The file manager's "rename" and "move": path changes inside one storage,
// made by the file layer's one rename (callerfs::Relocate) once the
// manager's own checks passed.

#include "base/log.h"

#include <nlohmann/json.hpp>
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "httpapi/handlers/fm/manager.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/fm/manager_guards.h"
#include "httpapi/handlers/fm/mutations_kit.h"
#include "kit/leafname/leafname.h"
#include "content/e2e/e2e.h"
#include "files/callerfs/relocate.h"
#include "files/ops/mirror.h"
#include "files/ops/service.h"
#include "content/writepath/writepath.h"

namespace tavmo::handlers::fm {

namespace {

// The storage-relative form of an item path: no surrounding "/".
std::string renameRel(std::string_view p) { return std::string(base::Trim(p, "/")); }

// The folder of a storage-relative path ("" at the storage root).
std::string renameParent(std::string_view rel) {
  std::string d = base::PathDir(rel);
  return d == "." ? std::string() : d;
}

// Whether dest lies in, or is, the folder src.
bool renameInsideItself(std::string_view src, std::string_view dest) {
  std::string s = renameRel(src), d = renameRel(dest);
  return !s.empty() && (d == s || d.starts_with(s + "/"));
}

// The driver of st that renames and moves; nullptr after the answer.
storage::DriverPtr renameDriver(const Manager& m, http::ResponseWriter& w, const model::Storage& st) {
  auto drv = m.StorageResolver(st.ID);
  if (!drv) {
    kit::WriteErrorText(w, 500, "no driver: " + drv.error().message());
    return nullptr;
  }
  if (storage::As<storage::Mover>(*drv) == nullptr) {
    kit::WriteErrorText(w, 501, "driver does not support move");
    return nullptr;
  }
  return *drv;
}

}  // namespace

std::shared_ptr<ops::CatalogueMirror> Manager::catalogueMirror() const {
  auto m = std::make_shared<ops::CatalogueMirror>();
  m->Store = Store;
  m->Index = Index;
  if (StorageResolver) {
    m->Resolver = [r = StorageResolver](const base::Context&, int64_t id) { return r(id); };
  }
  return m;
}

writepath::Syncer Manager::rows() const {
  writepath::Syncer out = writepath::New(Store, Index, Thumbs, "manager");
  if (StorageResolver) out.WithResolver([r = StorageResolver](int64_t id) { return r(id); });
  out.TrashService = callerfs::PutInTrash;
  return out;
}

void Manager::vfRename(http::ResponseWriter& w, http::Request& r) {
  const base::Context& ctx = r.Context();
  auto body = readMutationBody(w, r);
  if (!body) return;
  auto target = mutationText(*body, "path");
  auto item = mutationText(*body, "item");
  auto rawName = mutationText(*body, "name");
  if (!target || !item || !rawName) {
    kit::WriteBadJSON(w, r);
    return;
  }
  auto named = newNameIn(w, r, *target, *rawName, "files.rename");
  if (!named) return;
  const std::string& name = named->name;
  auto* dir = &named->dir;
  const model::Storage& st = dir->storage;
  auto [itemStorage, itemPath] = SplitAdapterPath(confinedPath(ctx, *item));
  if (!itemStorage.empty() && itemStorage != st.Name) {
    kit::WriteErrorText(w, 400, "rename across adapters not supported");
    return;
  }
  std::string oldPath = renameRel(itemPath);
  if (badItemPath(oldPath)) {
    kit::WriteErrorText(w, 400, "bad item path");
    return;
  }
  // A rename stays in the item's own folder, whatever folder "path" names.
  std::string newPath = base::JoinPath({renameParent(oldPath), name});
  if (kit::Gate(w, r, ACL.get(), st.ID,
           {kit::GateTarget(oldPath, syspath::VerbWrite), kit::GateTarget(newPath, syspath::VerbWrite)})) {
    return;
  }
  if (!require(w, r, st, oldPath, "files.rename", "insufficient permission")) return;
  if (!require(w, r, st, newPath, "files.rename", "insufficient permission")) return;
  if (DownloadLifts && DownloadLifts->Refuse(w, r, st.ID, oldPath, st.ID, newPath)) return;
  auto drv = renameDriver(*this, w, st);
  if (!drv) return;
  if (newPath == oldPath) {
    writeListing(w, r, *dir, dir->folder);
    return;
  }
  auto nameTaken = [&](http::ResponseWriter& out) {
    kit::WriteJSON(out, 409, nlohmann::json{{"error", "name_taken"}, {"code", "NAME_TAKEN"}, {"name", name}});
  };
  auto taken = callerfs::NameTaken(ctx, Store.get(), *drv, st.ID, oldPath, newPath);
  if (!taken) {
    if (kit::WriteNameRefusal(w, r, taken.error())) return;
    base::DefaultLogger().Warn("rename refused: existence check inconclusive",
                               {{"storage", st.ID}, {"path", newPath}, {"err", taken.error()}});
    kit::WriteJSON(w, 503,
              nlohmann::json{{"code", "EXISTS_CHECK_FAILED"}, {"error", "could not check whether that name is free"}});
    return;
  }
  if (*taken) {
    nameTaken(w);
    return;
  }
  bool settled = true;
  if (E2EPolicy) {
    auto verdict = E2EPolicy->RefuseRenameAt(w, r, *drv, st.ID, oldPath, newPath);
    if (verdict.refused) return;
    settled = verdict.settled;
  }

  if (Ops && r.QueryValue("queued") == "1") {
    base::Context submit = settled ? ops::WithEncryptionSettled(ctx, {oldPath}) : ctx;
    auto op = Ops->SubmitTo(submit, ops::KindRename, st.ID, st.ID, {oldPath}, newPath);
    if (!op) {
      if (kit::AnswerGate(w, r, op.error())) return;
      kit::WriteErrorText(w, 500, "rename: " + op.error().message());
      return;
    }
    kit::WriteJSON(w, 202, nlohmann::ordered_json{{"op", *op}});
    return;
  }

  writepath::Syncer sync = rows();
  auto done = callerfs::Relocate(
      ctx, sync, st, *drv,
      callerfs::RelocationOf(oldPath, newPath, callerfs::Collision::kRefuse, writepath::Syncer::MoveKind::kRename));
  if (!done) {
    if (storage::IsDestinationTaken(done.error())) {
      nameTaken(w);
      return;
    }
    base::DefaultLogger().Warn("rename failed",
                               {{"storage", st.ID}, {"from", oldPath}, {"to", newPath}, {"err", done.error()}});
    kit::WriteDriverErr(w, r, "rename", done.error());
    return;
  }
  writeListing(w, r, *dir, dir->folder);
}

std::optional<Manager::namedTarget> Manager::newNameIn(http::ResponseWriter& w, http::Request& r,
                                                       const std::string& target, std::string_view raw_name,
                                                       std::string_view perm_key) const {
  std::string name(base::TrimSpace(raw_name));
  if (auto checked = leafname::Check(name); !checked) {
    kit::WriteNameRefusal(w, r, checked.error());
    return std::nullopt;
  }
  auto dir = resolveAdapterDir(w, r, target, perm_key);
  if (!dir) return std::nullopt;
  if (dir->storage.ReadOnly) {
    kit::WriteError(w, r, 403, "read_only");
    return std::nullopt;
  }
  return namedTarget{std::move(*dir), std::move(name)};
}

std::optional<Manager::itemsTarget> Manager::readItemsTarget(http::ResponseWriter& w, http::Request& r,
                                                             std::string_view perm_key) const {
  auto body = readMutationBody(w, r);
  if (!body) return std::nullopt;
  auto target = mutationText(*body, "path");
  auto items = mutationPaths(*body, "items");
  if (!target || !items) {
    kit::WriteBadJSON(w, r);
    return std::nullopt;
  }
  auto dir = resolveAdapterDir(w, r, *target, perm_key);
  if (!dir) return std::nullopt;
  if (dir->storage.ReadOnly) {
    kit::WriteError(w, r, 403, "read_only");
    return std::nullopt;
  }
  if (items->empty()) {
    kit::WriteErrorText(w, 400, "no items");
    return std::nullopt;
  }
  return itemsTarget{std::move(*dir), std::move(*items)};
}

void Manager::vfMove(http::ResponseWriter& w, http::Request& r) {
  const base::Context& ctx = r.Context();
  auto call = readItemsTarget(w, r, "files.move");
  if (!call) return;
  auto dir = &call->dir;
  auto items = &call->items;
  const model::Storage& st = dir->storage;
  const std::string& dest = dir->folder;
  struct moveItem {
    std::string sent, storage, path;
  };
  std::vector<moveItem> list;
  std::vector<std::string> sources;
  for (const auto& sent : *items) {
    auto [name, path] = SplitAdapterPath(confinedPath(ctx, sent));
    list.push_back({sent, name, renameRel(path)});
    sources.push_back(list.back().path);
  }
  for (const auto& it : list) {
    std::string wanted = base::JoinPath({dest, base::PathBase(it.path)});
    if (kit::Gate(w, r, ACL.get(), st.ID,
             {kit::GateTarget(dest, syspath::VerbWrite, true), kit::GateTarget(it.path, syspath::VerbWrite),
              kit::GateTarget(wanted, syspath::VerbWrite, true)})) {
      return;
    }
  }
  auto drv = renameDriver(*this, w, st);
  if (!drv) return;
  if (auto guarded = e2e::GuardTransfer(ctx, Store.get(), st.ID, sources, st.ID, dest); !guarded) {
    kit::RefuseTransfer(w, r, guarded.error());
    return;
  }
  // A folder never moves into itself or one of its own subfolders; refused
  // before anything moves.
  for (const auto& it : list) {
    if (renameInsideItself(it.path, dest)) {
      kit::WriteErrorText(w, 400, "cannot move a folder into itself: " + it.sent);
      return;
    }
  }
  if (DownloadLifts) {
    for (const auto& it : list) {
      if (badItemPath(it.path)) continue;
      if (!kit::ACLCanID(ctx, ACL.get(), Store.get(), st.ID, it.path, "files.move").ok) continue;
      std::string wanted = base::JoinPath({dest, base::PathBase(it.path)});
      if (DownloadLifts->Refuse(w, r, st.ID, it.path, st.ID, wanted)) return;
    }
  }

  writepath::Syncer sync = rows();
  for (const auto& it : list) {
    if (!it.storage.empty() && it.storage != st.Name) {
      kit::WriteErrorText(w, 400, "move across adapters not supported: " + it.sent);
      return;
    }
    if (badItemPath(it.path)) {
      kit::WriteErrorText(w, 400, "bad item path: " + it.sent);
      return;
    }
    if (!require(w, r, st, it.path, "files.move", "insufficient permission: " + it.sent)) return;
    auto done = callerfs::Relocate(
        ctx, sync, st, *drv,
        callerfs::RelocationOf(it.path, base::JoinPath({dest, base::PathBase(it.path)}), callerfs::Collision::kFreeName));
    if (!done) {
      if (base::Is(done.error(), callerfs::ErrNoFreeName)) {
        kit::WriteJSON(w, 409,
                       nlohmann::json{{"code", "NO_FREE_NAME"}, {"error", "move: " + kit::ClientErrText(done.error())}});
        return;
      }
      base::DefaultLogger().Warn("move failed", {{"storage", st.ID}, {"from", it.path}, {"err", done.error()}});
      kit::WriteErrorText(w, kit::MapDriverErr(&done.error()), "move: " + kit::ClientErrText(done.error()));
      return;
    }
  }
  writeListing(w, r, *dir, dest);
}

}  // namespace tavmo::handlers::fm
