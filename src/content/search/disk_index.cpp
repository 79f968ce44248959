#include "content/search/disk_index.h"

#include <filesystem>
#include <mutex>
#include <unordered_map>

#include "base/log.h"
#include "base/time.h"
#include "content/search/query.h"
#include "kit/namefold/namefold.h"

namespace tavmo::search {

namespace {

base::Logger Log() { return base::DefaultLogger(); }

}  // namespace

int64_t treeBytes(const std::string& dir) {
  std::error_code ec;
  int64_t total = 0;
  std::filesystem::recursive_directory_iterator it(dir, ec), end;
  if (ec) return 0;
  for (; it != end; it.increment(ec)) {
    if (ec) return 0;
    auto st = it->symlink_status(ec);
    if (ec) return 0;
    if (std::filesystem::is_directory(st)) continue;
    if (!std::filesystem::is_regular_file(st)) continue;
    auto size = it->file_size(ec);
    if (ec) return 0;
    total += static_cast<int64_t>(size);
  }
  return ec ? 0 : total;
}

void stampSchemaVersion(indexFile& f) {
  if (auto st = f.SetMeta(kSchemaKey, kIndexSchema); !st) {
    Log().Warn("could not stamp search index schema version", {{"err", st.error()}});
  }
  (void)f.SetMeta(kBuiltAtKey, base::FormatRFC3339(base::Now()));
}

doc docFor(const model::Node& node) {
  doc d;
  d.StorageID = node.StorageID;
  d.Name = namefold::Canonical(node.Name);
  d.Path = namefold::Canonical(node.Path);
  d.NameNorm = normalize(d.Name, true);
  d.PathNorm = normalize(d.Path, true);
  d.Mime = node.Mime;
  d.Type = node.Type;
  return d;
}

base::Result<std::shared_ptr<DiskIndex>> Open(const std::string& path, const std::string& dataDir) {
  auto ix = std::make_shared<DiskIndex>();
  if (path.empty()) return ix;
  ix->dataDir_ = dataDir;
  recoverInterrupted(path, dataDir);
  std::error_code ec;
  bool exists = std::filesystem::exists(std::filesystem::symlink_status(path, ec));
  ix->path_ = path;
  if (!exists) {
    ix->live_ = TRY(indexFile::Create(path));
    stampSchemaVersion(*ix->live_);
    return ix;
  }
  ix->live_ = TRY(indexFile::OpenExisting(path));
  if (auto found = ix->live_->Meta(kSchemaKey); found && *found != kIndexSchema) {
    ix->staleSchema_ = true;
    ix->foundSchema_ = found->empty() ? std::string(kUnstampedSchema) : *found;
    Log().Warn(
        "search: index document schema is out of date; separator-blind and typo-tolerant name matching cannot reach "
        "existing files until it is rebuilt",
        {{"found_schema", ix->foundSchema_}, {"want_schema", kIndexSchema}});
  }
  return ix;
}

DiskIndex::~DiskIndex() { (void)Close(); }

bool DiskIndex::Enabled() const {
  std::shared_lock lock(mu_);
  return live_ != nullptr;
}

bool DiskIndex::NeedsRebuild() const {
  std::shared_lock lock(mu_);
  return staleSchema_;
}

std::string DiskIndex::FoundSchema() const {
  std::shared_lock lock(mu_);
  return foundSchema_;
}

void DiskIndex::SetContentHook(ContentHook hook) {
  std::unique_lock lock(mu_);
  contentHook_ = std::move(hook);
}

void DiskIndex::markDirty(int64_t id) {
  if (dirty_) dirty_->insert(id);
}

void DiskIndex::dualWrite(const std::vector<int64_t>& ids, const std::function<base::Status(indexFile&)>& write) {
  if (pending_ == nullptr || ids.empty()) return;
  // Marking and writing under one lock: a rebuild batch checks the marks
  // under the same lock, so it never overwrites a newer live write.
  std::lock_guard lock(dirtyMu_);
  for (int64_t id : ids) markDirty(id);
  if (auto st = write(*pending_); !st) {
    Log().Warn("search: write to the index being rebuilt failed", {{"doc", ids.front()}, {"err", st.error()}});
  }
}

base::Status DiskIndex::writeDocsLocked(std::vector<std::pair<int64_t, doc>>& docs, bool carry) {
  if (!live_ || docs.empty()) return base::Ok();
  TRY(live_->Write(docs, carry));
  noteWrite();
  if (pending_ != nullptr) {
    std::vector<int64_t> ids;
    ids.reserve(docs.size());
    for (const auto& [id, d] : docs) ids.push_back(id);
    dualWrite(ids, [&docs](indexFile& f) {
      auto copy = docs;
      return f.Write(copy, false);
    });
  }
  return base::Ok();
}

base::Status DiskIndex::IndexNodes(const base::Context& ctx, const std::vector<model::Node>& nodes) {
  if (nodes.empty()) return base::Ok();
  std::lock_guard w(soonWrite_);
  std::vector<int64_t> ids;
  ids.reserve(nodes.size());
  for (const auto& n : nodes) ids.push_back(n.ID);
  dropSoonLocked(ids);
  return indexNodesNow(ctx, nodes);
}

void DiskIndex::IndexNodesSoon(const base::Context& ctx, std::vector<model::Node> nodes) {
  if (nodes.empty()) return;
  {
    std::shared_lock lock(mu_);
    if (!live_) return;
  }
  {
    std::lock_guard lock(soon_.mu);
    if (!soon_.stopping) {
      for (auto& n : nodes) soon_.nodes.push_back(std::move(n));
      if (!soon_.writer.joinable()) soon_.writer = std::thread([this] { soonLoop(); });
      soon_.cv.notify_all();
      return;
    }
  }
  // Closing: no writer takes them any more.
  (void)IndexNodes(ctx, nodes);
}

void DiskIndex::soonLoop() {
  std::unique_lock lock(soon_.mu);
  for (;;) {
    soon_.cv.wait(lock, [&] { return soon_.stopping || !soon_.nodes.empty(); });
    if (soon_.stopping) return;  // Close writes what waits
    soon_.cv.wait_for(lock, kSoonGather, [&] { return soon_.stopping || soon_.nodes.size() >= kSoonBatch; });
    if (soon_.stopping) return;
    lock.unlock();
    {
      auto [ctx, cancel] = base::WithTimeout(base::Background(), base::minutes(2));
      if (auto st = absorbSoon(ctx); !st) Log().Debug("search: index written files", {{"err", st.error()}});
      cancel();
    }
    lock.lock();
    soon_.cv.notify_all();
  }
}

base::Status DiskIndex::absorbSoon(const base::Context& ctx) {
  // Taken also when nothing waits: the writer may be writing nodes it took.
  std::lock_guard w(soonWrite_);
  return absorbSoonLocked(ctx);
}

base::Status DiskIndex::absorbSoonLocked(const base::Context& ctx) {
  std::vector<model::Node> waiting;
  {
    std::lock_guard lock(soon_.mu);
    waiting.swap(soon_.nodes);
  }
  if (waiting.empty()) return base::Ok();
  // A node given twice is written as it was given last.
  std::unordered_map<int64_t, size_t> last;
  for (size_t i = 0; i < waiting.size(); ++i) last[waiting[i].ID] = i;
  std::vector<model::Node> batch;
  batch.reserve(last.size());
  for (size_t i = 0; i < waiting.size(); ++i) {
    if (last[waiting[i].ID] == i) batch.push_back(std::move(waiting[i]));
  }
  base::Status out = base::Ok();
  for (size_t at = 0; at < batch.size(); at += kSoonBatch) {
    std::vector<model::Node> part(std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(at)),
                                  std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(
                                                              std::min(batch.size(), at + kSoonBatch))));
    if (auto st = indexNodesNow(ctx, part); !st && out) out = st;
  }
  return out;
}

