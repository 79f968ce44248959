#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "backends/storage/drivers/local/local.h"
#include "backends/storage/drivers/local/ops.h"

namespace tavmo::storage::local {

base::Status copyFileAt(const base::Context& ctx, int sdir, const std::string& sleaf, int ddir,
                        const std::string& dleaf, bool exclusive) {
  auto src = openRegular(sdir, sleaf, O_RDONLY, 0);
  if (!src) {
    if (base::Is(src.error(), regfile::kErrNotRegular) || ErrnoOf(src.error()) == ENOENT)
      return base::Fail(Detail(ErrNotFound, sleaf));
    return base::Fail(src.error());
  }
  Fd dst;
  if (exclusive) {
    int fd = ::openat(ddir, dleaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return base::Fail(ErrnoError("create", dleaf, errno));
    dst = Fd(fd);
  } else {
    struct stat st {};
    bool exists = ::fstatat(ddir, dleaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    dst = TRY(openTarget(ddir, dleaf, exists, st));
  }
  struct stat mine {};
  bool known = exclusive && ::fstat(dst.get(), &mine) == 0;
  auto copied = copyFd(ctx, src->get(), dst.get());
  int rc = ::close(dst.release());
  int e = errno;
  if (copied && rc == 0) return base::Ok();
  // An exclusive copy made the file, so a failed one removes it again,
  // as long as the name still holds it.
  struct stat there {};
  if (known && ::fstatat(ddir, dleaf.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && there.st_dev == mine.st_dev &&
      there.st_ino == mine.st_ino)
    ::unlinkat(ddir, dleaf.c_str(), 0);
  if (!copied) return base::Fail(copied.error());
  return base::Fail(ErrnoError("close", dleaf, e));
}

base::Status CopyTree::folder(int sdir, int ddir, const std::vector<std::string>& elems) {
  auto names = TRY(readNames(sdir));
  for (const auto& name : names) {
    TRY(ctx.Err());
    struct stat st;
    if (::fstatat(sdir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return base::Fail(ErrnoError("lstat", name, errno));
    }
    std::vector<std::string> child = elems;
    child.push_back(name);
    std::string abs = drv.Root();
    for (const auto& e : child) abs += "/" + e;
    if (S_ISDIR(st.st_mode)) {
      if (::mkdirat(ddir, name.c_str(), st.st_mode & 07777) != 0 && errno != EEXIST)
        return base::Fail(ErrnoError("mkdir", name, errno));
      int s = ::openat(sdir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (s < 0) return base::Fail(ErrnoError("open", abs, errno));
      Fd sfd(s);
      int d = ::openat(ddir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (d < 0) return base::Fail(ErrnoError("open", name, errno));
      Fd dfd(d);
      TRY(folder(sfd.get(), dfd.get(), child));
    } else if (S_ISLNK(st.st_mode)) {
      // Only links to files inside the storage are copied, as the file.
      auto place = Resolve(b, child, true, false);
      if (!place || !place->exists || S_ISDIR(place->st.st_mode)) continue;
      if (regfile::Special(place->st.st_mode)) {
        drv.reportSkipped(abs, place->st.st_mode);
        continue;
      }
      TRY(copyFileAt(ctx, place->dir.get(), place->leaf, ddir, name));
    } else if (regfile::Special(st.st_mode)) {
      drv.reportSkipped(abs, st.st_mode);
    } else {
      TRY(copyFileAt(ctx, sdir, name, ddir, name));
    }
  }
  return base::Ok();
}

}  // namespace tavmo::storage::local
