#include "content/zipstream/zipstream.h"

#include <zlib.h>

#include <cstring>
#include <ctime>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/utf8.h"
#include "kit/leafname/leafname.h"

namespace tavmo::zipstream {

namespace detail {

constexpr uint32_t kLocalSig = 0x04034b50, kCentralSig = 0x02014b50, kDescriptorSig = 0x08074b50;
constexpr uint32_t kEnd64Sig = 0x06064b50, kEnd64LocatorSig = 0x07064b50, kEndSig = 0x06054b50;
constexpr uint16_t kFlagDescriptor = 1 << 3, kFlagUTF8 = 1 << 11;
constexpr uint16_t kDeflate = 8;
constexpr uint16_t kVersion20 = 20, kVersion45 = 45;
constexpr uint16_t kMadeByUnix = 3 << 8;
constexpr uint32_t kMax32 = std::numeric_limits<uint32_t>::max();
constexpr uint16_t kMax16 = std::numeric_limits<uint16_t>::max();
constexpr size_t kChunk = 256 << 10;

void put16(std::string& b, uint16_t v) {
  b.push_back(static_cast<char>(v & 0xff));
  b.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put64(std::string& b, uint64_t v) {
  for (int i = 0; i < 8; i++) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

bool zipNeedsUTF8(std::string_view name) {
  for (char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

// The MS-DOS date and time fields of t (UTC); 1980-01-01 for earlier times.
std::pair<uint16_t, uint16_t> zipDosTime(base::Time t) {
  std::time_t secs = static_cast<std::time_t>(base::UnixSeconds(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  if (tm.tm_year < 80) return {0, (1 << 5) | 1};
  uint16_t time = static_cast<uint16_t>(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
  uint16_t date = static_cast<uint16_t>((tm.tm_year - 80) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
  return {time, date};
}

// One finished entry, for the central directory.
struct zipEntry {
  std::string name;
  uint16_t flags = 0;
  uint16_t time = 0, date = 0;
  bool hasMtime = false;
  bool dir = false;
  int64_t mtime = 0;
  uint32_t crc = 0;
  uint64_t compressed = 0, size = 0, offset = 0;
  // A member copied as stored keeps its own method, attributes and extra
  // fields (less any ZIP64 field, made anew for the new offset).
  bool raw = false;
  uint16_t method = 8, madeBy = 0, needed = 0;
  uint32_t external = 0;
  std::string extra;
};

// The zip writer over a counting output.
class zipWriter {
 public:
  explicit zipWriter(base::Writer& out) : out_(out) {}
  ~zipWriter() {
    if (open_) deflateEnd(&z_);
  }

  base::Status begin(std::string name, base::Time mtime, bool dir = false) {
    zipEntry e;
    e.name = std::move(name);
    e.dir = dir;
    e.flags = kFlagDescriptor | (zipNeedsUTF8(e.name) ? kFlagUTF8 : 0);
    if (!base::IsZero(mtime)) {
      e.hasMtime = true;
      e.mtime = base::UnixSeconds(mtime);
      std::tie(e.time, e.date) = zipDosTime(mtime);
    } else {
      std::tie(e.time, e.date) = zipDosTime(base::Time{});
    }
    e.offset = written_;
    std::string h;
    put32(h, kLocalSig);
    put16(h, kVersion20);
    put16(h, e.flags);
    put16(h, kDeflate);
    put16(h, e.time);
    put16(h, e.date);
    put32(h, 0);  // CRC and sizes follow in the data descriptor
    put32(h, 0);
    put32(h, 0);
    put16(h, static_cast<uint16_t>(e.name.size()));
    std::string extra = timeExtra(e);
    put16(h, static_cast<uint16_t>(extra.size()));
    h += e.name;
    h += extra;
    TRY(emit(h));
    std::memset(&z_, 0, sizeof z_);
    if (deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return base::Fail("zipstream: deflate could not start");
    }
    open_ = true;
    cur_ = std::move(e);
    crc_ = crc32(0L, Z_NULL, 0);
    size_ = 0;
    compressedFrom_ = written_;
    return base::Ok();
  }

  base::Status data(const char* p, size_t n) {
    crc_ = crc32_z(crc_, reinterpret_cast<const Bytef*>(p), n);
    size_ += n;
    return pump(p, n, Z_NO_FLUSH);
  }

  // Ends the entry in hand: the rest of the deflate stream, the data
  // descriptor, the central directory record kept for later.
  base::Status end() {
    if (!open_) return base::Ok();
    base::Status st = pump(nullptr, 0, Z_FINISH);
    deflateEnd(&z_);
    open_ = false;
    cur_.crc = static_cast<uint32_t>(crc_);
    cur_.size = size_;
    cur_.compressed = written_ - compressedFrom_;
    entries_.push_back(cur_);
    TRY(std::move(st));
    bool big = cur_.size >= kMax32 || cur_.compressed >= kMax32;
    std::string d;
    put32(d, kDescriptorSig);
    put32(d, cur_.crc);
    if (big) {
      put64(d, cur_.compressed);
      put64(d, cur_.size);
    } else {
      put32(d, static_cast<uint32_t>(cur_.compressed));
      put32(d, static_cast<uint32_t>(cur_.size));
    }
    return emit(d);
  }

  // A member copied as stored: length bytes of its local record from r.
  base::Status raw(const RawMember& m, base::Reader& r, uint64_t length) {
    TRY(end());
    zipEntry e;
    e.raw = true;
    e.name = m.Name;
    e.flags = m.Flags;
    e.method = m.Method;
    e.time = m.Time;
    e.date = m.Date;
    e.crc = m.CRC;
    e.compressed = m.Compressed;
    e.size = m.Size;
    e.madeBy = m.MadeBy;
    e.needed = m.Needed;
    e.external = m.External;
    e.extra = m.Extra;
    e.offset = written_;
    uint64_t left = length;
    while (left > 0) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(left, sizeof buf_));
      size_t got = TRY(r.Read(buf_, want));
      if (got == 0) return base::Fail("zipstream: the stored member ended early");
      TRY(emit(std::string_view(buf_, got)));
      left -= got;
    }
    entries_.push_back(std::move(e));
    return base::Ok();
  }

  uint64_t written() const { return written_; }

  // The central directory and its end records.
  base::Status close() {
    TRY(end());
    uint64_t start = written_;
    for (const auto& e : entries_) {
      std::string extra64;
      if (e.size >= kMax32) put64(extra64, e.size);
      if (e.compressed >= kMax32) put64(extra64, e.compressed);
      if (e.offset >= kMax32) put64(extra64, e.offset);
      std::string extra;
      if (!extra64.empty()) {
        put16(extra, 0x0001);
        put16(extra, static_cast<uint16_t>(extra64.size()));
        extra += extra64;
      }
      extra += e.raw ? e.extra : timeExtra(e);
      uint16_t version = extra64.empty() ? kVersion20 : kVersion45;
      if (e.raw) version = std::max<uint16_t>(e.needed, version);
      std::string c;
      put32(c, kCentralSig);
      put16(c, e.raw ? static_cast<uint16_t>((e.madeBy & 0xff00) | std::max<uint16_t>(e.madeBy & 0xff, version))
                     : static_cast<uint16_t>(kMadeByUnix | version));
      put16(c, version);
      put16(c, e.flags);
      put16(c, e.raw ? e.method : kDeflate);
      put16(c, e.time);
      put16(c, e.date);
      put32(c, e.crc);
      put32(c, e.compressed >= kMax32 ? kMax32 : static_cast<uint32_t>(e.compressed));
      put32(c, e.size >= kMax32 ? kMax32 : static_cast<uint32_t>(e.size));
      put16(c, static_cast<uint16_t>(e.name.size()));
      put16(c, static_cast<uint16_t>(extra.size()));
      put16(c, 0);  // comment
      put16(c, 0);  // disk
      put16(c, 0);  // internal attributes
      put32(c, e.raw ? e.external : e.dir ? (040755u << 16) | 0x10 : 0100644u << 16);
      put32(c, e.offset >= kMax32 ? kMax32 : static_cast<uint32_t>(e.offset));
      c += e.name;
      c += extra;
      TRY(emit(c));
    }
    uint64_t end = written_, size = end - start, count = entries_.size();
    std::string t;
    if (count >= kMax16 || size >= kMax32 || start >= kMax32) {
      put32(t, kEnd64Sig);
      put64(t, 44);
      put16(t, kMadeByUnix | kVersion45);
      put16(t, kVersion45);
      put32(t, 0);
      put32(t, 0);
      put64(t, count);
      put64(t, count);
      put64(t, size);
      put64(t, start);
      put32(t, kEnd64LocatorSig);
      put32(t, 0);
      put64(t, end);
      put32(t, 1);
    }
    put32(t, kEndSig);
    put16(t, 0);
    put16(t, 0);
    put16(t, count >= kMax16 ? kMax16 : static_cast<uint16_t>(count));
    put16(t, count >= kMax16 ? kMax16 : static_cast<uint16_t>(count));
    put32(t, size >= kMax32 ? kMax32 : static_cast<uint32_t>(size));
    put32(t, start >= kMax32 ? kMax32 : static_cast<uint32_t>(start));
    put16(t, 0);
    return emit(t);
  }

 private:
  // The extended timestamp field (modification time only).
  static std::string timeExtra(const zipEntry& e) {
    std::string x;
    if (!e.hasMtime) return x;
    put16(x, 0x5455);
    put16(x, 5);
    x.push_back(1);
    put32(x, static_cast<uint32_t>(e.mtime));
    return x;
  }

  base::Status pump(const char* p, size_t n, int flush) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p));
    z_.avail_in = static_cast<uInt>(n);
    do {
      z_.next_out = reinterpret_cast<Bytef*>(buf_);
      z_.avail_out = sizeof buf_;
      int rc = deflate(&z_, flush);
      if (rc == Z_STREAM_ERROR) return base::Fail("zipstream: deflate failed");
      size_t have = sizeof buf_ - z_.avail_out;
      if (have > 0) TRY(emit(std::string_view(buf_, have)));
      if (flush == Z_FINISH && rc == Z_STREAM_END) break;
    } while (z_.avail_out == 0 || (flush == Z_FINISH));
    return base::Ok();
  }

  base::Status emit(std::string_view b) {
    if (broken_) return base::Fail(*broken_);
    auto st = out_.Write(b);
    if (!st) {
      broken_ = st.error();
      return st;
    }
    written_ += b.size();
    return base::Ok();
  }

  base::Writer& out_;
  uint64_t written_ = 0;
  std::optional<base::Error> broken_;
  std::vector<zipEntry> entries_;
  zipEntry cur_;
  z_stream z_{};
  bool open_ = false;
  uLong crc_ = 0;
  uint64_t size_ = 0, compressedFrom_ = 0;
  char buf_[64 << 10];
};

// The outside stop check.
struct zipGate {
  const std::function<base::Status()>* check;
  base::Duration every;
  base::Time last;
  std::optional<base::Error> closed;

  base::Status due() {
    if (check == nullptr || !*check) return base::Ok();
    if (closed) return base::Fail(*closed);
    if (every > base::Duration::zero()) {
      base::Time now = base::Now();
      if (now - last < every) return base::Ok();
      last = now;
    }
    auto st = (*check)();
    if (!st) closed = st.error();
    return st;
  }
};

std::string zipManifestText(const std::vector<Skip>& skips) {
  std::string t = "This archive is incomplete.\r\nThe following entries could not be included in full:\r\n\r\n";
  for (const auto& s : skips) t += s.String() + "\r\n";
  return t;
}

}  // namespace detail

using namespace detail;

std::string Skip::String() const {
  if (Partial) return fmt::format("{} - incomplete after {} bytes: {}", Name, Written, Err.message());
  return fmt::format("{} - not included: {}", Name, Err.message());
}

base::Result<std::string> EntryName(std::string_view proposed) {
  std::string n(proposed);
  for (char& c : n) {
    if (c == '\\') c = '/';
  }
  size_t lead = n.find_first_not_of('/');
  n = lead == std::string::npos ? std::string() : n.substr(lead);
  if (n.empty()) return base::Fail(ErrEmptyName);
  if (n.size() >= 2 && n[1] == ':' && ((n[0] >= 'a' && n[0] <= 'z') || (n[0] >= 'A' && n[0] <= 'Z'))) {
    return base::Fail(base::Errorf("zipstream: absolute path {}", base::Quote(proposed)));
  }
  for (const auto& el : base::Split(n, "/")) {
    if (el == "..") return base::Fail(base::Errorf("zipstream: parent traversal in {}", base::Quote(proposed)));
  }
  std::string clean = base::CleanPath("/" + n);
  clean = clean.size() > 1 ? clean.substr(1) : std::string();
  if (clean.empty() || clean == "." || clean == ".." || clean.starts_with("../")) {
    return base::Fail(base::Errorf("zipstream: rejected {}", base::Quote(proposed)));
  }
  std::string out;
  out.reserve(clean.size());
  for (size_t i = 0; i < clean.size();) {
    base::DecodedRune d = base::DecodeRune(clean, i);
    base::AppendRune(out, leafname::SavedRune(d.rune));
    i += d.width;
  }
  return out;
}

std::string Dedupe(std::set<std::string>& used, std::string_view name) {
  std::string n(name);
  if (used.insert(n).second) return n;
  size_t slash = n.rfind('/');
  size_t lastStart = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = n.rfind('.');
  size_t cut = dot != std::string::npos && dot >= lastStart ? dot : n.size();
  std::string stem = n.substr(0, cut), ext = n.substr(cut);
  for (int i = 2;; i++) {
    std::string candidate = fmt::format("{} ({}){}", stem, i, ext);
    if (used.insert(candidate).second) return candidate;
  }
}

Writer::Writer(base::Writer& out) : w_(std::make_unique<zipWriter>(out)) {}
Writer::~Writer() = default;
base::Status Writer::Begin(std::string name) { return w_->begin(std::move(name), base::Time{}); }
base::Status Writer::Data(std::string_view bytes) { return w_->data(bytes.data(), bytes.size()); }
base::Status Writer::End() { return w_->end(); }
base::Status Writer::Raw(const RawMember& m, base::Reader& r, uint64_t length) { return w_->raw(m, r, length); }
base::Status Writer::Close() { return w_->close(); }
uint64_t Writer::Written() const { return w_->written(); }

std::pair<std::vector<Skip>, base::Status> Write(const base::Context& ctx, base::Writer& out,
                                                 const std::vector<Member>& members, const Options& opt) {
  zipWriter zw(out);
  zipGate gate{&opt.check, opt.every, base::Now(), std::nullopt};
  std::set<std::string> used;
  std::vector<Skip> skips;
  auto record = [&](Skip s) {
    if (opt.onSkip) opt.onSkip(s);
    skips.push_back(std::move(s));
  };
  // Every early way out leaves a closed archive of what was written.
  auto stop = [&](base::Error e) -> std::pair<std::vector<Skip>, base::Status> {
    (void)zw.close();
    return {std::move(skips), base::Fail(std::move(e))};
  };
  std::vector<char> buf(kChunk);
  for (const auto& m : members) {
    if (ctx.Done()) return stop(ctx.Err().error());
    if (auto st = gate.due(); !st) return stop(st.error());
    auto clean = EntryName(m.Name);
    if (!clean) {
      record(Skip{m.Name, clean.error()});
      continue;
    }
    if (m.Dir) {
      std::string name = Dedupe(used, *clean + "/");
      base::Status st = zw.begin(name, m.Mtime, true);
      if (st) st = zw.end();
      if (!st) return stop(st.error());
      if (opt.onMember) opt.onMember(m);
      continue;
    }
    std::string name = Dedupe(used, *clean);
    if (!m.Open) {
      record(Skip{name, base::Error(ErrNoOpener)});
      continue;
    }
    auto body = m.Open(ctx);
    if (!body) {
      record(Skip{name, body.error()});
      continue;
    }
    std::unique_ptr<base::ReadCloser> in = std::move(*body);
    if (auto st = zw.begin(name, m.Mtime); !st) {
      (void)in->Close();
      return stop(st.error());
    }
    int64_t copied = 0;
    std::optional<base::Error> failed;
    for (;;) {
      if (ctx.Done()) {
        failed = ctx.Err().error();
        break;
      }
      if (auto st = gate.due(); !st) {
        failed = st.error();
        break;
      }
      auto n = in->Read(buf.data(), buf.size());
      if (!n) {
        failed = n.error();
        break;
      }
      if (*n == 0) break;
      if (auto st = zw.data(buf.data(), *n); !st) {
        failed = st.error();
        break;
      }
      copied += static_cast<int64_t>(*n);
    }
    (void)in->Close();
    base::Status ended = zw.end();
    if (!failed && !ended) failed = ended.error();
    if (failed) {
      if (ctx.Done() || gate.closed) return stop(*failed);
      record(Skip{name, *failed, true, copied});
      continue;
    }
    if (opt.onMember) opt.onMember(m);
    if (opt.flush) opt.flush();
  }
  if (!opt.manifest.empty() && !skips.empty()) {
    std::string name = Dedupe(used, opt.manifest);
    std::string text = zipManifestText(skips);
    base::Status st = zw.begin(name, base::Now());
    if (st) st = zw.data(text.data(), text.size());
    if (st) st = zw.end();
    if (!st) return stop(st.error());
  }
  base::Status closed = zw.close();
  return {std::move(skips), closed};
}

}  // namespace tavmo::zipstream
