// The built-in stream formats: tar, gzip and bzip2 in process, the xz layer
// through 7-Zip, listing and extraction with the policy's budgets.
#include "content/archivecli/streams.h"

#include <bzlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <charconv>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "base/strings.h"
#include "content/archivecli/archivecli.h"
#include "content/archivecli/sevenzip.h"

namespace tavmo::archivecli {

namespace fs = std::filesystem;

namespace {

constexpr size_t kBuffer = 256 << 10;
constexpr size_t kMaxGzipName = 1024;

base::Error sysErr(std::string_view what, const std::string& path) {
  return base::Errorf("{} {}: {}", what, path, std::strerror(errno));
}

// A file read through a buffer of its own.
class fdReader final : public base::Reader {
 public:
  explicit fdReader(int fd) : fd_(fd) {}
  ~fdReader() override {
    if (fd_ >= 0) ::close(fd_);
  }
  base::Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return base::Fail(base::Errorf("read: {}", std::strerror(errno)));
    }
  }

 private:
  int fd_;
};

// Buffered input with a look at the next bytes.
class buffered {
 public:
  explicit buffered(std::unique_ptr<base::Reader> r) : r_(std::move(r)), buf_(kBuffer) {}
  // Up to n bytes at the front without consuming them.
  base::Result<std::string_view> peek(size_t n) {
    while (end_ - begin_ < n && !eof_) TRY(fill());
    return std::string_view(buf_.data() + begin_, std::min(n, end_ - begin_));
  }
  // The bytes held, filling when empty; empty at the end.
  base::Result<std::string_view> chunk() {
    if (begin_ == end_ && !eof_) TRY(fill());
    return std::string_view(buf_.data() + begin_, end_ - begin_);
  }
  void consume(size_t n) { begin_ += n; }

 private:
  base::Status fill() {
    if (begin_ > 0) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (end_ == buf_.size()) return base::Ok();
    size_t got = TRY(r_->Read(buf_.data() + end_, buf_.size() - end_));
    if (got == 0) eof_ = true;
    end_ += got;
    return base::Ok();
  }
  std::unique_ptr<base::Reader> r_;
  std::vector<char> buf_;
  size_t begin_ = 0, end_ = 0;
  bool eof_ = false;
};

class plainLayer final : public decompressed {
 public:
  explicit plainLayer(std::unique_ptr<base::Reader> r) : in_(std::move(r)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    std::string_view c = TRY(in_.chunk());
    size_t k = std::min(n, c.size());
    std::memcpy(buf, c.data(), k);
    in_.consume(k);
    return k;
  }

 private:
  buffered in_;
};

