// Commit of a complete staged upload: the staged bytes checked against the
// declaration, the file published in the catalogue as "staged" and its
// transfer queued.
#include <fmt/format.h>

#include "base/strings.h"
#include "catalogue/db/not_found.h"
#include "catalogue/db/store.h"
#include "files/stagedupload/stagedupload.h"
#include "kit/pathkey/pathkey.h"
#include "lib/crypto/hash.h"
#include "lib/http/sniff.h"

namespace tavmo::stagedupload {

base::Result<staging::Manifest> Service::Committable(const base::Context& ctx, const model::StagedUpload& row) {
  if (row.State != kStateStaging && row.State != kStateFailed) {
    return base::Fail(base::Error("upload is already " + row.State).WithSentinel(ErrConflict));
  }
  staging::Manifest m = TRY(o_.Area->Manifest(row.ID));
  if (!m.Complete()) {
    return base::Fail(
        base::Error("upload incomplete").WithSentinel(ErrIncomplete).WithPayload(Incomplete{m.Offset(), m.TotalSize}));
  }
  if (m.TotalSize != row.TotalSize) {
    return base::Fail(base::Error("declared size changed").WithSentinel(ErrConflict));
  }
  if (!row.Hash.empty()) {
    if (auto st = verifyHash(row); !st) return base::Fail(base::Error(st.error().message()).WithSentinel(ErrHashMismatch));
  }
  return m;
}

base::Status Service::verifyHash(const model::StagedUpload& row) const {
  DeclaredHash want = TRY(ParseDeclaredHash(row.Hash));
  auto r = o_.Area->Open(row.ID);
  if (!r) return base::Fail(base::Wrap(r.error(), "hash staging"));
  crypto::Hasher h = want.Algorithm == "md5" ? crypto::Hasher::Md5() : crypto::Hasher::Sha256();
  auto copied = base::Copy(base::Background(), h, **r);
  (void)(*r)->Close();
  if (!copied) return base::Fail(base::Wrap(copied.error(), "hash staging"));
  std::string got = base::HexEncode(h.Sum());
  if (got != want.Digest) return base::Fail(base::Errorf("hash mismatch: declared {}, staged {}", want.Digest, got));
  return base::Ok();
}

std::string Service::StagedHead(std::string_view id, size_t n) const {
  if (!o_.Area) return "";
  auto r = o_.Area->Open(id);
  if (!r) return "";
  std::string head(n, '\0');
  size_t got = 0;
  while (got < n) {
    auto k = (*r)->Read(head.data() + got, n - got);
    if (!k || *k == 0) break;
    got += *k;
  }
  (void)(*r)->Close();
  head.resize(got);
  return head;
}

std::string Service::sniff(const model::StagedUpload& row) const {
  std::string head = StagedHead(row.ID, 512);
  if (head.empty()) return "";
  return storage::RefineOfficeMime(http::DetectContentType(head), base::PathBase(row.StorageKey));
}

void Service::announce(int64_t storage_id, std::string_view path) {
  writepath::Announce(storage_id, StorageRelDir(path), "upload", base::PathBase(path));
}

base::Result<model::Node> Service::publish(const base::Context& ctx, const model::StagedUpload& row,
                                           std::string_view mime, const staging::Manifest* m) {
  const std::string key = writepath::NormalizePath(row.StorageKey);
  const std::string hash = pathkey::Hash(row.StorageID, key);
  const std::string etag = m ? m->CompositeETag() : std::string();
  auto live = o_.Store->GetNodeByPath(ctx, row.StorageID, hash);
  if (live && !live->DeletedAt) {
    if (live->Type != model::NodeTypeFile) {
      return base::Fail(base::Errorf("{} is catalogued as a {}", base::Quote(key), live->Type));
    }
    TRY(o_.Store->UpdateNodeMeta(ctx, live->ID, row.TotalSize, mime, etag, base::Now()));
    TRY(o_.Store->SetNodeTransferState(ctx, live->ID, kTransferStaged));
    auto fresh = o_.Store->GetNode(ctx, live->ID);
    if (!fresh) return *live;
    rows_.IndexNode(ctx, *fresh);
    return *fresh;
  }
  if (!live && !db::IsNotFound(live.error())) return base::Fail(live.error());
  auto st = TRY(o_.Store->GetStorage(ctx, row.StorageID));
  std::optional<int64_t> parent = TRY(rows_.EnsureDirChainQuiet(ctx, st, writepath::ParentOf(key)));
  model::Node n;
  n.StorageID = row.StorageID;
  n.ParentID = parent;
  n.Name = base::PathBase(key);
  n.Path = key;
  n.StorageKey = key;
  n.PathHash = hash;
  n.Type = model::NodeType(model::NodeTypeFile);
  n.Size = row.TotalSize;
  n.Mime = std::string(mime);
  n.Etag = etag;
  n.SyncState = model::SyncState(model::SyncStateSynced);
  n.TransferState = std::string(kTransferStaged);
  model::Node made = TRY(o_.Store->CreateNode(ctx, n));
  rows_.IndexNode(ctx, made);
  return made;
}

base::Result<ops::Op> Service::queue(const base::Context& ctx, const model::StagedUpload& row,
                                     const model::Node& node) {
  // From here the request may go: what follows must still happen.
  auto [dctx, cancel] = storage::DetachMutation(ctx);
  struct release {
    Service* s;
    const std::string& id;
    base::CancelFunc& cancel;
    ~release() {
      s->dropCommit(id);
      cancel();
    }
  } done{this, row.ID, cancel};
  holdCommit(row.ID);
  if (auto st = o_.Store->AttachStagedUploadTarget(dctx, row.ID, node.ID, 0); !st) {
    o_.Log.Warn("staged upload: attach node", {{"id", row.ID}, {"err", st.error()}});
  }
  if (auto st = o_.Store->UpdateStagedUploadState(dctx, row.ID, kStateCommitting, ""); !st) {
    return base::Fail(base::Wrap(st.error(), "state"));
  }
  auto op = o_.Ops->SubmitTo(dctx, ops::KindUploadCommit, row.StorageID, row.StorageID, {row.ID}, "");
  if (!op) {
    (void)o_.Store->UpdateStagedUploadState(dctx, row.ID, kStateFailed, op.error().message());
    return base::Fail(base::Wrap(op.error(), "submit"));
  }
  if (auto st = o_.Store->AttachStagedUploadTarget(dctx, row.ID, node.ID, op->ID); !st) {
    o_.Log.Warn("staged upload: attach op", {{"id", row.ID}, {"err", st.error()}});
  }
  return *op;
}

base::Result<Service::Committed> Service::Commit(const base::Context& ctx, const model::StagedUpload& row,
                                                 const staging::Manifest& m) {
  if (!o_.Ops) return base::Fail(base::Error("ops queue unavailable").WithSentinel(ErrUnavailable));
  auto kept = hooks().BeforeOverwrite(ctx, row.StorageID, row.StorageKey);
  if (!kept) {
    o_.Log.Warn("staged commit refused: snapshot",
                {{"id", row.ID}, {"storage", row.StorageID}, {"path", row.StorageKey}, {"err", kept.error()}});
    return base::Fail(base::Error("could not preserve the existing file: " + kept.error().message())
                          .WithSentinel(ErrSnapshotFailed));
  }
  std::string mime = sniff(row);
  if (mime.empty()) mime = row.Mime;
  auto node = publish(ctx, row, mime, &m);
  kept->Release();  // the published row is what the next writer keeps
  if (!node) return base::Fail(base::Wrap(node.error(), "node"));
  ops::Op op = TRY(queue(ctx, row, *node));
  announce(row.StorageID, node->Path);
  o_.Log.Info("staged upload commit", {{"id", row.ID},
                                       {"node", node->ID},
                                       {"op", op.ID},
                                       {"path", row.StorageKey},
                                       {"size", row.TotalSize}});
  return Committed{*node, op};
}

}  // namespace tavmo::stagedupload
