#include "backends/storage/drivers/local/local.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <climits>
#include <filesystem>
#include <atomic>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/strings.h"
#include "kit/diskfree/diskfree.h"
#include "lib/http/sniff.h"
#include "backends/storage/drivers/local/beneath.h"
#include "backends/storage/drivers/local/ops.h"

namespace tavmo::storage::local {

namespace {

// A folder's identity on this machine, "<device>:<inode>", so a walk can
// enter each real folder once however many links lead to it.
std::string dirIDOf(const struct stat& st) {
  return std::to_string(static_cast<uint64_t>(st.st_dev)) + ":" + std::to_string(static_cast<uint64_t>(st.st_ino));
}

base::Time mtimeOf(const struct stat& st) {
  return base::FromUnixNanos(static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
}

std::string lastElement(std::string_view path) {
  auto elems = Elements(path);
  if (!elems || elems->empty()) return ".";
  return elems->back();
}

}  // namespace

// ---- shared helpers (ops.h) ----

base::Result<Fd> openRegular(int dirfd, const std::string& name, int flags, int perm) {
  int fd;
  do {
    fd = ::openat(dirfd, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, perm);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int e = errno;
    if (e == ELOOP || e == ENXIO || e == EISDIR) return base::Fail(regfileError(name));
    return base::Fail(ErrnoError("open", name, e));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Fail(regfileError(name));
  }
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return Fd(fd);
}

base::Error regfileError(const std::string& name) {
  return base::Error("open " + name + ": " + std::string(regfile::kErrNotRegular.message()))
      .WithSentinel(regfile::kErrNotRegular);
}

std::string sniffFd(int fd, std::string_view name) {
  char buf[512];
  ssize_t n;
  do {
    n = ::pread(fd, buf, sizeof(buf), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return {};
  return RefineOfficeMime(http::DetectContentType(std::string_view(buf, static_cast<size_t>(n))), name);
}

std::string sniffHead(std::string_view head, std::string_view name) {
  return RefineOfficeMime(http::DetectContentType(head), name);
}

std::string sniffEmpty(std::string_view name) {
  static const std::string empty = http::DetectContentType("");
  return RefineOfficeMime(empty, name);
}

std::string sniffAt(int dirfd, const std::string& leaf, std::string_view name) {
  // Only the first bytes are read, so the non-blocking flag may stay.
  int fd = ::openat(dirfd, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  Fd f(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return sniffFd(fd, name);
}

base::Result<std::vector<std::string>> readNames(int dirfd) {
  int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(ErrnoError("open", ".", errno));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int e = errno;
    ::close(fd);
    return base::Fail(ErrnoError("opendir", ".", e));
  }
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* ent = ::readdir(d)) {
    std::string_view n(ent->d_name);
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  int e = errno;
  ::closedir(d);
  if (e != 0) return base::Fail(ErrnoError("readdir", ".", e));
  std::sort(names.begin(), names.end());
  return names;
}

base::Status removeTree(const base::Context& ctx, int parent, const std::string& name) {
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT) return base::Ok();
    if (e != ENOTDIR && e != ELOOP) return base::Fail(ErrnoError("open", name, e));
    // Not a folder (any more): remove the entry itself, never what it
    // points at.
    if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) return base::Fail(ErrnoError("remove", name, errno));
    return base::Ok();
  }
  Fd dir(fd);
  auto names = TRY(readNames(dir.get()));
  for (const auto& n : names) {
    TRY(ctx.Err());
    struct stat st;
    if (::fstatat(dir.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return base::Fail(ErrnoError("lstat", n, errno));
    }
    if (S_ISDIR(st.st_mode)) {
      TRY(removeTree(ctx, dir.get(), n));
    } else if (::unlinkat(dir.get(), n.c_str(), 0) != 0 && errno != ENOENT) {
      if (errno == EISDIR) {
        TRY(removeTree(ctx, dir.get(), n));
      } else {
        return base::Fail(ErrnoError("remove", n, errno));
      }
    }
  }
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return base::Fail(ErrnoError("remove", name, errno));
  }
  return base::Ok();
}

base::Result<int64_t> copyFd(const base::Context& ctx, int src, int dst, const CopyHow& how) {
  int64_t size = how.size;
  if (size < 0) {
    struct stat sst {};
    if (::fstat(src, &sst) != 0) return base::Fail(ErrnoError("stat", "", errno));
    size = static_cast<int64_t>(sst.st_size);
  }
  // A reflink shares the blocks where the file system can.
  if (how.noClone == nullptr || !how.noClone->load(std::memory_order_relaxed)) {
    if (::ioctl(dst, FICLONE, src) == 0) {
      if (how.progress && size > 0) how.progress(size);
      return size;
    }
    if (how.noClone && (errno == EOPNOTSUPP || errno == ENOTTY || errno == EINVAL))
      how.noClone->store(true, std::memory_order_relaxed);
  }
  // Bigger files are read ahead further, as they are read straight through.
  if (size >= (1 << 20)) (void)::posix_fadvise(src, 0, 0, POSIX_FADV_SEQUENTIAL);
  loff_t in = 0, out = 0;
  bool plain = false;
  std::vector<char> buf;
  // Many short in-kernel copies are much slower than a few long ones, so a
  // step doubles while it takes little time; cancellation and progress come
  // between steps, so a step stays short on a slow disk.
  constexpr size_t kFirstStep = size_t{8} << 20, kLongestStep = size_t{1} << 30;
  constexpr auto kQuickStep = std::chrono::milliseconds(100);
  size_t step = kFirstStep;
  for (;;) {
    TRY(ctx.Err());
    ssize_t n;
    if (!plain) {
      auto began = std::chrono::steady_clock::now();
      n = ::copy_file_range(src, &in, dst, &out, step, 0);
      if (n == static_cast<ssize_t>(step) && step < kLongestStep &&
          std::chrono::steady_clock::now() - began < kQuickStep)
        step *= 2;
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EPERM)
          return base::Fail(ErrnoError("copy", "", errno));
        plain = true;
        buf.resize(base::kCopyBufferSize);
        continue;
      }
    } else {
      n = ::pread(src, buf.data(), buf.size(), in);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(ErrnoError("read", "", errno));
      }
      TRY(base::WriteAllAt(dst, std::string_view(buf.data(), static_cast<size_t>(n)), out, ""));
      in += n;
      out += n;
    }
    if (n == 0) return static_cast<int64_t>(out);
    if (how.progress) how.progress(n);
    if (how.size >= 0 && out >= how.size) return static_cast<int64_t>(out);
  }
}

