#include "content/zipstream/zipread.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

namespace tavmo::zipstream {

namespace {

constexpr uint32_t kLocal = 0x04034b50, kCentral = 0x02014b50, kEnd = 0x06054b50;
constexpr uint32_t kEnd64 = 0x06064b50, kEnd64Locator = 0x07064b50;
constexpr uint32_t kMax32 = 0xffffffffu;
constexpr size_t kMaxComment = 65535 + 22;

uint16_t get16(const char* p) {
  return static_cast<uint16_t>(static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[1]) << 8);
}
uint32_t get32(const char* p) { return get16(p) | static_cast<uint32_t>(get16(p + 2)) << 16; }
uint64_t get64(const char* p) { return get32(p) | static_cast<uint64_t>(get32(p + 4)) << 32; }

base::Error notZip(std::string_view why) {
  return base::Error(fmt::format("{}: {}", ErrNotZip.message(), why)).WithSentinel(ErrNotZip);
}

base::Status readAt(int fd, char* buf, size_t n, uint64_t off) {
  size_t at = 0;
  while (at < n) {
    ssize_t got = ::pread(fd, buf + at, n - at, static_cast<off_t>(off + at));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return base::Fail(base::Errorf("zip: read: {}", std::strerror(errno)));
    if (got == 0) return base::Fail(notZip("unexpected end of file"));
    at += static_cast<size_t>(got);
  }
  return base::Ok();
}

base::Time dosTime(uint16_t time, uint16_t date) {
  if (date == 0) return base::kZeroTime;
  base::Civil c{1980 + (date >> 9), (date >> 5) & 0xf, date & 0x1f, time >> 11, (time >> 5) & 0x3f, (time & 0x1f) * 2, 0};
  if (c.month < 1 || c.month > 12 || c.day < 1) return base::kZeroTime;
  return base::FromCivil(c);
}

// Reads one member: inflated or stored, never past its declared sizes,
// checked at the end.
class memberReader final : public base::ReadCloser {
 public:
  memberReader(int fd, uint64_t start, const Entry& e) : fd_(fd), pos_(start), left_(e.Compressed), e_(e) {
    crc_ = crc32(0L, Z_NULL, 0);
    if (e.Method == 8) {
      std::memset(&z_, 0, sizeof z_);
      inflating_ = inflateInit2(&z_, -MAX_WBITS) == Z_OK;
    }
  }
  ~memberReader() override {
    if (inflating_) inflateEnd(&z_);
  }
  base::Status Close() override { return base::Ok(); }
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (done_ || n == 0) return size_t{0};
    size_t got = 0;
    if (e_.Method == 0) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(left_, n));
      if (want > 0) {
        TRY(readAt(fd_, buf, want, pos_));
        pos_ += want;
        left_ -= want;
      }
      got = want;
    } else {
      if (!inflating_) return base::Fail("zip: inflate could not start");
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = static_cast<uInt>(std::min<size_t>(n, 1 << 30));
      while (z_.avail_out == std::min<size_t>(n, 1 << 30) && !ended_) {
        if (z_.avail_in == 0 && left_ > 0) {
          size_t want = static_cast<size_t>(std::min<uint64_t>(left_, sizeof in_));
          TRY(readAt(fd_, in_, want, pos_));
          pos_ += want;
          left_ -= want;
          z_.next_in = reinterpret_cast<Bytef*>(in_);
          z_.avail_in = static_cast<uInt>(want);
        }
        int rc = inflate(&z_, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) {
          ended_ = true;
        } else if (rc == Z_BUF_ERROR && z_.avail_in == 0 && left_ == 0) {
          return base::Fail(base::Error(ErrChecksum).WithSentinel(ErrChecksum));
        } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
          return base::Fail(base::Errorf("zip: corrupt member data ({})", z_.msg ? z_.msg : "inflate"));
        }
      }
      got = std::min<size_t>(n, 1 << 30) - z_.avail_out;
    }
    if (got > e_.Size - produced_) return base::Fail(base::Error(ErrChecksum));  // more than declared
    produced_ += got;
    crc_ = crc32_z(crc_, reinterpret_cast<const Bytef*>(buf), got);
    bool finished = e_.Method == 0 ? left_ == 0 : ended_;
    if (finished) {
      done_ = true;
      if (produced_ != e_.Size || static_cast<uint32_t>(crc_) != e_.CRC) return base::Fail(base::Error(ErrChecksum));
    } else if (got == 0) {
      return base::Fail(base::Error(ErrChecksum));
    }
    return got;
  }

 private:
  int fd_;
  uint64_t pos_, left_;
  Entry e_;
  z_stream z_{};
  bool inflating_ = false, ended_ = false, done_ = false;
  uLong crc_ = 0;
  uint64_t produced_ = 0;
  char in_[64 << 10];
};

// Reads length bytes from an offset.
class spanReader final : public base::Reader {
 public:
  spanReader(int fd, uint64_t off) : fd_(fd), off_(off) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    TRY(readAt(fd_, buf, n, off_));
    off_ += n;
    return n;
  }

 private:
  int fd_;
  uint64_t off_;
};

}  // namespace

