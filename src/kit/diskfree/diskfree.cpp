#include "kit/diskfree/diskfree.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

namespace tavmo::diskfree {

base::Result<Usage> Measure(std::string_view path) {
  std::string p(path);
  struct statvfs vfs;
  if (::statvfs(p.c_str(), &vfs) != 0) {
    int e = errno;
    return base::Fail(base::Errorf("diskfree: statvfs {}: {}", p, std::strerror(e)));
  }
  uint64_t bs = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  Usage u;
  u.Total = static_cast<uint64_t>(vfs.f_blocks) * bs;
  u.Used = vfs.f_bfree < vfs.f_blocks ? static_cast<uint64_t>(vfs.f_blocks - vfs.f_bfree) * bs : 0;
  u.Available = static_cast<uint64_t>(vfs.f_bavail) * bs;
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) u.Device = "dev:" + std::to_string(static_cast<uint64_t>(st.st_dev));
  return u;
}

base::Result<uint64_t> Free(std::string_view path) {
  auto u = Measure(path);
  if (!u) return base::Fail(u.error());
  return u->Available;
}

}  // namespace tavmo::diskfree
