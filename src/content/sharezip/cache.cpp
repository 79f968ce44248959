#include "content/sharezip/cache.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "backends/storage/storage.h"
#include "base/log.h"
#include "base/strings.h"
#include "content/zipstream/zipstream.h"
#include "kit/diskfree/diskfree.h"
#include "kit/tempfile/tempfile.h"
#include "lib/crypto/hash.h"

namespace tavmo::sharezip {

namespace fs = std::filesystem;

int Gen::Percent() const {
  if (Total <= 0) return 99;
  int64_t p = done_.load() * 100 / Total;
  return static_cast<int>(std::clamp<int64_t>(p, 0, 99));
}

bool Gen::Finished() const {
  std::lock_guard lock(mu_);
  return finished_;
}

base::Status Gen::Wait(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  while (!finished_) {
    if (ctx.Done()) return ctx.Err();
    cv_.wait_for(lock, std::chrono::milliseconds(100));
  }
  if (err_) return base::Fail(*err_);
  return base::Ok();
}

void Gen::finish(std::optional<base::Error> err) {
  {
    std::lock_guard lock(mu_);
    err_ = std::move(err);
    finished_ = true;
  }
  cv_.notify_all();
}

std::string Signature(const std::vector<File>& files) {
  std::vector<const File*> sorted;
  sorted.reserve(files.size());
  for (const auto& f : files) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const File* a, const File* b) { return a->Rel < b->Rel; });
  crypto::Hasher h = crypto::Hasher::Md5();
  for (const File* f : sorted) {
    std::string line = f->Rel;
    line.push_back('\0');
    line += std::to_string(f->Size);
    line.push_back('\0');
    line += std::to_string(base::UnixSeconds(f->Mtime));
    line.push_back('\n');
    (void)h.Write(line);
  }
  return base::HexEncode(h.Sum()).substr(0, 16);
}

namespace {

int64_t totalSize(const std::vector<File>& files) {
  int64_t n = 0;
  for (const auto& f : files) n += std::max<int64_t>(f.Size, 0);
  return n;
}

// "<node>-<16 hex digits>.zip": the node id, or none.
std::optional<int64_t> archiveNode(const std::string& name) {
  auto dash = name.find('-');
  if (dash == 0 || dash == std::string::npos || name.size() != dash + 1 + 16 + 4 || !name.ends_with(".zip"))
    return std::nullopt;
  for (size_t i = 0; i < dash; ++i)
    if (name[i] < '0' || name[i] > '9') return std::nullopt;
  for (size_t i = dash + 1; i < dash + 17; ++i)
    if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f'))) return std::nullopt;
  int64_t id = 0;
  for (size_t i = 0; i < dash; ++i) {
    if (id > (INT64_MAX - 9) / 10) return std::nullopt;
    id = id * 10 + (name[i] - '0');
  }
  return id;
}

constexpr int kBuildsAtOnce = 2;
constexpr auto kGateEvery = std::chrono::seconds(5);
constexpr auto kTempGrace = std::chrono::hours(1);
constexpr int kMaxTooLarge = 100000;

}  // namespace

base::Result<std::vector<DirShare>> ActiveShares::Refresh(const base::Context& ctx) {
  std::lock_guard call(call_);
  auto list = TRY(list_(ctx));
  snapshot next;
  for (const auto& s : list) next.nodes.insert(s.NodeID);
  next.at = base::Now();
  next.ok = true;
  std::lock_guard lock(mu_);
  last_ = std::move(next);
  return list;
}

ActiveShares::snapshot ActiveShares::Snapshot() const {
  std::lock_guard lock(mu_);
  return last_;
}

Cache::Cache(fs::path dir) : dir_(std::move(dir)) {
  std::tie(root_, stop_) = base::WithCancel(base::Background());
}

Cache::~Cache() {
  stop_();
  slotFreed_.notify_all();
  tasks_.Wait();
}

void Cache::Track(std::shared_ptr<ActiveShares> active) {
  std::lock_guard lock(mu_);
  active_ = std::move(active);
}

base::Result<Cache::plan> Cache::Plan(const base::Context& ctx, storage::Driver& d, std::string_view folder,
                                      int64_t node_id, const Keep& keep) const {
  auto files = TRY(CollectFiles(ctx, d, folder));
  if (keep) std::erase_if(files, [&](const File& f) { return !keep(f.Path); });
  plan p;
  p.archive = dir_ / fmt::format("{}-{}.zip", node_id, Signature(files));
  p.files = std::move(files);
  return p;
}

std::optional<int64_t> Cache::Cached(const fs::path& archive) const {
  std::error_code ec;
  auto st = fs::status(archive, ec);
  if (ec || !fs::is_regular_file(st)) return std::nullopt;
  auto size = fs::file_size(archive, ec);
  if (ec) return std::nullopt;
  return static_cast<int64_t>(size);
}