uint32_t Entry::unixType() const {
  if ((MadeBy >> 8) != 3) return 0;  // not made on Unix: no mode given
  return (External >> 16) & 0170000;
}
bool Entry::IsLink() const { return unixType() == 0120000; }
bool Entry::Special() const {
  uint32_t t = unixType();
  return t != 0 && t != 0100000 && t != 0040000 && t != 0120000;
}

RawMember Entry::raw() const {
  return RawMember{Name, Flags, Method, Time, Date, MadeBy, Needed, CRC, External, Compressed, Size, Extra};
}

Archive::~Archive() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// Where the central directory is and how many records it says it holds.
struct endRecord {
  uint64_t count = 0, dirSize = 0, dirOff = 0;
};

// The end of central directory record of a file of size bytes, searched
// backwards over the longest comment, with its zip64 form where the plain
// one says so.
base::Result<endRecord> findEndRecord(int fd, uint64_t size) {
  size_t tailLen = static_cast<size_t>(std::min<uint64_t>(size, kMaxComment));
  std::string tail(tailLen, '\0');
  TRY(readAt(fd, tail.data(), tailLen, size - tailLen));
  size_t at = std::string::npos;
  for (size_t i = tailLen - 22 + 1; i-- > 0;) {
    if (get32(&tail[i]) == kEnd) {
      at = i;
      break;
    }
  }
  if (at == std::string::npos) return base::Fail(notZip("no end of central directory"));
  const char* e = &tail[at];
  endRecord end{get16(e + 10), get32(e + 12), get32(e + 16)};
  uint64_t endPos = size - tailLen + at;
  if ((end.count == 0xffff || end.dirSize == kMax32 || end.dirOff == kMax32) && endPos >= 20) {
    char loc[20];
    TRY(readAt(fd, loc, 20, endPos - 20));
    if (get32(loc) == kEnd64Locator) {
      uint64_t rec = get64(loc + 8);
      char r64[56];
      if (rec + 56 > size) return base::Fail(notZip("bad zip64 end record"));
      TRY(readAt(fd, r64, 56, rec));
      if (get32(r64) != kEnd64) return base::Fail(notZip("bad zip64 end record"));
      end.count = get64(r64 + 32);
      end.dirSize = get64(r64 + 40);
      end.dirOff = get64(r64 + 48);
    }
  }
  return end;
}

// The extra fields of a central record: the zip64 sizes and offset replace
// the fields that say so; the others are kept, and the extended timestamp
// gives the modification time.
void readExtraFields(std::string_view extra, Entry& en) {
  while (extra.size() >= 4) {
    uint16_t id = get16(extra.data()), len = get16(extra.data() + 2);
    if (len > extra.size() - 4) break;
    std::string_view body = extra.substr(4, len);
    if (id == 0x0001) {
      size_t q = 0;
      auto next64 = [&](uint64_t& field) {
        if (field != kMax32) return;
        if (q + 8 > body.size()) return;
        field = get64(body.data() + q);
        q += 8;
      };
      next64(en.Size);
      next64(en.Compressed);
      next64(en.Offset);
    } else {
      en.Extra.append(extra.substr(0, 4 + len));
      if (id == 0x5455 && len >= 5 && (body[0] & 1)) en.Mtime = base::FromUnixSeconds(get32(body.data() + 1));
    }
    extra.remove_prefix(4 + len);
  }
}

}  // namespace

base::Result<std::unique_ptr<Archive>> Archive::Open(const std::string& path, uint64_t maxEntries) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Errorf("open {}: {}", path, std::strerror(errno)));
  return FromFD(fd, path, maxEntries);
}

