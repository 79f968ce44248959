// Rebuilding the index beside the live one: the replacement is written in
// P.rebuilding from the catalogue while every live write reaches both,
// then swapped in by renaming directories (the live one moves to P.old).
// What a crash leaves beside P is repaired by the next Open.

#include <filesystem>
#include <thread>
#include <unordered_map>

#include "base/log.h"
#include "content/search/disk_index.h"
#include "kit/diskfree/diskfree.h"

namespace tavmo::search {

namespace {

namespace fs = std::filesystem;

base::Logger rebuildLog() { return base::DefaultLogger(); }

constexpr size_t kRebuildBatch = 500;
constexpr size_t kRebuildBytes = 8 << 20;
constexpr int64_t kListPage = 5000;

}  // namespace

base::Status removeIndexTree(const std::string& dir, const std::string& index, const std::string& dataDir) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(dir, ec))) return base::Ok();
  // Only a folder of ours beside the index: never the root, the data
  // directory or a folder that holds no index file.
  fs::path p = fs::path(dir).lexically_normal();
  // An empty folder holds nothing of anyone's.
  if (fs::is_directory(fs::symlink_status(p, ec)) && fs::is_empty(p, ec) && !ec) {
    fs::remove(p, ec);
    if (ec) return base::Fail(base::Errorf("search: remove {}: {}", dir, ec.message()));
    return base::Ok();
  }
  bool refused = index.empty() || p.empty() || p == p.root_path() ||
                 (!dataDir.empty() && fs::equivalent(p, dataDir, ec)) || fs::is_symlink(fs::symlink_status(p, ec)) ||
                 !fs::is_regular_file(fs::symlink_status(p / kIndexFile, ec));
  if (refused) {
    return base::Fail(base::Errorf("search: refusing to remove {}: it is not an index folder beside {}", dir, index));
  }
  fs::remove_all(p, ec);
  if (ec) return base::Fail(base::Errorf("search: remove {}: {}", dir, ec.message()));
  return base::Ok();
}

void recoverInterrupted(const std::string& p, const std::string& dataDir) {
  std::error_code ec;
  const std::string old = p + ".old", building = p + ".rebuilding";
  if (fs::exists(fs::symlink_status(old, ec))) {
    // A path that cannot be examined counts as present: nothing is moved
    // over it.
    fs::file_type live = fs::symlink_status(p, ec).type();
    if (live == fs::file_type::not_found) {
      fs::rename(old, p, ec);
      if (ec) {
        rebuildLog().Error(
            "search: could not restore the previous index after an interrupted swap; search will start from an empty "
            "index",
            {{"from", old}, {"err", ec.message()}});
      } else {
        rebuildLog().Warn("search: restored the previous index after an interrupted swap", {{"index", p}});
      }
    } else if (auto st = removeIndexTree(old, p, dataDir); !st) {
      rebuildLog().Warn("search: could not remove the retired index directory", {{"dir", old}, {"err", st.error()}});
    }
  }
  if (fs::exists(fs::symlink_status(building, ec))) {
    if (auto st = removeIndexTree(building, p, dataDir); !st) {
      rebuildLog().Warn("search: could not remove a half-built index left by an interrupted rebuild",
                 {{"dir", building}, {"err", st.error()}});
    } else {
      rebuildLog().Warn(
          "search: discarded a half-built index left by an interrupted rebuild; it will be rebuilt from scratch",
          {{"dir", building}});
    }
  }
}

bool DiskIndex::Rebuilding() const { return rebuilding_.load(); }

base::Status DiskIndex::startChecks() {
  if (!Enabled()) return base::Fail(ErrIndexDisabled);
  bool expected = false;
  if (!rebuilding_.compare_exchange_strong(expected, true)) return base::Fail(ErrRebuildInProgress);
  return base::Ok();
}

base::Status DiskIndex::StartRebuild(NodeLister lister, RebuildOptions opts) {
  TRY(startChecks());
  // The task keeps the index alive and is not awaited: Close during a
  // rebuild makes its swap fail, and shutdown does not wait for it.
  auto self = shared_from_this();
  std::thread([self, lister = std::move(lister), opts] {
    base::Status st = self->rebuildAndRecord(base::Background(), lister, opts);
    if (!st) {
      rebuildLog().Error("search: rebuild failed; the existing index is still serving queries",
                  {{"reason", opts.Reason}, {"err", st.error()}});
    }
    self->rebuilding_.store(false);
  }).detach();
  return base::Ok();
}

base::Status DiskIndex::Rebuild(const base::Context& ctx, const NodeLister& lister, const RebuildOptions& opts) {
  TRY(startChecks());
  base::Status st = rebuildAndRecord(ctx, lister, opts);
  rebuilding_.store(false);
  return st;
}

base::Status DiskIndex::RebuildAll(const base::Context& ctx, const NodeLister& lister) {
  return Rebuild(ctx, lister, RebuildOptions{false, false, "admin"});
}

