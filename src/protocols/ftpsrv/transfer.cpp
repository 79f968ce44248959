#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "access/linkscope/linkscope.h"
#include "content/quota/quota.h"
#include "kit/tempfile/tempfile.h"
#include "content/writehook/writehook.h"
#include "protocols/ftpsrv/internal.h"
#include "files/doorperm/doorperm.h"
#include "signin/auth/user.h"

namespace tavmo::ftpsrv {

namespace {

base::Error permissionErr() { return base::Error(ftp::ErrPermission); }
base::Error invalidErr() { return base::Error(ftp::ErrInvalid); }

class download final : public ftp::Transfer {
 public:
  download(fs& f, filebody::Source src, int64_t size) : fs_(f), src_(std::move(src)), size_(size) {}
  ~download() override { (void)Close(); }

  base::Result<size_t> Read(char* buf, size_t n) override {
    std::lock_guard lock(mu_);
    if (!rc_) {
      auto r = open(pos_);
      if (!r) return base::Fail(r.error());
      rc_ = std::move(*r);
    }
    auto got = rc_->Read(buf, n);
    if (!got) return base::Fail(mapStorageErr(got.error()));
    pos_ += static_cast<int64_t>(*got);
    return *got;
  }

  base::Status Write(std::string_view) override { return base::Fail(permissionErr()); }

  base::Result<int64_t> Seek(int64_t offset, int whence) override {
    std::lock_guard lock(mu_);
    int64_t at;
    switch (whence) {
      case 0: at = offset; break;
      case 1: at = pos_ + offset; break;
      case 2: at = size_ + offset; break;
      default: return base::Fail(invalidErr());
    }
    if (at < 0 || at > size_) return base::Fail(invalidErr());
    if (at != pos_) {
      closeReader();
      pos_ = at;
    }
    return pos_;
  }

  base::Status Close() override {
    std::lock_guard lock(mu_);
    return closeReader();
  }

 private:
  base::Result<storage::Reader> open(int64_t offset) {
    if (offset > 0) {
      if (!src_.CanRange()) return base::Fail(base::Error("ftps: this storage cannot resume a transfer"));
      auto r = src_.ReadRange(fs_.ctx(), offset, -1);
      if (!r) return base::Fail(mapStorageErr(r.error()));
      return r;
    }
    auto r = src_.Open(fs_.ctx());
    if (!r) return base::Fail(mapStorageErr(r.error()));
    return r;
  }

  base::Status closeReader() {
    if (!rc_) return base::Ok();
    auto st = rc_->Close();
    rc_.reset();
    return st;
  }

  fs& fs_;
  filebody::Source src_;
  int64_t size_;
  std::mutex mu_;
  storage::Reader rc_;
  int64_t pos_ = 0;
};

class upload final : public ftp::Transfer {
 public:
  upload(fs& f, target t, storage::DriverPtr drv, std::unique_ptr<base::File> spool, int64_t size)
      : fs_(f), t_(std::move(t)), drv_(std::move(drv)), spool_(std::move(spool)), size_(size) {}
  ~upload() override {
    if (!closed_) {
      TransferError(base::Error(base::kErrUnexpectedEOF));
      (void)Close();
    }
  }

  base::Result<size_t> Read(char*, size_t) override { return base::Fail(permissionErr()); }

  base::Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (aborted_) return base::Fail(*aborted_);
    int64_t max = fs_.srv().cfg.MaxSpool;
    if (size_ + static_cast<int64_t>(data.size()) > max) {
      aborted_ = base::Errorf("ftps: upload exceeds the {} byte limit", max);
      return base::Fail(*aborted_);
    }
    TRY(base::WriteAllAt(spool_->fd(), data, size_, "spool"));
    size_ += static_cast<int64_t>(data.size());
    return base::Ok();
  }

  base::Result<int64_t> Seek(int64_t offset, int whence) override {
    std::lock_guard lock(mu_);
    if (whence == 0 && offset >= 0 && offset <= size_) {
      size_ = offset;
      return size_;
    }
    if ((whence == 1 || whence == 2) && offset == 0) return size_;
    return base::Fail(invalidErr());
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
    auto st = commit(*spool);
    (void)spool->Close();
    return st;
  }

