#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "access/linkscope/linkscope.h"
#include "backends/staging/staging.h"
#include "base/strings.h"
#include "content/quota/quota.h"
#include "kit/diskfree/diskfree.h"
#include "kit/tempfile/tempfile.h"
#include "base/log.h"
#include "content/writehook/writehook.h"
#include "files/doorperm/doorperm.h"
#include "protocols/sftpsrv/internal.h"
#include "signin/auth/user.h"

namespace tavmo::sftpsrv {

namespace {

base::Error spoolLimit(int64_t max) { return base::Errorf("sftp: upload exceeds the {} byte limit", max); }

base::Error farPastEnd() {
  return sftp::StatusError(sftp::kFailure, "a write may not start more than 64 MiB past the end of the file");
}

// The account whose quota a write counts against, or 0.
int64_t accountOf(const base::Context& ctx) {
  const model::User* u = auth::UserFrom(ctx);
  return u ? u->ID : 0;
}

// Room for growth more bytes of uploads on the spool's disk.
base::Status spoolRoom(server& srv, int64_t growth) {
  if (srv.cfg.Body && srv.cfg.Body->Staging()) {
    if (auto st = srv.cfg.Body->Staging()->EnsureFree(growth); !st) {
      return base::Fail(sftp::StatusError(sftp::kFailure, st.error().message()));
    }
    return base::Ok();
  }
  auto free = diskfree::Free(srv.cfg.SpoolDir);
  if (free && *free < static_cast<uint64_t>(growth)) {
    return base::Fail(sftp::StatusError(sftp::kFailure, "not enough free disk space for the upload"));
  }
  return base::Ok();
}

// Stores size bytes of the spool at the storage path and records them.
base::Status storeSpool(fs& f, const model::Storage& st, const std::string& rel, storage::Driver& drv,
                        base::File& spool, int64_t size, const std::optional<base::Time>& mtime) {
  const base::Context& ctx = f.ctx();
  auto& srv = *f.srv();
  if (srv.cfg.Quota) {
    if (int64_t account = accountOf(ctx); account != 0) {
      if (auto q = srv.cfg.Quota->CheckFile(ctx, account, size, size); !q) {
        return base::Fail(sftp::StatusError(sftp::kFailure, q.error().message()));
      }
    }
  }
  // The file being replaced is kept as a version first, as through every
  // other door; the cause of a refusal is for the log.
  if (writehook::Hooks& hooks = writehook::Default(); hooks.OverwriteGuarded()) {
    if (auto kept = hooks.BeforeOverwrite(ctx, st.ID, rel); !kept) {
      base::DefaultLogger().Warn("sftp: upload refused: the existing file could not be kept as a version",
                                 {{"storage", st.ID}, {"path", rel}, {"err", kept.error()}});
      return base::Fail(sftp::StatusError(
          sftp::kFailure, "the existing file could not be kept as a version, so it was not replaced"));
    }
  }
  base::Status wrote = base::Ok();
  if (auto* local = storage::As<storage::LocalFileWriter>(drv)) {
    // Inside the kernel where the storage is a local folder.
    storage::LocalFileWriter::Options o;
    o.Replace = true;
    // The spool itself becomes the file where both share a file system.
    o.Link = true;
    if (mtime) o.Mtime = *mtime;
    auto n = local->WriteFromLocal(ctx, rel, spool, o);
    if (!n) wrote = base::Fail(n.error());
  } else {
    auto* w = storage::As<storage::Writer>(drv);
    if (w == nullptr) return base::Fail(sftp::StatusError(sftp::kOpUnsupported));
    if (auto sk = spool.Seek(0, base::Whence::kStart); !sk) return base::Fail(sk.error());
    base::LimitReader body(spool, size);
    wrote = w->Write(ctx, rel, body, size);
    if (wrote && mtime) {
      if (auto* t = storage::As<storage::Toucher>(drv)) (void)t->SetMtime(ctx, rel, *mtime);
    }
  }
  if (!wrote) return base::Fail(mapStorageErr(wrote.error()));
  // The answer waits for the rows, so a command after it finds them.
  srv.writes->Write(ctx, st, rel, size, mimeOf(rel));
  return base::Ok();
}

// Copies the first n bytes of the stored file into the spool.
base::Status fillSpool(fs& f, const model::Storage& st, const std::string& rel, storage::DriverPtr drv,
                       base::File& spool, int64_t n) {
  if (n <= 0) return base::Ok();
  auto src = f.srv()->cfg.Body->Resolve(f.ctx(), drv, st.ID, rel, nullptr);
  if (!src) return base::Fail(mapStorageErr(src.error()));
  auto body = src->Open(f.ctx());
  if (!body) return base::Fail(mapStorageErr(body.error()));
  auto copied = base::CopyN(f.ctx(), spool, **body, n);
  (void)(*body)->Close();
  if (!copied) return base::Fail(mapStorageErr(copied.error()));
  return base::Ok();
}

class reader final : public sftp::Handle {
 public:
  reader(fs& f, filebody::Source src, int64_t size, std::string path, std::string rel)
      : fs_(f), src_(std::move(src)), size_(size), path_(std::move(path)), rel_(std::move(rel)) {}