void bothTimes(base::Time t, struct timespec ts[2]) {
  int64_t ns = base::UnixNanos(t);
  ts[0].tv_sec = ns / 1000000000;
  ts[0].tv_nsec = ns % 1000000000;
  if (ts[0].tv_nsec < 0) {
    ts[0].tv_nsec += 1000000000;
    ts[0].tv_sec -= 1;
  }
  ts[1] = ts[0];
}

// ---- the driver ----

class Driver::Impl {
 public:
  explicit Impl(Driver& d) : d_(d) {}

  // The root opened for one call.
  base::Result<Beneath> open() {
    int fd = ::open(d_.root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return base::Fail(ErrnoError("open", d_.root_, errno));
    rootFd_ = Fd(fd);
    return Beneath{rootFd_.get(), d_.root_, d_.realRoot_, d_.followSymlinks_};
  }

  std::string abs(const std::vector<std::string>& elems) const {
    std::string out = d_.root_;
    for (const auto& e : elems) out += "/" + e;
    return out;
  }

  void report(const std::vector<std::string>& elems, const std::string& name, mode_t mode) {
    std::string p = abs(elems);
    if (!name.empty()) p += "/" + name;
    d_.skipped_.Report("local", d_.root_, p, mode);
  }

  // Fills obj for the link name in dir (storage path elems of the link);
  // false when the entry is to be dropped.
  bool describeLink(const Beneath& b, int dir, const std::string& name, std::vector<std::string> elems, Object& obj) {
    struct stat target;
    if (::fstatat(dir, name.c_str(), &target, 0) != 0) {
      obj.Kind = KindSymlink;
      obj.Size = 0;
      obj.Metadata["link_state"] = "broken";
      return true;
    }
    auto place = Resolve(b, elems, true, false);
    if (!place && base::Is(place.error(), errLinkOutsideRoot)) {
      obj.Kind = KindSymlink;
      obj.Size = 0;
      obj.Metadata["link_state"] = "outside_root";
      return true;
    }
    if (!place || !place->exists) {
      obj.Kind = KindSymlink;
      obj.Size = 0;
      obj.Metadata["link_state"] = "broken";
      return true;
    }
    const struct stat& st = place->st;
    if (regfile::Special(st.st_mode)) {
      elems.pop_back();
      report(elems, name, st.st_mode);
      return false;
    }
    obj.Size = st.st_size;
    obj.Mtime = mtimeOf(st);
    obj.Metadata["link_state"] = "followed";
    if (S_ISDIR(st.st_mode)) {
      obj.Kind = KindDir;
      obj.Metadata["dir_id"] = dirIDOf(st);
      int fd = ::openat(place->dir.get(), place->leaf.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        Fd f(fd);
        char buf[PATH_MAX];
        std::string proc = "/proc/self/fd/" + std::to_string(fd);
        ssize_t n = ::readlink(proc.c_str(), buf, sizeof(buf));
        if (n > 0 && buf[0] == '/') obj.Metadata["link_target"] = std::string(buf, static_cast<size_t>(n));
      }
    } else {
      obj.Kind = KindFile;
      obj.Mime = sniffAt(place->dir.get(), place->leaf, obj.Path);
    }
    return true;
  }

  Driver& d_;
  Fd rootFd_;
};

storage::Capabilities Driver::Capabilities() const {
  storage::Capabilities c;
  c.Read = c.Range = c.Write = c.Move = c.Copy = c.Delete = c.Mkdir = c.Watch = true;
  return c;
}

base::Status Driver::InitAt(const base::Context& ctx, const std::string& root) {
  return Init(ctx, Config{{"path", root}});
}

base::Status Driver::Init(const base::Context&, const Config& config) {
  auto text = [&](const char* key) -> std::string {
    if (!config.is_object()) return {};
    auto it = config.find(key);
    if (it == config.end() || !it->is_string()) return {};
    return it->get<std::string>();
  };
  std::string p = text("path");
  if (p.empty()) p = text("root");
  if (p.empty()) return base::Fail("local: config.path (or config.root) is required");
  if (p.find('\0') != std::string::npos) return base::Fail("local: abs root: path contains a NUL byte");
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(p, ec);
  if (ec) return base::Fail(base::Errorf("local: abs root: {}", ec.message()));
  std::string root = base::CleanPath(absolute.string());
  std::filesystem::create_directories(root, ec);
  if (ec) return base::Fail(base::Errorf("local: mkdir root: mkdir {}: {}", root, ec.message()));
  root_ = root;
  char buf[PATH_MAX];
  realRoot_ = ::realpath(root.c_str(), buf) ? std::string(buf) : root;
  followSymlinks_ = false;
  if (config.is_object()) {
    auto it = config.find("follow_symlinks");
    if (it != config.end() && it->is_boolean()) followSymlinks_ = it->get<bool>();
  }
  return base::Ok();
}

base::Result<std::vector<Object>> Driver::List(const base::Context& ctx, std::string_view folder) {
  Impl im(*this);
  auto elems = TRY(Elements(folder));
  Beneath b = TRY(im.open());
  Place place = TRY(Resolve(b, elems, true, false));
  if (!place.exists) return base::Fail(Detail(ErrNotFound, base::Quote(folder)));
  int dfd = ::openat(place.dir.get(), place.leaf.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (place.isRoot ? 0 : O_NOFOLLOW));
  if (dfd < 0) return base::Fail(ErrnoError("open", im.abs(elems), errno));
  Fd dir(dfd);
  auto names = TRY(readNames(dir.get()));
  // Large folders are looked at in batches.
  constexpr size_t kBatchFrom = 64;
  std::vector<Peek> peeks;
  bool batched = names.size() >= kBatchFrom && peekAll(ctx, dir.get(), names, peeks);
  // Describes one entry; false drops it (it is gone since the folder was
  // read). Any other failure to look at it fails the listing: a listing
  // that quietly left an entry out would have a copy or a move pass it by.
  int lookErr = 0;
  std::string lookName;
  auto describe = [&](size_t i, Object& o) -> bool {
    const std::string& name = names[i];
    struct stat st;
    bool peeked = batched && peeks[i].looked;
    if (peeked) {
      st = peeks[i].st;
    } else if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) {
        lookErr = errno;
        lookName = name;
      }
      return false;
    }
    o.Path = folder.empty() ? name : base::JoinPath({folder, name});
    o.Name = name;
    o.Size = st.st_size;
    o.Mtime = mtimeOf(st);
    if (S_ISDIR(st.st_mode)) {
      o.Kind = KindDir;
      o.Metadata["dir_id"] = dirIDOf(st);
    } else if (S_ISLNK(st.st_mode)) {
      std::vector<std::string> linkElems = elems;
      linkElems.push_back(name);
      return im.describeLink(b, dir.get(), name, std::move(linkElems), o);
    } else if (regfile::Special(st.st_mode)) {
      im.report(elems, name, st.st_mode);
      return false;
    } else {
      o.Kind = KindFile;
      // An empty file sniffs as empty content: nothing to open.
      if (st.st_size == 0) {
        o.Mime = sniffEmpty(o.Path);
      } else if (peeked) {
        o.Mime = peeks[i].headRead ? sniffHead(peeks[i].head, o.Path) : std::string();
      } else {
        o.Mime = sniffAt(dir.get(), name, o.Path);
      }
    }
    return true;
  };
  std::vector<Object> out;
  out.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    TRY(ctx.Err());
    Object o;
    if (describe(i, o)) out.push_back(std::move(o));
    if (lookErr != 0) {
      std::vector<std::string> at = elems;
      at.push_back(lookName);
      return base::Fail(ErrnoError("lstat", im.abs(at), lookErr));
    }
  }
  return out;
}

