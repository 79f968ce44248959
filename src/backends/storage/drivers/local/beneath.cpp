#include "backends/storage/drivers/local/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <optional>

#include "base/strings.h"
#include "backends/storage/drivers/local/local.h"

namespace tavmo::storage::local {

namespace {

constexpr int kMaxLinks = 40;
constexpr int kMaxSwaps = 64;

std::atomic<bool> noOpenat2{false};

int openBeneath(int dirfd, const std::string& path, int flags, uint64_t resolve = 0) {
  if (!noOpenat2.load(std::memory_order_relaxed)) {
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | resolve;
    for (;;) {
      long fd = ::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof(how));
      if (fd >= 0) return static_cast<int>(fd);
      if (errno == EINTR) continue;
      if (errno == ENOSYS) {
        noOpenat2.store(true, std::memory_order_relaxed);
        break;
      }
      return -1;
    }
  }
  errno = EXDEV;  // let the step-by-step walk decide
  return -1;
}

std::vector<std::string> splitRaw(std::string_view p) {
  std::vector<std::string> out;
  for (auto& e : base::Split(p, "/"))
    if (!e.empty()) out.push_back(std::move(e));
  return out;
}

// The elements of an absolute link target below the root, or none when the
// target lies elsewhere.
std::optional<std::vector<std::string>> intoRoot(const Beneath& b, std::string_view target) {
  auto t = splitRaw(target);
  for (const std::string* base : {&b.realRoot, &b.root}) {
    auto r = splitRaw(*base);
    if (r.size() > t.size()) continue;
    bool prefix = true;
    for (size_t i = 0; i < r.size() && prefix; ++i) prefix = r[i] == t[i];
    if (prefix) return std::vector<std::string>(t.begin() + static_cast<long>(r.size()), t.end());
  }
  return std::nullopt;
}

base::Result<std::string> readLink(int dirfd, const std::string& name) {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlinkat(dirfd, name.c_str(), buf.data(), buf.size());
  if (n < 0) return base::Fail(ErrnoError("readlink", name, errno));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

Place folderPlace(Fd dir, bool isRoot) {
  Place p;
  p.leaf = ".";
  p.exists = true;
  p.isRoot = isRoot;
  if (::fstat(dir.get(), &p.st) != 0) p.exists = false;
  p.dir = std::move(dir);
  return p;
}

// Puts what the link name in the folder top leads to in front of q: its
// target's elements, from the root when the target is absolute (and leads
// into the root); Outside when it leads out of the root, q then unchanged.
enum class Spliced { Relative, FromRoot, Outside };
base::Result<Spliced> spliceLink(const Beneath& b, int top, const std::string& name, std::deque<std::string>& q) {
  std::string target = TRY(readLink(top, name));
  std::vector<std::string> elems;
  Spliced how = Spliced::Relative;
  if (!target.empty() && target[0] == '/') {
    auto rest = intoRoot(b, target);
    if (!rest) return Spliced::Outside;
    elems = std::move(*rest);
    how = Spliced::FromRoot;
  } else {
    elems = splitRaw(target);
  }
  q.insert(q.begin(), elems.begin(), elems.end());
  return how;
}

// A descriptor of the root of its own, for a walk to start from.
base::Result<Fd> rootCopy(const Beneath& b) {
  int fd = ::fcntl(b.rootFd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return base::Fail(ErrnoError("open", b.root, errno));
  return Fd(fd);
}

// Walks element by element from the root, mapping absolute links that lead
// back into the root and refusing any step out of it.
base::Result<Place> walk(const Beneath& b, std::deque<std::string> q, bool followFinal, bool makeParents) {
  std::vector<Fd> stack;
  stack.push_back(TRY(rootCopy(b)));
  int links = 0, swaps = 0;
  while (!q.empty()) {
    std::string name = std::move(q.front());
    q.pop_front();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (stack.size() == 1) return base::Fail(outsideRoot());
      stack.pop_back();
      continue;
    }
    bool last = q.empty();
    int top = stack.back().get();
    struct stat st;
    if (::fstatat(top, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      int e = errno;
      if (e == ENOENT && makeParents && !last && ++swaps <= kMaxSwaps) {
        if (::mkdirat(top, name.c_str(), 0755) != 0 && errno != EEXIST) return base::Fail(ErrnoError("mkdir", name, errno));
        q.push_front(std::move(name));
        continue;
      }
      if (e == ENOENT) {
        Place p;
        p.dir = std::move(stack.back());
        p.leaf = std::move(name);
        p.parentMissing = !last;
        return p;
      }
      return base::Fail(ErrnoError("lstat", name, e));
    }
    if (S_ISLNK(st.st_mode) && (!last || followFinal)) {
      if (++links > kMaxLinks) return base::Fail(ErrnoError("open", name, ELOOP));
      Spliced how = TRY(spliceLink(b, top, name, q));
      if (how == Spliced::Outside) return base::Fail(outsideRoot());
      if (how == Spliced::FromRoot) stack.resize(1);
      if (q.empty()) break;  // the link named the root itself
      continue;
    }
    if (last) {
      Place p;
      p.dir = std::move(stack.back());
      p.leaf = std::move(name);
      p.exists = true;
      p.st = st;
      return p;
    }
    if (!S_ISDIR(st.st_mode)) return base::Fail(ErrnoError("open", name, ENOTDIR));
    int fd = ::openat(top, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if ((e == ELOOP || e == ENOTDIR || e == ENOENT) && ++swaps <= kMaxSwaps) {
        q.push_front(std::move(name));  // changed since the look: look again
        continue;
      }
      return base::Fail(ErrnoError("open", name, e));
    }
    stack.emplace_back(fd);
    swaps = 0;  // the bound is per element
  }
  bool isRoot = stack.size() == 1;
  return folderPlace(std::move(stack.back()), isRoot);
}

// With followOutside the kernel resolves links wherever they lead.
base::Result<Place> resolveAnywhere(const Beneath& b, const std::vector<std::string>& elems, bool followFinal,
                                    bool makeParents) {
  std::string full = b.root;
  for (const auto& e : elems) full += "/" + e;
  if (followFinal) {
    char buf[PATH_MAX];
    if (::realpath(full.c_str(), buf) != nullptr) full = buf;
  }
  std::string parent = base::PathDir(full);
  std::string leaf = base::PathBase(full);
  if (makeParents) {
    std::string acc;
    for (const auto& e : splitRaw(parent)) {
      acc += "/" + e;
      if (::mkdir(acc.c_str(), 0755) != 0 && errno != EEXIST) return base::Fail(ErrnoError("mkdir", acc, errno));
    }
  }
  Place p;
  if (elems.empty()) {
    int fd = ::openat(b.rootFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return base::Fail(ErrnoError("open", b.root, errno));
    return folderPlace(Fd(fd), true);
  }
  int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      p.parentMissing = true;
      p.leaf = leaf;
      return p;
    }
    return base::Fail(ErrnoError("open", parent, errno));
  }
  p.dir = Fd(fd);
  p.leaf = leaf;
  if (::fstatat(fd, leaf.c_str(), &p.st, AT_SYMLINK_NOFOLLOW) == 0) {
    p.exists = true;
  } else if (errno != ENOENT) {
    return base::Fail(ErrnoError("lstat", full, errno));
  }
  return p;
}

// Where q leads from the root, in real storage elements: each link met
// (a final one when followFinal) replaced by its target, elements that do
// not exist kept as named, and so is everything past one.
struct realWalk {
  std::vector<std::string> elems;
  bool linked = false;
  bool nowhere = false;
};

base::Result<realWalk> realElements(const Beneath& b, std::deque<std::string> q, bool followFinal) {
  realWalk out;
  // open[i] is the folder the first i real elements name; open[0] the root.
  // Elements past open.size() - 1 are named only.
  std::vector<Fd> open;
  open.push_back(TRY(rootCopy(b)));
  int links = 0, swaps = 0;
  while (!q.empty()) {
    std::string name = std::move(q.front());
    q.pop_front();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (out.elems.empty()) {
        out.nowhere = true;
        return out;
      }
      if (out.elems.size() + 1 == open.size()) open.pop_back();
      out.elems.pop_back();
      continue;
    }
    bool last = q.empty();
    if (out.elems.size() + 1 > open.size()) {
      out.elems.push_back(std::move(name));
      continue;
    }
    int top = open.back().get();
    struct stat st;
    if (::fstatat(top, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      int e = errno;
      if (e != ENOENT && e != ENOTDIR) return base::Fail(ErrnoError("lstat", name, e));
      out.elems.push_back(std::move(name));
      continue;
    }
    if (S_ISLNK(st.st_mode) && (!last || followFinal)) {
      out.linked = true;
      if (++links > kMaxLinks) {
        out.nowhere = true;
        return out;
      }
      Spliced how = TRY(spliceLink(b, top, name, q));
      if (how == Spliced::Outside) {
        out.nowhere = true;
        return out;
      }
      if (how == Spliced::FromRoot) {
        out.elems.clear();
        open.resize(1);
      }
      continue;
    }
    out.elems.push_back(name);
    if (last || !S_ISDIR(st.st_mode)) continue;
    int fd = ::openat(top, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if ((e == ELOOP || e == ENOTDIR || e == ENOENT) && ++swaps <= kMaxSwaps) {
        out.elems.pop_back();
        q.push_front(std::move(name));  // changed since the look: look again
        continue;
      }
      return base::Fail(ErrnoError("open", name, e));
    }
    open.emplace_back(fd);
    swaps = 0;
  }
  return out;
}

// The real absolute path of p: the longest part that exists resolved by the
// kernel, the rest appended as named.
std::string realOrNamed(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) != nullptr) return buf;
  std::string parent = base::PathDir(p);
  if (parent == p || parent.empty()) return p;
  std::string head = realOrNamed(parent);
  return (head == "/" ? std::string() : head) + "/" + base::PathBase(p);
}