  base::Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override {
    if (off >= size_) return size_t{0};
    if (!src_.CanRange()) return readViaSpill(buf, n, off);
    size_t got = 0;
    while (got < n && off + static_cast<int64_t>(got) < size_) {
      int64_t at = off + static_cast<int64_t>(got);
      auto b = block(at / kBlockSize);
      if (!b) {
        if (got == 0) return base::Fail(b.error());
        break;
      }
      size_t within = static_cast<size_t>(at % kBlockSize);
      // A block the storage delivered short ends the data here.
      if (within >= (*b)->size()) break;
      size_t k = std::min(n - got, (*b)->size() - within);
      std::memcpy(buf + got, (*b)->data() + within, k);
      got += k;
      if (within + k == (*b)->size() && static_cast<int64_t>((*b)->size()) < blockLength(at / kBlockSize)) break;
    }
    return got;
  }
  base::Status WriteAt(std::string_view, int64_t) override {
    return base::Fail(sftp::StatusError(sftp::kFailure, "the file is open for reading"));
  }
  base::Result<sftp::FileInfo> Stat() override { return fs_.Stat(path_); }
  base::Status Setstat(const sftp::Attrs& a) override { return fs_.Setstat(path_, a); }
  void TransferError(const base::Error&) override {}
  base::Status Close() override {
    std::lock_guard lock(mu_);
    blocks_.clear();
    order_.clear();
    if (seq_) {
      auto st = seq_->Close();
      seq_.reset();
      return st;
    }
    return base::Ok();
  }

 private:
  using blockPtr = std::shared_ptr<const std::string>;

  int64_t blockLength(int64_t index) const { return std::min(kBlockSize, size_ - index * kBlockSize); }

  base::Result<blockPtr> block(int64_t index) {
    {
      std::lock_guard lock(mu_);
      if (auto it = blocks_.find(index); it != blocks_.end()) return it->second;
    }
    int64_t len = blockLength(index);
    if (len < 1) return base::Fail(sftp::StatusError(sftp::kEOF));
    auto range = src_.ReadRange(fs_.ctx(), index * kBlockSize, len);
    if (!range) return base::Fail(mapStorageErr(range.error()));
    auto data = std::make_shared<std::string>(static_cast<size_t>(len), '\0');
    size_t filled = 0;
    base::Status failed = base::Ok();
    while (filled < data->size()) {
      auto n = (*range)->Read(data->data() + filled, data->size() - filled);
      if (!n) {
        failed = base::Fail(mapStorageErr(n.error()));
        break;
      }
      if (*n == 0) break;
      filled += *n;
    }
    (void)(*range)->Close();
    if (!failed) return base::Fail(failed.error());
    // Short data stays short: the missing tail is never made up.
    data->resize(filled);
    std::lock_guard lock(mu_);
    if (auto it = blocks_.find(index); it != blocks_.end()) return it->second;
    blocks_.emplace(index, data);
    order_.push_back(index);
    while (order_.size() > kBlocksHeld) {
      blocks_.erase(order_.front());
      order_.pop_front();
    }
    return blockPtr(data);
  }