base::Result<storage::Reach> Driver::ReachOf(const base::Context&, std::string_view path) {
  Impl im(*this);
  auto elems = TRY(Elements(path));
  storage::Reach r;
  auto b = im.open();
  if (!b) {
    if (ErrnoOf(b.error()) != ENOENT) return base::Fail(b.error());
    r.Entry = r.Content = base::Join(elems, "/");
    return r;
  }
  Located at = TRY(Locate(*b, elems));
  r.Entry = base::Join(at.entry, "/");
  r.Content = base::Join(at.content, "/");
  r.Linked = at.linked;
  r.Nowhere = at.nowhere;
  return r;
}

base::Result<Object> Driver::Stat(const base::Context&, std::string_view path) { return stat(path, true); }

base::Result<Object> Driver::StatBrief(const base::Context&, std::string_view path) { return stat(path, false); }

base::Result<Object> Driver::stat(std::string_view path, bool sniff) {
  Impl im(*this);
  auto elems = TRY(Elements(path));
  Beneath b = TRY(im.open());
  Object o;
  o.Path = std::string(path);
  o.Name = elems.empty() ? "." : elems.back();
  Place link = TRY(Resolve(b, elems, false, false));
  if (!link.exists) return base::Fail(Detail(ErrNotFound, base::Quote(path)));
  if (S_ISLNK(link.st.st_mode)) {
    o.Size = link.st.st_size;
    o.Mtime = mtimeOf(link.st);
    if (!im.describeLink(b, link.dir.get(), link.leaf, elems, o)) return base::Fail(Detail(ErrNotFound, base::Quote(path)));
    return o;
  }
  const struct stat& st = link.st;
  if (regfile::Special(st.st_mode)) {
    auto parent = elems;
    if (!parent.empty()) parent.pop_back();
    im.report(parent, elems.empty() ? "" : elems.back(), st.st_mode);
    return base::Fail(Detail(ErrNotFound, base::Quote(path)));
  }
  o.Size = st.st_size;
  o.Mtime = mtimeOf(st);
  if (S_ISDIR(st.st_mode)) {
    o.Kind = KindDir;
    o.Metadata["dir_id"] = dirIDOf(st);
  } else {
    o.Kind = KindFile;
    if (sniff) o.Mime = sniffAt(link.dir.get(), link.leaf, path);
  }
  return o;
}