base::Status DiskIndex::RebuildAllWithContent(const base::Context& ctx, const NodeLister& lister) {
  return Rebuild(ctx, lister, RebuildOptions{true, false, "admin"});
}

bool DiskIndex::AutoRebuildIfStale(NodeLister lister, bool autoRebuild) {
  if (!Enabled() || !NeedsRebuild()) return false;
  const std::string found = FoundSchema();
  if (!autoRebuild) {
    rebuildLog().Warn(
        "search: the index was built by an older tavmo and TAVMO_SEARCH_AUTO_REBUILD=0 is set; separator-blind and "
        "typo-tolerant name matching stay off for existing files",
        {{"found_schema", found}, {"want_schema", kIndexSchema}, {"action", "POST /api/admin/search/rebuild?content=1"}});
    return false;
  }
  rebuildLog().Info(
      "search: the index was built by an older tavmo; rebuilding it in the background. The current index keeps "
      "answering every query until the replacement is ready",
      {{"found_schema", found}, {"want_schema", kIndexSchema}});
  if (auto st = StartRebuild(std::move(lister), RebuildOptions{false, true, "schema-upgrade"}); !st) {
    rebuildLog().Warn("search: automatic rebuild did not start", {{"err", st.error()}});
    return false;
  }
  return true;
}

base::Status DiskIndex::rebuildAndRecord(const base::Context& ctx, const NodeLister& lister,
                                         const RebuildOptions& opts) {
  base::Status st = rebuild(ctx, lister, opts);
  std::lock_guard lock(lastMu_);
  lastRebuildAt_ = base::Now();
  lastRebuildErr_ = st ? std::string() : st.error().message();
  return st;
}

base::Status DiskIndex::ensureHeadroom(const std::string& p) {
  int64_t size = treeBytes(p);
  if (size <= 0) return base::Ok();
  std::string parent = fs::path(p).parent_path().string();
  if (parent.empty()) parent = ".";
  auto free = FreeBytes ? FreeBytes(parent) : diskfree::Free(parent);
  if (!free) {
    rebuildLog().Debug("search: could not measure free disk space; rebuilding anyway", {{"err", free.error()}});
    return base::Ok();
  }
  uint64_t need = static_cast<uint64_t>(4.0 * static_cast<double>(size)) + (64ull << 20);
  if (*free < need) {
    return base::Fail(base::Errorf("{}: the current index is {} bytes and a rebuild needs about {} bytes free on {}, "
                                   "but only {} are available",
                                   ErrNoHeadroom.message(), size, need, parent, *free)
                          .WithSentinel(ErrNoHeadroom));
  }
  rebuildLog().Info("search: building a replacement index alongside the current one",
             {{"current_index_bytes", size}, {"free_bytes", *free}});
  return base::Ok();
}

