// The cache folder's upkeep: the sweep deletes the pictures of nodes the
// catalogue no longer has, the re-fit pass shrinks pictures wider than the
// box, and Forget drops one purged node's picture and row.
//
// Every entry is reached relative to the folder's descriptor: a name is
// examined with lstat semantics, deleted with unlinkat (a link is removed,
// never what it points to) and opened with O_NOFOLLOW, so nothing outside
// the folder is ever touched.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <random>

#include "content/thumb/thumbnailer.h"
#include "catalogue/db/store.h"

namespace tavmo::thumb {

namespace {

constexpr auto kAgeFloor = std::chrono::minutes(10);
constexpr int kRefitQuality = 80;

struct dirEntry {
  std::string name;
};

// Closes a descriptor on the way out.
struct fdHold {
  int fd = -1;
  ~fdHold() {
    if (fd >= 0) ::close(fd);
  }
};

// The folder's entries other than "." and ".."; ENOENT is told apart.
base::Result<std::vector<dirEntry>> listAt(int dfd) {
  int dup = ::dup(dfd);
  if (dup < 0) return base::Fail(base::Errorf("thumb: cache folder: {}", std::strerror(errno)));
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    int err = errno;
    ::close(dup);
    return base::Fail(base::Errorf("thumb: cache folder: {}", std::strerror(err)));
  }
  ::rewinddir(d);
  std::vector<dirEntry> out;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") out.push_back({std::string(n)});
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return base::Fail(base::Errorf("thumb: cache folder: {}", std::strerror(err)));
  return out;
}

base::Time mtimeOf(const struct stat& st) {
  return base::Time(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

// Opens the cache folder; (-1, no error) when it does not exist.
base::Result<int> openCacheDir(const std::string& dir) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) return dfd;
  if (errno == ENOENT) return -1;
  return base::Fail(base::Errorf("thumb: cache folder {}: {}", dir, std::strerror(errno)));
}

// Width and height from a JPEG's frame header, reading the segments one
// by one up to it; none when the file is not a JPEG or has no frame.
std::optional<std::pair<int64_t, int64_t>> jpegConfig(int fd) {
  auto at = [fd](off_t off, unsigned char* buf, size_t n) {
    return ::pread(fd, buf, n, off) == static_cast<ssize_t>(n);
  };
  unsigned char soi[2];
  if (!at(0, soi, 2) || soi[0] != 0xFF || soi[1] != 0xD8) return std::nullopt;
  off_t off = 2;
  for (int segments = 0; segments < 4096; segments++) {
    unsigned char m[4];
    if (!at(off, m, 2)) return std::nullopt;
    if (m[0] != 0xFF) return std::nullopt;
    if (m[1] == 0xFF) {  // fill byte
      off++;
      continue;
    }
    unsigned char marker = m[1];
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // end, or scan data before any frame
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      off += 2;
      continue;
    }
    if (!at(off + 2, m, 2)) return std::nullopt;
    int len = (m[0] << 8) | m[1];
    if (len < 2) return std::nullopt;
    bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      unsigned char f[5];
      if (len < 7 || !at(off + 4, f, 5)) return std::nullopt;
      int64_t h = (f[1] << 8) | f[2], w = (f[3] << 8) | f[4];
      return std::pair{w, h};
    }
    off += 2 + len;
  }
  return std::nullopt;
}

std::string refitTempName() {
  // A device read per name: an engine kept per thread would sit in every
  // thread's storage of the process.
  std::random_device rd;
  uint64_t v = (static_cast<uint64_t>(rd()) << 32) | rd();
  return ".refit-" + std::to_string(v) + ".tmp";
}

enum class refitted : uint8_t { kRewritten, kChanged };

