// Folder listings the catalogue cannot vouch for (a lazily catalogued
// folder that is not current, a storage whose first scan has not ended):
// the folder is read live from the storage and merged with its catalogue
// rows, or listed from the storage alone when it has no row. The
// catalogue is never written here.
#include <algorithm>
#include <map>

#include "base/strings.h"
#include "catalogue/db/store.h"
#include "content/sync/syncer.h"
#include "content/thumb/note.h"
#include "httpapi/handlers/fm/listing_entries.h"
#include "httpapi/handlers/fm/manager.h"
#include "httpapi/handlers/fm/manager_guards.h"

namespace tavmo::handlers::fm {

namespace {

bool liveKindsAgree(const storage::Object& o, const model::Node& n) {
  if (o.Kind == storage::KindDir) return n.Type == model::NodeTypeDir;
  if (o.Kind == storage::KindSymlink) return n.Type == model::NodeTypeSymlink;
  return n.Type == model::NodeTypeFile;
}

// A row the storage does not show that stays listed: a file still on its
// way to the storage, or an entry marked unavailable.
bool liveKeepsUnseen(const model::Node& n) {
  return (n.Type == model::NodeTypeFile && !n.TransferState.empty() && n.TransferState != "stored") || n.Unavailable;
}

}  // namespace

std::pair<std::vector<model::Node>, std::vector<storage::Object>> mergeListing(const std::vector<model::Node>& rows,
                                                                               const std::vector<storage::Object>& objects) {
  std::map<std::string, size_t> byName;
  for (size_t i = 0; i < rows.size(); i++)
    if (!rows[i].DeletedAt) byName[rows[i].Name] = i;
  std::vector<model::Node> listed;
  std::vector<storage::Object> leftover;
  for (const auto& o : objects) {
    auto it = byName.find(o.Name);
    if (it == byName.end() || !liveKindsAgree(o, rows[it->second])) {
      leftover.push_back(o);
      continue;
    }
    model::Node n = rows[it->second];
    byName.erase(it);
    auto state = o.Metadata.find("link_state");
    if (n.Type == model::NodeTypeSymlink) {
      if (state != o.Metadata.end() && !state->second.empty() && state->second != n.LinkState) n.LinkState = state->second;
    } else if (n.Type == model::NodeTypeFile && sync::objectDrift(&n, o)) {
      n.Size = o.Size;
      if (!base::IsZero(o.Mtime)) n.BackendMtime = o.Mtime;
      if (!o.Etag.empty()) n.Etag = o.Etag;
    }
    listed.push_back(std::move(n));
  }
  for (size_t i = 0; i < rows.size(); i++) {
    auto it = byName.find(rows[i].Name);
    if (it == byName.end() || it->second != i || rows[i].DeletedAt) continue;
    if (liveKeepsUnseen(rows[i])) listed.push_back(rows[i]);
  }
  return {std::move(listed), std::move(leftover)};
}

bool Manager::catalogueVouches(const model::Storage& st, const std::string& folder) const {
  if (Lazy) {
    auto [lazy, current] = Lazy->CatalogueCurrent(st.ID, "/" + folder);
    if (lazy) {
      Lazy->CatalogueOpened(st.ID, "/" + folder);
      return current;
    }
  }
  return st.LastSyncAt.has_value();
}

bool Manager::vfIndexMerged(http::ResponseWriter& w, http::Request& r, const model::Storage& st,
                            const std::string& folder, const std::vector<std::string>& names,
                            const std::vector<storageInfo>& infos, bool folders_only, const kit::AccessSet* set,
                            std::vector<model::Node> rows) {
  if (!StorageResolver) return false;
  auto drv = StorageResolver(st.ID);
  if (!drv || !*drv) return false;
  const base::Context& ctx = r.Context();
  const std::string dir(base::Trim(folder, "/"));
  auto live = (*drv)->List(ctx, dir);
  if (!live) return false;
  HydrateLinkStates(ctx, Store.get(), rows);
  auto [listed, leftover] = mergeListing(rows, *live);
  HydrateThumbs(ctx, Store.get(), ThumbRefresh.get(), listed);
  int64_t viewer = hydrateOwnerNames(ctx, listed);
  auto entries = ProjectFileNodes(st.Name, listed, folders_only, set, ThumbSigner.get(), viewer, thumb::NoteForReason);
  if (!FolderPreviews || FolderPreviews()) {
    annotateFolderPreviews(ctx, Store.get(), ThumbRefresh.get(), ThumbSigner.get(), st.ID, listed, set, entries);
  }
  for (auto& e : projectDriverObjects(st.Name, dir, leftover, folders_only, set)) entries.push_back(std::move(e));
  std::stable_sort(entries.begin(), entries.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
    bool da = a.value("type", "") == "dir", db = b.value("type", "") == "dir";
    if (da != db) return da;
    return a.value("basename", "") < b.value("basename", "");
  });
  respondIndex(w, r, st, folder, names, infos, folders_only, set, std::move(entries), &*live);
  return true;
}

bool Manager::vfIndexFromDriver(http::ResponseWriter& w, http::Request& r, const model::Storage& st,
                                const std::string& folder, const std::vector<std::string>& names,
                                const std::vector<storageInfo>& infos, bool folders_only, const kit::AccessSet* set) {
  if (!StorageResolver) return false;
  auto drv = StorageResolver(st.ID);
  if (!drv || !*drv) return false;
  const base::Context& ctx = r.Context();
  const std::string dir(base::Trim(folder, "/"));
  auto live = (*drv)->List(ctx, dir);
  if (!live) return false;
  if (live->empty() && !dir.empty()) {
    auto seen = (*drv)->Stat(ctx, dir);
    if (!seen || seen->Kind != storage::KindDir) return false;
  }
  auto entries = projectDriverObjects(st.Name, dir, *live, folders_only, set);
  respondIndex(w, r, st, dir, names, infos, folders_only, set, std::move(entries), &*live);
  return true;
}

}  // namespace tavmo::handlers::fm
