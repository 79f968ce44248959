#include "content/filebody/filebody.h"
#include "catalogue/db/store.h"

#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kit/pathkey/pathkey.h"

namespace tavmo::filebody {

namespace {

constexpr base::Duration kSlowFlagFor = base::seconds(30);

template <class... Args>
base::Error transferring(fmt::format_string<Args...> f, Args&&... args) {
  return base::Error(std::string(ErrStillTransferring.message()) + ": " + fmt::format(f, std::forward<Args>(args)...))
      .WithSentinel(ErrStillTransferring);
}

// Bytes of parts 1, 2, 3, ... for as long as the next one is present.
int64_t stagedBytes(const staging::Manifest& m) {
  std::map<int, int64_t> sizes;
  for (const auto& p : m.Parts) sizes[p.N] = p.Size;
  int64_t sum = 0;
  for (int n = 1;; ++n) {
    auto it = sizes.find(n);
    if (it == sizes.end()) return sum;
    sum += it->second;
  }
}

// A staged stream positioned at its start, limited to n bytes (< 0: no
// limit); closing it closes the staged stream.
class stagedRange final : public base::ReadCloser {
 public:
  stagedRange(std::unique_ptr<staging::Reader> r, int64_t n) : r_(std::move(r)), left_(n) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (left_ == 0) return size_t{0};
    if (left_ > 0) n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), left_));
    size_t got = TRY(r_->Read(buf, n));
    if (left_ > 0) left_ -= static_cast<int64_t>(got);
    return got;
  }
  base::Status Close() override { return r_->Close(); }

 private:
  std::unique_ptr<staging::Reader> r_;
  int64_t left_;
};

std::string lastElement(std::string_view p) {
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

}  // namespace