 private:
  base::Status commit(base::File& spool) {
    auto& srv = fs_.srv();
    const base::Context& ctx = fs_.ctx();
    if (aborted_) {
      srv.cfg.Log.Debug("ftps: upload discarded", {{"path", t_.Rel}, {"err", *aborted_}});
      return base::Fail(*aborted_);
    }
    if (srv.cfg.Quota) {
      if (const model::User* u = auth::UserFrom(ctx)) {
        TRY(srv.cfg.Quota->CheckFile(ctx, u->ID, size_, size_));
      }
    }
    // The file being replaced is kept as a version first, as through
    // every other door; the cause of a refusal is for the log.
    if (writehook::Hooks& hooks = writehook::Default(); hooks.OverwriteGuarded()) {
      if (auto kept = hooks.BeforeOverwrite(ctx, t_.Storage->ID, t_.Rel); !kept) {
        srv.cfg.Log.Warn("ftps: upload refused: the existing file could not be kept as a version",
                         {{"path", t_.Rel}, {"err", kept.error()}});
        return base::Fail("the existing file could not be kept as a version, so it was not replaced");
      }
    }
    // What a cut (REST before the end) left behind is not part of it.
    if (::ftruncate(spool.fd(), size_) != 0) return base::Fail(base::ErrnoError("truncate", "spool", errno));
    base::Status wrote = base::Ok();
    if (auto* local = storage::As<storage::LocalFileWriter>(drv_)) {
      // Inside the kernel, or the spool itself becomes the file where
      // both share a file system.
      storage::LocalFileWriter::Options o;
      o.Replace = true;
      o.Link = true;
      auto n = local->WriteFromLocal(ctx, t_.Rel, spool, o);
      if (!n) wrote = base::Fail(n.error());
    } else {
      auto* w = storage::As<storage::Writer>(drv_);
      if (w == nullptr) return base::Fail(base::Error(storage::ErrUnsupported));
      TRY(spool.Seek(0, base::Whence::kStart));
      base::LimitReader body(spool, size_);
      wrote = w->Write(ctx, t_.Rel, body, size_);
    }
    if (!wrote) return base::Fail(mapStorageErr(wrote.error()));
    srv.syncer.Write(ctx, *t_.Storage, t_.Rel, size_, mimeOf(t_.Rel));
    return base::Ok();
  }

  fs& fs_;
  target t_;
  storage::DriverPtr drv_;
  std::unique_ptr<base::File> spool_;
  std::mutex mu_;
  int64_t size_ = 0;
  std::optional<base::Error> aborted_;
  bool closed_ = false;
};

}  // namespace

base::Result<std::unique_ptr<ftp::Transfer>> fs::GetHandle(const std::string& path, int flags, int64_t offset) {
  if ((flags & O_ACCMODE) == O_WRONLY || (flags & O_ACCMODE) == O_RDWR) return openWrite(path, flags, offset);
  return openRead(path, offset);
}

base::Result<std::unique_ptr<ftp::Transfer>> fs::openRead(const std::string& path, int64_t offset) {
  auto t = TRY(resolve(path));
  if (t.root() || t.Rel.empty()) return base::Fail(invalidErr());
  if (!canRead(t)) return base::Fail(base::Error(ftp::ErrNotExist));
  auto drv = TRY(driverFor(t));
  auto src = srv_.cfg.Body->Resolve(ctx_, drv, t.Storage->ID, t.Rel, nullptr);
  if (!src) return base::Fail(mapStorageErr(src.error()));
  auto obj = src->Stat(ctx_);
  if (!obj) return base::Fail(mapStorageErr(obj.error()));
  if (!linkscope::Opens(*obj)) return base::Fail(base::Error(ftp::ErrNotExist));
  if (obj->Kind == storage::KindDir) return base::Fail(invalidErr());
  auto d = std::make_unique<download>(*this, std::move(*src), obj->Size);
  if (offset != 0) TRY(d->Seek(offset, 0));
  return std::unique_ptr<ftp::Transfer>(std::move(d));
}

base::Result<std::unique_ptr<ftp::Transfer>> fs::openWrite(const std::string& path, int flags, int64_t offset) {
  auto t = TRY(resolve(path));
  if (t.root() || t.Rel.empty()) return base::Fail(invalidErr());
  std::string need = writeNeed(t);
  if (!canDo(t, t.Rel, need)) return base::Fail(permissionErr());
  if (need == doorperm::PermCreate) TRY(refuseName(t.Rel));
  auto drv = TRY(driverFor(t));
  if (storage::As<storage::Writer>(drv) == nullptr) return base::Fail(base::Error(storage::ErrUnsupported));
  switch (doorperm::EncryptionAllowed(ctx_, srv_.cfg.E2EPolicy.get(), drv.get(), &*t.Storage, t.Rel)) {
    case doorperm::EncryptionRefused: return base::Fail(permissionErr());
    case doorperm::EncryptionUndecided: return base::Fail(base::Error(doorperm::ErrPolicyUnavailable));
    default: break;
  }
  auto spool = TRY(tempfile::Unnamed(srv_.cfg.SpoolDir, "tavmo-ftp-"));
  int64_t size = 0;
  if (offset > 0 || (flags & O_APPEND)) {
    // Seeded from the stored file: its first offset bytes, or all of it.
    auto src = srv_.cfg.Body->Resolve(ctx_, drv, t.Storage->ID, t.Rel, nullptr);
    auto obj = src ? src->Stat(ctx_) : base::Result<storage::Object>(base::Fail(base::Error(storage::ErrNotFound)));
    if (obj && obj->Kind != storage::KindDir) {
      int64_t n = (offset > 0 && offset < obj->Size) ? offset : obj->Size;
      auto body = src->Open(ctx_);
      if (!body) return base::Fail(mapStorageErr(body.error()));
      auto copied = base::CopyN(ctx_, *spool, **body, n);
      (void)(*body)->Close();
      if (!copied) return base::Fail(mapStorageErr(copied.error()));
      size = *copied;
    }
  }
  return std::unique_ptr<ftp::Transfer>(
      std::make_unique<upload>(*this, std::move(t), std::move(drv), std::move(spool), size));
}

}  // namespace tavmo::ftpsrv
