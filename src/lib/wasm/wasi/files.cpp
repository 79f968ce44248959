// Descriptors and paths of preview 1 (wasi.h). A host folder is reached
// only through openat2(RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS) from a
// descriptor of the guest's: a path is opened whole that way, or its
// folder is (the last name is then given to the *at call, which never
// follows it), so no path of the guest leads out whatever links the
// folder holds. A tree is read through its interface.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "lib/wasm/wasi/host_impl.h"
#include "lib/wasm/wasi/wasi.h"

namespace tavmo::wasi {

namespace {


// --- paths --------------------------------------------------------------

// The guest's path text; nullopt when it lies outside the memory, and
// EINVAL (as *bad) for a NUL inside, which would cut the path short.
std::optional<std::string> guestPath(GuestMemory& m, uint64_t at, uint64_t len, uint16_t* bad) {
  if (!m.ok(at, len)) {
    *bad = kEfault;
    return std::nullopt;
  }
  std::string p(m.text(at, len));
  if (p.find('\0') != std::string::npos) {
    *bad = kEinval;
    return std::nullopt;
  }
  if (p.empty()) {
    *bad = kEnoent;
    return std::nullopt;
  }
  if (p[0] == '/') {
    *bad = kEnotcapable;
    return std::nullopt;
  }
  return p;
}

// A descriptor opened beneath dirfd, or -errno.
int openBeneath(int dirfd, const std::string& path, uint64_t flags, mode_t mode) {
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  how.mode = ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  while (true) {
    long fd = ::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EINTR || errno == EAGAIN) continue;
    return -errno;
  }
}

// A folder descriptor and the last name of a path in it.
struct Parent {
  int fd = -1;
  bool owned = false;
  std::string last;
  ~Parent() {
    if (owned && fd >= 0) ::close(fd);
  }
};

// Splits path into its folder, opened beneath dirfd, and its last name.
// A last name of "." or ".." is refused with the errno the caller gives
// (after checking the whole path stays beneath).
uint16_t resolveParent(int dirfd, std::string path, Parent* out, uint16_t dotErr) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash);
  out->last = slash == std::string::npos ? path : path.substr(slash + 1);
  if (out->last == "." || out->last == "..") {
    int fd = openBeneath(dirfd, path, O_PATH, 0);
    if (fd < 0) return FromErrno(-fd);
    ::close(fd);
    return dotErr;
  }
  if (dir.empty()) {
    out->fd = dirfd;
    return kSuccess;
  }
  int fd = openBeneath(dirfd, dir, O_PATH | O_DIRECTORY, 0);
  if (fd < 0) return FromErrno(-fd);
  out->fd = fd;
  out->owned = true;
  return kSuccess;
}