bool SlowFlag(std::string_view config_json) {
  auto j = nlohmann::json::parse(config_json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  auto it = j.find("slow");
  if (it == j.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string()) {
    const auto& s = it->get_ref<const std::string&>();
    return s == "1" || s == "true" || s == "yes";
  }
  return false;
}

// ---- Resolver ----

Resolver::Resolver(std::shared_ptr<db::Store> store, std::shared_ptr<staging::Area> area)
    : store_(std::move(store)), area_(std::move(area)) {}

Resolver& Resolver::WithCache(std::shared_ptr<filecache::Cache> cache) {
  cache_ = std::move(cache);
  return *this;
}

Resolver& Resolver::WithCounter(ReadCounter counter) {
  counter_ = std::move(counter);
  return *this;
}

filecache::Cache* Resolver::enabledCache() const { return cache_ && cache_->Enabled() ? cache_.get() : nullptr; }

base::Result<Source> Resolver::Resolve(const base::Context& ctx, storage::DriverPtr drv, int64_t storage_id,
                                       std::string_view path, const model::Node* given) {
  Source s;
  s.drv = std::move(drv);
  s.rel = std::string(path);
  s.storageID = storage_id;
  s.res = this;
  if (given) {
    s.node = *given;
  } else if (store_ && storage_id > 0 && !path.empty()) {
    auto found = store_->GetNodeByPath(ctx, storage_id, pathkey::Hash(storage_id, path));
    if (found && found->ID != 0) s.node = std::move(*found);
  }
  if (!s.node) return s;
  const model::Node* node = &*s.node;
  s.NodeID = node->ID;
  if (node->TransferState != "staged" && node->TransferState != "failed") return s;
  if (!store_) return base::Fail(transferring("node {} ({}) is staged but no catalogue is wired", node->ID, node->Path));
  if (!area_ || !area_->Enabled()) {
    return base::Fail(transferring("node {} ({}) is staged but no staging area is configured", node->ID, node->Path));
  }
  auto up = store_->GetStagedUploadByNode(ctx, node->ID);
  if (!up || up->ID.empty()) {
    return base::Fail(transferring("no staging session for node {} ({})", node->ID, node->Path));
  }
  auto man = area_->Manifest(up->ID);
  if (!man) {
    return base::Fail(transferring("staging {} for node {} ({}): {}", up->ID, node->ID, node->Path,
                                   man.error().message()));
  }
  if (!man->Complete()) {
    return base::Fail(transferring("staging {} for node {} ({}) holds {} of {} bytes", up->ID, node->ID, node->Path,
                                   stagedBytes(*man), man->TotalSize));
  }
  s.Staged = true;
  s.UploadID = up->ID;
  s.area = area_.get();
  s.man = std::move(*man);
  return s;
}

bool Resolver::operatorSlow(const base::Context& ctx, int64_t storage_id) {
  if (!store_ || storage_id <= 0) return false;
  {
    std::lock_guard lk(slowMu_);
    auto it = slowAt_.find(storage_id);
    if (it != slowAt_.end() && base::Now() - it->second.at < kSlowFlagFor) return it->second.slow;
  }
  bool slow = false;
  if (auto st = store_->GetStorage(ctx, storage_id); st && st->ID != 0) slow = SlowFlag(st->ConfigJSON.text);
  std::lock_guard lk(slowMu_);
  slowAt_[storage_id] = {slow, base::Now()};
  return slow;
}

// ---- Source ----

filecache::Cache* Source::cache() const { return res ? res->enabledCache() : nullptr; }

storage::Reader Source::counted(storage::Reader r) const {
  if (storageID <= 0 || !res || !res->counter_) return r;
  return res->counter_(storageID, std::move(r));
}

base::Result<storage::Object> Source::Stat(const base::Context& ctx) {
  if (Staged) {
    storage::Object o;
    o.Path = rel;
    o.Name = lastElement(rel);
    o.Size = man.TotalSize;
    o.Kind = std::string(storage::KindFile);
    if (node) o.Mime = node->Mime;
    o.Etag = man.CompositeETag();
    o.Mtime = node && !base::IsZero(node->UpdatedAt) ? node->UpdatedAt : man.UpdatedAt;
    return o;
  }
  return drv->Stat(ctx, rel);
}

int64_t Source::Size() const { return Staged ? man.TotalSize : -1; }

base::Result<storage::Reader> Source::Open(const base::Context& ctx) {
  if (Staged) {
    auto r = area->Open(UploadID);
    if (!r) return base::Fail(transferring("staging {}: {}", UploadID, r.error().message()));
    return storage::Reader(new stagedRange(std::move(*r), -1));
  }
  if (auto e = acquire(ctx)) return e->Reader();
  auto r = TRY(drv->Read(ctx, rel));
  return counted(std::move(r));
}

base::Result<storage::Reader> Source::ReadRange(const base::Context& ctx, int64_t offset, int64_t length) {
  if (offset < 0) return base::Fail(base::Errorf("filebody: negative offset {}", offset));
  if (Staged) {
    if (length == 0) return storage::Reader(new storage::EmptyReadCloser());
    auto r = area->Open(UploadID);
    if (!r) return base::Fail(transferring("staging {}: {}", UploadID, r.error().message()));
    if (offset >= (*r)->Size()) {
      (void)(*r)->Close();
      return storage::Reader(new storage::EmptyReadCloser());
    }
    if (auto s = (*r)->Seek(offset, base::Whence::kStart); !s) {
      (void)(*r)->Close();
      return base::Fail(s.error());
    }
    return storage::Reader(new stagedRange(std::move(*r), length < 0 ? -1 : length));
  }
  if (auto e = acquire(ctx)) return e->RangeReader(offset, length);
  if (auto* rr = storage::As<storage::RangeReader>(drv)) {
    auto r = TRY(rr->ReadRange(ctx, rel, offset, length));
    return counted(std::move(r));
  }
  return base::Fail(storage::ErrUnsupported);
}

bool Source::CanRange() {
  if (Staged || storage::As<storage::RangeReader>(drv)) return true;
  filecache::Cache* c = cache();
  return cacheKnown && !cacheKey.empty() && c && c->Ready(cacheKey);
}

base::Result<std::unique_ptr<base::File>> Source::LocalFile(const base::Context& ctx) {
  if (!Staged) {
    if (auto* lo = storage::As<storage::LocalOpener>(drv)) return lo->OpenLocal(ctx, rel);
  }
  return std::unique_ptr<base::File>();
}

std::string Source::keyFromStat(const storage::Object& obj) const {
  if (!node || node->ID <= 0) return "";
  return filecache::Key(node->ID, filecache::Signature(obj.Etag, obj.Size, obj.Mtime));
}

std::string Source::key(const base::Context& ctx) {
  if (cacheKnown) return cacheKey;
  cacheKnown = true;
  filecache::Cache* c = cache();
  if (!c || Staged || !node || node->ID <= 0) return "";
  if (!c->Qualifies(storageID, node->Size, res->operatorSlow(ctx, storageID))) return "";
  auto obj = drv->Stat(ctx, rel);
  if (!obj) return "";
  cacheKey = keyFromStat(*obj);
  return cacheKey;
}

std::unique_ptr<filecache::Entry> Source::acquire(const base::Context& ctx) {
  filecache::Cache* c = cache();
  if (!c) return nullptr;
  std::string k = key(ctx);
  if (k.empty()) return nullptr;
  return c->Acquire(k);
}

std::optional<Prep> Source::Prepare(const base::Context& ctx, const storage::Object& obj) {
  filecache::Cache* c = cache();
  if (!c || Staged || obj.Kind == storage::KindDir) return std::nullopt;
  if (!c->Qualifies(storageID, obj.Size, res->operatorSlow(ctx, storageID))) return std::nullopt;
  cacheKnown = true;
  cacheKey = keyFromStat(obj);
  if (cacheKey.empty()) return std::nullopt;
  if (c->Ready(cacheKey)) return Prep{true, 0, obj.Size};
  auto open = [drv = drv, rel = rel, res = res, id = storageID](const base::Context& copy) -> base::Result<filecache::Stream> {
    auto r = TRY(drv->Read(copy, rel));
    if (id > 0 && res->counter_) return res->counter_(id, std::move(r));
    return r;
  };
  auto fill = c->StartOrGet(ctx, cacheKey, obj.Size, open);
  if (!fill || !*fill) return std::nullopt;
  if (!(*fill)->Done()) return Prep{false, (*fill)->Percent(), obj.Size};
  if ((*fill)->Err()) return std::nullopt;
  return Prep{true, 0, obj.Size};
}

std::optional<Prep> Source::Status(const base::Context& ctx, const storage::Object& obj) {
  filecache::Cache* c = cache();
  if (!c || Staged) return std::nullopt;
  cacheKnown = true;
  cacheKey = keyFromStat(obj);
  if (cacheKey.empty()) return std::nullopt;
  if (c->Ready(cacheKey)) return Prep{true, 0, obj.Size};
  if (auto f = c->Filling(cacheKey)) return Prep{false, f->Percent(), obj.Size};
  return std::nullopt;
}

}  // namespace tavmo::filebody