// Rewrites the cache file name (examined as st) to fit the box; the bytes
// saved on success.
base::Result<std::pair<refitted, int64_t>> refitFile(int dfd, const std::string& name, const struct stat& st) {
  std::string bytes;
  {
    fdHold f{::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    if (f.fd < 0) return base::Fail(base::Errorf("decode: {}", std::strerror(errno)));
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < bytes.size()) {
      ssize_t n = ::pread(f.fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
      if (n < 0) return base::Fail(base::Errorf("decode: {}", std::strerror(errno)));
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    bytes.resize(got);
  }
  auto img = picture::Decode(bytes, picture::DecodeOptions{kMaxPixels, kBox, kBox});
  if (!img) return base::Fail(base::Wrap(img.error(), "decode"));
  auto jpeg = TRY(picture::EncodeJPEG(scaleDown(*img, kBox, kBox), kRefitQuality));
  std::string tmp = refitTempName();
  struct tempHold {
    int dfd;
    std::string name;
    bool renamed = false;
    ~tempHold() {
      if (!renamed) ::unlinkat(dfd, name.c_str(), 0);
    }
  };
  int out = ::openat(dfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return base::Fail(base::Errorf("create {}: {}", tmp, std::strerror(errno)));
  tempHold hold{dfd, tmp};
  {
    fdHold f{out};
    size_t put = 0;
    while (put < jpeg.size()) {
      ssize_t n = ::write(f.fd, jpeg.data() + put, jpeg.size() - put);
      if (n < 0) return base::Fail(base::Errorf("write {}: {}", tmp, std::strerror(errno)));
      put += static_cast<size_t>(n);
    }
    if (::fchmod(f.fd, st.st_mode & 07777) != 0) return base::Fail(base::Errorf("chmod {}: {}", tmp, std::strerror(errno)));
    f.fd = -1;
    if (::close(out) != 0) return base::Fail(base::Errorf("close {}: {}", tmp, std::strerror(errno)));
  }
  struct stat written {}, again {};
  if (::fstatat(dfd, tmp.c_str(), &written, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::Fail(base::Errorf("stat {}: {}", tmp, std::strerror(errno)));
  }
  if (::fstatat(dfd, name.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 || mtimeOf(again) != mtimeOf(st) ||
      again.st_size != st.st_size) {
    return std::pair{refitted::kChanged, int64_t{0}};
  }
  if (::renameat(dfd, tmp.c_str(), dfd, name.c_str()) != 0) {
    return base::Fail(base::Errorf("rename {}: {}", tmp, std::strerror(errno)));
  }
  hold.renamed = true;
  return std::pair{refitted::kRewritten, static_cast<int64_t>(st.st_size) - static_cast<int64_t>(written.st_size)};
}

}  // namespace

std::optional<int64_t> cacheFileID(std::string_view name) {
  constexpr std::string_view kExt = ".jpg";
  if (name.size() <= kExt.size() || !name.ends_with(kExt)) return std::nullopt;
  std::string_view digits = name.substr(0, name.size() - kExt.size());
  if (digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  int64_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}

base::Result<ReapResult> Thumbnailer::ReapOrphans(const base::Context& ctx) {
  ReapResult res;
  if (cacheDir_.empty() || !store_) return res;
  int opened = TRY(openCacheDir(cacheDir_));
  if (opened < 0) return res;
  fdHold dir{opened};
  auto entries = TRY(listAt(dir.fd));
  const base::Time cutoff = base::Now() - kAgeFloor;
  struct candidate {
    int64_t id;
    std::string name;
    int64_t size;
  };
  std::vector<candidate> found;
  for (const auto& e : entries) {
    struct stat st {};
    bool statted = ::fstatat(dir.fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (statted && S_ISDIR(st.st_mode)) continue;
    auto id = cacheFileID(e.name);
    if (id && *id >= 1 && statted && mtimeOf(st) <= cutoff) {
      found.push_back({*id, e.name, static_cast<int64_t>(st.st_size)});
      res.Scanned++;
    } else {
      res.Skipped++;
    }
  }
  if (found.empty()) return res;
  db::IDs ids;
  ids.reserve(found.size());
  for (const auto& c : found) ids.push_back(c.id);
  auto existing = store_->ExistingNodeIDs(ctx, ids);
  if (!existing) return base::Fail(existing.error());
  for (const auto& c : found) {
    if (existing->contains(c.id)) {
      res.Kept++;
      continue;
    }
    if (::unlinkat(dir.fd, c.name.c_str(), 0) != 0) {
      if (errno != ENOENT) {
        log_.Warn("thumb: could not reap an orphaned cache file",
                  {{"node", c.id}, {"path", cacheDir_ + "/" + c.name}, {"err", std::string(std::strerror(errno))}});
      }
      continue;
    }
    if (auto st = store_->DeleteThumbnail(ctx, c.id); !st) {
      log_.Debug("thumb: reaped file but could not remove its row", {{"node", c.id}, {"err", st.error()}});
    }
    res.Removed++;
    res.Freed += c.size;
  }
  return res;
}

base::Result<RefitResult> Thumbnailer::RefitOversized(const base::Context& ctx) {
  RefitResult res;
  if (cacheDir_.empty()) return res;
  int opened = TRY(openCacheDir(cacheDir_));
  if (opened < 0) return res;
  fdHold dir{opened};
  auto entries = TRY(listAt(dir.fd));
  const base::Time cutoff = base::Now() - kAgeFloor;
  for (const auto& e : entries) {
    if (ctx.Done()) return base::Fail(ctx.Err().error());
    struct stat st {};
    bool statted = ::fstatat(dir.fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (statted && S_ISDIR(st.st_mode)) continue;
    if (!cacheFileID(e.name) || !statted || !S_ISREG(st.st_mode) || mtimeOf(st) > cutoff) {
      res.Skipped++;
      continue;
    }
    std::optional<std::pair<int64_t, int64_t>> size;
    {
      fdHold f{::openat(dir.fd, e.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
      if (f.fd >= 0) size = jpegConfig(f.fd);
    }
    if (!size) {
      res.Skipped++;
      continue;
    }
    const std::string path = cacheDir_ + "/" + e.name;
    auto [w, h] = *size;
    if (w * h > kMaxPixels) {
      log_.Warn("thumb: cache file claims too many pixels to decode safely; left as it was",
                {{"path", path}, {"width", w}, {"height", h}});
      res.Skipped++;
      continue;
    }
    res.Scanned++;
    if (w <= kBox) continue;
    auto done = refitFile(dir.fd, e.name, st);
    if (!done) {
      log_.Warn("thumb: could not re-fit an oversized cache file; left as it was", {{"path", path}, {"err", done.error()}});
      res.Failed++;
    } else if (done->first == refitted::kRewritten) {
      res.Refitted++;
      res.Freed += done->second;
    } else {
      res.Skipped++;
    }
  }
  return res;
}

void Thumbnailer::RunReaper(const base::Context& ctx, base::Duration interval) {
  if (cacheDir_.empty() || interval <= base::Duration::zero()) return;
  auto sweep = [&] {
    auto r = ReapOrphans(ctx);
    if (!r) {
      log_.Warn("thumb cache sweep abandoned; nothing was deleted", {{"dir", cacheDir_}, {"err", r.error()}});
      return;
    }
    log_.Info("thumb cache sweep", {{"dir", cacheDir_},
                                    {"scanned", r->Scanned},
                                    {"removed", r->Removed},
                                    {"freed_bytes", r->Freed},
                                    {"kept", r->Kept},
                                    {"skipped", r->Skipped},
                                    {"interval", base::FormatDuration(interval)}});
  };
  sweep();
  if (auto r = RefitOversized(ctx); !r) {
    log_.Warn("thumb cache re-fit stopped early; files already rewritten stay rewritten",
              {{"dir", cacheDir_}, {"err", r.error()}});
  } else {
    log_.Info("thumb cache re-fit", {{"dir", cacheDir_},
                                     {"scanned", r->Scanned},
                                     {"refitted", r->Refitted},
                                     {"freed_bytes", r->Freed},
                                     {"failed", r->Failed},
                                     {"skipped", r->Skipped}});
  }
  while (!ctx.WaitFor(interval)) sweep();
}

void Thumbnailer::Forget(const base::Context& ctx, int64_t node_id) {
  if (node_id <= 0) return;
  if (!cacheDir_.empty()) {
    std::string path = CachePath(node_id);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      log_.Warn("thumb: could not remove the cached file for a deleted node",
                {{"node", node_id}, {"path", path}, {"err", std::string(std::strerror(errno))}});
    }
  }
  if (store_) {
    if (auto st = store_->DeleteThumbnail(ctx, node_id); !st) {
      log_.Debug("thumb: could not remove the thumbnails row", {{"node", node_id}, {"err", st.error()}});
    }
  }
}

}  // namespace tavmo::thumb