// With followOutside the kernel resolves; a link that leads out of the
// root is judged at its own place, so the path stands as named.
Located locateAnywhere(const Beneath& b, const std::vector<std::string>& elems) {
  Located out;
  out.entry = out.content = elems;
  if (elems.empty()) return out;
  std::string full = b.root;
  for (const auto& e : elems) full += "/" + e;
  if (auto c = intoRoot(b, realOrNamed(full))) {
    out.linked = *c != elems;
    out.content = std::move(*c);
  }
  if (auto p = intoRoot(b, realOrNamed(base::PathDir(full)))) {
    p->push_back(elems.back());
    out.linked = out.linked || *p != elems;
    out.entry = std::move(*p);
  }
  return out;
}

}  // namespace

base::Error outsideRoot() {
  return base::Wrap(base::Error(errLinkOutsideRoot), ErrNotFound.message()).WithSentinel(ErrNotFound);
}

base::Result<Located> Locate(const Beneath& b, const std::vector<std::string>& elems) {
  if (b.followOutside) return locateAnywhere(b, elems);
  Located out;
  out.entry = out.content = elems;
  if (elems.empty()) return out;
  if (!noOpenat2.load(std::memory_order_relaxed)) {
    // Most paths hold no link at all: one look at the whole path says so.
    int fd = openBeneath(b.rootFd, base::Join(elems, "/"), O_PATH | O_CLOEXEC, RESOLVE_NO_SYMLINKS);
    if (fd >= 0) {
      ::close(fd);
      return out;
    }
    // No link stood before the element that is missing (one would have
    // ended the look first), so the path stands as named.
    if (errno == ENOENT || errno == ENOTDIR) return out;
  }
  realWalk parent = TRY(realElements(b, std::deque<std::string>(elems.begin(), elems.end() - 1), true));
  if (parent.nowhere) {
    out.linked = out.nowhere = true;
    return out;
  }
  parent.elems.push_back(elems.back());
  realWalk content = TRY(realElements(b, std::deque<std::string>(parent.elems.begin(), parent.elems.end()), true));
  out.entry = std::move(parent.elems);
  out.linked = parent.linked || content.linked;
  out.nowhere = content.nowhere;
  if (!content.nowhere) out.content = std::move(content.elems);
  return out;
}

