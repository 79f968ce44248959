#include "content/antivirus/scan_job.h"

#include "content/antivirus/watch.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "backends/rowgate/rowgate.h"
#include "base/defer.h"
#include "base/strings.h"
#include "catalogue/db/not_found.h"
#include "catalogue/db/store.h"
#include "content/filebody/filebody.h"
#include "content/notify/event.h"
#include "content/search/index.h"
#include "kit/pathkey/pathkey.h"
#include "kit/syspath/syspath.h"
#include "lib/crypto/random.h"

namespace tavmo::antivirus {

namespace {

constexpr int64_t kMiB = int64_t(1) << 20;
// A file waiting for a scanner is tried again after this at the latest,
// should nobody let it go sooner.
constexpr auto kWaitAtMost = std::chrono::hours(24 * 7);

// The node id of a payload: a whole number, or its decimal text.
int64_t payloadInt64(const nlohmann::json& payload, const char* key) {
  if (!payload.is_object() || !payload.contains(key)) return 0;
  const auto& v = payload[key];
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    return d == static_cast<double>(static_cast<int64_t>(d)) ? static_cast<int64_t>(d) : 0;
  }
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    int64_t n = 0;
    if (s.empty() || s.size() > 18) return 0;
    for (char c : s) {
      if (c < '0' || c > '9') return 0;
      n = n * 10 + (c - '0');
    }
    return n;
  }
  return 0;
}

// Six lower-case hex digits from the system's random source.
base::Result<std::string> randHex6() {
  auto b = crypto::RandomBytes(3);
  if (!b) return base::Fail(base::Wrap(b.error(), "antivirus: random"));
  if (b->size() != 3) return base::Fail(base::Error("antivirus: random: short read"));
  return fmt::format("{:02x}{:02x}{:02x}", static_cast<unsigned char>((*b)[0]), static_cast<unsigned char>((*b)[1]),
                     static_cast<unsigned char>((*b)[2]));
}

std::string baseNameOf(std::string_view path) {
  std::string p(path);
  while (!p.empty() && p.back() == '/') p.pop_back();
  return std::filesystem::path(p).filename().string();
}

// The storage's row gate for a change at the path, waited for as long as a
// judgement of the storage runs.
rowgate::Release hold(const base::Context& ctx, storage::Driver* drv, int64_t storage_id, const std::string& path) {
  auto fence = storage::FenceAt(ctx, drv, {path});
  auto r = rowgate::HoldCtx(base::Background(), storage_id, fence);
  if (!r) return [] {};
  return *r;
}

}  // namespace

std::string avNormalizePath(std::string_view path) {
  std::string_view p = path;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return "";
  std::string c = base::CleanPath("/" + std::string(p));
  while (c.size() > 1 && c.back() == '/') c.pop_back();
  return c == "/" ? "" : c;
}

AntivirusScanner::AntivirusScanner(std::shared_ptr<AVNodeStore> store, DriverFunc resolver,
                                   std::shared_ptr<filebody::Resolver> body, std::shared_ptr<AVScanner> scanner,
                                   std::shared_ptr<notify::Service> notify, std::shared_ptr<search::Index> index,
                                   int64_t max_bytes, BytesFunc max_bytes_fn)
    : store_(std::move(store)),
      resolver_(std::move(resolver)),
      body_(std::move(body)),
      scanner_(std::move(scanner)),
      notify_(std::move(notify)),
      index_(std::move(index)),
      maxBytes_(max_bytes),
      maxBytesFn_(std::move(max_bytes_fn)),
      log_(base::DefaultLogger()) {}

int64_t AntivirusScanner::cap() const {
  if (maxBytesFn_) {
    if (int64_t c = maxBytesFn_(); c > 0) return c;
  }
  return maxBytes_;
}

bool AntivirusScanner::Eligible(const model::Node* node) const {
  if (node == nullptr) return false;
  if (node->Type != model::NodeTypeFile || node->DeletedAt) return false;
  int64_t limit = cap();
  if (node->Size <= 0) return false;
  if (limit > 0 && node->Size > limit) return false;
  for (const auto& seg : syspath::Segments(node->Path)) {
    if (seg == syspath::kThumbs || seg == syspath::kVersions || seg == syspath::kTrash || seg == syspath::kDrafts)
      return false;
  }
  return true;
}

void AntivirusScanner::enqueue(const base::Context& ctx, queue::Driver* drv, const model::Node* node,
                               int64_t priority) const {
  if (drv == nullptr || !scanner_ || !scanner_->Supports() || !Eligible(node)) return;
  if (!scanner_->Answering()) {
    if (auto st = wait(ctx, drv, node->ID); !st)
      log_.Warn("antivirus: enqueue failed", {{"node", node->ID}, {"err", st.error()}});
    return;
  }
  queue::Op op;
  op.Type = std::string(kJobType);
  op.Payload = {{"node_id", node->ID}};
  op.Priority = priority;
  if (auto id = drv->Enqueue(ctx, std::move(op)); !id)
    log_.Warn("antivirus: enqueue failed", {{"node", node->ID}, {"err", id.error()}});
}