namespace {

// A regular file handed out by Read; seekable and readable at offsets.
class FileReader final : public base::ReadCloser, public base::Seeker, public base::ReaderAt {
 public:
  explicit FileReader(std::unique_ptr<base::File> f) : f_(std::move(f)) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return f_->Read(buf, n); }
  base::Result<int64_t> Seek(int64_t off, base::Whence w) override { return f_->Seek(off, w); }
  base::Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override { return f_->ReadAt(buf, n, off); }
  base::Status Close() override { return f_->Close(); }
  base::File& file() { return *f_; }

 private:
  std::unique_ptr<base::File> f_;
};

}  // namespace

base::Result<std::unique_ptr<base::File>> Driver::OpenLocal(const base::Context&, std::string_view path) {
  Impl im(*this);
  auto elems = TRY(Elements(path));
  Beneath b = TRY(im.open());
  Place place = TRY(Resolve(b, elems, true, false));
  if (!place.exists || !S_ISREG(place.st.st_mode)) return base::Fail(Detail(ErrNotFound, base::Quote(path)));
  auto fd = openRegular(place.dir.get(), place.leaf, O_RDONLY, 0);
  if (!fd) {
    if (base::Is(fd.error(), regfile::kErrNotRegular) || ErrnoOf(fd.error()) == ENOENT)
      return base::Fail(Detail(ErrNotFound, base::Quote(path)));
    return base::Fail(fd.error());
  }
  return base::File::FromFD(fd->release(), im.abs(elems));
}