base::Status DiskIndex::rebuild(const base::Context& ctx, const NodeLister& lister, const RebuildOptions& opts) {
  const auto began = std::chrono::steady_clock::now();
  std::string p;
  ContentHook hook;
  {
    std::shared_lock lock(mu_);
    p = path_;
    hook = contentHook_;
    if (!live_ || p.empty()) return base::Fail(ErrIndexDisabled);
  }
  TRY(ensureHeadroom(p));
  const std::string building = p + ".rebuilding";
  if (auto st = removeIndexTree(building, p, dataDir_); !st) {
    return base::Fail(base::Wrapf(st.error(), "search: rebuild: clear {}", building));
  }
  auto made = indexFile::Create(building);
  if (!made) return base::Fail(base::Wrap(made.error(), "search: rebuild: create replacement index"));
  std::unique_ptr<indexFile> replacement = std::move(*made);
  stampSchemaVersion(*replacement);
  {
    std::unique_lock lock(mu_);
    pending_ = replacement.get();
    std::lock_guard dl(dirtyMu_);
    dirty_.emplace();
  }
  bool swapped = false;
  struct abandon {
    DiskIndex& ix;
    std::unique_ptr<indexFile>& replacement;
    const std::string& building;
    const std::string& p;
    bool& swapped;
    ~abandon() {
      if (swapped) return;
      {
        std::unique_lock lock(ix.mu_);
        ix.pending_ = nullptr;
        std::lock_guard dl(ix.dirtyMu_);
        ix.dirty_.reset();
      }
      if (replacement) (void)replacement->Close();
      replacement.reset();
      std::error_code ec;
      fs::remove_all(building, ec);
      if (ec) {
        rebuildLog().Warn("search: could not remove the abandoned replacement index", {{"dir", building}, {"err", ec.message()}});
      }
    }
  } cleanup{*this, replacement, building, p, swapped};

  size_t written = 0, kept = 0;
  std::vector<model::Node> queued;
  std::unordered_map<int64_t, doc> batch;
  size_t bytes = 0;
  auto isDirty = [this](int64_t id) { return dirty_ && dirty_->contains(id); };
  auto flush = [&]() -> base::Status {
    if (batch.empty()) return base::Ok();
    TRY(mem_.waitForRoom(ctx));
    std::lock_guard dl(dirtyMu_);
    std::vector<std::pair<int64_t, doc>> docs;
    docs.reserve(batch.size());
    for (auto& [id, d] : batch) {
      if (isDirty(id)) {
        kept++;
        written--;
        continue;
      }
      docs.emplace_back(id, std::move(d));
    }
    if (auto st = replacement->Write(docs, false); !st) {
      return base::Fail(base::Wrap(st.error(), "search: rebuild: write batch"));
    }
    batch.clear();
    bytes = 0;
    return base::Ok();
  };
  for (int64_t after = 0;;) {
    auto page = lister(ctx, after, kListPage);
    if (!page) return base::Fail(base::Wrap(page.error(), "search: rebuild: list nodes"));
    if (page->empty()) break;
    for (const auto& n : *page) {
      after = std::max(after, n.ID);
      if (ctx.Done()) return ctx.Err();
      {
        std::lock_guard dl(dirtyMu_);
        if (isDirty(n.ID)) {
          kept++;
          continue;
        }
      }
      doc d = docFor(n);
      {
        std::shared_lock lock(mu_);
        if (live_) std::tie(d.Content, d.ContentSig) = live_->StoredContent(n.ID);
      }
      bytes += d.Content.size() + d.Path.size() + d.Name.size();
      if (hook && n.Type == model::NodeTypeFile &&
          (opts.ReExtract || (opts.ExtractMissing && n.ContentFingerprint() != d.ContentSig))) {
        queued.push_back(n);
      }
      batch[n.ID] = std::move(d);
      written++;
      if (batch.size() >= kRebuildBatch || bytes >= kRebuildBytes) TRY(flush());
    }
    if (static_cast<int64_t>(page->size()) < kListPage) break;
  }
  TRY(flush());
  auto count = replacement->Count();
  if (!count) return base::Fail(base::Wrap(count.error(), "search: rebuild: count replacement documents"));
  if (written > 0 && *count == 0) {
    return base::Fail(base::Errorf(
        "search: rebuild: replacement index is empty after writing {} documents; refusing to swap it in", written));
  }
  TRY(swap(replacement));
  swapped = true;
  {
    std::lock_guard dl(dirtyMu_);
    dirty_.reset();
  }
  if (auto st = removeIndexTree(p + ".old", p, dataDir_); !st) {
    rebuildLog().Warn("search: could not remove the retired index directory", {{"dir", p + ".old"}, {"err", st.error()}});
  }
  if (!queued.empty()) hook(ctx, std::move(queued));
  IndexStats stats = Stats();
  rebuildLog().Info("search: rebuilt index is live",
             {{"reason", opts.Reason},
              {"documents", *count},
              {"written", written},
              {"kept_from_live_writes", kept},
              {"content_extractions_queued", queued.size()},
              {"index_bytes", stats.SizeBytes},
              {"took", base::FormatDuration(std::chrono::duration_cast<base::Duration>(
                           std::chrono::steady_clock::now() - began))}});
  return base::Ok();
}

void DiskIndex::reopenLocked() {
  auto opened = indexFile::OpenExisting(path_);
  if (opened) {
    live_ = std::move(*opened);
    return;
  }
  rebuildLog().Error("search: could not reopen the index after a failed swap; falling back to SQL LIKE until restart",
              {{"index", path_}, {"err", opened.error()}});
  live_.reset();
}

base::Status DiskIndex::swap(std::unique_ptr<indexFile>& replacement) {
  std::unique_lock lock(mu_);
  pending_ = nullptr;
  if (closed_) return base::Fail(ErrClosedDuringRebuild);
  if (auto st = replacement->Close(); !st) return base::Fail(base::Wrap(st.error(), "search: rebuild: close replacement index"));
  replacement.reset();
  if (live_) {
    base::Status st = live_->Close();
    live_.reset();
    if (!st) return base::Fail(base::Wrap(st.error(), "search: rebuild: close live index"));
  }
  const std::string p = path_, old = p + ".old", building = p + ".rebuilding";
  std::error_code ec;
  (void)removeIndexTree(old, p, dataDir_);
  fs::rename(p, old, ec);
  if (ec) {
    reopenLocked();
    return base::Fail(base::Errorf("search: rebuild: retire live index: {}", ec.message()));
  }
  fs::rename(building, p, ec);
  if (ec) {
    std::error_code back;
    fs::rename(old, p, back);
    reopenLocked();
    return base::Fail(base::Errorf("search: rebuild: move replacement into place: {}", ec.message()));
  }
  auto opened = indexFile::OpenExisting(p);
  if (!opened) {
    std::error_code back;
    fs::remove_all(p, back);
    fs::rename(old, p, back);
    reopenLocked();
    return base::Fail(base::Wrap(opened.error(), "search: rebuild: open replacement index"));
  }
  live_ = std::move(*opened);
  staleSchema_ = false;
  foundSchema_.clear();
  return base::Ok();
}

}  // namespace tavmo::search
