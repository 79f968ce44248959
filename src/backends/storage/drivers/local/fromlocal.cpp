#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio.h>

#include <atomic>
#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "backends/storage/drivers/local/local.h"
#include "backends/storage/drivers/local/ops.h"

namespace tavmo::storage::local {

namespace {

// Files up to this size are copied in one step under their final name;
// bigger ones into an unnamed temporary, so that a copy cancelled or cut
// short by a crash never shows under the name.
constexpr int64_t kFromLocalNamedUpTo = 1 << 20;

// The bytes of src into dst, then the modification time.
base::Result<int64_t> fromLocalFill(const base::Context& ctx, int src, int dst, const LocalFileWriter::Options& opt,
                                    const std::string& abs, const CopyHow& how) {
  int64_t n = TRY(copyFd(ctx, src, dst, how));
  TRY(ctx.Err());
  if (!base::IsZero(opt.Mtime)) {
    struct timespec ts[2];
    bothTimes(opt.Mtime, ts);
    if (::futimens(dst, ts) != 0) return base::Fail(ErrnoError("chtimes", abs, errno));
  }
  return n;
}

// A small file is created under its own name (exclusively, so it is ours)
// and removed again when the copy fails.
base::Result<int64_t> fromLocalNamed(const base::Context& ctx, Fd fd, int dir, const std::string& leaf, int src,
                                     const LocalFileWriter::Options& opt, const std::string& abs,
                                     const CopyHow& how) {
  auto n = fromLocalFill(ctx, src, fd.get(), opt, abs, how);
  struct stat mine {};
  bool known = !n && ::fstat(fd.get(), &mine) == 0;
  int rc = ::close(fd.release());
  if (n && rc != 0) return base::Fail(ErrnoError("close", abs, errno));
  if (!n && known) {
    struct stat there {};
    if (::fstatat(dir, leaf.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && there.st_dev == mine.st_dev &&
        there.st_ino == mine.st_ino)
      ::unlinkat(dir, leaf.c_str(), 0);
  }
  return n;
}

// src's own file given the name leaf in dir (a second hard link, then a
// rename over leaf, or a rename that refuses a taken leaf), when both lie
// on one file system; nullopt when the link cannot be made and the bytes
// must be copied.
std::optional<base::Result<int64_t>> fromLocalLink(int dir, const std::string& leaf, int src,
                                                   const LocalFileWriter::Options& opt, const std::string& abs) {
  struct stat sst {};
  if (::fstat(src, &sst) != 0 || !S_ISREG(sst.st_mode)) return std::nullopt;
  static std::atomic<uint64_t> seq{0};
  std::string proc = "/proc/self/fd/" + std::to_string(src);
  std::string tmp = fmt::format(".tavmo-link-{}-{}", ::getpid(), seq.fetch_add(1));
  if (::linkat(AT_FDCWD, proc.c_str(), dir, tmp.c_str(), AT_SYMLINK_FOLLOW) != 0) return std::nullopt;
  struct timespec ts[2];
  if (!base::IsZero(opt.Mtime)) {
    bothTimes(opt.Mtime, ts);
  } else {
    ts[0].tv_nsec = ts[1].tv_nsec = UTIME_NOW;
  }
  int e = 0;
  if (::utimensat(dir, tmp.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) {
    e = errno;
  } else if (opt.Replace ? ::renameat(dir, tmp.c_str(), dir, leaf.c_str())
                         : ::renameat2(dir, tmp.c_str(), dir, leaf.c_str(), RENAME_NOREPLACE)) {
    e = errno;
  }
  if (e != 0) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return base::Result<int64_t>(base::Fail(ErrnoError(e == EEXIST ? "create" : "rename", abs, e)));
  }
  if (opt.Progress) opt.Progress(sst.st_size);
  return base::Result<int64_t>(static_cast<int64_t>(sst.st_size));
}

}  // namespace

base::Status nameTemporary(int fd, int dir, const std::string& leaf, bool replace, const std::string& abs) {
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, proc.c_str(), dir, leaf.c_str(), AT_SYMLINK_FOLLOW) == 0) return base::Ok();
  int e = errno;
  if (e == ENOENT && ::access("/proc/self/fd", F_OK) != 0) {
    return base::Fail(Detail(ErrUnsupported, "no /proc to name a temporary file"));
  }
  if (e != EEXIST || !replace) return base::Fail(ErrnoError("link", abs, e));
  // A taken name is replaced in one step: the file gets a private name
  // first, which is then renamed over leaf.
  static std::atomic<uint64_t> seq{0};
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string tmp = fmt::format(".tavmo-part-{}-{}", ::getpid(), seq.fetch_add(1));
    if (::linkat(AT_FDCWD, proc.c_str(), dir, tmp.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      if (errno == EEXIST) continue;
      return base::Fail(ErrnoError("link", abs, errno));
    }
    if (::renameat(dir, tmp.c_str(), dir, leaf.c_str()) != 0) {
      int re = errno;
      ::unlinkat(dir, tmp.c_str(), 0);
      return base::Fail(ErrnoError("rename", abs, re));
    }
    return base::Ok();
  }
  return base::Fail(ErrnoError("link", abs, EEXIST));
}

base::Result<Fd> openTemporary(int dir, const std::string& abs) {
  int fd = ::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (fd >= 0) return Fd(fd);
  int e = errno;
  if (e == EOPNOTSUPP || e == EISDIR || e == EINVAL) return base::Fail(Detail(ErrUnsupported, "unnamed temporary files"));
  return base::Fail(ErrnoError("create", abs, e));
}

base::Result<int64_t> writeFromFd(const base::Context& ctx, int dir, const std::string& leaf, int src,
                                  const LocalFileWriter::Options& opt, const std::string& abs,
                                  std::atomic<bool>* noClone) {
  TRY(ctx.Err());
  struct stat sst {};
  if (::fstat(src, &sst) != 0) return base::Fail(ErrnoError("stat", abs, errno));
  if (opt.Link) {
    if (auto linked = fromLocalLink(dir, leaf, src, opt, abs)) return std::move(*linked);
  }
  CopyHow how{opt.Progress, static_cast<int64_t>(sst.st_size), noClone};
  if (sst.st_size <= kFromLocalNamedUpTo) {
    int fd = ::openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return fromLocalNamed(ctx, Fd(fd), dir, leaf, src, opt, abs, how);
    // A taken name that may be replaced goes through a temporary.
    if (errno != EEXIST || !opt.Replace) return base::Fail(ErrnoError("create", abs, errno));
  }
  // Until it is linked the copy has no name, so any failure leaves nothing.
  Fd tmp = TRY(openTemporary(dir, abs));
  int64_t n = TRY(fromLocalFill(ctx, src, tmp.get(), opt, abs, how));
  TRY(nameTemporary(tmp.get(), dir, leaf, opt.Replace, abs));
  if (::close(tmp.release()) != 0) return base::Fail(ErrnoError("close", abs, errno));
  return n;
}

}  // namespace tavmo::storage::local