base::Result<std::vector<std::string>> Elements(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return base::Fail(base::Errorf("local: invalid path {}: NUL byte", base::Quote(path)));
  }
  std::string cleaned = base::CleanPath("/" + std::string(base::TrimLeft(path, "/")));
  return splitRaw(cleaned);
}

base::Result<Place> Resolve(const Beneath& b, const std::vector<std::string>& elems, bool followFinal,
                            bool makeParents) {
  if (b.followOutside) return resolveAnywhere(b, elems, followFinal, makeParents);
  if (elems.empty()) {
    int fd = ::openat(b.rootFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return base::Fail(ErrnoError("open", b.root, errno));
    return folderPlace(Fd(fd), true);
  }
  auto slow = [&] { return walk(b, std::deque<std::string>(elems.begin(), elems.end()), followFinal, makeParents); };
  Fd dir;
  if (elems.size() == 1) {
    int fd = ::openat(b.rootFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return base::Fail(ErrnoError("open", b.root, errno));
    dir = Fd(fd);
  } else {
    std::string parent;
    for (size_t i = 0; i + 1 < elems.size(); ++i) {
      if (i) parent += '/';
      parent += elems[i];
    }
    int fd = openBeneath(b.rootFd, parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (e == EXDEV || e == ELOOP || e == EAGAIN) return slow();
      if (e == ENOENT) {
        if (makeParents) return slow();
        Place p;
        p.parentMissing = true;
        p.leaf = elems.back();
        return p;
      }
      return base::Fail(ErrnoError("open", parent, e));
    }
    dir = Fd(fd);
  }
  Place p;
  p.leaf = elems.back();
  if (::fstatat(dir.get(), p.leaf.c_str(), &p.st, AT_SYMLINK_NOFOLLOW) == 0) {
    p.exists = true;
    if (followFinal && S_ISLNK(p.st.st_mode)) return slow();
  } else if (errno != ENOENT) {
    return base::Fail(ErrnoError("lstat", p.leaf, errno));
  }
  p.dir = std::move(dir);
  return p;
}

}  // namespace tavmo::storage::local
