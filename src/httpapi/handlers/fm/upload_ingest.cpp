// Putting written files and folders into a storage and its catalogue at
// once, for handlers other than the file manager's own upload: IngestFile
// and EnsureDir, and the catalogue step every whole-file write shares.
#include <cstring>

#include "signin/auth/user.h"
#include "base/head_reader.h"
#include "base/strings.h"
#include "httpapi/handlers/fm/manager_guards.h"
#include "httpapi/handlers/fm/mutations_kit.h"
#include "httpapi/handlers/fm/upload_kit.h"
#include "files/stagedupload/stagedupload.h"
#include "kit/pathkey/pathkey.h"
#include "backends/storage/guards.h"
#include "access/writegate/writegate.h"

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

base::Result<model::Node> Manager::IngestFile(const base::Context& ctx, const model::Storage& st,
                                              std::string_view folder, std::string_view name, base::Reader& body,
                                              int64_t size) {
  std::string checked = TRY(kit::CheckUploadName(name));
  if (!StorageResolver) return base::Fail(storage::ErrUnsupported);
  storage::DriverPtr drv = TRY(StorageResolver(st.ID));
  if (!storage::As<storage::Writer>(drv)) return base::Fail(storage::ErrUnsupported);
  const std::string path = JoinRel(base::Trim(folder, "/"), checked);

  kit::SetPtr locks;
  if (ACL) locks = TRY(ACL->LoadSet(ctx, auth::UserFrom(ctx), st));
  writegate::Target target;
  target.Rel = path;
  target.Verb = syspath::VerbWrite;
  TRY(writegate::Check(locks.get(), 0, {target}));
  TRY(checkQuota(ctx, size, kit::CatalogedFileSize(ctx, Store.get(), st.ID, path)));
  TRY(storage::EnsureFileTarget(ctx, drv.get(), path));

  if (Staged && Staged->ShouldStage(size)) {
    auto row = Staged->IngestStream(ctx, st.ID, path, body, size, CurrentUserID(ctx), "");
    if (row) return row;
    if (!base::Is(row.error(), stagedupload::ErrIngestUnavailable)) return base::Fail(row.error());
  }

  // The first bytes name the type; the body goes on from where they end.
  std::string head(512, '\0');
  size_t got = 0;
  while (got < head.size()) {
    size_t n = TRY(body.Read(head.data() + got, head.size() - got));
    if (n == 0) break;
    got += n;
  }
  head.resize(got);
  const std::string mime = SniffUploadMime(head, checked);
  std::unique_ptr<base::Reader> chained;
  base::Reader* src = nullptr;
  if (auto* seeker = dynamic_cast<base::Seeker*>(&body); seeker && seeker->Seek(0, base::Whence::kStart)) {
    src = &body;
  } else {
    chained = std::make_unique<base::HeadThenRest>(head, body);
    src = chained.get();
  }

  // The file it replaces is kept and held from then until the new row is
  // written: once the body is beside it where it can be, so a writer of
  // the same file waits for no slow sender.
  writehook::Hold hold;
  auto started = std::chrono::steady_clock::now();
  Landing landing(drv, std::string(base::Trim(folder, "/")));
  if (landing.Staged()) {
    TRY(landing.Stage(ctx, *src, size));
    hold = TRY(GuardOverwrite(ctx, st.ID, path));
    TRY(landing.Land(ctx, path, true));
  } else {
    hold = TRY(GuardOverwrite(ctx, st.ID, path));
    TRY(landing.WriteDirect(ctx, path, *src, size));
  }
  if (Throughput) Throughput("write", size, std::chrono::steady_clock::now() - started);

  auto landed = storage::Landed(ctx, drv.get(), path, size);
  std::optional<int64_t> parent;
  std::string normal = kit::NormalizeDBPath(path);
  auto live = Store->GetNodeByPath(ctx, st.ID, pathkey::Hash(st.ID, normal));
  if (!live || live->DeletedAt) {
    std::string parentDir(normal.substr(0, normal.rfind('/')));
    if (auto p = ensureDirChain(ctx, st.ID, parentDir)) parent = *p;
  }
  writtenFile row = TRY(recordWrittenFile(ctx, st.ID, parent, checked, path, mime, landed, true));
  return row.row;
}

base::Result<int64_t> Manager::EnsureDir(const base::Context& ctx, const model::Storage& st, std::string_view path) {
  std::string normal = kit::NormalizeDBPath(path);
  if (normal.empty() || normal == "/") return base::Fail("EnsureDir: empty path");
  if (!StorageResolver) return base::Fail(storage::ErrUnsupported);
  storage::DriverPtr drv = TRY(StorageResolver(st.ID));
  // The folder may already exist; the catalogue step below decides.
  if (auto* mk = storage::As<storage::Mkdirer>(drv)) (void)mk->Mkdir(ctx, normal.substr(1));
  std::string hash = pathkey::Hash(st.ID, normal);
  if (auto live = Store->GetNodeByPath(ctx, st.ID, hash); live && !live->DeletedAt) return live->ID;
  std::optional<int64_t> parent;
  size_t cut = normal.rfind('/');
  if (auto p = ensureDirChain(ctx, st.ID, normal.substr(0, cut))) parent = *p;
  auto made = Store->CreateNode(ctx, newFolderRow(st.ID, parent, normal.substr(cut + 1), normal));
  if (!made) return base::Fail(made.error());
  indexNode(ctx, &*made);
  return made->ID;
}

}  // namespace tavmo::handlers::fm
