#include "backends/filecache/filecache.h"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"
#include "lib/crypto/hash.h"
#include "kit/tempfile/tempfile.h"

namespace tavmo::filecache {

namespace fs = std::filesystem;

struct Entry::record {
  std::string key;
  int64_t size = 0;
  base::Time lastUsed;
  base::Time pinUntil;
  int refs = 0;
  bool filling = false;
  FillPtr fill;

  bool inUse(base::Time now) const { return refs > 0 || now < pinUntil; }
};

namespace {

constexpr base::Duration kRefusal = base::seconds(30);

std::string trimQuotes(std::string_view s) { return std::string(base::Trim(s, "\"'")); }

// A cache entry's file name: "<digits>-<16 hex>.bin".
bool entryName(std::string_view name) {
  if (!name.ends_with(".bin")) return false;
  name.remove_suffix(4);
  auto dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos) return false;
  for (size_t i = 0; i < dash; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  std::string_view hex = name.substr(dash + 1);
  if (hex.size() != 16) return false;
  return std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool removeFile(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
  return !ec || ec == std::errc::no_such_file_or_directory;
}

// Counts every byte written into the fill's progress.
class progressWriter final : public base::Writer {
 public:
  progressWriter(base::File& f, Fill& fill) : f_(f), fill_(fill) {}
  base::Status Write(std::string_view data) override {
    TRY(f_.Write(data));
    fill_.add(static_cast<int64_t>(data.size()));
    return base::Ok();
  }

 private:
  base::File& f_;
  Fill& fill_;
};

// The cache file (or a limit over it); closing releases the entry.
class pinnedReader final : public base::ReadCloser {
 public:
  pinnedReader(std::unique_ptr<base::File> f, int64_t limit, std::unique_ptr<Entry> e)
      : f_(std::move(f)), left_(limit), e_(std::move(e)) {}
  ~pinnedReader() override { (void)Close(); }
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (!f_) return base::Fail(base::kErrClosed);
    if (left_ == 0) return size_t{0};
    if (left_ > 0) n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), left_));
    size_t got = TRY(f_->Read(buf, n));
    if (left_ > 0) left_ -= static_cast<int64_t>(got);
    return got;
  }
  base::Status Close() override {
    if (!f_) return base::Ok();
    auto st = f_->Close();
    f_.reset();
    if (e_) e_->Release();
    return st;
  }

 private:
  std::unique_ptr<base::File> f_;
  int64_t left_;  // < 0: no limit
  std::unique_ptr<Entry> e_;
};

}  // namespace

std::string Signature(std::string_view etag, int64_t size, base::Time mtime) {
  std::string e = trimQuotes(etag);
  if (!e.empty()) return "e" + e;
  if (size <= 0 && base::IsZero(mtime)) return "";
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(mtime.time_since_epoch()).count();
  return fmt::format("s{}-m{}", size, secs);
}

std::string Key(int64_t node_id, std::string_view signature) {
  if (node_id <= 0 || signature.empty()) return "";
  return fmt::format("{}-{}", node_id, crypto::Sha256Hex(signature).substr(0, 16));
}

// ---- Fill ----

int Fill::Percent() const {
  if (total_ <= 0) return 0;
  int64_t p = written_.load() * 100 / total_;
  return static_cast<int>(std::clamp<int64_t>(p, 0, 99));
}

bool Fill::Done() const {
  std::lock_guard lk(mu_);
  return finished_;
}

std::optional<base::Error> Fill::Err() const {
  std::lock_guard lk(mu_);
  return err_;
}

void Fill::finish(std::optional<base::Error> err) {
  {
    std::lock_guard lk(mu_);
    err_ = std::move(err);
    finished_ = true;
  }
  cv_.notify_all();
}