// The magic link of a descriptor, for calls that take a path and must
// reach what the descriptor holds.
std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// A path inside a tree: cleaned, never above its root.
std::optional<std::string> treeJoin(const std::string& base, const std::string& path, uint16_t* bad) {
  std::vector<std::string> parts;
  auto push = [&](std::string_view text) -> bool {
    size_t pos = 0;
    while (pos <= text.size()) {
      size_t slash = text.find('/', pos);
      if (slash == std::string_view::npos) slash = text.size();
      std::string_view part = text.substr(pos, slash - pos);
      if (part == "..") {
        if (parts.empty()) return false;
        parts.pop_back();
      } else if (!part.empty() && part != ".") {
        parts.emplace_back(part);
      }
      pos = slash + 1;
    }
    return true;
  };
  if (!push(base) || !push(path)) {
    *bad = kEnotcapable;
    return std::nullopt;
  }
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

// --- descriptors ----------------------------------------------------------

bool isDir(const FdEntry& e) { return e.kind == FdEntry::Kind::kHostDir || e.kind == FdEntry::Kind::kTreeDir; }
bool isHost(const FdEntry& e) { return e.kind == FdEntry::Kind::kHostDir || e.kind == FdEntry::Kind::kHostFile; }
bool isStdio(const FdEntry& e) {
  return e.kind == FdEntry::Kind::kStdin || e.kind == FdEntry::Kind::kStdout || e.kind == FdEntry::Kind::kStderr;
}

// A folder the guest names paths from: EBADF for no descriptor, ENOTDIR
// for one that is no folder.
FdEntry* folder(Host::Impl& h, uint64_t fd, uint16_t* bad) {
  FdEntry* e = h.get(static_cast<uint32_t>(fd));
  if (e == nullptr) {
    *bad = kEbadf;
    return nullptr;
  }
  if (!isDir(*e)) {
    *bad = kEnotdir;
    return nullptr;
  }
  return e;
}

// A folder in which the guest changes something: refused under a
// read-only preopen and in trees.
FdEntry* writableFolder(Host::Impl& h, uint64_t fd, uint16_t* bad) {
  FdEntry* e = folder(h, fd, bad);
  if (e == nullptr) return nullptr;
  if (e->readOnly || e->kind == FdEntry::Kind::kTreeDir) {
    *bad = kEnotcapable;
    return nullptr;
  }
  return e;
}

uint8_t fileType(mode_t mode) {
  if (S_ISREG(mode)) return kFiletypeRegularFile;
  if (S_ISDIR(mode)) return kFiletypeDirectory;
  if (S_ISLNK(mode)) return kFiletypeSymbolicLink;
  if (S_ISCHR(mode)) return kFiletypeCharacterDevice;
  if (S_ISBLK(mode)) return kFiletypeBlockDevice;
  if (S_ISSOCK(mode)) return kFiletypeSocketStream;
  return kFiletypeUnknown;
}

uint64_t nanos(const timespec& t) { return static_cast<uint64_t>(t.tv_sec) * 1000000000 + static_cast<uint64_t>(t.tv_nsec); }

void putStat(GuestMemory& m, uint64_t at, const struct stat& st) {
  std::memset(m.at(at), 0, 64);
  m.put64(at, st.st_dev);
  m.put64(at + 8, st.st_ino);
  m.put8(at + 16, fileType(st.st_mode));
  m.put64(at + 24, st.st_nlink);
  m.put64(at + 32, static_cast<uint64_t>(st.st_size));
  m.put64(at + 40, nanos(st.st_atim));
  m.put64(at + 48, nanos(st.st_mtim));
  m.put64(at + 56, nanos(st.st_ctim));
}

void putTreeStat(GuestMemory& m, uint64_t at, const Tree::Entry& t) {
  std::memset(m.at(at), 0, 64);
  m.put8(at + 16, t.Dir ? kFiletypeDirectory : kFiletypeRegularFile);
  m.put64(at + 24, 1);
  m.put64(at + 32, t.Dir ? 0 : t.Size);
  m.put64(at + 40, static_cast<uint64_t>(t.ModifiedNs));
  m.put64(at + 48, static_cast<uint64_t>(t.ModifiedNs));
  m.put64(at + 56, static_cast<uint64_t>(t.ModifiedNs));
}

// The times utimensat takes for the guest's values and flags.
bool stampTimes(uint64_t atim, uint64_t mtim, uint64_t fst, timespec ts[2]) {
  if ((fst & kFstAtim) && (fst & kFstAtimNow)) return false;
  if ((fst & kFstMtim) && (fst & kFstMtimNow)) return false;
  auto one = [](bool set, bool now, uint64_t v, timespec* t) {
    if (now) {
      t->tv_sec = 0;
      t->tv_nsec = UTIME_NOW;
    } else if (set) {
      t->tv_sec = static_cast<time_t>(v / 1000000000);
      t->tv_nsec = static_cast<long>(v % 1000000000);
    } else {
      t->tv_sec = 0;
      t->tv_nsec = UTIME_OMIT;
    }
  };
  one(fst & kFstAtim, fst & kFstAtimNow, atim, &ts[0]);
  one(fst & kFstMtim, fst & kFstMtimNow, mtim, &ts[1]);
  return true;
}

uint64_t writingRights() { return kRightFdWrite | kRightFdAllocate | kRightFdFilestatSetSize; }

// A folder of the guest's and a path in it.
struct InFolder {
  FdEntry* dir;
  std::string path;
};

std::optional<InFolder> inFolder(Host::Impl& h, GuestMemory& m, uint64_t fd, uint64_t at, uint64_t len, bool writable,
                                 uint16_t* bad) {
  auto path = guestPath(m, at, len, bad);
  if (!path) return std::nullopt;
  FdEntry* d = writable ? writableFolder(h, fd, bad) : folder(h, fd, bad);
  if (d == nullptr) return std::nullopt;
  return InFolder{d, std::move(*path)};
}

// op(fd) on what the path names, opened beneath the folder (O_PATH,
// following links as asked): its errno.
template <class Op>
uint16_t onOpened(int dirfd, const std::string& path, bool follow, Op op) {
  int fd = openBeneath(dirfd, path, O_PATH | (follow ? 0 : O_NOFOLLOW), 0);
  if (fd < 0) return FromErrno(-fd);
  int r = op(fd);
  int saved = errno;
  ::close(fd);
  return r == 0 ? uint16_t{kSuccess} : FromErrno(saved);
}

// op(parent) on the last name of a path in a folder the guest may change:
// its errno.
template <class Op>
Answer onLastName(Host::Impl& h, GuestMemory& m, uint64_t fd, uint64_t at, uint64_t len, uint16_t dotErr, Op op) {
  uint16_t bad = 0;
  auto in = inFolder(h, m, fd, at, len, true, &bad);
  if (!in) return Done(bad);
  Parent p;
  if (uint16_t r = resolveParent(in->dir->fd, in->path, &p, dotErr); r != kSuccess) return Done(r);
  if (op(p) != 0) return Done(FromErrno(errno));
  return Done();
}

}  // namespace