// Gzip members one after the other (RFC 1952), the first header's name kept.
class gzipLayer final : public decompressed {
 public:
  explicit gzipLayer(std::unique_ptr<base::Reader> r) : in_(std::move(r)) {}
  ~gzipLayer() override {
    if (init_) inflateEnd(&z_);
  }
  base::Status start() {
    std::string_view magic = TRY(in_.peek(2));
    if (magic.size() < 2 || static_cast<unsigned char>(magic[0]) != 0x1f ||
        static_cast<unsigned char>(magic[1]) != 0x8b) {
      return base::Fail(Wrapped(ErrUnsupportedFormat, "not gzip: invalid header"));
    }
    std::memset(&z_, 0, sizeof(z_));
    if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) return base::Fail("gzip: out of memory");
    init_ = true;
    std::memset(&head_, 0, sizeof(head_));
    nameBuf_.assign(kMaxGzipName, '\0');
    head_.name = reinterpret_cast<Bytef*>(nameBuf_.data());
    head_.name_max = kMaxGzipName - 1;
    inflateGetHeader(&z_, &head_);
    // Decode until the header is through so its name is known.
    char probe[1];
    auto got = readSome(probe, 0);
    if (!got) return base::Fail(Wrapped(ErrUnsupportedFormat, "not gzip: " + got.error().message()));
    if (head_.done == 1) name.assign(nameBuf_.c_str());
    return base::Ok();
  }
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (n == 0) return size_t{0};
    if (pendingLen_ > 0) {
      buf[0] = pending_;
      pendingLen_ = 0;
      if (n == 1) return size_t{1};
      auto more = readSome(buf + 1, n - 1);
      if (!more) return size_t{1};
      return 1 + *more;
    }
    return readSome(buf, n);
  }

 private:
  // Decodes into buf (n may be 0: only until the header is read).
  base::Result<size_t> readSome(char* buf, size_t n) {
    if (done_) return size_t{0};
    char one;
    bool headerOnly = n == 0;
    z_.next_out = reinterpret_cast<Bytef*>(headerOnly ? &one : buf);
    z_.avail_out = static_cast<uInt>(headerOnly ? 1 : std::min<size_t>(n, 1 << 30));
    for (;;) {
      std::string_view c = TRY(in_.chunk());
      if (c.empty()) {
        if (finishedMember_) {
          done_ = true;
          return size_t{0};
        }
        return base::Fail("unexpected end of gzip stream");
      }
      if (finishedMember_) {
        // Another member follows, or padding: only a new header continues.
        if (static_cast<unsigned char>(c[0]) != 0x1f) {
          done_ = true;
          return size_t{0};
        }
        inflateReset(&z_);
        finishedMember_ = false;
      }
      z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(c.data()));
      z_.avail_in = static_cast<uInt>(c.size());
      int rc = inflate(&z_, Z_NO_FLUSH);
      in_.consume(c.size() - z_.avail_in);
      size_t produced = (headerOnly ? 1 : std::min<size_t>(n, 1 << 30)) - z_.avail_out;
      if (rc == Z_STREAM_END) finishedMember_ = true;
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        return base::Fail(base::Errorf("gzip: {}", z_.msg ? z_.msg : "corrupt data"));
      }
      if (headerOnly) {
        if (produced == 1) {
          pending_ = one;
          pendingLen_ = 1;
          return size_t{0};
        }
        if (head_.done == 1 || finishedMember_) return size_t{0};
        continue;
      }
      if (produced > 0) return produced;
    }
  }
  buffered in_;
  z_stream z_{};
  gz_header head_{};
  std::string nameBuf_;
  bool init_ = false, done_ = false, finishedMember_ = false;
  char pending_ = 0;
  size_t pendingLen_ = 0;
};

class bzip2Layer final : public decompressed {
 public:
  explicit bzip2Layer(std::unique_ptr<base::Reader> r) : in_(std::move(r)) {}
  ~bzip2Layer() override {
    if (init_) BZ2_bzDecompressEnd(&s_);
  }
  base::Status start() {
    std::string_view magic = TRY(in_.peek(3));
    if (magic != "BZh") return base::Fail(Wrapped(ErrUnsupportedFormat, "not bzip2"));
    return reinit();
  }
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (done_ || n == 0) return size_t{0};
    s_.next_out = buf;
    s_.avail_out = static_cast<unsigned>(std::min<size_t>(n, 1 << 30));
    for (;;) {
      std::string_view c = TRY(in_.chunk());
      if (ended_) {
        if (c.size() < 3 || c.substr(0, 3) != "BZh") {
          done_ = true;
          return size_t{0};
        }
        TRY(reinit());
      }
      if (c.empty()) return base::Fail("unexpected end of bzip2 stream");
      s_.next_in = const_cast<char*>(c.data());
      s_.avail_in = static_cast<unsigned>(c.size());
      int rc = BZ2_bzDecompress(&s_);
      in_.consume(c.size() - s_.avail_in);
      size_t produced = std::min<size_t>(n, 1 << 30) - s_.avail_out;
      if (rc == BZ_STREAM_END) ended_ = true;
      else if (rc != BZ_OK) return base::Fail(base::Errorf("bzip2: corrupt data ({})", rc));
      if (produced > 0) return produced;
      if (ended_) {
        std::string_view next = TRY(in_.chunk());
        if (next.empty()) {
          done_ = true;
          return size_t{0};
        }
      }
    }
  }

 private:
  base::Status reinit() {
    if (init_) BZ2_bzDecompressEnd(&s_);
    std::memset(&s_, 0, sizeof(s_));
    if (BZ2_bzDecompressInit(&s_, 0, 0) != BZ_OK) return base::Fail("bzip2: out of memory");
    init_ = true;
    ended_ = false;
    return base::Ok();
  }
  buffered in_;
  bz_stream s_{};
  bool init_ = false, ended_ = false, done_ = false;
};