  base::Result<size_t> readViaSpill(char* buf, size_t n, int64_t off) {
    std::lock_guard lock(mu_);
    if (!seq_) {
      auto& srv = *fs_.srv();
      if (size_ > srv.cfg.MaxSpool) {
        return base::Fail(sftp::StatusError(
            sftp::kFailure, fmt::format("sftp: {} is too large to serve from a backend without ranged reads", rel_)));
      }
      auto spill = TRY(tempfile::Unnamed(srv.cfg.SpoolDir, "tavmo-sftp-read-"));
      auto body = src_.Open(fs_.ctx());
      if (!body) return base::Fail(mapStorageErr(body.error()));
      auto copied = base::Copy(fs_.ctx(), *spill, **body);
      (void)(*body)->Close();
      if (!copied) return base::Fail(copied.error());
      seq_ = std::move(spill);
    }
    return seq_->ReadAt(buf, n, off);
  }

  fs& fs_;
  filebody::Source src_;
  int64_t size_;
  std::string path_;
  std::string rel_;
  std::mutex mu_;
  std::map<int64_t, blockPtr> blocks_;
  std::deque<int64_t> order_;
  std::unique_ptr<base::File> seq_;
};

class writer final : public sftp::Handle {
 public:
  writer(fs& f, model::Storage st, std::string rel, storage::DriverPtr drv, std::unique_ptr<base::File> spool,
         int64_t high, bool append)
      : fs_(f),
        st_(std::move(st)),
        rel_(std::move(rel)),
        drv_(std::move(drv)),
        spool_(std::move(spool)),
        high_(high),
        append_(append) {}

  ~writer() override {
    if (!closed_) {
      TransferError(base::Error(base::kErrUnexpectedEOF));
      (void)Close();
    }
  }

  base::Result<size_t> ReadAt(char*, size_t, int64_t) override {
    return base::Fail(sftp::StatusError(sftp::kFailure, "the file is open for writing only"));
  }

  base::Status WriteAt(std::string_view data, int64_t off) override {
    std::lock_guard lock(mu_);
    if (aborted_) return base::Fail(*aborted_);
    if (append_) off = high_;
    int64_t max = fs_.srv()->cfg.MaxSpool;
    int64_t end = off + static_cast<int64_t>(data.size());
    if (end > max) {
      aborted_ = spoolLimit(max);
      return base::Fail(*aborted_);
    }
    if (off > high_ + kMaxHole) return base::Fail(farPastEnd());
    TRY(grow(end));
    TRY(base::WriteAllAt(spool_->fd(), data, off, "spool"));
    high_ = std::max(high_, end);
    return base::Ok();
  }

  base::Result<sftp::FileInfo> Stat() override {
    std::lock_guard lock(mu_);
    sftp::FileInfo fi;
    size_t slash = rel_.rfind('/');
    fi.Name = slash == std::string::npos ? rel_ : rel_.substr(slash + 1);
    fi.Size = high_;
    fi.Mode = sftp::kModeRegular | 0600;
    fi.ModTime = mtime_ ? *mtime_ : base::Now();
    return fi;
  }

  base::Status Setstat(const sftp::Attrs& a) override {
    std::lock_guard lock(mu_);
    if (aborted_) return base::Fail(*aborted_);
    if (a.Has(sftp::kAttrSize)) {
      auto size = static_cast<int64_t>(std::min<uint64_t>(a.Size, static_cast<uint64_t>(INT64_MAX)));
      int64_t max = fs_.srv()->cfg.MaxSpool;
      if (size > max) return base::Fail(sftp::StatusError(sftp::kFailure, spoolLimit(max).message()));
      if (size > high_ + kMaxHole) return base::Fail(farPastEnd());
      TRY(grow(size));
      if (::ftruncate(spool_->fd(), size) != 0) return base::Fail(base::ErrnoError("truncate", "spool", errno));
      high_ = size;
    }
    // Applied once the file is stored, which would otherwise set it anew.
    if (a.Has(sftp::kAttrACModTime)) mtime_ = base::FromUnixSeconds(a.MTime);
    return base::Ok();
  }