Answer FdAdvise(Host::Impl& h, GuestMemory&, Args a) {
  FdEntry* e = h.get(static_cast<uint32_t>(a[0]));
  if (e == nullptr) return Done(kEbadf);
  if (a[3] > 5) return Done(kEinval);
  if (e->kind == FdEntry::Kind::kHostFile) (void)::posix_fadvise(e->fd, static_cast<off_t>(a[1]), static_cast<off_t>(a[2]), POSIX_FADV_NORMAL);
  if (isDir(*e)) return Done(kEbadf);
  if (isStdio(*e)) return Done(kEspipe);
  return Done();
}

Answer FdAllocate(Host::Impl& h, GuestMemory&, Args a) {
  FdEntry* e = h.get(static_cast<uint32_t>(a[0]));
  if (e == nullptr) return Done(kEbadf);
  if (e->kind != FdEntry::Kind::kHostFile) return Done(isDir(*e) ? kEbadf : kEnotcapable);
  if (e->readOnly || !(e->rightsBase & kRightFdAllocate)) return Done(kEnotcapable);
  int r = ::posix_fallocate(e->fd, static_cast<off_t>(a[1]), static_cast<off_t>(a[2]));
  return Done(FromErrno(r));
}

namespace {
Answer syncFd(Host::Impl& h, uint64_t fd, bool data) {
  FdEntry* e = h.get(static_cast<uint32_t>(fd));
  if (e == nullptr) return Done(kEbadf);
  if (!isHost(*e)) return Done(isStdio(*e) ? kEinval : kSuccess);
  if ((data ? ::fdatasync(e->fd) : ::fsync(e->fd)) != 0) return Done(FromErrno(errno));
  return Done();
}
}  // namespace

Answer FdDatasync(Host::Impl& h, GuestMemory&, Args a) { return syncFd(h, a[0], true); }
Answer FdSync(Host::Impl& h, GuestMemory&, Args a) { return syncFd(h, a[0], false); }

Answer FdFdstatGet(Host::Impl& h, GuestMemory& m, Args a) {
  FdEntry* e = h.get(static_cast<uint32_t>(a[0]));
  if (e == nullptr) return Done(kEbadf);
  if (!m.ok(a[1], 24)) return Done(kEfault);
  uint8_t type = kFiletypeCharacterDevice;
  if (isHost(*e)) {
    struct stat st{};
    if (::fstat(e->fd, &st) != 0) return Done(FromErrno(errno));
    type = fileType(st.st_mode);
  } else if (e->kind == FdEntry::Kind::kTreeDir) {
    type = kFiletypeDirectory;
  } else if (e->kind == FdEntry::Kind::kTreeFile) {
    type = kFiletypeRegularFile;
  }
  std::memset(m.at(a[1]), 0, 24);
  m.put8(a[1], type);
  m.put16(a[1] + 2, e->fdflags);
  m.put64(a[1] + 8, e->rightsBase);
  m.put64(a[1] + 16, e->rightsInheriting);
  return Done();
}

Answer FdFdstatSetFlags(Host::Impl& h, GuestMemory&, Args a) {
  FdEntry* e = h.get(static_cast<uint32_t>(a[0]));
  if (e == nullptr) return Done(kEbadf);
  uint16_t flags = static_cast<uint16_t>(a[1]);
  if (e->kind != FdEntry::Kind::kHostFile) return Done(kEnotsup);
  if (flags & (kFdflagDsync | kFdflagRsync | kFdflagSync)) return Done(kEnotsup);
  int fl = ::fcntl(e->fd, F_GETFL);
  if (fl < 0) return Done(FromErrno(errno));
  fl = (fl & ~(O_APPEND | O_NONBLOCK)) | ((flags & kFdflagAppend) ? O_APPEND : 0) |
       ((flags & kFdflagNonblock) ? O_NONBLOCK : 0);
  if (::fcntl(e->fd, F_SETFL, fl) != 0) return Done(FromErrno(errno));
  e->fdflags = flags;
  return Done();
}