// Octal or base-256 numeric field of a tar header.
std::optional<int64_t> tarNumber(std::string_view f) {
  if (!f.empty() && (static_cast<unsigned char>(f[0]) & 0x80)) {
    if (static_cast<unsigned char>(f[0]) == 0xff) return std::nullopt;  // negative
    uint64_t v = static_cast<unsigned char>(f[0]) & 0x7f;
    for (size_t i = 1; i < f.size(); ++i) {
      if (v > (UINT64_MAX >> 8)) return std::nullopt;
      v = (v << 8) | static_cast<unsigned char>(f[i]);
    }
    if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  size_t nul = f.find('\0');
  if (nul != std::string_view::npos) f = f.substr(0, nul);
  f = base::Trim(f, " ");
  if (f.empty()) return 0;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), v, 8);
  if (ec != std::errc() || p != f.data() + f.size() || v < 0) return std::nullopt;
  return v;
}

std::string cstr(std::string_view f) {
  size_t nul = f.find('\0');
  return std::string(nul == std::string_view::npos ? f : f.substr(0, nul));
}

}  // namespace

// ---- layers ----

base::Result<std::unique_ptr<decompressed>> openStreamOver(std::unique_ptr<base::Reader> r, const std::string& codec) {
  if (codec.empty()) return std::unique_ptr<decompressed>(std::make_unique<plainLayer>(std::move(r)));
  if (codec == "gz") {
    auto g = std::make_unique<gzipLayer>(std::move(r));
    TRY(g->start());
    return std::unique_ptr<decompressed>(std::move(g));
  }
  if (codec == "bz2") {
    auto b = std::make_unique<bzip2Layer>(std::move(r));
    TRY(b->start());
    return std::unique_ptr<decompressed>(std::move(b));
  }
  return base::Fail(ErrUnsupportedFormat);
}

base::Result<std::unique_ptr<decompressed>> openStream(const std::string& path, const std::string& codec) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(sysErr("open", path));
  return openStreamOver(std::make_unique<fdReader>(fd), codec);
}

// ---- tar ----

tarKind tarHeader::kind() const {
  switch (type) {
    case '0': case '\0': case '7': case 'S': return tarKind::regular;
    case '1': case '2': return tarKind::link;
    case '5': return tarKind::folder;
    default: return tarKind::special;
  }
}

base::Status tarReader::readFull(char* buf, size_t n) {
  size_t at = 0;
  while (at < n) {
    size_t got = TRY(r_.Read(buf + at, n - at));
    if (got == 0) return base::Fail("unexpected end of archive");
    at += got;
  }
  return base::Ok();
}

base::Status tarReader::skip(int64_t n) {
  char buf[16384];
  while (n > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(n, sizeof(buf)));
    TRY(readFull(buf, want));
    n -= static_cast<int64_t>(want);
  }
  return base::Ok();
}

base::Result<std::string> tarReader::readRecord(int64_t size, int64_t cap) {
  if (size > cap) return base::Fail("tar: extended header record too large");
  std::string s(static_cast<size_t>(size), '\0');
  TRY(readFull(s.data(), s.size()));
  TRY(skip((512 - size % 512) % 512));
  return s;
}

base::Result<size_t> tarReader::Read(char* buf, size_t n) {
  if (remaining_ <= 0) return size_t{0};
  size_t want = static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(n)));
  size_t got = TRY(r_.Read(buf, want));
  if (got == 0) return base::Fail("unexpected end of archive");
  remaining_ -= static_cast<int64_t>(got);
  return got;
}