base::Result<Reader> Driver::Read(const base::Context& ctx, std::string_view path) {
  auto f = TRY(OpenLocal(ctx, path));
  return Reader(std::make_unique<FileReader>(std::move(f)));
}

base::Result<Reader> Driver::ReadRange(const base::Context& ctx, std::string_view path, int64_t offset,
                                       int64_t length) {
  if (offset < 0) return base::Fail(base::Errorf("local: negative range offset {}", offset));
  auto f = TRY(OpenLocal(ctx, path));
  if (length == 0) {
    (void)f->Close();
    return Reader(std::make_unique<EmptyReadCloser>());
  }
  auto r = std::make_unique<FileReader>(std::move(f));
  if (offset > 0) {
    if (auto s = r->Seek(offset, base::Whence::kStart); !s) {
      (void)r->Close();
      return base::Fail(s.error());
    }
  }
  if (length < 0) return Reader(std::move(r));
  return Reader(std::make_unique<LimitedReadCloser>(std::move(r), length));
}

base::Result<Fd> openTarget(int dirfd, const std::string& leaf, bool exists, const struct stat& st) {
  if (exists && !S_ISREG(st.st_mode)) {
    return base::Fail(Detail(ErrKindMismatch, base::Quote(leaf) + " is not a regular file"));
  }
  auto fd = openRegular(dirfd, leaf, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (!fd && base::Is(fd.error(), regfile::kErrNotRegular)) {
    return base::Fail(Detail(ErrKindMismatch, base::Quote(leaf) + " is not a regular file"));
  }
  return fd;
}

namespace {

// Where a file is to be written (missing folders made); never the root.
base::Result<Place> filePlace(const Beneath& b, const std::vector<std::string>& elems) {
  if (elems.empty()) return base::Fail(Detail(ErrKindMismatch, "\".\" is not a regular file"));
  Place place = TRY(Resolve(b, elems, true, true));
  if (place.isRoot || place.leaf == ".") {
    return base::Fail(Detail(ErrKindMismatch, base::Quote(elems.back()) + " is not a regular file"));
  }
  return place;
}

}  // namespace

namespace {

// Fills a file under a private name beside leaf and renames it over leaf,
// for file systems without unnamed temporaries; nothing is left behind on
// failure.
base::Status writeNamedTemporary(const base::Context& ctx, int dir, const std::string& leaf, base::Reader& r,
                                 const std::string& abs) {
  static std::atomic<uint64_t> seq{0};
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = fmt::format(".tavmo-part-{}-{}", ::getpid(), seq.fetch_add(1));
    fd = ::openat(dir, tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return base::Fail(ErrnoError("create", abs, errno));
  }
  if (fd < 0) return base::Fail(ErrnoError("create", abs, EEXIST));
  auto f = base::File::FromFD(fd, abs);
  auto copied = base::Copy(ctx, *f, r);
  auto closed = f->Close();
  if (!copied || !closed || ::renameat(dir, tmp.c_str(), dir, leaf.c_str()) != 0) {
    int e = errno;
    ::unlinkat(dir, tmp.c_str(), 0);
    if (!copied) return base::Fail(copied.error());
    if (!closed) return closed;
    return base::Fail(ErrnoError("rename", abs, e));
  }
  return base::Ok();
}

}  // namespace

base::Status Driver::Write(const base::Context& ctx, std::string_view path, base::Reader& r, int64_t) {
  Impl im(*this);
  auto elems = TRY(Elements(path));
  Beneath b = TRY(im.open());
  Place place = TRY(filePlace(b, elems));
  if (place.exists && !S_ISREG(place.st.st_mode)) {
    return base::Fail(Detail(ErrKindMismatch, base::Quote(place.leaf) + " is not a regular file"));
  }
  std::string abs = im.abs(elems);
  // The bytes land in an unnamed temporary that takes the name only once
  // the whole body was read: a body that fails half-way (a client gone, a
  // digest that did not match) leaves the file that was there as it was.
  auto tmp = openTemporary(place.dir.get(), abs);
  if (!tmp) {
    if (!base::Is(tmp.error(), ErrUnsupported)) return base::Fail(tmp.error());
    return writeNamedTemporary(ctx, place.dir.get(), place.leaf, r, abs);
  }
  auto f = base::File::FromFD(tmp->release(), abs);
  auto copied = base::Copy(ctx, *f, r);
  if (!copied) {
    (void)f->Close();
    return base::Fail(copied.error());
  }
  auto named = nameTemporary(f->fd(), place.dir.get(), place.leaf, true, abs);
  auto closed = f->Close();
  if (!named) return named;
  return closed;
}

base::Result<int64_t> Driver::WriteFromLocal(const base::Context& ctx, std::string_view path, base::File& src,
                                             const LocalFileWriter::Options& opt) {
  Impl im(*this);
  auto elems = TRY(Elements(path));
  Beneath b = TRY(im.open());
  Place place = TRY(filePlace(b, elems));
  if (place.exists && !S_ISREG(place.st.st_mode)) {
    return base::Fail(Detail(ErrKindMismatch, base::Quote(place.leaf) + " is not a regular file"));
  }
  if (place.exists && !opt.Replace) return base::Fail(ErrnoError("create", im.abs(elems), EEXIST));
  return writeFromFd(ctx, place.dir.get(), place.leaf, src.fd(), opt, im.abs(elems), &noClone_);
}

base::Status Driver::AdoptLocal(const base::Context&, std::string_view path, const std::filesystem::path& src) {
  Impl im(*this);
  auto elems = TRY(Elements(path));
  Beneath b = TRY(im.open());
  Place place = TRY(filePlace(b, elems));
  if (place.exists && !S_ISREG(place.st.st_mode)) {
    return base::Fail(Detail(ErrKindMismatch, base::Quote(place.leaf) + " is not a regular file"));
  }
  // As a file made here would be: 0666 less the process's umask (read
  // once; changing it to look would race with other threads).
  static const mode_t mask = [] {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    }
    return static_cast<mode_t>(022);
  }();
  if (::chmod(src.c_str(), 0666 & ~mask) != 0) return base::Fail(ErrnoError("chmod", src.string(), errno));
  if (::renameat(AT_FDCWD, src.c_str(), place.dir.get(), place.leaf.c_str()) != 0) {
    if (errno == EXDEV) return base::Fail(ErrCrossFilesystem);
    return base::Fail(ErrnoError("rename", im.abs(elems), errno));
  }
  return base::Ok();
}