void DiskIndex::dropSoonLocked(const std::vector<int64_t>& ids) {
  std::lock_guard lock(soon_.mu);
  if (soon_.nodes.empty() || ids.empty()) return;
  std::unordered_set<int64_t> gone(ids.begin(), ids.end());
  std::erase_if(soon_.nodes, [&](const model::Node& n) { return gone.contains(n.ID); });
}

void DiskIndex::WaitSoon() {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::minutes(2));
  (void)absorbSoon(ctx);
  cancel();
}

base::Status DiskIndex::indexNodesNow(const base::Context& ctx, const std::vector<model::Node>& nodes) {
  if (nodes.empty()) return base::Ok();
  ContentHook hook;
  std::vector<std::pair<int64_t, doc>> docs;
  {
    std::shared_lock lock(mu_);
    if (!live_) return base::Ok();
    hook = contentHook_;
    docs.reserve(nodes.size());
    for (const auto& n : nodes) docs.emplace_back(n.ID, docFor(n));
    TRY(writeDocsLocked(docs, true));
  }
  if (!hook) return base::Ok();
  std::vector<model::Node> changed;
  for (size_t i = 0; i < nodes.size(); i++) {
    const model::Node& n = nodes[i];
    if (n.Type == model::NodeTypeFile && n.ContentFingerprint() != docs[i].second.ContentSig) changed.push_back(n);
  }
  if (!changed.empty()) hook(ctx, std::move(changed));
  return base::Ok();
}

