// The sweeper of idle staged uploads, and the settling at start of files a
// restart left "staged" or "failed" although their bytes are in place.
#include <set>

#include <fmt/format.h>

#include "base/strings.h"
#include "catalogue/db/not_found.h"
#include "catalogue/db/store.h"
#include "files/stagedupload/stagedupload.h"

namespace tavmo::stagedupload {

namespace {

constexpr int64_t kSweepRows = 500;
constexpr int64_t kUnstoredPage = 200;

}  // namespace

void Service::RunSweeper(const base::Context& ctx, base::Duration interval) {
  if (!Enabled() || !o_.Store) return;
  if (interval <= base::Duration::zero()) interval = std::chrono::hours(1);
  SettleStranded(ctx);
  Sweep(ctx);
  RecoverUnstored(ctx);
  while (base::Sleep(ctx, interval)) {
    SettleStranded(ctx);
    Sweep(ctx);
  }
}

Service::SweepCounts Service::Sweep(const base::Context& ctx) {
  SweepCounts out;
  if (!Enabled() || !o_.Store) return out;
  auto idle = o_.Store->ListIdleStagedUploads(ctx, base::Now() - ttl_, kSweepRows);
  if (!idle) {
    o_.Log.Warn("staged upload sweep: list", {{"err", idle.error()}});
    return out;
  }
  std::set<std::string> committing;
  for (const auto& row : *idle) {
    if (row.State == kStateCommitting) {
      committing.insert(row.ID);
      continue;
    }
    if (auto st = o_.Area->Remove(row.ID); !st) {
      o_.Log.Warn("staged upload sweep: remove", {{"id", row.ID}, {"err", st.error()}});
      continue;
    }
    if (auto st = o_.Store->DeleteStagedUpload(ctx, row.ID); !st) {
      o_.Log.Warn("staged upload sweep: delete row", {{"id", row.ID}, {"err", st.error()}});
      continue;
    }
    o_.Log.Info("staged upload swept", {{"id", row.ID},
                                        {"path", row.StorageKey},
                                        {"staged_bytes", row.ReceivedBytes},
                                        {"state", row.State}});
    ++out.Rows;
  }
  auto keep = [&](const std::string& id) {
    if (committing.contains(id)) return true;
    auto row = o_.Store->GetStagedUpload(ctx, id);
    // Only a row known to be gone lets a directory go.
    return row || !db::IsNotFound(row.error());
  };
  auto orphans = o_.Area->Sweep(ttl_, base::Now(), keep);
  if (!orphans) {
    o_.Log.Warn("staged upload sweep: orphans", {{"err", orphans.error()}});
  } else {
    for (const auto& id : *orphans) o_.Log.Info("staged upload swept orphan directory", {{"id", id}});
    out.Orphans = static_cast<int64_t>(orphans->size());
  }
  auto usage = o_.Area->Usage();
  meter().Swept(usage.Uploads, usage.Bytes, out.Rows, out.Orphans);
  o_.Log.Info("staged upload sweep", {{"rows_removed", out.Rows},
                                      {"orphans_removed", out.Orphans},
                                      {"remaining_uploads", usage.Uploads},
                                      {"remaining_bytes", usage.Bytes},
                                      {"ttl", base::FormatDuration(ttl_)}});
  return out;
}

int64_t Service::RecoverUnstored(const base::Context& ctx) {
  if (!o_.Store || !o_.Drivers) return 0;
  int64_t after = 0, settledCount = 0, left = 0;
  bool any = false;
  for (;;) {
    auto page = o_.Store->ListUnstoredNodes(ctx, after, kUnstoredPage);
    if (!page) {
      o_.Log.Warn("staged upload recovery: list", {{"err", page.error()}});
      break;
    }
    for (const auto& node : *page) {
      any = true;
      after = node.ID;
      if (settleUnstored(ctx, node)) {
        ++settledCount;
      } else {
        ++left;
      }
    }
    if (static_cast<int64_t>(page->size()) < kUnstoredPage || ctx.Done()) break;
  }
  if (any) o_.Log.Info("staged upload recovery", {{"settled", settledCount}, {"left_unstored", left}});
  return settledCount;
}

bool Service::settleUnstored(const base::Context& ctx, const model::Node& node) {
  if (node.Type != model::NodeTypeFile) return false;
  auto up = o_.Store->GetStagedUploadByNode(ctx, node.ID);
  if (up || !db::IsNotFound(up.error())) return false;
  auto drv = o_.Drivers(node.StorageID);
  if (!drv) return false;
  std::string key(base::Trim(node.StorageKey.empty() ? node.Path : node.StorageKey, "/"));
  auto [sctx, scancel] = base::WithTimeout(ctx, base::seconds(30));
  auto obj = (*drv)->Stat(sctx, key);
  scancel();
  if (!obj || obj->Kind == storage::KindDir || !model::TransferLanded(&node, obj->Size, obj->Mtime)) {
    o_.Log.Warn("staged upload recovery: left unstored - its bytes are not provably on the storage",
                {{"node", node.ID},
                 {"path", node.Path},
                 {"transfer_state", node.TransferState},
                 {"reason", obj ? std::string("the object at its key is not the committed upload")
                                : obj.error().message()}});
    return false;
  }
  base::Context who = ctx;
  if (node.OwnerID) who = quota::WithOwner(who, *node.OwnerID);
  if (node.LastActorID) who = quota::WithActor(who, *node.LastActorID);
  std::string mime = node.Mime.empty() ? obj->Mime : node.Mime;
  if (auto st = o_.Store->UpdateNodeMeta(who, node.ID, obj->Size, mime, obj->Etag, obj->Mtime); !st) {
    o_.Log.Warn("staged upload recovery: node meta", {{"node", node.ID}, {"err", st.error()}});
    return false;
  }
  if (auto st = o_.Store->SetNodeTransferState(who, node.ID, kTransferStored); !st) {
    o_.Log.Warn("staged upload recovery: transfer_state", {{"node", node.ID}, {"err", st.error()}});
    return false;
  }
  if (auto fresh = o_.Store->GetNode(ctx, node.ID)) {
    settled(ctx, *fresh);
    if (o_.Catalogue.Scan) o_.Catalogue.Scan(ctx, *fresh);
  }
  o_.Log.Info("staged upload recovery: the bytes were already on the storage; the row now says stored",
              {{"node", node.ID}, {"path", node.Path}, {"was", node.TransferState}});
  return true;
}

}  // namespace tavmo::stagedupload