base::Status Fill::Wait(const base::Context& ctx) const {
  std::unique_lock lk(mu_);
  auto reg = ctx.OnCancel([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  cv_.wait(lk, [&] { return finished_ || ctx.Done(); });
  bool finished = finished_;
  auto err = err_;
  lk.unlock();
  reg.Unregister();
  if (finished) {
    if (err) return base::Fail(*err);
    return base::Ok();
  }
  return ctx.Err();
}

// ---- Entry ----

Entry::~Entry() { Release(); }

int64_t Entry::Size() const {
  std::lock_guard lk(c_->mu_);
  return rec_->size;
}

fs::path Entry::Path() const { return c_->pathFor(rec_->key); }

void Entry::Release() {
  if (done_.exchange(true)) return;
  c_->release(*rec_);
}

base::Result<Stream> Entry::Reader() { return RangeReader(0, -1); }

base::Result<Stream> Entry::RangeReader(int64_t offset, int64_t length) {
  if (offset < 0) {
    Release();
    return base::Fail(base::Errorf("filecache: negative offset {}", offset));
  }
  auto f = base::File::Open(Path());
  if (!f) {
    Release();
    return base::Fail(f.error());
  }
  if (offset > 0) {
    if (auto s = (*f)->Seek(offset, base::Whence::kStart); !s) {
      (void)(*f)->Close();
      Release();
      return base::Fail(s.error());
    }
  }
  // The hold moves to the stream.
  auto moved = std::unique_ptr<Entry>(new Entry(c_, rec_));
  if (done_.exchange(true)) moved->done_ = true;
  return Stream(new pinnedReader(std::move(*f), length < 0 ? -1 : length, std::move(moved)));
}

// ---- Cache ----

std::shared_ptr<Cache> Cache::New(fs::path dir, int64_t min_size, int64_t max_bytes, int64_t slow_bps,
                                  base::Duration pin_ttl, base::Context root,
                                  std::shared_ptr<const ReadSpeed> meter) {
  auto c = std::shared_ptr<Cache>(new Cache());
  c->dir_ = std::move(dir);
  c->minSize_ = min_size > 0 ? min_size : kDefaultMinSize;
  c->maxBytes_ = max_bytes > 0 ? max_bytes : kDefaultMaxBytes;
  c->slowBPS_ = slow_bps > 0 ? slow_bps : kDefaultSlowBPS;
  c->pinTTL_ = pin_ttl > base::Duration::zero() ? pin_ttl : kDefaultPinTTL;
  c->meter_ = std::move(meter);
  auto [ctx, cancel] = base::WithCancel(root);
  c->root_ = ctx;
  c->cancelRoot_ = cancel;
  c->load();
  return c;
}

Cache::~Cache() { Close(); }

void Cache::Close() {
  if (cancelRoot_) cancelRoot_();
  std::unique_lock lk(mu_);
  copiesDone_.wait(lk, [this] { return copies_ == 0; });
}

fs::path Cache::pathFor(const std::string& key) const { return dir_ / (key + ".bin"); }

void Cache::load() {
  if (!Enabled()) return;
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec) return;
  base::Time now = base::Now();
  for (const auto& e : it) {
    if (e.is_directory(ec)) continue;
    std::string name = e.path().filename().string();
    if (name.size() > 5 && name.starts_with(".tmp-")) {
      removeFile(e.path());
      continue;
    }
    if (!entryName(name)) continue;
    struct stat sb {};
    if (::stat(e.path().c_str(), &sb) != 0) continue;
    auto rec = std::make_shared<record>();
    rec->key = name.substr(0, name.size() - 4);
    rec->size = sb.st_size;
    base::Time mt(std::chrono::seconds(sb.st_mtim.tv_sec) + std::chrono::nanoseconds(sb.st_mtim.tv_nsec));
    rec->lastUsed = mt > now ? now : mt;
    total_ += rec->size;
    records_[rec->key] = std::move(rec);
  }
}

int64_t Cache::Bytes() const {
  std::lock_guard lk(mu_);
  return total_;
}

size_t Cache::Len() const {
  std::lock_guard lk(mu_);
  return records_.size();
}

bool Cache::Slow(int64_t storage_id, bool flagged) const {
  ReadStat st;
  if (meter_) {
    if (auto s = meter_->StatAbove(storage_id, kMinSampleBytes)) st = *s;
  }
  double bps = st.BytesPerSec, slow = static_cast<double>(slowBPS_);
  if (st.Samples >= 3 && bps >= 2 * slow) return false;
  if (flagged) return true;
  if (st.Samples >= 3) return bps < slow;
  return false;
}

bool Cache::Qualifies(int64_t storage_id, int64_t size, bool flagged) const {
  return Enabled() && size >= minSize_ && Slow(storage_id, flagged);
}

bool Cache::Ready(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = records_.find(key);
  if (it == records_.end() || it->second->filling) return false;
  base::Time now = base::Now();
  it->second->lastUsed = now;
  it->second->pinUntil = now + pinTTL_;
  return true;
}

FillPtr Cache::Filling(const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = records_.find(key);
  if (it == records_.end() || !it->second->filling) return nullptr;
  return it->second->fill;
}

std::unique_ptr<Entry> Cache::Acquire(const std::string& key) {
  if (!Enabled() || key.empty()) return nullptr;
  std::lock_guard lk(mu_);
  auto it = records_.find(key);
  if (it == records_.end() || it->second->filling) return nullptr;
  ++it->second->refs;
  it->second->lastUsed = base::Now();
  return std::unique_ptr<Entry>(new Entry(shared_from_this(), it->second));
}

void Cache::release(record& rec) {
  std::lock_guard lk(mu_);
  if (rec.refs > 0) --rec.refs;
}

bool Cache::evictLocked(int64_t size) {
  if (total_ + size <= maxBytes_) return true;
  if (size > maxBytes_) return false;
  base::Time now = base::Now();
  std::vector<std::shared_ptr<record>> cands;
  for (const auto& [k, r] : records_) {
    if (!r->filling && !r->inUse(now)) cands.push_back(r);
  }
  std::stable_sort(cands.begin(), cands.end(), [](const auto& a, const auto& b) { return a->lastUsed < b->lastUsed; });
  for (const auto& r : cands) {
    if (total_ + size <= maxBytes_) return true;
    if (!removeFile(pathFor(r->key))) continue;
    total_ -= r->size;
    records_.erase(r->key);
  }
  return total_ + size <= maxBytes_;
}

void Cache::pruneFailuresLocked() {
  if (failUntil_.size() < 64) return;
  base::Time now = base::Now();
  std::erase_if(failUntil_, [&](const auto& kv) { return kv.second <= now; });
}

base::Result<FillPtr> Cache::StartOrGet(const base::Context& ctx, const std::string& key, int64_t size,
                                        OpenFunc open) {
  if (!Enabled() || key.empty() || size <= 0) return base::Fail(ErrNoRoom);
  std::shared_ptr<record> rec;
  FillPtr fill;
  {
    std::lock_guard lk(mu_);
    base::Time now = base::Now();
    if (auto it = records_.find(key); it != records_.end()) {
      if (it->second->filling) return it->second->fill;
      it->second->lastUsed = now;
      auto done = std::make_shared<Fill>(size);
      done->add(size);
      done->finish(std::nullopt);
      return done;
    }
    if (auto it = failUntil_.find(key); it != failUntil_.end()) {
      if (now < it->second) return base::Fail(ErrNoRoom);
      failUntil_.erase(it);
    }
    if (!evictLocked(size)) return base::Fail(ErrNoRoom);
    fill = std::make_shared<Fill>(size);
    rec = std::make_shared<record>();
    rec->key = key;
    rec->size = size;
    rec->lastUsed = now;
    rec->refs = 1;
    rec->filling = true;
    rec->fill = fill;
    records_[key] = rec;
    total_ += size;
    ++copies_;
  }
  // The caller's values, the server's cancellation: a client that goes
  // away does not stop the copy, shutdown does.
  auto [copyCtx, cancel] = base::WithCancel(base::WithoutCancel(ctx));
  auto reg = root_.OnCancel(cancel);
  if (root_.Done()) cancel();
  // Close waits for this task, so it may use the cache without owning it.
  try {
    std::thread([this, copyCtx, cancel, reg, rec, fill, open = std::move(open)]() mutable {
      run(copyCtx, rec, fill, std::move(open));
      reg.Unregister();
      cancel();
      std::lock_guard lk(mu_);
      --copies_;
      copiesDone_.notify_all();
    }).detach();
  } catch (const std::exception& e) {
    reg.Unregister();
    cancel();
    run(copyCtx, rec, fill, [err = std::string(e.what())](const base::Context&) -> base::Result<Stream> {
      return base::Fail(base::Errorf("filecache: cannot start the copy: {}", err));
    });
    std::lock_guard lk(mu_);
    --copies_;
    copiesDone_.notify_all();
    return base::Fail(ErrNoRoom);
  }
  return fill;
}

base::Status Cache::fetch(const base::Context& ctx, const record& rec, Fill& fill, const OpenFunc& open) {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) return base::Fail(base::ErrnoError("mkdir", dir_.string(), ec.value()));
  ::chmod(dir_.c_str(), 0755);
  auto tmp = TRY(tempfile::Create(dir_, ".tmp-", ""));
  tempfile::Remover cleanup(tmp.Path);
  auto src = open(ctx);
  if (!src) {
    (void)tmp.File->Close();
    return base::Fail(src.error());
  }
  progressWriter pw(*tmp.File, fill);
  auto n = base::Copy(ctx, pw, **src);
  (void)(*src)->Close();
  if (!n) {
    (void)tmp.File->Close();
    return base::Fail(n.error());
  }
  if (*n != rec.size) {
    (void)tmp.File->Close();
    return base::Fail(base::Error(fmt::format("{}: declared {}, fetched {}", ErrChangedSize.message(), rec.size, *n))
                          .WithSentinel(ErrChangedSize));
  }
  TRY(tmp.File->Close());
  fs::rename(tmp.Path, pathFor(rec.key), ec);
  if (ec) return base::Fail(base::ErrnoError("rename", tmp.Path.string(), ec.value()));
  cleanup.Keep();
  return base::Ok();
}