base::Status DiskIndex::IndexNode(const base::Context& ctx, const model::Node& node) {
  return IndexNodes(ctx, {node});
}

base::Status DiskIndex::DeleteNode(const base::Context&, int64_t node_id) {
  std::lock_guard w(soonWrite_);
  dropSoonLocked({node_id});
  std::shared_lock lock(mu_);
  if (!live_) return base::Ok();
  TRY(live_->Delete(node_id));
  noteWrite();
  dualWrite({node_id}, [node_id](indexFile& f) { return f.Delete(node_id); });
  return base::Ok();
}

base::Status DiskIndex::DeleteNodes(const base::Context&, const std::vector<int64_t>& node_ids) {
  std::lock_guard w(soonWrite_);
  dropSoonLocked(node_ids);
  std::shared_lock lock(mu_);
  if (!live_ || node_ids.empty()) return base::Ok();
  TRY(live_->Delete(node_ids));
  noteWrite();
  dualWrite(node_ids, [&node_ids](indexFile& f) { return f.Delete(node_ids); });
  return base::Ok();
}

IndexStats DiskIndex::Stats() {
  WaitSoon();
  IndexStats s;
  s.Rebuilding = rebuilding_.load();
  {
    std::lock_guard lock(lastMu_);
    s.LastRebuildAt = lastRebuildAt_;
    s.LastRebuildError = lastRebuildErr_;
  }
  std::shared_lock lock(mu_);
  s.NeedsRebuild = staleSchema_;
  if (live_) {
    if (auto n = live_->Count()) s.DocCount = *n;
    if (auto n = live_->CountType(model::NodeTypeFile)) s.Files = *n;
    if (auto n = live_->CountType(model::NodeTypeDir)) s.Folders = *n;
    if (auto at = live_->Meta(kBuiltAtKey)) s.LastBuilt = *at;
  }
  s.LastUpdated = s.LastBuilt;
  if (int64_t ns = lastWriteNs_.load(); ns > 0) {
    base::Time wrote{std::chrono::duration_cast<base::Time::duration>(std::chrono::nanoseconds(ns))};
    auto built = base::ParseRFC3339(s.LastBuilt);
    if (!built || wrote > *built) s.LastUpdated = base::FormatRFC3339(wrote);
  }
  if (!path_.empty()) s.SizeBytes = treeBytes(path_);
  return s;
}

base::Status DiskIndex::Close() {
  {
    std::lock_guard lock(soon_.mu);
    soon_.stopping = true;
    soon_.cv.notify_all();
  }
  if (soon_.writer.joinable() && soon_.writer.get_id() != std::this_thread::get_id()) soon_.writer.join();
  WaitSoon();
  std::unique_lock lock(mu_);
  closed_ = true;
  if (!live_) return base::Ok();
  base::Status st = live_->Close();
  live_.reset();
  return st;
}

}  // namespace tavmo::search
