#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/errno.h"
#include "base/io.h"
#include "base/strings.h"
#include "cmd/filesync/fs_impl.h"

namespace tavmo::filesync {

namespace {

// openat2 is missing before Linux 5.6: then each segment is opened with
// O_NOFOLLOW, which refuses links just the same.
int openBySegments(int dirfd, std::string_view rel, int flags) {
  if (rel.empty()) return ::openat(dirfd, ".", flags | O_CLOEXEC);
  std::vector<std::string> segs = base::Split(rel, "/");
  int cur = dirfd;
  OwnedFd held;
  for (size_t i = 0; i < segs.size(); ++i) {
    if (segs[i].empty() || segs[i] == "." || segs[i] == "..") {
      errno = EXDEV;
      return -1;
    }
    bool last = i + 1 == segs.size();
    int f = last ? flags : (O_PATH | O_DIRECTORY);
    int fd = ::openat(cur, segs[i].c_str(), f | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // O_NOFOLLOW on a link gives ELOOP, or ENOTDIR with O_DIRECTORY.
      if (errno == ENOTDIR || errno == ELOOP) {
        struct stat st {};
        if (::fstatat(cur, segs[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) errno = ELOOP;
      }
      return -1;
    }
    if (last) return fd;
    held = OwnedFd(fd);
    cur = held.get();
  }
  return -1;
}

}  // namespace

int openBeneath(int dirfd, std::string_view rel, int flags) {
  static std::atomic<bool> noOpenat2{false};
  if (!noOpenat2.load(std::memory_order_relaxed)) {
    std::string path = rel.empty() ? std::string(".") : std::string(rel);
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd;
    do {
      fd = ::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
    } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
    noOpenat2.store(true, std::memory_order_relaxed);
  }
  return openBySegments(dirfd, rel, flags);
}

base::Status mkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return base::Fail(base::ErrnoError("mkdir", path, ENOTDIR));
  }
  std::string parent = base::PathDir(path);
  if (parent != path && parent != "." && parent != "/") TRY(mkdirAll(parent, mode));
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return base::Ok();
    return base::Fail(base::ErrnoError("mkdir", path, err));
  }
  return base::Ok();
}

void syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

bool isNotExist(const base::Error& err) {
  const base::Errno* e = base::As<base::Errno>(err);
  return e != nullptr && e->Code == ENOENT;
}

base::Result<std::vector<DirEntry>> readDirFd(int fd, std::string_view what) {
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return base::Fail(base::ErrnoError("open", what, errno));
  DIR* d = ::fdopendir(own);
  if (d == nullptr) {
    int err = errno;
    ::close(own);
    return base::Fail(base::ErrnoError("open", what, err));
  }
  ::rewinddir(d);
  std::vector<DirEntry> out;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      int err = errno;
      if (err != 0) {
        ::closedir(d);
        return base::Fail(base::ErrnoError("readdir", what, err));
      }
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    out.push_back({e->d_name, e->d_type});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

base::Result<std::vector<DirEntry>> readDirPath(const std::string& path) {
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok()) return base::Fail(base::ErrnoError("open", path, errno));
  return readDirFd(fd.get(), path);
}

int64_t statMillis(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<int64_t>(st.st_mtim.tv_nsec) / 1000000;
}

base::Result<std::string> absPath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return base::CleanPath(path);
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return base::Fail(base::ErrnoError("getwd", "", errno));
  return base::CleanPath(std::string(buf) + "/" + std::string(path));
}

}  // namespace tavmo::filesync
