// The catalogue step of the file manager's whole-file writes that do not
// go through the caller's file system yet (new documents, text saves).
#include "base/strings.h"
#include "backends/storage/guards.h"
#include "httpapi/handlers/fm/manager.h"
#include "httpapi/handlers/fm/manager_guards.h"
#include "httpapi/handlers/fm/mutations_kit.h"
#include "kit/pathkey/pathkey.h"

namespace tavmo::handlers::fm {

model::Node Manager::writtenFileRow(int64_t storage_id, std::optional<int64_t> parent, std::string_view name,
                                    std::string_view path, std::string_view mime, const storage::LandedInfo& landed,
                                    bool figures) {
  std::string normal = kit::NormalizeDBPath(path);
  model::Node n;
  n.StorageID = storage_id;
  n.ParentID = parent;
  n.Name = std::string(name);
  n.Path = normal;
  n.StorageKey = normal;
  n.PathHash = pathkey::Hash(storage_id, normal);
  n.Type = model::NodeType(model::NodeTypeFile);
  n.Size = landed.Size;
  n.Mime = std::string(mime);
  if (figures) {
    n.Etag = landed.Etag;
    n.BackendMtime = landed.Mtime;
  }
  n.SyncState = model::SyncState(model::SyncStateSynced);
  return n;
}

base::Result<Manager::writtenFile> Manager::recordWrittenFile(const base::Context& ctx, int64_t storage_id,
                                                              std::optional<int64_t> parent, std::string_view name,
                                                              std::string_view path, std::string_view mime,
                                                              const storage::LandedInfo& landed,
                                                              bool figures) const {
  std::string normal = kit::NormalizeDBPath(path);
  auto live = Store->GetNodeByPath(ctx, storage_id, pathkey::Hash(storage_id, normal));
  if (live && !live->DeletedAt) {
    (void)Store->UpdateNodeMeta(ctx, live->ID, landed.Size, mime, landed.Etag, landed.Mtime);
    auto again = Store->GetNode(ctx, live->ID);
    if (!again) return writtenFile{*live, true, false};
    indexNode(ctx, &*again);
    DispatchThumb(Thumbs, &*again);
    return writtenFile{*again, true, true};
  }
  auto made = Store->CreateNode(ctx, writtenFileRow(storage_id, parent, name, path, mime, landed, figures));
  if (!made) return base::Fail(made.error());
  indexNode(ctx, &*made);
  DispatchThumb(Thumbs, &*made);
  return writtenFile{*made, false, true};
}

}  // namespace tavmo::handlers::fm
