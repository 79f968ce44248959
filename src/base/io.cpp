#include "base/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/errno.h"
#include "base/strings.h"

namespace tavmo::base {

Error ErrnoError(std::string_view op, std::string_view path, int err) {
  if (path.empty()) return Errorf("{}: {}", op, std::strerror(err)).WithPayload(Errno{err});
  return Errorf("{} {}: {}", op, path, std::strerror(err)).WithPayload(Errno{err});
}

Result<int64_t> Copy(const Context& ctx, Writer& dst, Reader& src) {
  std::vector<char> buf(kCopyBufferSize);
  int64_t total = 0;
  for (;;) {
    TRY(ctx.Err());
    size_t n = TRY(src.Read(buf.data(), buf.size()));
    if (n == 0) return total;
    TRY(dst.Write(std::string_view(buf.data(), n)));
    total += static_cast<int64_t>(n);
  }
}

Result<int64_t> CopyN(const Context& ctx, Writer& dst, Reader& src, int64_t n) {
  LimitReader lr(src, n);
  int64_t got = TRY(Copy(ctx, dst, lr));
  if (got < n) return Fail(kErrUnexpectedEOF);
  return got;
}

Result<std::string> ReadAll(Reader& src, size_t max_bytes) {
  std::string out;
  size_t chunk = 32 * 1024;
  for (;;) {
    size_t old = out.size();
    out.resize(old + chunk);
    size_t n = TRY(src.Read(out.data() + old, chunk));
    out.resize(old + n);
    if (n == 0) return out;
    if (out.size() > max_bytes) return Fail(Errorf("read: more than {} bytes", max_bytes));
    if (chunk < kCopyBufferSize) chunk *= 2;
  }
}

Status ReadFull(Reader& src, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    size_t k = TRY(src.Read(buf + got, n - got));
    if (k == 0) return Fail(kErrUnexpectedEOF);
    got += k;
  }
  return Ok();
}