base::Result<std::optional<tarHeader>> tarReader::Next() {
  TRY(skip(remaining_ + pad_));
  remaining_ = pad_ = 0;
  std::optional<std::string> longName;
  std::optional<std::string> paxPath;
  std::optional<int64_t> paxSize;
  std::optional<base::Time> paxMtime;
  for (;;) {
    char h[512];
    size_t at = 0;
    while (at < sizeof(h)) {
      size_t got = TRY(r_.Read(h + at, sizeof(h) - at));
      if (got == 0) break;
      at += got;
    }
    if (at == 0) return std::optional<tarHeader>();  // end without the closing blocks
    if (at < sizeof(h)) return base::Fail("unexpected end of archive");
    std::string_view hv(h, sizeof(h));
    if (hv.find_first_not_of('\0') == std::string_view::npos) return std::optional<tarHeader>();
    // The checksum counts the checksum field as spaces.
    unsigned sum = 0;
    for (size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
    auto want = tarNumber(hv.substr(148, 8));
    if (!want || static_cast<unsigned>(*want) != sum) return base::Fail("invalid tar header");
    auto size = tarNumber(hv.substr(124, 12));
    if (!size) return base::Fail("invalid tar header size");
    char type = h[156];
    if (type == 'L' || type == 'K') {
      std::string v = TRY(readRecord(*size, kMaxLongName));
      if (type == 'L') longName = cstr(v);
      continue;
    }
    if (type == 'x') {
      std::string rec = TRY(readRecord(*size, kMaxPax));
      std::string_view rest = rec;
      while (!rest.empty()) {
        size_t sp = rest.find(' ');
        if (sp == std::string_view::npos) return base::Fail("invalid pax header");
        size_t len = 0;
        auto [p, ec] = std::from_chars(rest.data(), rest.data() + sp, len);
        if (ec != std::errc() || len <= sp + 1 || len > rest.size() || rest[len - 1] != '\n') {
          return base::Fail("invalid pax header");
        }
        std::string_view kv = rest.substr(sp + 1, len - sp - 2);
        rest.remove_prefix(len);
        size_t eq = kv.find('=');
        if (eq == std::string_view::npos) return base::Fail("invalid pax header");
        std::string_view k = kv.substr(0, eq), v = kv.substr(eq + 1);
        if (k == "path") paxPath = std::string(v);
        if (k == "size") {
          int64_t n = 0;
          auto [q, e2] = std::from_chars(v.data(), v.data() + v.size(), n);
          if (e2 != std::errc() || q != v.data() + v.size() || n < 0) return base::Fail("invalid pax size");
          paxSize = n;
        }
        if (k == "mtime") {
          int64_t secs = 0;
          std::string_view whole = v.substr(0, v.find('.'));
          auto [q, e2] = std::from_chars(whole.data(), whole.data() + whole.size(), secs);
          if (e2 == std::errc()) paxMtime = base::FromUnixSeconds(secs);
        }
      }
      continue;
    }
    tarHeader out;
    out.type = type;
    std::string name = cstr(hv.substr(0, 100));
    if (hv.substr(257, 5) == "ustar") {
      std::string prefix = cstr(hv.substr(345, 155));
      if (!prefix.empty() && hv.substr(257, 6) == std::string_view("ustar\0", 6)) name = prefix + "/" + name;
    }
    if (longName) name = *longName;
    if (paxPath) name = *paxPath;
    out.name = name;
    out.size = paxSize ? *paxSize : *size;
    auto mt = tarNumber(hv.substr(136, 12));
    out.mtime = paxMtime ? *paxMtime : base::FromUnixSeconds(mt.value_or(0));
    // Folders, links and special entries carry no data in the stream.
    int64_t data = (out.kind() == tarKind::regular || type == 'g' || out.kind() == tarKind::special) ? out.size : 0;
    if (out.kind() == tarKind::link || out.kind() == tarKind::folder) data = 0;
    if (type == '3' || type == '4' || type == '6') data = 0;
    if (data < 0) return base::Fail("invalid tar header size");
    remaining_ = data;
    pad_ = (512 - data % 512) % 512;
    return std::optional<tarHeader>(std::move(out));
  }
}

// ---- the service side ----

streamFormat streamFormatFor(std::string_view name) {
  std::string f = FormatFromPath(name);
  if (f == "tar") return {"", true, true};
  if (f == "tar.gz") return {"gz", true, true};
  if (f == "tar.bz2") return {"bz2", true, true};
  if (f == "tar.xz") return {"xz", true, true};
  if (f == "gz") return {"gz", false, true};
  if (f == "bz2") return {"bz2", false, true};
  if (f == "xz") return {"xz", false, true};
  return {};
}

namespace {

// The xz layer: 7-Zip decodes into a pipe read here.
class xzLayer final : public decompressed {
 public:
  xzLayer(const base::Context& ctx, std::string bin, std::string path) {
    auto [c, cancel] = base::WithCancel(ctx);
    ctx_ = c;
    cancel_ = cancel;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      startErr_ = base::Errorf("pipe: {}", std::strerror(errno));
      return;
    }
    readFd_ = fds[0];
    runOptions opt;
    opt.stdoutFd = fds[1];
    opt.onStderr = [this](std::string_view p) {
      if (err_.size() < 4096) err_.append(p.substr(0, 4096 - err_.size()));
      return true;
    };
    thread_ = std::thread([this, bin = std::move(bin), path = std::move(path), opt] {
      run_ = runSevenZip(ctx_, bin, {"x", "-txz", "-so", "-bd", "-bso0", "-bsp0", "--", path}, "", opt);
    });
  }
  ~xzLayer() override {
    cancel_();
    wait();
    if (readFd_ >= 0) ::close(readFd_);
  }
  base::Status started() const { return startErr_ ? base::Status(base::Fail(*startErr_)) : base::Ok(); }
  base::Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t got = ::read(readFd_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return base::Fail(base::Errorf("read: {}", std::strerror(errno)));
    }
  }
  base::Status failed() override {
    // Up to 1 MiB more: a reader that stopped early ends the child quietly.
    std::vector<char> buf(64 << 10);
    size_t drained = 0;
    while (drained < (1u << 20)) {
      auto got = Read(buf.data(), buf.size());
      if (!got || *got == 0) break;
      drained += *got;
    }
    if (drained >= (1u << 20)) {
      cancel_();
      wait();
      return base::Ok();
    }
    bool cancelled = ctx_.Done();
    wait();
    if (run_.err && !cancelled) return base::Fail(classify(err_, *run_.err));
    return base::Ok();
  }

 private:
  void wait() {
    if (thread_.joinable()) thread_.join();
  }
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::optional<base::Error> startErr_;
  int readFd_ = -1;
  std::string err_;
  sevenZipRun run_;
  std::thread thread_;
};