void AntivirusScanner::EnqueueAfterSave(const base::Context& ctx, queue::Driver* drv, const model::Node* node,
                                        base::Duration window) const {
  if (drv == nullptr || !scanner_ || !scanner_->Supports() || !Eligible(node)) return;
  if (window <= base::Duration::zero()) {
    enqueue(ctx, drv, node, 0);
    return;
  }
  queue::Op op;
  op.Type = std::string(kJobType);
  op.Payload = {{"node_id", node->ID}};
  op.Priority = 0;
  base::Time notBefore = base::Now() + window;
  op.NotBefore = notBefore;
  op.DedupKey = fmt::format("{}:{}", kJobType, node->ID);
  auto id = drv->Enqueue(ctx, std::move(op));
  if (!id && base::Is(id.error(), queue::kErrDuplicate)) {
    log_.Debug("antivirus: save scan already scheduled", {{"node", node->ID}});
  } else if (!id) {
    log_.Warn("antivirus: delayed enqueue failed", {{"node", node->ID}, {"err", id.error()}});
  } else {
    log_.Debug("antivirus: save scan scheduled", {{"node", node->ID}, {"not_before", base::FormatRFC3339(notBefore)}});
  }
}

base::Status AntivirusScanner::Handle(const base::Context& ctx, const queue::Op& op) const {
  int64_t id = payloadInt64(*op.Payload, "node_id");
  if (id == 0) return base::Ok();
  auto node = store_->GetNode(ctx, id);
  if (!node) return base::Ok();
  if (!Eligible(&*node)) return base::Ok();
  if (!scanner_->Answering()) return wait(ctx, queue_.get(), id);
  auto drv = resolver_(node->StorageID);
  if (!drv) return base::Fail(base::Wrapf(drv.error(), "antivirus: resolve storage {}", node->StorageID));
  std::string path = !node->StorageKey.empty() ? node->StorageKey : node->Path;
  auto src = body_->Resolve(ctx, *drv, node->StorageID, path, &*node);
  if (!src) return base::Fail(base::Wrapf(src.error(), "antivirus: resolve {}", base::Quote(path)));
  auto body = src->Open(ctx);
  if (!body) {
    if (base::Is(body.error(), storage::ErrNotFound)) return base::Ok();
    return base::Fail(base::Wrapf(body.error(), "antivirus: read {}", base::Quote(path)));
  }
  auto verdict = scanner_->Scan(ctx, **body);
  (void)(*body)->Close();
  if (!verdict && base::Is(verdict.error(), kErrNotAnswering) && queue_) return wait(ctx, queue_.get(), id);
  if (!verdict) return base::Fail(base::Wrapf(verdict.error(), "antivirus: scan {}", base::Quote(path)));
  if (!verdict->Infected) return base::Ok();
  return quarantine(ctx, *drv, *node, path, verdict->Signature);
}

base::Status AntivirusScanner::wait(const base::Context& ctx, queue::Driver* drv, int64_t node_id) const {
  if (drv == nullptr) {
    return base::Fail(base::Error(kErrNotAnswering));
  }
  queue::Op op;
  op.Type = std::string(kJobType);
  op.Payload = {{"node_id", node_id}, {"waiting", true}};
  op.Priority = -1;
  op.NotBefore = base::Now() + kWaitAtMost;
  op.DedupKey = fmt::format("{}:waiting:{}", kJobType, node_id);
  auto id = drv->Enqueue(ctx, std::move(op));
  if (!id && base::Is(id.error(), queue::kErrDuplicate)) return base::Ok();
  if (!id) return base::Fail(base::Wrap(id.error(), "antivirus: keep the file waiting for a scanner"));
  log_.Debug("antivirus: the file waits for a scanner", {{"node", node_id}});
  if (onWaiting_) onWaiting_(1);
  return base::Ok();
}

base::Result<std::vector<std::pair<std::string, int64_t>>> AntivirusScanner::waiting(const base::Context& ctx) const {
  std::vector<std::pair<std::string, int64_t>> out;
  if (!queue_) return out;
  constexpr int kPage = 500;
  for (int offset = 0;; offset += kPage) {
    auto page = queue_->List(ctx, queue::StatusPending, kPage, offset);
    if (!page) return base::Fail(base::Wrap(page.error(), "antivirus: list the files waiting for a scanner"));
    for (const auto& op : page->Ops) {
      if (op.Type != kJobType || !op.Payload->is_object() || op.Payload->value("waiting", false) != true) continue;
      if (int64_t node = payloadInt64(*op.Payload, "node_id"); node != 0) out.emplace_back(op.ID, node);
    }
    if (page->Ops.size() < static_cast<size_t>(kPage)) break;
  }
  return out;
}