Result<size_t> StringReader::Read(char* buf, size_t n) {
  size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

Result<size_t> StringReader::ReadAt(char* buf, size_t n, int64_t off) {
  if (off < 0) return Fail("read at: negative offset");
  if (static_cast<uint64_t>(off) >= data_.size()) return size_t{0};
  size_t k = std::min(n, data_.size() - static_cast<size_t>(off));
  std::memcpy(buf, data_.data() + off, k);
  return k;
}

Result<int64_t> SeekTarget(int64_t offset, Whence whence, int64_t pos, int64_t size) {
  int64_t from = 0;
  switch (whence) {
    case Whence::kStart: break;
    case Whence::kCurrent: from = pos; break;
    case Whence::kEnd: from = size; break;
    default: return Fail(Errorf("seek: invalid whence {}", static_cast<int>(whence)));
  }
  int64_t to = 0;
  if (__builtin_add_overflow(from, offset, &to)) return Fail("seek: position out of range");
  if (to < 0) return Fail(Errorf("seek: negative position {}", to));
  return to;
}

Result<int64_t> StringReader::Seek(int64_t offset, Whence whence) {
  int64_t np = TRY(SeekTarget(offset, whence, static_cast<int64_t>(pos_), static_cast<int64_t>(data_.size())));
  pos_ = std::min<size_t>(static_cast<size_t>(np), data_.size());
  return np;
}

Result<size_t> LimitReader::Read(char* buf, size_t n) {
  if (left_ <= 0) return size_t{0};
  if (static_cast<int64_t>(n) > left_) n = static_cast<size_t>(left_);
  size_t k = TRY(src_.Read(buf, n));
  left_ -= static_cast<int64_t>(k);
  return k;
}

Result<std::unique_ptr<File>> File::Open(const std::filesystem::path& path, int mode, int perm) {
  int flags = O_CLOEXEC;
  if ((mode & kRead) && (mode & (kWrite | kAppend))) flags |= O_RDWR;
  else if (mode & (kWrite | kAppend)) flags |= O_WRONLY;
  else flags |= O_RDONLY;
  if (mode & kCreate) flags |= O_CREAT;
  if (mode & kTruncate) flags |= O_TRUNC;
  if (mode & kAppend) flags |= O_APPEND;
  if (mode & kExclusive) flags |= O_EXCL;
  int fd;
  do {
    fd = ::open(path.c_str(), flags, perm);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(ErrnoError("open", path.string(), errno));
  return std::unique_ptr<File>(new File(fd, path.string()));
}

std::unique_ptr<File> File::FromFD(int fd, std::string name) { return std::unique_ptr<File>(new File(fd, std::move(name))); }

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> File::Read(char* buf, size_t n) {
  if (fd_ < 0) return Fail(kErrClosed);
  for (;;) {
    ssize_t k = ::read(fd_, buf, n);
    if (k >= 0) return static_cast<size_t>(k);
    if (errno != EINTR) return Fail(ErrnoError("read", name_, errno));
  }
}

Status File::Write(std::string_view data) {
  if (fd_ < 0) return Fail(kErrClosed);
  while (!data.empty()) {
    ssize_t k = ::write(fd_, data.data(), data.size());
    if (k < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", name_, errno));
    }
    data.remove_prefix(static_cast<size_t>(k));
  }
  return Ok();
}

Status WriteAllAt(int fd, std::string_view data, int64_t off, std::string_view name) {
  while (!data.empty()) {
    ssize_t k = ::pwrite(fd, data.data(), data.size(), off);
    if (k < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", name, errno));
    }
    // Nothing written for a non-empty buffer would repeat for ever.
    if (k == 0) return Fail(ErrnoError("write", name, EIO));
    data.remove_prefix(static_cast<size_t>(k));
    off += k;
  }
  return Ok();
}

Status File::WriteAt(std::string_view data, int64_t off) {
  if (fd_ < 0) return Fail(kErrClosed);
  return WriteAllAt(fd_, data, off, name_);
}

Result<size_t> File::ReadAt(char* buf, size_t n, int64_t off) {
  if (fd_ < 0) return Fail(kErrClosed);
  size_t got = 0;
  while (got < n) {
    ssize_t k = ::pread(fd_, buf + got, n - got, off + static_cast<int64_t>(got));
    if (k < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", name_, errno));
    }
    if (k == 0) break;
    got += static_cast<size_t>(k);
  }
  return got;
}

Result<int64_t> File::Seek(int64_t offset, Whence whence) {
  if (fd_ < 0) return Fail(kErrClosed);
  int w = whence == Whence::kStart ? SEEK_SET : whence == Whence::kCurrent ? SEEK_CUR : SEEK_END;
  off_t r = ::lseek(fd_, offset, w);
  if (r < 0) return Fail(ErrnoError("seek", name_, errno));
  return static_cast<int64_t>(r);
}

Status File::Close() {
  if (fd_ < 0) return Fail(kErrClosed);
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) return Fail(ErrnoError("close", name_, errno));
  return Ok();
}

Status File::Sync() {
  if (fd_ < 0) return Fail(kErrClosed);
  if (::fsync(fd_) != 0) return Fail(ErrnoError("sync", name_, errno));
  return Ok();
}

Result<int64_t> File::Size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Fail(ErrnoError("stat", name_, errno));
  return static_cast<int64_t>(st.st_size);
}

Result<std::string> ReadFile(const std::filesystem::path& path) {
  auto f = TRY(File::Open(path, File::kRead));
  return ReadAll(*f);
}

Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data, int perm) {
  // One temporary file per call, so writers racing on one path never share it.
  static std::atomic<uint64_t> seq{0};
  std::filesystem::path tmp = path;
  tmp += fmt::format(".tmp-{}-{}", ::getpid(), seq.fetch_add(1, std::memory_order_relaxed));
  {
    auto f = TRY(File::Open(tmp, File::kWrite | File::kCreate | File::kExclusive, perm));
    auto st = f->Write(data);
    if (st) st = f->Sync();
    if (st) st = f->Close();
    if (!st) {
      ::unlink(tmp.c_str());
      return st;
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(ErrnoError("rename", path.string(), e));
  }
  return Ok();
}

}  // namespace tavmo::base