// Makes dir and its missing parents with mode 0700.
base::Status mkdirAll(const std::string& dir) {
  std::string at;
  for (const auto& seg : base::Split(dir, "/")) {
    if (seg.empty()) {
      if (at.empty()) at = "/";
      continue;
    }
    at += (at.empty() || at.ends_with('/') ? "" : "/") + seg;
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::Fail(sysErr("mkdir", at).WithPayload(std::error_code(errno, std::generic_category())));
    }
  }
  return base::Ok();
}

base::Status writeMember(const base::Context& ctx, const std::string& target, base::Reader& src, int64_t& budget) {
  TRY(mkdirAll(fs::path(target).parent_path().string()));
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return base::Fail(sysErr("create", target).WithPayload(std::error_code(errno, std::generic_category())));
  }
  std::vector<char> buf(kBuffer);
  base::Status st = base::Ok();
  for (;;) {
    if (ctx.Done()) {
      st = base::Fail(ctx.Err().error());
      break;
    }
    auto got = src.Read(buf.data(), buf.size());
    if (!got) {
      st = base::Fail(got.error());
      break;
    }
    if (*got == 0) break;
    if (static_cast<int64_t>(*got) > budget) {
      st = base::Fail(Wrapped(ErrLimitsExceeded, "extraction limit exceeded"));
      break;
    }
    size_t at = 0;
    while (at < *got) {
      ssize_t w = ::write(fd, buf.data() + at, *got - at);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        st = base::Fail(sysErr("write", target));
        break;
      }
      at += static_cast<size_t>(w);
    }
    if (!st) break;
    budget -= static_cast<int64_t>(*got);
  }
  if (::close(fd) != 0 && st) st = base::Fail(sysErr("close", target));
  return st;
}

bool nameTooLong(const base::Error& e) {
  const auto* ec = base::As<std::error_code>(e);
  return ec && *ec == std::errc::filename_too_long;
}

bool memberWanted(const std::vector<std::string>& wanted, const std::string& name) {
  if (wanted.empty()) return true;
  for (const auto& w : wanted) {
    auto c = CleanMemberPath(w);
    std::string p = c ? *c : w;
    if (name == p || name.starts_with(p + "/")) return true;
  }
  return false;
}

bool isArchiveRoot(std::string_view name) {
  for (const auto& seg : base::Split(base::ReplaceAll(name, "\\", "/"), "/")) {
    if (!seg.empty() && seg != ".") return false;
  }
  return true;
}

std::string tarEntryName(const std::string& header) {
  auto c = CleanMemberPath(header);
  if (c) return *c;
  std::string n = header;
  if (n.ends_with('/')) n.pop_back();
  return n;
}

// Reads through ctx: a read after the context ended fails with its error.
class ctxReader final : public base::Reader {
 public:
  ctxReader(const base::Context& ctx, base::Reader& r) : ctx_(ctx), r_(r) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (ctx_.Done()) return base::Fail(ctx_.Err().error());
    return r_.Read(buf, n);
  }

 private:
  const base::Context& ctx_;
  base::Reader& r_;
};

}  // namespace

struct streamAccess {
  static base::Result<std::unique_ptr<decompressed>> open(Service& s, const base::Context& ctx,
                                                          const std::string& path, const std::string& codec) {
    if (codec != "xz") return openStream(path, codec);
    std::string bin = TRY(s.sevenZipReady(ctx, "xz"));
    auto x = std::make_unique<xzLayer>(ctx, bin, path);
    TRY(x->started());
    return std::unique_ptr<decompressed>(std::move(x));
  }
};