void Cache::run(base::Context ctx, std::shared_ptr<record> rec, FillPtr fill, OpenFunc open) {
  base::Status st = base::Ok();
  try {
    st = fetch(ctx, *rec, *fill, open);
  } catch (const std::exception& e) {
    st = base::Fail(base::Errorf("filecache: copy failed: {}", e.what()));
  } catch (...) {
    st = base::Fail(base::Error("filecache: copy failed"));
  }
  {
    std::lock_guard lk(mu_);
    rec->filling = false;
    if (rec->refs > 0) --rec->refs;
    if (!st) {
      if (auto it = records_.find(rec->key); it != records_.end() && it->second == rec) records_.erase(it);
      total_ -= rec->size;
      pruneFailuresLocked();
      failUntil_[rec->key] = base::Now() + kRefusal;
    } else {
      rec->lastUsed = base::Now();
    }
    rec->fill = nullptr;
  }
  fill->finish(st ? std::nullopt : std::optional<base::Error>(st.error()));
}

bool Cache::Drop(const std::string& key) {
  if (!Enabled() || key.empty()) return false;
  std::lock_guard lk(mu_);
  auto it = records_.find(key);
  if (it == records_.end() || it->second->filling || it->second->inUse(base::Now())) return false;
  if (!removeFile(pathFor(key))) return false;
  total_ -= it->second->size;
  records_.erase(it);
  return true;
}

}  // namespace tavmo::filecache