base::Result<std::unique_ptr<Archive>> Archive::FromFD(int fd, const std::string& path, uint64_t maxEntries) {
  std::unique_ptr<Archive> a(new Archive());
  a->fd_ = fd;
  if (a->fd_ < 0) return base::Fail(base::Errorf("open {}: bad file descriptor", path));
  struct stat st{};
  if (::fstat(a->fd_, &st) != 0) return base::Fail(base::Errorf("stat {}: {}", path, std::strerror(errno)));
  a->size_ = static_cast<uint64_t>(st.st_size);
  if (a->size_ < 22) return base::Fail(notZip("too short"));
  auto [count, dirSize, dirOff] = TRY(findEndRecord(a->fd_, a->size_));
  if (maxEntries > 0 && count > maxEntries) return base::Fail(base::Error(ErrTooManyEntries));
  if (dirOff > a->size_ || dirSize > a->size_ - dirOff) return base::Fail(notZip("central directory out of range"));
  // Each record is at least 46 bytes: a count that cannot fit is a lie.
  if (count > dirSize / 46 + 1) return base::Fail(notZip("central directory too small"));
  a->directory_ = dirOff;
  std::string dir(static_cast<size_t>(dirSize), '\0');
  TRY(readAt(a->fd_, dir.data(), dir.size(), dirOff));
  size_t p = 0;
  a->entries_.reserve(static_cast<size_t>(count));
  while (p + 46 <= dir.size() && get32(&dir[p]) == kCentral) {
    if (maxEntries > 0 && a->entries_.size() >= maxEntries) return base::Fail(base::Error(ErrTooManyEntries));
    const char* c = &dir[p];
    Entry en;
    en.MadeBy = get16(c + 4);
    en.Needed = get16(c + 6);
    en.Flags = get16(c + 8);
    en.Method = get16(c + 10);
    en.Time = get16(c + 12);
    en.Date = get16(c + 14);
    en.CRC = get32(c + 16);
    en.Compressed = get32(c + 20);
    en.Size = get32(c + 24);
    size_t nameLen = get16(c + 28), extraLen = get16(c + 30), commentLen = get16(c + 32);
    en.External = get32(c + 38);
    en.Offset = get32(c + 42);
    if (p + 46 + nameLen + extraLen + commentLen > dir.size()) return base::Fail(notZip("truncated central directory"));
    en.Name.assign(c + 46, nameLen);
    readExtraFields(std::string_view(c + 46 + nameLen, extraLen), en);
    if (base::IsZero(en.Mtime)) en.Mtime = dosTime(en.Time, en.Date);
    if (en.Offset >= a->size_ || en.Compressed > a->size_) return base::Fail(notZip("member out of range"));
    a->entries_.push_back(std::move(en));
    p += 46 + nameLen + extraLen + commentLen;
  }
  if (a->entries_.size() != count && count != 0xffff) return base::Fail(notZip("central directory count mismatch"));
  // A stored record ends where the next begins (or the directory does).
  std::vector<uint64_t> starts;
  for (const auto& en : a->entries_) starts.push_back(en.Offset);
  starts.push_back(a->directory_);
  std::sort(starts.begin(), starts.end());
  for (const auto& en : a->entries_) {
    auto it = std::upper_bound(starts.begin(), starts.end(), en.Offset);
    a->ends_.push_back(it == starts.end() ? a->directory_ : *it);
  }
  return a;
}

base::Result<uint64_t> Archive::dataStart(const Entry& e) const {
  char h[30];
  TRY(readAt(fd_, h, 30, e.Offset));
  if (get32(h) != kLocal) return base::Fail(notZip("bad local header"));
  uint64_t start = e.Offset + 30 + get16(h + 26) + get16(h + 28);
  if (start > size_ || e.Compressed > size_ - start) return base::Fail(notZip("member out of range"));
  return start;
}

base::Result<std::unique_ptr<base::ReadCloser>> Archive::Open(size_t index) const {
  if (index >= entries_.size()) return base::Fail("zip: no such member");
  const Entry& e = entries_[index];
  if (e.Encrypted()) return base::Fail("zip: member is encrypted");
  if (e.Method != 0 && e.Method != 8) return base::Fail(base::Errorf("zip: unsupported compression method {}", e.Method));
  uint64_t start = TRY(dataStart(e));
  return std::unique_ptr<base::ReadCloser>(std::make_unique<memberReader>(fd_, start, e));
}

base::Result<uint64_t> Archive::DataOffset(size_t index) const {
  if (index >= entries_.size()) return base::Fail("zip: no such member");
  return dataStart(entries_[index]);
}

namespace {

// A member reader that owns its descriptor.
class ownedMemberReader final : public base::ReadCloser {
 public:
  ownedMemberReader(int fd, uint64_t start, const Entry& e) : fd_(fd), r_(fd, start, e) {}
  ~ownedMemberReader() override {
    if (fd_ >= 0) ::close(fd_);
  }
  base::Result<size_t> Read(char* buf, size_t n) override { return r_.Read(buf, n); }
  base::Status Close() override {
    int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0) return base::Fail(base::ErrnoError("close", "zip member", errno));
    return base::Ok();
  }

 private:
  int fd_;
  memberReader r_;
};

}  // namespace

base::Result<std::unique_ptr<base::ReadCloser>> Archive::OpenAt(const std::string& path, uint64_t start,
                                                                const Entry& e) {
  if (e.Method != 0 && e.Method != 8) return base::Fail(base::Errorf("zip: unsupported compression method {}", e.Method));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError("open", path, errno));
  return std::unique_ptr<base::ReadCloser>(std::make_unique<ownedMemberReader>(fd, start, e));
}

base::Status Archive::CopyRaw(size_t index, Writer& w) const {
  if (index >= entries_.size()) return base::Fail("zip: no such member");
  const Entry& e = entries_[index];
  uint64_t start = TRY(dataStart(e));
  uint64_t end = ends_[index];
  if (end < start + e.Compressed) return base::Fail(notZip("member out of range"));
  spanReader r(fd_, e.Offset);
  return w.Raw(e.raw(), r, end - e.Offset);
}

}  // namespace tavmo::zipstream