base::Status Driver::SetMtime(const base::Context&, std::string_view path, base::Time t) {
  Impl im(*this);
  auto elems = TRY(Elements(path));
  Beneath b = TRY(im.open());
  Place place = TRY(Resolve(b, elems, true, false));
  if (!place.exists) return base::Fail(Detail(ErrNotFound, base::Quote(path)));
  struct timespec ts[2];
  bothTimes(t, ts);
  if (::utimensat(place.dir.get(), place.leaf.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return base::Fail(Detail(ErrNotFound, base::Quote(path)));
    return base::Fail(ErrnoError("chtimes", im.abs(elems), errno));
  }
  return base::Ok();
}

base::Status Driver::Mkdir(const base::Context&, std::string_view path) { return mkdir(path, false); }

base::Status Driver::MkdirNoReplace(const base::Context&, std::string_view path) { return mkdir(path, true); }

base::Status Driver::mkdir(std::string_view path, bool noReplace) {
  Impl im(*this);
  auto elems = TRY(Elements(path));
  Beneath b = TRY(im.open());
  Place place = TRY(Resolve(b, elems, true, true));
  if (place.exists) {
    if (S_ISDIR(place.st.st_mode) && !noReplace) return base::Ok();
    return base::Fail(ErrnoError("mkdir", im.abs(elems), EEXIST));
  }
  if (::mkdirat(place.dir.get(), place.leaf.c_str(), 0755) != 0) {
    int e = errno;
    struct stat st;
    if (e == EEXIST && !noReplace && ::fstatat(place.dir.get(), place.leaf.c_str(), &st, 0) == 0 &&
        S_ISDIR(st.st_mode))
      return base::Ok();
    return base::Fail(ErrnoError("mkdir", im.abs(elems), e));
  }
  return base::Ok();
}

base::Status Driver::Delete(const base::Context& ctx, std::string_view path) {
  Impl im(*this);
  auto elems = TRY(Elements(path));
  if (elems.empty()) return base::Fail("local: refusing to delete the storage root");
  Beneath b = TRY(im.open());
  Place place = TRY(Resolve(b, elems, false, false));
  if (!place.exists) return base::Ok();
  if (S_ISDIR(place.st.st_mode)) return removeTree(ctx, place.dir.get(), place.leaf);
  if (::unlinkat(place.dir.get(), place.leaf.c_str(), 0) != 0) {
    int e = errno;
    if (e == ENOENT) return base::Ok();
    if (e == EISDIR) return removeTree(ctx, place.dir.get(), place.leaf);
    return base::Fail(ErrnoError("remove", im.abs(elems), e));
  }
  return base::Ok();
}

std::vector<base::Status> Driver::DeleteAll(const base::Context& ctx, const std::vector<std::string>& paths) {
  std::vector<base::Status> out(paths.size(), base::Ok());
  // Folder elements -> (index, leaf) of the paths inside it.
  std::map<std::vector<std::string>, std::vector<std::pair<size_t, std::string>>> byFolder;
  for (size_t i = 0; i < paths.size(); ++i) {
    auto elems = Elements(paths[i]);
    if (!elems) {
      out[i] = base::Fail(elems.error());
      continue;
    }
    if (elems->empty()) {
      out[i] = base::Fail("local: refusing to delete the storage root");
      continue;
    }
    std::string leaf = std::move(elems->back());
    elems->pop_back();
    byFolder[std::move(*elems)].emplace_back(i, std::move(leaf));
  }
  Impl im(*this);
  auto b = im.open();
  for (auto& [folder, entries] : byFolder) {
    std::vector<std::string> first = folder;
    first.push_back(entries.front().second);
    // The folder as a delete of its first entry finds it.
    auto place = b ? Resolve(*b, first, false, false) : base::Result<Place>(base::Fail(b.error()));
    for (const auto& [i, leaf] : entries) {
      if (ctx.Done()) {
        out[i] = ctx.Err();
        continue;
      }
      if (!place) {
        out[i] = base::Fail(place.error());
        continue;
      }
      if (place->parentMissing) continue;
      if (::unlinkat(place->dir.get(), leaf.c_str(), 0) == 0) continue;
      int e = errno;
      if (e == ENOENT) continue;
      std::vector<std::string> at = folder;
      at.push_back(leaf);
      if (e == EISDIR) {
        out[i] = removeTree(ctx, place->dir.get(), leaf);
      } else {
        out[i] = base::Fail(ErrnoError("remove", im.abs(at), e));
      }
    }
  }
  return out;
}

base::Result<storage::Space> Driver::Space(const base::Context&, std::string_view path) {
  Impl im(*this);
  auto elems = TRY(Elements(path));
  Beneath b = TRY(im.open());
  for (;;) {
    auto place = Resolve(b, elems, true, false);
    if (!place && base::Is(place.error(), errLinkOutsideRoot)) return base::Fail(place.error());
    if (place && place->exists) {
      int fd = ::openat(place->dir.get(), place->leaf.c_str(), O_PATH | O_CLOEXEC | (place->isRoot ? 0 : O_NOFOLLOW));
      if (fd < 0) return base::Fail(ErrnoError("open", im.abs(elems), errno));
      Fd f(fd);
      auto u = TRY(diskfree::Measure("/proc/self/fd/" + std::to_string(fd)));
      return storage::Space{u.Total, u.Used, u.Available, u.Device};
    }
    // Missing (or unreadable): measure the nearest folder above it.
    if (elems.empty()) return base::Fail(ErrnoError("statfs", root_, ENOENT));
    elems.pop_back();
  }
}

base::Status Driver::Copy(const base::Context& ctx, std::string_view from, std::string_view to) {
  return copy(ctx, from, to, false);
}

base::Status Driver::CopyNoReplace(const base::Context& ctx, std::string_view from, std::string_view to) {
  return copy(ctx, from, to, true);
}

base::Status Driver::copy(const base::Context& ctx, std::string_view from, std::string_view to, bool noReplace) {
  Impl im(*this);
  auto src = TRY(Elements(from));
  auto dst = TRY(Elements(to));
  Beneath b = TRY(im.open());
  Place sp = TRY(Resolve(b, src, true, false));
  if (!sp.exists) return base::Fail(Detail(ErrNotFound, base::Quote(from)));
  if (S_ISDIR(sp.st.st_mode)) {
    int fd = ::openat(sp.dir.get(), sp.leaf.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (sp.isRoot ? 0 : O_NOFOLLOW));
    if (fd < 0) return base::Fail(ErrnoError("open", im.abs(src), errno));
    Fd sdir(fd);
    if (dst.size() >= src.size() && std::equal(src.begin(), src.end(), dst.begin())) {
      return base::Fail(base::Errorf("local: cannot copy {} into itself", base::Quote(lastElement(from))));
    }
    Place dp = TRY(Resolve(b, dst, true, true));
    if (noReplace && dp.exists) return base::Fail(ErrnoError("mkdir", im.abs(dst), EEXIST));
    if (!dp.exists && ::mkdirat(dp.dir.get(), dp.leaf.c_str(), sp.st.st_mode & 07777) != 0 &&
        (noReplace || errno != EEXIST)) {
      return base::Fail(ErrnoError("mkdir", im.abs(dst), errno));
    }
    int dfd = ::openat(dp.dir.get(), dp.leaf.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (dp.isRoot ? 0 : O_NOFOLLOW));
    if (dfd < 0) return base::Fail(ErrnoError("open", im.abs(dst), errno));
    Fd ddir(dfd);
    CopyTree tree{ctx, b, *this};
    base::Status st = tree.folder(sdir.get(), ddir.get(), src);
    // The folder was made for this copy, so a failed one takes it away.
    if (!st && noReplace) (void)removeTree(base::WithoutCancel(ctx), dp.dir.get(), dp.leaf);
    return st;
  }
  if (!S_ISREG(sp.st.st_mode)) return base::Fail(Detail(ErrNotFound, base::Quote(from)));
  Place dp = TRY(Resolve(b, dst, true, true));
  if (noReplace && dp.exists) return base::Fail(ErrnoError("create", im.abs(dst), EEXIST));
  return copyFileAt(ctx, sp.dir.get(), sp.leaf, dp.dir.get(), dp.leaf, noReplace);
}

void Driver::reportSkipped(const std::string& absPath, mode_t mode) { skipped_.Report("local", root_, absPath, mode); }

base::Status Driver::Move(const base::Context& ctx, std::string_view from, std::string_view to) {
  return move(ctx, from, to, false);
}

base::Status Driver::MoveNoReplace(const base::Context& ctx, std::string_view from, std::string_view to) {
  return move(ctx, from, to, true);
}

base::Status Driver::move(const base::Context& ctx, std::string_view from, std::string_view to, bool noReplace) {
  Impl im(*this);
  auto src = TRY(Elements(from));
  auto dst = TRY(Elements(to));
  if (src.empty() || dst.empty()) return base::Fail("local: cannot move the storage root");
  Beneath b = TRY(im.open());
  Place sp = TRY(Resolve(b, src, false, false));
  if (!sp.exists) return base::Fail(Detail(ErrNotFound, base::Quote(from)));
  Place dp = TRY(Resolve(b, dst, false, true));
  if (dp.leaf == ".") return base::Fail(ErrnoError("rename", im.abs(dst), EEXIST));
  bool folder = S_ISDIR(sp.st.st_mode);
  // A folder never replaces what stands at its destination.
  unsigned flags = folder || noReplace ? RENAME_NOREPLACE : 0;
  if (::renameat2(sp.dir.get(), sp.leaf.c_str(), dp.dir.get(), dp.leaf.c_str(), flags) == 0) return base::Ok();
  int e = errno;
  if (e == ENOENT) return base::Fail(Detail(ErrNotFound, base::Quote(from)));
  if (e != EXDEV) return base::Fail(ErrnoError("rename", im.abs(src) + " " + im.abs(dst), e));
  if (noReplace && dp.exists) return base::Fail(ErrnoError("rename", im.abs(src) + " " + im.abs(dst), EEXIST));
  Carry carry{ctx, b, *this, src, dst, {}};
  return carry.moveAcross(sp, dp);
}

// ---- registration ----

Descriptor LocalDescriptor() {
  Descriptor d;
  d.Driver = "local";
  d.Label = "Local filesystem";
  d.I18nKey = "storages.driver.local";
  storage::Field path = NewField("path", FieldString, "Filesystem path", "path",
                                 "Directory on the server. It is created if missing; tavmo never mounts /.");
  path.Required = true;
  path.Root = true;
  path.Monospace = true;
  path.Aliases = {"root"};
  path.Placeholder = "/var/lib/tavmo/data";
  storage::Field follow = NewField(
      "follow_symlinks", FieldBool, "Follow symlinks that leave this folder", "followSymlinks",
      "A symlink pointing INSIDE this folder is always followed. This governs only links pointing outside it: off, "
      "they are listed but cannot be opened, written to or deleted through; on, tavmo treats the linked files as "
      "part of the storage - including for indexing, virus scanning, quota and deletion.");
  follow.Advanced = true;
  follow.Default = false;
  follow.SecurityOff = storage::SecurityOff{
      "A link can lead anywhere on this machine: whoever may use this storage reaches, changes and deletes what it "
      "points at, however far outside this folder that is.",
      "storages.fieldRisk.followSymlinks", false};
  d.Fields = {path, follow};
  return d;
}

void Register() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterDescriptor(LocalDescriptor());
    storage::Register("local", [] { return std::make_shared<Driver>(); });
  });
}

}  // namespace tavmo::storage::local