base::Result<int64_t> AntivirusScanner::CountWaiting(const base::Context& ctx) const {
  auto w = TRY(waiting(ctx));
  return static_cast<int64_t>(w.size());
}

base::Result<int64_t> AntivirusScanner::ReleaseWaiting(const base::Context& ctx) const {
  auto w = TRY(waiting(ctx));
  int64_t n = 0;
  for (const auto& [job, node] : w) {
    // Another server may have let it go first.
    if (auto st = queue_->Cancel(ctx, job); !st) continue;
    queue::Op op;
    op.Type = std::string(kJobType);
    op.Payload = {{"node_id", node}};
    op.Priority = -1;
    if (auto id = queue_->Enqueue(ctx, std::move(op)); !id) {
      log_.Warn("antivirus: enqueue failed", {{"node", node}, {"err", id.error()}});
      continue;
    }
    ++n;
  }
  return n;
}

base::Status AntivirusScanner::quarantine(const base::Context& ctx, const storage::DriverPtr& drv,
                                          const model::Node& node, const std::string& storage_path,
                                          const std::string& signature) const {
  std::string hex = TRY(randHex6());
  const std::string name = fmt::format("{}/{}-{}__{}", syspath::kTrash,
                                       base::Now().time_since_epoch() / std::chrono::seconds(1), hex,
                                       baseNameOf(storage_path));
  auto* mover = storage::As<storage::Mover>(*drv);
  bool moved = mover != nullptr;
  std::string trashPath;
  if (mover) {
    rowgate::Held held(hold(ctx, drv.get(), node.StorageID, storage_path));
    if (rowgate::Fences(node.StorageID).Covers(storage_path))
      return base::Fail(base::Error(fmt::format("antivirus: {}: {}", base::Error(kErrFolderBusy).message(),
                                                base::Quote(storage_path)))
                            .WithSentinel(kErrFolderBusy));
    auto now = store_->GetNode(ctx, node.ID);
    if (!now) {
      if (db::IsNotFound(now.error())) return base::Ok();
      return base::Fail(base::Wrap(now.error(), "antivirus: read the row again before the quarantine"));
    }
    if (now->Path != node.Path || now->StorageKey != node.StorageKey || bool(now->DeletedAt) != bool(node.DeletedAt) ||
        now->Size != node.Size || now->Etag != node.Etag)
      return base::Fail(base::Error(fmt::format("antivirus: {}: {} is now {}", base::Error(kErrChanged).message(),
                                                base::Quote(node.Path), base::Quote(now->Path)))
                            .WithSentinel(kErrChanged));
    if (auto st = mover->Move(ctx, storage_path, name); !st)
      return base::Fail(base::Wrapf(st.error(), "antivirus: quarantine move {}", base::Quote(storage_path)));
    trashPath = avNormalizePath(name);
    if (auto st = store_->SoftDeleteAndRetag(ctx, node.ID, trashPath, pathkey::Hash(node.StorageID, trashPath),
                                             avNormalizePath(node.Path));
        !st)
      log_.Warn("antivirus: quarantine retag failed", {{"node", node.ID}, {"err", st.error()}});
    if (index_) (void)index_->DeleteNode(ctx, node.ID);
  } else {
    log_.Warn("antivirus: driver lacks move; infected file NOT quarantined", {{"node", node.ID}, {"path", node.Path}});
  }
  log_.Warn("antivirus: infected file detected",
            {{"node", node.ID}, {"path", node.Path}, {"signature", signature}, {"quarantined", moved}});
  if (notify_) {
    notify::Event e;
    e.Event = "file.infected";
    e.Severity = "warning";
    e.Body = node.Path;
    e.Meta = {{"signature", signature}, {"quarantined", moved}};
    if (moved) e.Meta["trash_path"] = trashPath;
    e.TS = base::Now();
    e.Node = notify::NodeRef{node.StorageID, node.Path, node.Name, node.Size};
    model::NotificationTarget t;
    t.Kind = moved ? "trash" : "file";
    t.Path = notify::CleanTargetPath(node.Path);
    e.Target = t;
    if (syspath::OpenWithOriginal(node.Path) && node.OwnerID) e.UserID = *node.OwnerID;
    if (auto sent = notify_->Send(ctx, e); !sent)
      log_.Warn("antivirus: file.infected send failed", {{"node", node.ID}, {"err", sent.error()}});
  }
  return base::Ok();
}

}  // namespace tavmo::antivirus