std::shared_ptr<Gen> Cache::StartOrGet(const fs::path& archive, std::vector<File> files, int64_t node_id,
                                       std::shared_ptr<storage::Driver> d) {
  std::lock_guard lock(mu_);
  if (auto it = gens_.find(archive); it != gens_.end()) return it->second;
  auto gen = std::make_shared<Gen>(static_cast<int64_t>(files.size()));
  if (Cached(archive)) {
    gen->done_ = gen->Total;
    gen->finish(std::nullopt);
    return gen;
  }
  if (BuildMaxBytes > 0 && totalSize(files) > BuildMaxBytes) {
    gen->finish(base::Wrap(base::Error(ErrOverBuildCeiling), fmt::format("{} bytes", BuildMaxBytes)));
    return gen;
  }
  gens_[archive] = gen;
  tasks_.Go("sharezip build", [this, archive, files = std::move(files), node_id, d = std::move(d), gen]() mutable {
    run(archive, std::move(files), node_id, std::move(d), gen);
  });
  return gen;
}

void Cache::run(fs::path archive, std::vector<File> files, int64_t node_id, std::shared_ptr<storage::Driver> d,
                std::shared_ptr<Gen> gen) {
  fs::path held;
  bool slot = false;
  auto done = [&](std::optional<base::Error> err) {
    {
      std::lock_guard lock(mu_);
      if (!held.empty()) tmps_.erase(held);
    }
    if (slot) giveSlot();
    gen->finish(std::move(err));
    std::lock_guard lock(mu_);
    if (auto it = gens_.find(archive); it != gens_.end() && it->second == gen) gens_.erase(it);
  };
  base::Time started = base::Now();
  if (auto st = takeSlot(); !st) return done(st.error());
  slot = true;
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) return done(base::Errorf("sharezip: make {}: {}", dir_.string(), ec.message()));
  // The folder's size bounds what the archive needs (stored data plus
  // headers, deflate never grows much past it).
  int64_t need = totalSize(files) + 64 * 1024 + static_cast<int64_t>(files.size()) * 256;
  if (auto free = diskfree::Free(dir_.string()); free && static_cast<int64_t>(*free) < need)
    return done(base::Wrap(base::Error(ErrNoSpace), fmt::format("{} bytes needed, {} free in {}", need, *free, dir_.string())));
  auto temp = tempfile::Create(dir_, ".tmp-", ".zip", 0644);
  if (!temp) return done(temp.error());
  tempfile::Remover remove(temp->Path);
  {
    std::lock_guard lock(mu_);
    tmps_.insert(temp->Path);
    held = temp->Path;
  }

  std::vector<zipstream::Member> members;
  members.reserve(files.size());
  for (const auto& f : files) {
    zipstream::Member m;
    m.Name = f.Rel;
    m.Size = f.Size;
    m.Mtime = f.Mtime;
    m.Open = [d, path = f.Path](const base::Context& c) { return d->Read(c, path); };
    members.push_back(std::move(m));
  }
  zipstream::Options o;
  o.onMember = [&](const zipstream::Member&) { gen->done_++; };
  o.onSkip = [&](const zipstream::Skip& s) {
    gen->done_++;
    base::DefaultLogger().Warn("sharezip: member left out", {{"entry", s.Name}, {"err", s.Err}});
  };
  o.check = [&]() -> base::Status {
    if (shareGone(node_id, started)) return base::Fail(ErrAbandoned);
    return base::Ok();
  };
  o.every = kGateEvery;
  auto [skips, written] = zipstream::Write(root_, *temp->File, members, o);
  if (!written) {
    (void)temp->File->Close();
    return done(written.error());
  }
  if (auto closed = temp->File->Close(); !closed) return done(closed.error());
  fs::rename(temp->Path, archive, ec);
  if (ec) return done(base::Errorf("sharezip: keep {}: {}", archive.string(), ec.message()));
  remove.Keep();
  pruneOld(node_id, archive);
  done(std::nullopt);
}

base::Status Cache::takeSlot() {
  std::unique_lock lock(mu_);
  while (building_ >= kBuildsAtOnce) {
    if (root_.Done()) return root_.Err();
    slotFreed_.wait_for(lock, std::chrono::milliseconds(200));
  }
  if (root_.Done()) return root_.Err();
  ++building_;
  return base::Ok();
}

void Cache::giveSlot() {
  {
    std::lock_guard lock(mu_);
    --building_;
  }
  slotFreed_.notify_one();
}

bool Cache::shareGone(int64_t node_id, base::Time started) const {
  std::shared_ptr<ActiveShares> active;
  {
    std::lock_guard lock(mu_);
    active = active_;
  }
  if (!active) return false;
  auto snap = active->Snapshot();
  return snap.ok && snap.at > started && !snap.nodes.contains(node_id);
}

bool Cache::busy(const fs::path& p) const { return gens_.contains(p) || tmps_.contains(p); }

base::Result<bool> Cache::Warm(const base::Context& ctx, std::shared_ptr<storage::Driver> d, std::string_view folder,
                               int64_t node_id, const Keep& keep) {
  if (!Enabled()) return false;
  auto p = TRY(Plan(ctx, *d, folder, node_id, keep));
  if (Cached(p.archive)) return false;
  if (WarmMaxBytes > 0 && totalSize(p.files) > WarmMaxBytes) return base::Fail(ErrOverWarmCeiling);
  auto gen = StartOrGet(p.archive, std::move(p.files), node_id, std::move(d));
  TRY(gen->Wait(ctx));
  return true;
}