  void TransferError(const base::Error& err) override {
    std::lock_guard lock(mu_);
    if (!aborted_) aborted_ = err;
  }

  base::Status Close() override {
    std::lock_guard lock(mu_);
    if (closed_) return base::Ok();
    closed_ = true;
    std::unique_ptr<base::File> spool = std::move(spool_);
    if (aborted_) {
      fs_.srv()->log.Debug("sftp: upload discarded", {{"path", rel_}, {"err", *aborted_}});
      return base::Fail(*aborted_);
    }
    auto st = storeSpool(fs_, st_, rel_, *drv_, *spool, high_, mtime_);
    (void)spool->Close();
    if (!st) fs_.srv()->log.Debug("sftp: upload not stored", {{"path", rel_}, {"err", st.error()}});
    return st;
  }

 private:
  // Checks the quota and the spool's disk before the upload grows past
  // what was checked last.
  base::Status grow(int64_t end) {
    if (end <= checked_) return base::Ok();
    auto& srv = *fs_.srv();
    if (srv.cfg.Quota) {
      if (int64_t account = accountOf(fs_.ctx()); account != 0) {
        if (auto q = srv.cfg.Quota->CheckFile(fs_.ctx(), account, end, end); !q) {
          aborted_ = sftp::StatusError(sftp::kFailure, q.error().message());
          return base::Fail(*aborted_);
        }
      }
    }
    if (auto room = spoolRoom(srv, kGrowthStep); !room) {
      aborted_ = room.error();
      return base::Fail(*aborted_);
    }
    checked_ = end + kGrowthStep;
    return base::Ok();
  }