namespace {

base::Error tarReadError(const base::Context& ctx, decompressed& layer, const base::Error& e) {
  if (ctx.Done()) return ctx.Err().error();
  if (auto f = layer.failed(); !f) return f.error();
  return Wrapped(ErrUnsupportedFormat, "not a readable tar: " + e.message());
}

}  // namespace

base::Result<std::vector<Entry>> Service::listStream(const base::Context& ctx, const std::string& path,
                                                     const std::string& name, const std::string& codec, bool tar) {
  archivecli::Policy p = Policy(ctx);
  auto layer = TRY(streamAccess::open(*this, ctx, path, codec));
  if (!tar) {
    Entry e;
    e.Name = singleStreamName(layer->name, name);
    return std::vector<Entry>{e};
  }
  ctxReader cr(ctx, *layer);
  tarReader tr(cr);
  std::vector<Entry> out;
  int64_t total = 0;
  for (;;) {
    auto h = tr.Next();
    if (!h) return base::Fail(tarReadError(ctx, *layer, h.error()));
    if (!*h) break;
    tarKind k = (*h)->kind();
    if (k == tarKind::folder && isArchiveRoot((*h)->name)) continue;
    Entry e;
    e.Name = tarEntryName((*h)->name);
    e.Size = (*h)->size;
    e.Mtime = (*h)->mtime;
    e.IsDir = k == tarKind::folder;
    e.IsLink = k == tarKind::link;
    e.Special = k == tarKind::special;
    out.push_back(e);
    if (static_cast<int64_t>(out.size()) > p.MaxEntries) {
      return base::Fail(Wrapped(ErrLimitsExceeded, fmt::format("archive has more than {} entries", p.MaxEntries)));
    }
    if (k != tarKind::folder) {
      if (e.Size < 0 || e.Size > p.MaxExpandedBytes - total) {
        return base::Fail(Wrapped(ErrLimitsExceeded, "extraction limit exceeded"));
      }
      total += e.Size;
    }
  }
  TRY(layer->failed());
  return out;
}

base::Status Service::extractStream(const base::Context& ctx, const std::string& path, const std::string& name,
                                    const std::string& dest, const std::vector<std::string>& wanted,
                                    const std::string& codec, bool tar) {
  archivecli::Policy p = Policy(ctx);
  auto layer = TRY(streamAccess::open(*this, ctx, path, codec));
  int64_t budget = p.MaxExpandedBytes;
  if (!tar) {
    std::string member = singleStreamName(layer->name, name);
    if (!memberWanted(wanted, member)) return base::Ok();
    ctxReader cr(ctx, *layer);
    TRY(writeMember(ctx, (fs::path(dest) / member).string(), cr, budget));
    return layer->failed();
  }
  ctxReader cr(ctx, *layer);
  tarReader tr(cr);
  int64_t count = 0;
  for (;;) {
    auto h = tr.Next();
    if (!h) return base::Fail(tarReadError(ctx, *layer, h.error()));
    if (!*h) break;
    if (++count > p.MaxEntries) {
      return base::Fail(Wrapped(ErrLimitsExceeded, fmt::format("archive has more than {} entries", p.MaxEntries)));
    }
    tarKind k = (*h)->kind();
    if (k == tarKind::folder && isArchiveRoot((*h)->name)) continue;
    if (k == tarKind::link || k == tarKind::special) {
      return base::Fail(Wrapped(ErrUnsupportedFormat, "archive contains a link or special entry"));
    }
    auto clean = CleanMemberPath((*h)->name);
    if (!clean) return base::Fail(Wrapped(ErrUnsupportedFormat, "archive contains an unsafe member path"));
    if (!memberWanted(wanted, *clean)) continue;
    std::string target = (fs::path(dest) / *clean).string();
    base::Status st = base::Ok();
    if (k == tarKind::folder) {
      st = mkdirAll(target);
    } else {
      if ((*h)->size > budget) return base::Fail(Wrapped(ErrLimitsExceeded, "extraction limit exceeded"));
      // The member is read only up to its declared size.
      st = writeMember(ctx, target, tr, budget);
    }
    if (!st && !nameTooLong(st.error())) return st;
  }
  return layer->failed();
}

}  // namespace tavmo::archivecli
