#include <fcntl.h>

#include <mutex>
#include <optional>

#include "protocols/ftpsrv/internal.h"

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
  upload(fs& f, callerfs::UploadPtr up) : fs_(f), up_(std::move(up)) {}

  base::Result<size_t> Read(char*, size_t) override { return base::Fail(permissionErr()); }

  base::Status Write(std::string_view data) override {
    if (auto st = up_->Append(data); !st) return base::Fail(mapStorageErr(st.error()));
    return base::Ok();
  }

  base::Result<int64_t> Seek(int64_t offset, int whence) override {
    int64_t size = up_->Size();
    if (whence == 0 && offset >= 0 && offset <= size) {
      // What lies past a restart point is not part of the upload.
      if (auto st = up_->Resize(offset); !st) return base::Fail(mapStorageErr(st.error()));
      return offset;
    }
    if ((whence == 1 || whence == 2) && offset == 0) return size;
    return base::Fail(invalidErr());
  }

  void TransferError(const base::Error& err) override { up_.Broke(err); }

  base::Status Close() override {
    auto st = up_.Close();
    if (!st) {
      fs_.srv().cfg.Log.Info("ftps: upload not stored", {{"path", up_->Rel()}, {"err", st.error()}});
      return base::Fail(mapStorageErr(st.error()));
    }
    return base::Ok();
  }

 private:
  fs& fs_;
  callerfs::UploadHandle up_;
};

}  // namespace

base::Result<std::unique_ptr<ftp::Transfer>> fs::GetHandle(const std::string& path, int flags, int64_t offset) {
  if ((flags & O_ACCMODE) == O_WRONLY || (flags & O_ACCMODE) == O_RDWR) return openWrite(path, flags, offset);
  return openRead(path, offset);
}

base::Result<std::unique_ptr<ftp::Transfer>> fs::openRead(const std::string& path, int64_t offset) {
  auto r = files_.OpenRead(path);
  if (!r) {
    if (callerfs::FaultOf(r.error()) == callerfs::Fault::kIsDir) return base::Fail(invalidErr());
    return base::Fail(mapStorageErr(r.error()));
  }
  auto d = std::make_unique<download>(*this, std::move(r->Source), r->Object.Size);
  if (offset != 0) TRY(d->Seek(offset, 0));
  return std::unique_ptr<ftp::Transfer>(std::move(d));
}

base::Result<std::unique_ptr<ftp::Transfer>> fs::openWrite(const std::string& path, int flags, int64_t offset) {
  // APPE keeps the stored file, REST before STOR its first offset bytes.
  callerfs::WriteMode m;
  if (flags & O_APPEND) {
    m.Keep = callerfs::WriteMode::kKeepAll;
  } else if (offset > 0) {
    m.Keep = offset;
  }
  auto up = files_.OpenWrite(path, m);
  if (!up) {
    if (callerfs::FaultOf(up.error()) == callerfs::Fault::kIsDir) return base::Fail(invalidErr());
    return base::Fail(mapStorageErr(up.error()));
  }
  return std::unique_ptr<ftp::Transfer>(std::make_unique<upload>(*this, std::move(*up)));
}

}  // namespace tavmo::ftpsrv