std::pair<int64_t, int64_t> Cache::Sweep() {
  if (!Enabled()) return {0, 0};
  std::shared_ptr<ActiveShares> active;
  {
    std::lock_guard lock(mu_);
    active = active_;
  }
  if (!active) return {0, 0};
  auto snap = active->Snapshot();
  if (!snap.ok) return {0, 0};
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec) return {0, 0};
  auto now = fs::file_time_type::clock::now();
  int64_t removed = 0, freed = 0;
  for (const auto& e : it) {
    std::error_code st;
    if (e.is_directory(st) || st) continue;
    auto mtime = e.last_write_time(st);
    if (st) continue;
    auto size = e.file_size(st);
    if (st) continue;
    std::string name = e.path().filename().string();
    bool drop = false;
    if (name.starts_with(".tmp-")) {
      std::lock_guard lock(mu_);
      drop = !busy(e.path()) && now - mtime >= kTempGrace;
    } else if (auto node = archiveNode(name)) {
      std::lock_guard lock(mu_);
      if (busy(e.path())) continue;
      bool expired = MaxAge > base::Duration::zero() && now - mtime > MaxAge;
      drop = expired || !snap.nodes.contains(*node);
    }
    if (!drop) continue;
    std::error_code rm;
    if (fs::remove(e.path(), rm) && !rm) {
      ++removed;
      freed += static_cast<int64_t>(size);
    }
  }
  return {removed, freed};
}

Warmer::Warmer(std::shared_ptr<Cache> cache, ShareList list, Resolver resolver, base::Duration interval, LogLine logf)
    : cache_(std::move(cache)),
      active_(list ? std::make_shared<ActiveShares>(std::move(list)) : nullptr),
      resolver_(std::move(resolver)),
      interval_(interval > base::Duration::zero() ? interval : std::chrono::seconds(300)),
      logf_(logf ? std::move(logf) : [](const std::string&) {}) {
  if (cache_ && active_) cache_->Track(active_);
}

Warmer::~Warmer() {
  if (stop_) stop_();
  tasks_.Wait();
}

void Warmer::Start(const base::Context& ctx) {
  if (!cache_ || !cache_->Enabled() || !active_ || !resolver_ || stop_) return;
  auto [run, stop] = base::WithCancel(ctx);
  stop_ = stop;
  base::Duration period = std::min<base::Duration>(interval_, std::chrono::seconds(60));
  tasks_.Go("sharezip refresh", [this, run, period] {
    while (base::Sleep(run, period)) {
      if (auto r = active_->Refresh(run); !r && !run.Done())
        logf_(fmt::format("sharezip warmer: share refresh failed: {}", r.error().message()));
    }
  });
  tasks_.Go("sharezip warm", [this, run] {
    do {
      RunOnce(run);
    } while (base::Sleep(run, interval_));
  });
}

void Warmer::RunOnce(const base::Context& ctx) {
  if (!active_) return;
  auto list = active_->Refresh(ctx);
  if (!list) {
    logf_(fmt::format("sharezip warmer: list failed: {}", list.error().message()));
    return;
  }
  if (auto [n, bytes] = cache_->Sweep(); n > 0)
    logf_(fmt::format("sharezip warmer: swept {} dead folder-share zip(s), freed {} bytes", n, bytes));
  std::set<int64_t> seen;
  int built = 0;
  for (const auto& s : *list) {
    seen.insert(s.NodeID);
    if (ctx.Done()) return;
    auto d = resolver_(s.StorageID);
    if (!d || !*d) continue;
    auto warmed = cache_->Warm(ctx, *d, s.Path, s.NodeID, s.Keep);
    if (warmed) {
      if (*warmed) ++built;
      continue;
    }
    if (base::Is(warmed.error(), ErrAbandoned)) continue;
    if (base::Is(warmed.error(), ErrOverWarmCeiling)) {
      if (!tooLarge_.contains(s.NodeID) && tooLarge_.size() < kMaxTooLarge) {
        tooLarge_.insert(s.NodeID);
        logf_(fmt::format("sharezip warmer: node {} is over the warm ceiling ({} bytes); its archive builds on demand",
                          s.NodeID, cache_->WarmMaxBytes));
      }
      continue;
    }
    if (ctx.Done()) return;
    logf_(fmt::format("sharezip warmer: warm node {} failed: {}", s.NodeID, warmed.error().message()));
  }
  std::erase_if(tooLarge_, [&](int64_t id) { return !seen.contains(id); });
  if (built > 0) logf_(fmt::format("sharezip warmer: (re)generated {} folder-share zip(s)", built));
}

void Cache::pruneOld(int64_t node_id, const fs::path& keep) const {
  std::string prefix = fmt::format("{}-", node_id);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir_, ec)) {
    std::string name = e.path().filename().string();
    if (e.path() == keep || !name.starts_with(prefix) || !name.ends_with(".zip")) continue;
    std::error_code rm;
    fs::remove(e.path(), rm);
  }
}

}  // namespace tavmo::sharezip
