// Writes (staged when large), folders and deletes of the core, and the
// catalogue upkeep every changing operation uses after the storage change.
#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>

#include "access/e2epolicy/e2epolicy.h"
#include "backends/storage/guards.h"
#include "base/head_reader.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "content/filebody/filebody.h"
#include "content/quota/quota.h"
#include "content/writehook/writehook.h"
#include "files/callerfs/callerfs.h"
#include "files/callerfs/files.h"
#include "files/callerfs/remove.h"
#include "files/callerfs/session.h"
#include "signin/principal/principal.h"
#include "files/stagedupload/stagedupload.h"
#include "kit/leafname/leafname.h"
#include "kit/syspath/syspath.h"
#include "signin/auth/user.h"
#include "httpapi/handlers/fm/mutations_kit.h"
#include "httpapi/handlers/fm/upload_kit.h"
#include "httpapi/handlers/shares/linkpolicy.h"
#include "httpapi/handlers/kit/names.h"
#include "httpapi/handlers/scopedops/internal.h"

namespace tavmo::handlers::scopedops {

std::shared_ptr<AIOps::syncerBox> AIOps::syncer() const {
  auto box = std::make_shared<syncerBox>();
  box->sync = writepath::New(store_, index_, thumbs_, origin_);
  box->sync.Resolver = [r = resolver_](int64_t id) { return r(id); };
  box->sync.TrashService = callerfs::PutInTrash;
  return box;
}

void AIOps::cacheUpsertFile(const base::Context& ctx, const model::Storage& st, std::string_view rel, int64_t size,
                            std::string_view mime) const {
  if (syncer()->sync.Write(ctx, st, rel, size, mime)) return;
  model::Node n;
  n.StorageID = st.ID;
  n.Path = kit::NormalizeDBPath(rel);
  n.Name = base::PathBase(n.Path);
  n.Type = std::string(model::NodeTypeFile);
  n.Size = size;
  n.Mime = std::string(mime);
  writehook::Default().OnFileWritten(ctx, st.ID, &n, origin_, writehook::WriteKind::Created);
}

void AIOps::cacheUpsertDir(const base::Context& ctx, const model::Storage& st, std::string_view rel) const {
  syncer()->sync.Mkdir(ctx, st, rel);
}

void AIOps::dropCacheRow(const base::Context& ctx, const model::Storage& st, std::string_view rel) const {
  (void)syncer()->sync.DeleteRows(ctx, st, rel);
}

base::Result<AIEntry> AIOps::Write(const base::Context& ctx, std::string_view path, std::string_view data) const {
  base::StringReader r{std::string(data)};
  return WriteStreamOn(ctx, 0, path, r, static_cast<int64_t>(data.size()));
}

base::Result<AIEntry> AIOps::WriteStream(const base::Context& ctx, std::string_view path, base::Reader& body,
                                         int64_t size) const {
  return WriteStreamOn(ctx, 0, path, body, size);
}

base::Result<std::unique_ptr<callerfs::Session>> AIOps::layerOn(const base::Context& ctx,
                                                                 const model::Storage& st) const {
  if (!layer_) return base::Fail(deniedErr("writing files is not available on this server", kErrNoStorage));
  auto who = principal::FromRequest(ctx, layer_->ACL);
  if (!who) return base::Fail(kErrAccessDenied);
  callerfs::SessionOptions o;
  o.Origin = origin_;
  o.Storage = st.Name;
  o.Parent = ctx;
  return std::make_unique<callerfs::Session>(layer_, std::move(who), std::move(o));
}

base::Error AIOps::layerRefusal(const base::Context& ctx, const model::Storage& st, std::string_view rel,
                                const base::Error& err) const {
  switch (callerfs::FaultOf(err)) {
    case callerfs::Fault::kDenied: {
      if (base::Is(err, callerfs::ErrEncryptionRefused)) {
        // The policy's own reason (asked again, spending nothing).
        if (layer_->E2EPolicy) {
          auto why = layer_->E2EPolicy->CheckCreateWithoutApproval(ctx, auth::UserFrom(ctx), &st, rel);
          if (!why && base::Is(why.error(), e2epolicy::ErrEncryptionNotAllowed)) return why.error();
        }
        return deniedErr(std::string(e2epolicy::ErrEncryptionNotAllowed.message()),
                         e2epolicy::ErrEncryptionNotAllowed);
      }
      // The permission the account lacks, when that is why.
      if (auto why = can(ctx, st, rel, writeNeed(ctx, st, rel)); !why) return why.error();
      return kErrAccessDenied;
    }
    case callerfs::Fault::kNotFound: return base::Error(err).AlsoIs(storage::ErrNotFound);
    case callerfs::Fault::kIsDir:
      return base::Error(base::Quote(rel) + " already exists as a folder").WithSentinel(storage::ErrKindMismatch);
    case callerfs::Fault::kUnsupported: return base::Error(err).AlsoIs(storage::ErrUnsupported);
    case callerfs::Fault::kUnavailable:
      if (base::Is(err, callerfs::ErrNotKept)) {
        return base::Wrap(err, kErrNothingPreserved.message()).WithSentinel(kErrNothingPreserved);
      }
      return err;
    default: return err;
  }
}

base::Result<AIEntry> AIOps::WriteStreamOn(const base::Context& ctx, int64_t storage_id, std::string_view path,
                                           base::Reader& body, int64_t size) const {
  auto [st, rel] = TRY(resolveStorage(ctx, path));
  if (storage_id != 0 && storage_id != st.ID) return base::Fail(kErrWrongTicketStorage);
  if (rel.empty()) return base::Fail(deniedErr("path required", kErrBadRequest));
  if (st.ReadOnly) return base::Fail(storage::ErrReadOnly);
  TRY(gate(ctx, &st, {aiPlainWrite(rel)}));
  std::string name = base::PathBase(rel);
  if (name.empty() || name == "." || name == "/") return base::Fail(deniedErr("bad filename", kErrBadRequest));
  TRY(plaintextRefusal(ctx, st, AIParent(rel)));
  // The caller's file system judges the write (the right to create or
  // change the file, its name, the encryption policy, the quota for the
  // net growth), keeps the file it replaces as a version, and writes the
  // row, the index entry, the event and the announcement. Folders the path
  // names that are not there are made, as they always were.
  auto fs = TRY(layerOn(ctx, st));
  e2eRoots roots(*this);
  auto entry = [&](int64_t stored, std::string mime) {
    AIEntry e = entryOf(st, rel, false);
    e.size = stored;
    e.mime = std::move(mime);
    e.last_modified = aiMillis(base::Now());
    roots.apply(ctx, st, e);
    return e;
  };
  if (staged_ && staged_->ShouldStage(size)) {
    // A large stream takes the staged road, judged as a write first.
    auto there = fs->files().Writable(rel, true);
    if (!there) return base::Fail(layerRefusal(ctx, st, rel, there.error()));
    callerfs::Growth growth(*there ? (*there)->Size : 0, 0);
    if (auto q = growth.Final(*layer_, fs->ctx(), size); !q) return base::Fail(layerRefusal(ctx, st, rel, q.error()));
    const model::User* u = auth::UserFrom(ctx);
    auto node = staged_->IngestStream(ctx, st.ID, rel, body, size, u ? u->ID : 0, "");
    if (node) return entry(size, node->Mime);
    if (!base::Is(node.error(), stagedupload::ErrIngestUnavailable)) return base::Fail(node.error());
  }

  std::string head(512, '\0');
  size_t got = 0;
  while (got < head.size()) {
    auto n = body.Read(head.data() + got, head.size() - got);
    if (!n || *n == 0) break;
    got += *n;
  }
  head.resize(got);
  std::string mime = head.empty() ? std::string() : fm::SniffUploadMime(head, name);
  base::Reader* content = &body;
  std::optional<base::HeadThenRest> joined;
  auto* seeker = dynamic_cast<base::Seeker*>(&body);
  if (head.empty() || seeker == nullptr || !seeker->Seek(0, base::Whence::kStart)) {
    joined.emplace(head, body);
    content = &*joined;
  }
  callerfs::PutOptions o;
  o.MakeParents = true;
  o.Mime = mime;
  auto stored = fs->files().Put(rel, *content, size, o);
  if (!stored) return base::Fail(layerRefusal(ctx, st, rel, stored.error()));
  return entry(stored->Size, mime);
}

base::Result<AIEntry> AIOps::Mkdir(const base::Context& ctx, std::string_view path) const {
  auto [st, rel] = TRY(resolveStorage(ctx, path));
  if (rel.empty()) return base::Fail(deniedErr("path required", kErrBadRequest));
  if (st.ReadOnly) return base::Fail(storage::ErrReadOnly);
  TRY(gate(ctx, &st, {aiPlainWrite(rel)}));
  TRY(can(ctx, st, rel, "files.create"));
  TRY(can(ctx, st, AIParent(rel), "files.create"));
  TRY(leafname::Check(base::PathBase(rel)));
  storage::DriverPtr drv = TRY(resolver_(st.ID));
  auto* mk = storage::As<storage::Mkdirer>(drv);
  if (mk == nullptr) return base::Fail(storage::ErrUnsupported);
  TRY(storage::EnsureDirTarget(ctx, drv.get(), rel));
  TRY(mk->Mkdir(ctx, rel));
  cacheUpsertDir(ctx, st, rel);
  AIEntry e = entryOf(st, rel, true);
  e2eRoots roots(*this);
  roots.apply(ctx, st, e);
  return e;
}

base::Status AIOps::Delete(const base::Context& ctx, std::string_view path) const {
  auto [st, rel] = TRY(resolveStorage(ctx, path));
  if (rel.empty()) return base::Fail(deniedErr("path required", kErrBadRequest));
  if (st.ReadOnly) return base::Fail(storage::ErrReadOnly);
  TRY(gate(ctx, &st, {aiPlainWrite(rel)}));
  TRY(can(ctx, st, rel, "files.delete"));
  storage::DriverPtr drv = TRY(resolver_(st.ID));
  // The file layer's one removal: into the trash, or for good where the
  // storage keeps none and the caller may purge.
  callerfs::Removal removal;
  removal.MayPurge = static_cast<bool>(can(ctx, st, rel, "files.purge"));
  auto box = syncer();
  auto out = callerfs::Discard(ctx, box->sync, st, *drv, rel, removal);
  if (!out) {
    if (base::Is(out.error(), callerfs::ErrNoTrash)) {
      return base::Fail(deniedErr(
          "access denied: this storage keeps no trash, and deleting for good needs the files.purge permission",
          kErrAccessDenied));
    }
    return base::Fail(out.error());
  }
  return base::Ok();
}

}  // namespace tavmo::handlers::scopedops