Answer FdFdstatSetRights(Host::Impl& h, GuestMemory&, Args a) {
  FdEntry* e = h.get(static_cast<uint32_t>(a[0]));
  if (e == nullptr) return Done(kEbadf);
  // Rights only ever narrow.
  if ((a[1] & ~e->rightsBase) || (a[2] & ~e->rightsInheriting)) return Done(kEnotcapable);
  e->rightsBase = a[1];
  e->rightsInheriting = a[2];
  return Done();
}

Answer FdFilestatGet(Host::Impl& h, GuestMemory& m, Args a) {
  FdEntry* e = h.get(static_cast<uint32_t>(a[0]));
  if (e == nullptr) return Done(kEbadf);
  if (!m.ok(a[1], 64)) return Done(kEfault);
  if (isHost(*e)) {
    struct stat st{};
    if (::fstat(e->fd, &st) != 0) return Done(FromErrno(errno));
    putStat(m, a[1], st);
    return Done();
  }
  if (e->tree) {
    auto t = e->tree->Stat(e->treePath);
    if (!t) return Done(kEnoent);
    putTreeStat(m, a[1], *t);
    return Done();
  }
  std::memset(m.at(a[1]), 0, 64);
  m.put8(a[1] + 16, kFiletypeCharacterDevice);
  return Done();
}

Answer FdFilestatSetSize(Host::Impl& h, GuestMemory&, Args a) {
  FdEntry* e = h.get(static_cast<uint32_t>(a[0]));
  if (e == nullptr) return Done(kEbadf);
  if (e->kind != FdEntry::Kind::kHostFile) return Done(isDir(*e) ? kEisdir : kEnotcapable);
  if (e->readOnly || !(e->rightsBase & kRightFdFilestatSetSize)) return Done(kEnotcapable);
  if (::ftruncate(e->fd, static_cast<off_t>(a[1])) != 0) return Done(FromErrno(errno));
  return Done();
}

Answer FdFilestatSetTimes(Host::Impl& h, GuestMemory&, Args a) {
  FdEntry* e = h.get(static_cast<uint32_t>(a[0]));
  if (e == nullptr) return Done(kEbadf);
  if (!isHost(*e) || e->readOnly) return Done(kEnotcapable);
  timespec ts[2];
  if (!stampTimes(a[1], a[2], a[3], ts)) return Done(kEinval);
  if (::futimens(e->fd, ts) != 0) return Done(FromErrno(errno));
  return Done();
}

