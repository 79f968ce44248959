#include "kit/regfile/regfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/log.h"
#include "base/strings.h"

namespace tavmo::regfile {

namespace {

base::Error NotRegular(const std::string& path) {
  return base::Error("open " + path + ": " + std::string(kErrNotRegular.message())).WithSentinel(kErrNotRegular);
}

}  // namespace

bool Special(mode_t mode) { return !S_ISREG(mode) && !S_ISDIR(mode) && !S_ISLNK(mode); }

std::string_view Kind(mode_t mode) {
  if (S_ISFIFO(mode)) return "named pipe";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  if (Special(mode)) return "irregular file";
  if (S_ISDIR(mode)) return "folder";
  if (S_ISLNK(mode)) return "symlink";
  return "file";
}

base::Result<std::unique_ptr<base::File>> OpenFile(const std::string& path, int flags, int perm) {
  if (path.find('\0') != std::string::npos) return base::Fail(base::Errorf("open {}: invalid path", base::Quote(path)));
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return base::Fail(NotRegular(path));
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, perm);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Fail(base::ErrnoError("open", path, errno));
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Fail(NotRegular(path));
  }
  // Regular files ignore O_NONBLOCK, but clear it so later reads behave
  // as the caller expects.
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return base::File::FromFD(fd, path);
}

void Skipped::Report(std::string_view driver, std::string_view root, std::string_view path, mode_t mode) {
  {
    std::lock_guard lock(mu_);
    if (!seen_.emplace(path).second) return;
  }
  base::DefaultLogger().Warn(
      "storage scan: skipped an entry that is not a regular file or folder - tavmo never opens named pipes, sockets "
      "or device nodes",
      {{"driver", driver}, {"root", root}, {"path", path}, {"kind", Kind(mode)}});
}

}  // namespace tavmo::regfile
