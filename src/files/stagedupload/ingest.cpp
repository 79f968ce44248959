// A large single stream staged in chunks, published and queued in one
// call, as the file manager's and the scoped core's writes use it.
#include <fmt/format.h>

#include "backends/storage/guards.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "files/stagedupload/stagedupload.h"
#include "kit/pathkey/pathkey.h"
#include "lib/crypto/random.h"

namespace tavmo::stagedupload {

base::Result<model::Node> Service::IngestStream(const base::Context& ctx, int64_t storage_id, std::string_view path,
                                                base::Reader& body, int64_t size, int64_t user_id,
                                                std::string_view mime) {
  if (!IngestReady() || size <= 0) return base::Fail(ErrIngestUnavailable);
  auto drv = o_.Drivers(storage_id);
  if (!drv) return base::Fail(base::Wrap(drv.error(), "no driver"));
  if (!storage::As<storage::Writer>(*drv)) return base::Fail(storage::ErrUnsupported);
  const std::string key(base::Trim(path, "/"));
  TRY(storage::EnsureFileTarget(ctx, drv->get(), key));

  int64_t replaced = 0;
  const std::string normal = writepath::NormalizePath(key);
  if (auto live = o_.Store->GetNodeByPath(ctx, storage_id, pathkey::Hash(storage_id, normal));
      live && !live->DeletedAt && live->Type == model::NodeTypeFile) {
    replaced = live->Size;
  }
  TRY(quotaFor(ctx, quota::OwnerFrom(ctx), size, replaced));

  const int64_t chunk = EffectiveChunk(0, size);
  const std::string id = TRY(crypto::NewUUID());
  TRY(o_.Area->Reserve(id, size));
  if (auto m = o_.Area->Create(id, size, chunk, ""); !m) {
    o_.Area->Release(id);
    return base::Fail(m.error());
  }
  auto dropStaging = [&] {
    if (auto st = o_.Area->Remove(id); !st) o_.Log.Warn("staged ingest: cleanup", {{"id", id}, {"err", st.error()}});
  };
  const int64_t parts = (size + chunk - 1) / chunk;
  for (int64_t n = 1; n <= parts; ++n) {
    int64_t length = std::min(chunk, size - (n - 1) * chunk);
    base::LimitReader part(body, length);
    if (auto m = o_.Area->WritePart(id, static_cast<int>(n), part, length); !m) {
      dropStaging();
      return base::Fail(m.error());
    }
  }
  auto m = o_.Area->Manifest(id);
  if (!m || !m->Complete()) {
    dropStaging();
    if (!m) return base::Fail(m.error());
    return base::Fail(base::Errorf("staged ingest: {} of {} bytes received", m->Offset(), size));
  }
  // The file it replaces is kept once the whole body is here, and held
  // until the new row stands, so a writer on the same file waits for no
  // slow sender.
  auto kept = hooks().BeforeOverwrite(ctx, storage_id, key);
  if (!kept) {
    dropStaging();
    return base::Fail(kept.error());
  }

  base::Time now = base::Now();
  model::StagedUpload row;
  row.ID = id;
  row.StorageID = storage_id;
  row.StorageKey = key;
  row.UserID = user_id;
  row.TotalSize = size;
  row.ChunkSize = chunk;
  row.Mime = std::string(mime);
  row.State = std::string(kStateStaging);
  row.CreatedAt = row.UpdatedAt = now;
  row.ExpiresAt = now + ttl_;
  if (auto st = o_.Store->CreateStagedUpload(ctx, row); !st) {
    dropStaging();
    return base::Fail(base::Wrap(st.error(), "persist staged upload"));
  }
  std::string type = sniff(row);
  if (type.empty()) type = std::string(mime);
  auto node = publish(ctx, row, type, &*m);
  kept->Release();
  if (!node) {
    auto [dctx, cancel] = storage::DetachMutation(ctx);
    if (auto st = o_.Store->DeleteStagedUpload(dctx, id); !st) {
      o_.Log.Warn("staged ingest: row cleanup", {{"id", id}, {"err", st.error()}});
    }
    cancel();
    dropStaging();
    return base::Fail(base::Wrap(node.error(), "node"));
  }
  // Published: a failure from here leaves the file "failed", never a
  // "staged" row with no bytes behind it.
  auto op = queue(ctx, row, *node);
  if (!op) {
    auto [dctx, cancel] = storage::DetachMutation(ctx);
    if (auto st = o_.Store->DeleteStagedUpload(dctx, id); !st) {
      o_.Log.Warn("staged ingest: row cleanup", {{"id", id}, {"err", st.error()}});
    }
    if (auto st = o_.Store->SetNodeTransferState(dctx, node->ID, kTransferFailed); !st) {
      o_.Log.Warn("staged ingest: transfer_state failed-mark", {{"node", node->ID}, {"err", st.error()}});
    }
    cancel();
    dropStaging();
    return base::Fail(op.error());
  }
  announce(storage_id, node->Path);
  o_.Log.Info("staged ingest", {{"id", id}, {"node", node->ID}, {"op", op->ID}, {"path", key}, {"size", size}});
  return *node;
}

}  // namespace tavmo::stagedupload