  fs& fs_;
  model::Storage st_;
  std::string rel_;
  storage::DriverPtr drv_;
  std::unique_ptr<base::File> spool_;
  std::mutex mu_;
  int64_t high_ = 0;
  bool append_ = false;
  // The first checks come once the upload passes a growth step; smaller
  // ones are checked when they are closed.
  int64_t checked_ = kGrowthStep;
  std::optional<base::Error> aborted_;
  std::optional<base::Time> mtime_;
  bool closed_ = false;
};

}  // namespace

base::Result<std::unique_ptr<sftp::Handle>> fs::fileRead(const std::string& path) {
  auto r = TRY(resolve(path));
  if (r.root() || r.Rel.empty()) return base::Fail(invalidArgument());
  const acl::Set* set = r.set();
  if (!canRead(set, r.Rel)) return base::Fail(sftp::StatusError(sftp::kNoSuchFile));
  auto drv = TRY(driverFor(&*r.Storage));
  auto src = srv_->cfg.Body->Resolve(ctx_, drv, r.Storage->ID, r.Rel, nullptr);
  if (!src) return base::Fail(mapStorageErr(src.error()));
  auto obj = src->Stat(ctx_);
  if (!obj) return base::Fail(mapStorageErr(obj.error()));
  if (!linkscope::Opens(*obj)) return base::Fail(sftp::StatusError(sftp::kNoSuchFile));
  if (obj->Kind == storage::KindDir) return base::Fail(invalidArgument());
  return std::unique_ptr<sftp::Handle>(std::make_unique<reader>(*this, std::move(*src), obj->Size, path, r.Rel));
}

base::Result<std::unique_ptr<sftp::Handle>> fs::fileWrite(const std::string& path, uint32_t flags) {
  auto r = TRY(resolve(path));
  if (r.root() || r.Rel.empty()) return base::Fail(invalidArgument());
  const acl::Set* set = r.set();
  std::string need = writeNeed(*r.Storage, r.Rel);
  if (!canDo(*r.Storage, set, r.Rel, need)) return base::Fail(sftp::StatusError(sftp::kPermissionDenied));
  bool exists = need == doorperm::PermModify;
  if (need == doorperm::PermCreate) TRY(refuseName(r.Rel));
  auto drv = TRY(driverFor(&*r.Storage));
  if (storage::As<storage::Writer>(drv) == nullptr) {
    return base::Fail(sftp::StatusError(sftp::kOpUnsupported));
  }
  // The open flags mean what they say: no CREATE needs the file, CREATE
  // with EXCLUSIVE refuses it, no TRUNCATE keeps what it holds.
  int64_t keep = 0;
  if (exists) {
    auto obj = drv->Stat(ctx_, r.Rel);
    if (obj && obj->Kind == storage::KindDir) return base::Fail(invalidArgument());
    if ((flags & sftp::kOpenCreate) && (flags & sftp::kOpenExclusive)) {
      return base::Fail(sftp::StatusError(sftp::kFailure, "file already exists"));
    }
    if (!(flags & sftp::kOpenTruncate) && obj) keep = obj->Size;
  } else if (!(flags & sftp::kOpenCreate)) {
    return base::Fail(sftp::StatusError(sftp::kNoSuchFile));
  }
  switch (doorperm::EncryptionAllowed(ctx_, srv_->cfg.E2EPolicy.get(), drv.get(), &*r.Storage, r.Rel)) {
    case doorperm::EncryptionRefused: return base::Fail(sftp::StatusError(sftp::kPermissionDenied));
    case doorperm::EncryptionUndecided: return base::Fail(base::Error(doorperm::ErrPolicyUnavailable));
    default: break;
  }
  if (keep > srv_->cfg.MaxSpool) return base::Fail(spoolLimit(srv_->cfg.MaxSpool));
  auto spool = TRY(tempfile::Unnamed(srv_->cfg.SpoolDir, "tavmo-sftp-"));
  if (keep > 0) {
    if (auto room = spoolRoom(*srv_, keep); !room) return base::Fail(room.error());
    TRY(fillSpool(*this, *r.Storage, r.Rel, drv, *spool, keep));
  }
  return std::unique_ptr<sftp::Handle>(std::make_unique<writer>(*this, std::move(*r.Storage), r.Rel, std::move(drv),
                                                                std::move(spool), keep,
                                                                (flags & sftp::kOpenAppend) != 0));
}

base::Status fs::Setstat(const std::string& path, const sftp::Attrs& attrs) {
  auto r = TRY(resolve(path));
  const acl::Set* set = r.set();
  if (r.root() || !(canDo(*r.Storage, set, r.Rel, doorperm::PermModify) ||
                    canDo(*r.Storage, set, r.Rel, doorperm::PermCreate))) {
    return base::Fail(sftp::StatusError(sftp::kPermissionDenied));
  }
  if (attrs.Has(sftp::kAttrSize) && !r.Rel.empty()) {
    // A new size cuts the stored file or extends it with zero bytes.
    auto drv = TRY(driverFor(&*r.Storage));
    auto obj = drv->Stat(ctx_, r.Rel);
    if (!obj) return base::Fail(mapStorageErr(obj.error()));
    auto size = static_cast<int64_t>(std::min<uint64_t>(attrs.Size, static_cast<uint64_t>(INT64_MAX)));
    if (obj->Kind != storage::KindDir && size != obj->Size) {
      if (!canDo(*r.Storage, set, r.Rel, doorperm::PermModify)) {
        return base::Fail(sftp::StatusError(sftp::kPermissionDenied));
      }
      if (size > srv_->cfg.MaxSpool) return base::Fail(spoolLimit(srv_->cfg.MaxSpool));
      if (size > obj->Size + kMaxHole) return base::Fail(farPastEnd());
      if (auto room = spoolRoom(*srv_, size); !room) return base::Fail(room.error());
      auto spool = TRY(tempfile::Unnamed(srv_->cfg.SpoolDir, "tavmo-sftp-"));
      TRY(fillSpool(*this, *r.Storage, r.Rel, drv, *spool, std::min(size, obj->Size)));
      if (::ftruncate(spool->fd(), size) != 0) return base::Fail(base::ErrnoError("truncate", "spool", errno));
      TRY(storeSpool(*this, *r.Storage, r.Rel, *drv, *spool, size, std::nullopt));
    }
  }
  if (attrs.Has(sftp::kAttrACModTime)) (void)setModTime(r, base::FromUnixSeconds(attrs.MTime));
  return base::Ok();
}

}  // namespace tavmo::sftpsrv