namespace {

// Reads into the guest's buffers at the descriptor's position, or at `at`
// (which leaves the position as it was).
Answer readInto(FdEntry& e, GuestMemory& m, uint64_t iovs, uint64_t n, uint64_t gotAt, std::optional<uint64_t> at) {
  std::vector<std::span<uint8_t>> bufs;
  if (!m.iovecs(iovs, n, &bufs) || !m.ok(gotAt, 4)) return Done(kEfault);
  if (isDir(e)) return Done(kEisdir);
  if (!(e.rightsBase & kRightFdRead)) return Done(kEnotcapable);
  uint64_t got = 0;
  if (e.kind == FdEntry::Kind::kTreeFile) {
    uint64_t pos = at ? *at : e.pos;
    for (auto& b : bufs) {
      auto r = e.treeFile->ReadAt(reinterpret_cast<char*>(b.data()), b.size(), pos);
      if (!r) return Done(kEio);
      pos += *r;
      got += *r;
      if (*r < b.size()) break;
    }
    if (!at) e.pos = pos;
  } else {
    std::vector<iovec> vec;
    for (auto& b : bufs) vec.push_back({b.data(), b.size()});
    ssize_t r;
    do {
      r = at ? ::preadv(e.fd, vec.data(), static_cast<int>(vec.size()), static_cast<off_t>(*at))
             : ::readv(e.fd, vec.data(), static_cast<int>(vec.size()));
    } while (r < 0 && errno == EINTR);
    if (r < 0) return Done(FromErrno(errno));
    got = static_cast<uint64_t>(r);
  }
  m.put32(gotAt, static_cast<uint32_t>(got));
  return Done();
}

Answer writeFrom(FdEntry& e, GuestMemory& m, uint64_t iovs, uint64_t n, uint64_t wroteAt, std::optional<uint64_t> at) {
  std::vector<std::span<uint8_t>> bufs;
  if (!m.iovecs(iovs, n, &bufs) || !m.ok(wroteAt, 4)) return Done(kEfault);
  if (isDir(e)) return Done(kEisdir);
  if (e.kind != FdEntry::Kind::kHostFile || e.readOnly || !(e.rightsBase & kRightFdWrite)) return Done(kEnotcapable);
  std::vector<iovec> vec;
  for (auto& b : bufs) vec.push_back({b.data(), b.size()});
  ssize_t r;
  do {
    r = at ? ::pwritev(e.fd, vec.data(), static_cast<int>(vec.size()), static_cast<off_t>(*at))
           : ::writev(e.fd, vec.data(), static_cast<int>(vec.size()));
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Done(FromErrno(errno));
  m.put32(wroteAt, static_cast<uint32_t>(r));
  return Done();
}

}  // namespace

Answer FdReadFile(Host::Impl&, FdEntry& e, GuestMemory& m, uint64_t iovs, uint64_t n, uint64_t nreadAt) {
  return readInto(e, m, iovs, n, nreadAt, std::nullopt);
}

Answer FdWriteFile(Host::Impl&, FdEntry& e, GuestMemory& m, uint64_t iovs, uint64_t n, uint64_t nwrittenAt) {
  return writeFrom(e, m, iovs, n, nwrittenAt, std::nullopt);
}

Answer FdPread(Host::Impl& h, GuestMemory& m, Args a) {
  FdEntry* e = h.get(static_cast<uint32_t>(a[0]));
  if (e == nullptr) return Done(kEbadf);
  if (isStdio(*e)) return Done(kEspipe);
  return readInto(*e, m, a[1], a[2], a[4], a[3]);
}

Answer FdPwrite(Host::Impl& h, GuestMemory& m, Args a) {
  FdEntry* e = h.get(static_cast<uint32_t>(a[0]));
  if (e == nullptr) return Done(kEbadf);
  if (isStdio(*e)) return Done(kEspipe);
  return writeFrom(*e, m, a[1], a[2], a[4], a[3]);
}

namespace {

// The folder's entries, "." and ".." first and the rest by name, so the
// cookies stay put while the guest reads in pieces.
uint16_t listFolder(FdEntry& e) {
  e.listing.clear();
  // Guests take an inode number of 0 for none and look it up by name, so
  // "." and ".." have theirs (a preopen's ".." is its own: what lies above
  // is none of the guest's business).
  uint64_t self = 1, parent = 2;
  if (e.kind == FdEntry::Kind::kHostDir) {
    struct stat st{};
    if (::fstat(e.fd, &st) == 0) self = parent = st.st_ino;
    if (!e.preopen && ::fstatat(e.fd, "..", &st, AT_SYMLINK_NOFOLLOW) == 0) parent = st.st_ino;
  }
  e.listing.push_back({".", self, kFiletypeDirectory});
  e.listing.push_back({"..", parent, kFiletypeDirectory});
  std::vector<DirEntry> rest;
  if (e.kind == FdEntry::Kind::kTreeDir) {
    auto list = e.tree->ReadDir(e.treePath);
    if (!list) return kEnoent;
    uint64_t ino = 3;
    for (const Tree::Entry& t : *list)
      rest.push_back({t.Name, ino++, t.Dir ? kFiletypeDirectory : kFiletypeRegularFile});
  } else {
    int fd = ::openat(e.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return FromErrno(errno);
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      int saved = errno;
      ::close(fd);
      return FromErrno(saved);
    }
    while (dirent* de = ::readdir(d)) {
      std::string_view name = de->d_name;
      if (name == "." || name == "..") continue;
      uint8_t type = kFiletypeUnknown;
      switch (de->d_type) {
        case DT_REG: type = kFiletypeRegularFile; break;
        case DT_DIR: type = kFiletypeDirectory; break;
        case DT_LNK: type = kFiletypeSymbolicLink; break;
        case DT_CHR: type = kFiletypeCharacterDevice; break;
        case DT_BLK: type = kFiletypeBlockDevice; break;
        case DT_SOCK: type = kFiletypeSocketStream; break;
        default: break;
      }
      rest.push_back({std::string(name), de->d_ino, type});
    }
    ::closedir(d);
  }
  std::sort(rest.begin(), rest.end(), [](const DirEntry& x, const DirEntry& y) { return x.name < y.name; });
  e.listing.insert(e.listing.end(), rest.begin(), rest.end());
  e.listed = true;
  return kSuccess;
}

}  // namespace

Answer FdReaddir(Host::Impl& h, GuestMemory& m, Args a) {
  FdEntry* e = h.get(static_cast<uint32_t>(a[0]));
  if (e == nullptr) return Done(kEbadf);
  uint64_t buf = a[1], len = a[2], cookie = a[3], usedAt = a[4];
  if (!m.ok(buf, len) || !m.ok(usedAt, 4)) return Done(kEfault);
  if (!isDir(*e)) return Done(kEnotdir);
  if (!(e->rightsBase & kRightFdReaddir)) return Done(kEnotcapable);
  if (cookie == 0 || !e->listed) {
    if (uint16_t r = listFolder(*e); r != kSuccess) return Done(r);
  }
  uint64_t used = 0;
  for (uint64_t i = cookie; i < e->listing.size() && used < len; ++i) {
    const DirEntry& d = e->listing[i];
    uint8_t head[24] = {};
    uint64_t next = i + 1, ino = d.ino;
    uint32_t namlen = static_cast<uint32_t>(d.name.size());
    std::memcpy(head, &next, 8);
    std::memcpy(head + 8, &ino, 8);
    std::memcpy(head + 16, &namlen, 4);
    head[20] = d.type;
    // What does not fit is cut: the guest sees a full buffer and asks again.
    size_t n = std::min<uint64_t>(24, len - used);
    std::memcpy(m.at(buf + used), head, n);
    used += n;
    n = std::min<uint64_t>(d.name.size(), len - used);
    std::memcpy(m.at(buf + used), d.name.data(), n);
    used += n;
  }
  m.put32(usedAt, static_cast<uint32_t>(used));
  return Done();
}

Answer FdSeek(Host::Impl& h, GuestMemory& m, Args a) {
  FdEntry* e = h.get(static_cast<uint32_t>(a[0]));
  if (e == nullptr) return Done(kEbadf);
  if (!m.ok(a[3], 8)) return Done(kEfault);
  if (isStdio(*e)) return Done(kEspipe);
  if (isDir(*e)) return Done(kEisdir);
  if (a[2] > 2) return Done(kEinval);
  int64_t off = static_cast<int64_t>(a[1]);
  if (e->kind == FdEntry::Kind::kTreeFile) {
    int64_t base = a[2] == 0 ? 0 : a[2] == 1 ? static_cast<int64_t>(e->pos) : static_cast<int64_t>(e->treeSize);
    if (base + off < 0) return Done(kEinval);
    e->pos = static_cast<uint64_t>(base + off);
    m.put64(a[3], e->pos);
    return Done();
  }
  off_t r = ::lseek(e->fd, off, a[2] == 0 ? SEEK_SET : a[2] == 1 ? SEEK_CUR : SEEK_END);
  if (r < 0) return Done(FromErrno(errno));
  m.put64(a[3], static_cast<uint64_t>(r));
  return Done();
}

Answer FdTell(Host::Impl& h, GuestMemory& m, Args a) {
  uint64_t args[4] = {a[0], 0, 1, a[1]};
  return FdSeek(h, m, args);
}

Answer PathCreateDirectory(Host::Impl& h, GuestMemory& m, Args a) {
  return onLastName(h, m, a[0], a[1], a[2], kEexist, [](Parent& p) { return ::mkdirat(p.fd, p.last.c_str(), 0777); });
}

Answer PathFilestatGet(Host::Impl& h, GuestMemory& m, Args a) {
  uint16_t bad = 0;
  auto in = inFolder(h, m, a[0], a[2], a[3], false, &bad);
  if (!in) return Done(bad);
  if (!m.ok(a[4], 64)) return Done(kEfault);
  if (in->dir->kind == FdEntry::Kind::kTreeDir) {
    auto p = treeJoin(in->dir->treePath, in->path, &bad);
    if (!p) return Done(bad);
    auto t = in->dir->tree->Stat(*p);
    if (!t) return Done(kEnoent);
    putTreeStat(m, a[4], *t);
    return Done();
  }
  struct stat st{};
  uint16_t r = onOpened(in->dir->fd, in->path, a[1] & kLookupSymlinkFollow, [&st](int fd) { return ::fstat(fd, &st); });
  if (r != kSuccess) return Done(r);
  putStat(m, a[4], st);
  return Done();
}

Answer PathFilestatSetTimes(Host::Impl& h, GuestMemory& m, Args a) {
  timespec ts[2];
  if (!stampTimes(a[4], a[5], a[6], ts)) return Done(kEinval);
  if (a[1] & kLookupSymlinkFollow) {
    uint16_t bad = 0;
    auto in = inFolder(h, m, a[0], a[2], a[3], true, &bad);
    if (!in) return Done(bad);
    // Resolved beneath first; the times are set on what the descriptor
    // holds.
    return Done(onOpened(in->dir->fd, in->path, true,
                         [&ts](int fd) { return ::utimensat(AT_FDCWD, procPath(fd).c_str(), ts, 0); }));
  }
  return onLastName(h, m, a[0], a[2], a[3], kEinval,
                    [&ts](Parent& p) { return ::utimensat(p.fd, p.last.c_str(), ts, AT_SYMLINK_NOFOLLOW); });
}

Answer PathLink(Host::Impl& h, GuestMemory& m, Args a) {
  uint16_t bad = 0;
  auto from = inFolder(h, m, a[0], a[2], a[3], true, &bad);
  if (!from) return Done(bad);
  auto to = inFolder(h, m, a[4], a[5], a[6], true, &bad);
  if (!to) return Done(bad);
  Parent np;
  if (uint16_t r = resolveParent(to->dir->fd, to->path, &np, kEexist); r != kSuccess) return Done(r);
  if (a[1] & kLookupSymlinkFollow) {
    return Done(onOpened(from->dir->fd, from->path, true, [&np](int fd) {
      return ::linkat(AT_FDCWD, procPath(fd).c_str(), np.fd, np.last.c_str(), AT_SYMLINK_FOLLOW);
    }));
  }
  Parent op;
  if (uint16_t r = resolveParent(from->dir->fd, from->path, &op, kEperm); r != kSuccess) return Done(r);
  if (::linkat(op.fd, op.last.c_str(), np.fd, np.last.c_str(), 0) != 0) return Done(FromErrno(errno));
  return Done();
}

Answer PathOpen(Host::Impl& h, GuestMemory& m, Args a) {
  uint16_t bad = 0;
  auto path = guestPath(m, a[2], a[3], &bad);
  if (!path) return Done(bad);
  if (!m.ok(a[8], 4)) return Done(kEfault);
  FdEntry* d = folder(h, a[0], &bad);
  if (d == nullptr) return Done(bad);
  uint16_t oflags = static_cast<uint16_t>(a[4]);
  uint64_t base = a[5] & d->rightsInheriting, inheriting = a[6] & d->rightsInheriting;
  uint16_t fdflags = static_cast<uint16_t>(a[7]);
  bool changes = (oflags & (kOflagCreat | kOflagTrunc)) || (a[5] & writingRights());
  if (changes && (d->readOnly || d->kind == FdEntry::Kind::kTreeDir)) return Done(kEnotcapable);

  auto e = std::make_unique<FdEntry>();
  e->readOnly = d->readOnly;
  e->rightsBase = base;
  e->rightsInheriting = inheriting;
  e->fdflags = fdflags;
  if (d->kind == FdEntry::Kind::kTreeDir) {
    auto p = treeJoin(d->treePath, *path, &bad);
    if (!p) return Done(bad);
    auto t = d->tree->Stat(*p);
    if (!t) return Done(kEnoent);
    e->tree = d->tree;
    e->treePath = *p;
    if (t->Dir) {
      e->kind = FdEntry::Kind::kTreeDir;
    } else {
      if (oflags & kOflagDirectory) return Done(kEnotdir);
      auto f = d->tree->Open(*p);
      if (!f) return Done(kEnoent);
      e->kind = FdEntry::Kind::kTreeFile;
      e->treeFile = std::move(*f);
      e->treeSize = t->Size;
    }
    m.put32(a[8], h.add(std::move(e)));
    return Done();
  }

  uint64_t flags = O_NOCTTY;
  if (oflags & kOflagCreat) flags |= O_CREAT;
  if (oflags & kOflagDirectory) flags |= O_DIRECTORY;
  if (oflags & kOflagExcl) flags |= O_EXCL;
  if (oflags & kOflagTrunc) flags |= O_TRUNC;
  if (fdflags & kFdflagAppend) flags |= O_APPEND;
  if (fdflags & kFdflagDsync) flags |= O_DSYNC;
  if (fdflags & (kFdflagSync | kFdflagRsync)) flags |= O_SYNC;
  if (fdflags & kFdflagNonblock) flags |= O_NONBLOCK;
  if (!(a[1] & kLookupSymlinkFollow)) flags |= O_NOFOLLOW;
  bool read = base & (kRightFdRead | kRightFdReaddir);
  bool write = base & writingRights();
  if (oflags & kOflagDirectory) {
    flags |= O_RDONLY;
  } else if (read && write) {
    flags |= O_RDWR;
  } else if (write) {
    flags |= O_WRONLY;
  } else {
    flags |= O_RDONLY;
  }
  int fd = openBeneath(d->fd, *path, flags, 0666);
  // A folder asked for writing reads as a folder.
  if (fd == -EISDIR && !(oflags & (kOflagCreat | kOflagTrunc)))
    fd = openBeneath(d->fd, *path, (flags & ~(O_WRONLY | O_RDWR | O_APPEND)) | O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return Done(FromErrno(-fd));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    int saved = errno;
    ::close(fd);
    return Done(FromErrno(saved));
  }
  e->fd = fd;
  e->kind = S_ISDIR(st.st_mode) ? FdEntry::Kind::kHostDir : FdEntry::Kind::kHostFile;
  m.put32(a[8], h.add(std::move(e)));
  return Done();
}

Answer PathReadlink(Host::Impl& h, GuestMemory& m, Args a) {
  uint16_t bad = 0;
  auto in = inFolder(h, m, a[0], a[1], a[2], false, &bad);
  if (!in) return Done(bad);
  if (!m.ok(a[3], a[4]) || !m.ok(a[5], 4)) return Done(kEfault);
  if (in->dir->kind == FdEntry::Kind::kTreeDir) return Done(kEinval);
  Parent p;
  if (uint16_t r = resolveParent(in->dir->fd, in->path, &p, kEinval); r != kSuccess) return Done(r);
  std::string target(4096, '\0');
  ssize_t n = ::readlinkat(p.fd, p.last.c_str(), target.data(), target.size());
  if (n < 0) return Done(FromErrno(errno));
  size_t k = std::min<uint64_t>(static_cast<uint64_t>(n), a[4]);
  std::memcpy(m.at(a[3]), target.data(), k);
  m.put32(a[5], static_cast<uint32_t>(k));
  return Done();
}

Answer PathRemoveDirectory(Host::Impl& h, GuestMemory& m, Args a) {
  return onLastName(h, m, a[0], a[1], a[2], kEinval,
                    [](Parent& p) { return ::unlinkat(p.fd, p.last.c_str(), AT_REMOVEDIR); });
}

Answer PathRename(Host::Impl& h, GuestMemory& m, Args a) {
  uint16_t bad = 0;
  auto from = inFolder(h, m, a[0], a[1], a[2], true, &bad);
  if (!from) return Done(bad);
  auto to = inFolder(h, m, a[3], a[4], a[5], true, &bad);
  if (!to) return Done(bad);
  Parent op, np;
  if (uint16_t r = resolveParent(from->dir->fd, from->path, &op, kEbusy); r != kSuccess) return Done(r);
  if (uint16_t r = resolveParent(to->dir->fd, to->path, &np, kEbusy); r != kSuccess) return Done(r);
  if (::renameat(op.fd, op.last.c_str(), np.fd, np.last.c_str()) != 0) return Done(FromErrno(errno));
  return Done();
}

Answer PathSymlink(Host::Impl& h, GuestMemory& m, Args a) {
  if (!m.ok(a[0], a[1])) return Done(kEfault);
  std::string target(m.text(a[0], a[1]));
  if (target.find('\0') != std::string::npos) return Done(kEinval);
  // An absolute target could only ever lead out of the folder.
  if (!target.empty() && target[0] == '/') return Done(kEnotcapable);
  return onLastName(h, m, a[2], a[3], a[4], kEexist,
                    [&target](Parent& p) { return ::symlinkat(target.c_str(), p.fd, p.last.c_str()); });
}

Answer PathUnlinkFile(Host::Impl& h, GuestMemory& m, Args a) {
  return onLastName(h, m, a[0], a[1], a[2], kEisdir, [](Parent& p) { return ::unlinkat(p.fd, p.last.c_str(), 0); });
}

}  // namespace tavmo::wasi
