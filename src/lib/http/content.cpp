#include "lib/http/content.h"

#include <algorithm>
#include <random>
#include <vector>

#include "base/strings.h"
#include "lib/http/answers.h"
#include "lib/http/date.h"
#include "lib/http/multipart.h"
#include "lib/http/sniff.h"

namespace tavmo::http {

namespace {

// The quality of one Accept-Encoding member's parameters ("q=0.5"): 1
// without one, -1 for a malformed value (the member is then ignored).
double memberQuality(std::string_view params) {
  double q = 1;
  for (std::string_view p : base::Split(params, ";")) {
    p = base::TrimSpace(p);
    if (p.size() < 2 || (p[0] != 'q' && p[0] != 'Q') || base::TrimSpace(p.substr(1)).substr(0, 1) != "=") continue;
    std::string_view v = base::TrimSpace(base::TrimSpace(p.substr(1)).substr(1));
    // qvalue = ( "0" [ "." 0*3DIGIT ] ) / ( "1" [ "." 0*3("0") ] )
    if (v.empty() || (v[0] != '0' && v[0] != '1') || v.size() > 5 || (v.size() > 1 && v[1] != '.')) return -1;
    double whole = v[0] - '0', frac = 0, scale = 0.1;
    for (char c : v.substr(std::min<size_t>(v.size(), 2))) {
      if (c < '0' || c > '9') return -1;
      frac += (c - '0') * scale;
      scale /= 10;
    }
    q = whole + frac;
    if (q > 1) return -1;
  }
  return q;
}

}  // namespace

std::string PickEncoding(std::string_view accept_encoding, std::initializer_list<std::string_view> offered) {
  std::vector<double> quality(offered.size(), -1);
  double star = -1;
  for (std::string_view member : base::Split(accept_encoding, ",")) {
    size_t semi = member.find(';');
    std::string name = base::ToLower(base::TrimSpace(member.substr(0, semi)));
    if (name.empty()) continue;
    double q = memberQuality(semi == std::string_view::npos ? std::string_view() : member.substr(semi + 1));
    if (q < 0) continue;
    if (name == "*") {
      star = q;
      continue;
    }
    size_t i = 0;
    for (std::string_view o : offered) {
      if (name == o && quality[i] < 0) quality[i] = q;
      i++;
    }
  }
  std::string best;
  double best_q = 0;
  size_t i = 0;
  for (std::string_view o : offered) {
    double q = quality[i] >= 0 ? quality[i] : star;
    if (q > best_q) {
      best_q = q;
      best = std::string(o);
    }
    i++;
  }
  return best;
}

namespace {

// ETag list matching (RFC 9110 section 13.1).
struct ETag {
  std::string_view tag;
  bool weak;
};
std::optional<ETag> ScanETag(std::string_view& s) {
  s = base::TrimLeft(s, " \t");
  bool weak = false;
  if (s.starts_with("W/")) {
    weak = true;
    s.remove_prefix(2);
  }
  if (s.size() < 2 || s[0] != '"') return std::nullopt;
  size_t i = 1;
  for (; i < s.size(); i++) {
    char c = s[i];
    if (c == '"') {
      ETag t{s.substr(weak ? 0 : 0, i + 1), weak};
      s.remove_prefix(i + 1);
      return t;
    }
    if (static_cast<unsigned char>(c) < 0x21 && c != '\t') return std::nullopt;
  }
  return std::nullopt;
}

bool ETagStrongMatch(std::string_view a, std::string_view b) {
  return a == b && !a.empty() && a[0] == '"';
}
bool ETagWeakMatch(std::string_view a, std::string_view b) {
  return base::TrimPrefix(a, "W/") == base::TrimPrefix(b, "W/");
}

// Whether any tag of the list matches etag; "*" matches any.
bool ListMatches(std::string_view list, std::string_view etag, bool weak) {
  list = base::TrimSpace(list);
  if (list == "*") return true;
  while (!list.empty()) {
    list = base::TrimLeft(list, " \t");
    if (list.empty()) break;
    if (list[0] == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list[0] == '*') return true;
    std::string_view before = list;
    auto t = ScanETag(list);
    if (!t) return false;
    std::string_view full = before.substr(0, before.size() - list.size());
    full = base::TrimSpace(full);
    if (weak ? ETagWeakMatch(full, etag) : (!t->weak && ETagStrongMatch(full, etag))) return true;
  }
  return false;
}

enum class Cond { kNone, kTrue, kFalse };

Cond CheckIfMatch(const Request& r, std::string_view etag) {
  std::string im = r.header.Get("If-Match");
  if (im.empty()) return Cond::kNone;
  return ListMatches(im, etag, false) ? Cond::kTrue : Cond::kFalse;
}
Cond CheckIfUnmodifiedSince(const Request& r, base::Time mod) {
  std::string v = r.header.Get("If-Unmodified-Since");
  if (v.empty() || base::IsZero(mod)) return Cond::kNone;
  auto t = ParseHTTPDate(v);
  if (!t) return Cond::kNone;
  return base::UnixSeconds(mod) <= base::UnixSeconds(*t) ? Cond::kTrue : Cond::kFalse;
}
Cond CheckIfNoneMatch(const Request& r, std::string_view etag) {
  std::string v = r.header.Get("If-None-Match");
  if (v.empty()) return Cond::kNone;
  return ListMatches(v, etag, true) ? Cond::kFalse : Cond::kTrue;
}
Cond CheckIfModifiedSince(const Request& r, base::Time mod) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::kNone;
  std::string v = r.header.Get("If-Modified-Since");
  if (v.empty() || base::IsZero(mod)) return Cond::kNone;
  auto t = ParseHTTPDate(v);
  if (!t) return Cond::kNone;
  return base::UnixSeconds(mod) <= base::UnixSeconds(*t) ? Cond::kFalse : Cond::kTrue;
}
Cond CheckIfRange(const Request& r, std::string_view etag, base::Time mod) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::kNone;
  std::string ir = std::string(base::TrimSpace(r.header.Get("If-Range")));
  if (ir.empty()) return Cond::kNone;
  std::string_view s = ir;
  auto t = ScanETag(s);
  if (t) {
    // A strong comparison: weak tags never match.
    return !t->weak && ETagStrongMatch(ir, etag) ? Cond::kTrue : Cond::kFalse;
  }
  if (base::IsZero(mod)) return Cond::kFalse;
  auto d = ParseHTTPDate(ir);
  if (!d) return Cond::kFalse;
  return base::UnixSeconds(mod) == base::UnixSeconds(*d) ? Cond::kTrue : Cond::kFalse;
}

}  // namespace

bool HasWritePreconditions(const Request& r) {
  return r.header.Has("If-Match") || r.header.Has("If-None-Match") || r.header.Has("If-Unmodified-Since");
}

bool WritePreconditionsHold(const Request& r, const Current& cur) {
  if (r.header.Has("If-Match")) {
    if (!cur.exists || !ListMatches(r.header.Get("If-Match"), cur.etag, false)) return false;
  } else if (cur.exists && CheckIfUnmodifiedSince(r, cur.modtime) == Cond::kFalse) {
    return false;
  }
  if (r.header.Has("If-None-Match") && cur.exists && ListMatches(r.header.Get("If-None-Match"), cur.etag, true)) {
    return false;
  }
  return true;
}

namespace {

void WriteNotModified(ResponseWriter& w) {
  auto& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  if (!h.Get("Etag").empty()) h.Del("Last-Modified");
  w.WriteHeader(304);
}

// Copies [off, off+len) of content to w; a local file goes through
// WriteFile (sent without copying where the connection allows).
base::Status CopyRange(ResponseWriter& w, base::ReaderAt& content, int64_t off, int64_t len) {
  if (auto* f = dynamic_cast<base::File*>(&content)) return w.WriteFile(f->fd(), off, len);
  std::string buf(std::min<int64_t>(len, static_cast<int64_t>(base::kCopyBufferSize)), '\0');
  while (len > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(len, static_cast<int64_t>(buf.size())));
    size_t n = TRY(content.ReadAt(buf.data(), want, off));
    if (n == 0) return base::Fail(base::kErrUnexpectedEOF);
    TRY(w.Write(std::string_view(buf.data(), n)));
    off += static_cast<int64_t>(n);
    len -= static_cast<int64_t>(n);
  }
  return base::Ok();
}

std::string RandomBoundary() {
  std::random_device rd;
  std::string out;
  static const char* hex = "0123456789abcdef";
  for (int i = 0; i < 30; i++) out += hex[rd() % 16];
  return out;
}

}  // namespace

base::Result<std::vector<ByteRange>> ParseRange(std::string_view s, int64_t size) {
  std::vector<ByteRange> out;
  if (s.empty()) return out;
  constexpr std::string_view kPrefix = "bytes=";
  if (!s.starts_with(kPrefix)) return base::Fail("invalid range");
  bool no_overlap = false;
  for (const auto& part : base::Split(s.substr(kPrefix.size()), ",")) {
    std::string_view ra = base::TrimSpace(part);
    if (ra.empty()) continue;
    auto [start_s, end_s, found] = base::Cut(ra, "-");
    if (!found) return base::Fail("invalid range");
    start_s = base::TrimSpace(start_s);
    end_s = base::TrimSpace(end_s);
    auto num = [](std::string_view t) -> std::optional<int64_t> {
      if (t.empty() || t.size() > 18) return std::nullopt;
      int64_t v = 0;
      for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
      }
      return v;
    };
    ByteRange r;
    if (start_s.empty()) {
      // Suffix range: the last N bytes.
      auto n = num(end_s);
      if (!n) return base::Fail("invalid range");
      if (*n == 0 || size == 0) {
        no_overlap = true;
        continue;
      }
      if (*n > size) *n = size;
      r.start = size - *n;
      r.length = size - r.start;
    } else {
      auto i = num(start_s);
      if (!i) return base::Fail("invalid range");
      if (*i >= size) {
        no_overlap = true;
        continue;
      }
      r.start = *i;
      if (end_s.empty()) {
        r.length = size - r.start;
      } else {
        auto e = num(end_s);
        if (!e || r.start > *e) return base::Fail("invalid range");
        if (*e >= size) *e = size - 1;
        r.length = *e - r.start + 1;
      }
    }
    out.push_back(r);
  }
  if (no_overlap && out.empty()) return std::vector<ByteRange>{};
  return out;
}

std::string TypeByExtension(std::string_view ext) {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {".avif", "image/avif"}, {".css", "text/css; charset=utf-8"}, {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"}, {".html", "text/html; charset=utf-8"}, {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"}, {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"}, {".pdf", "application/pdf"}, {".png", "image/png"},
      {".svg", "image/svg+xml"}, {".wasm", "application/wasm"}, {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"}, {".txt", "text/plain; charset=utf-8"}, {".md", "text/markdown; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"}, {".mp4", "video/mp4"}, {".webm", "video/webm"}, {".mp3", "audio/mpeg"},
      {".ogg", "audio/ogg"}, {".wav", "audio/wav"}, {".flac", "audio/flac"}, {".m4a", "audio/mp4"},
      {".mov", "video/quicktime"}, {".mkv", "video/x-matroska"}, {".zip", "application/zip"},
      {".gz", "application/gzip"}, {".tar", "application/x-tar"}, {".7z", "application/x-7z-compressed"},
      {".ico", "image/vnd.microsoft.icon"}, {".bmp", "image/bmp"}, {".tif", "image/tiff"}, {".tiff", "image/tiff"},
      {".heic", "image/heic"}, {".woff", "font/woff"}, {".woff2", "font/woff2"}, {".ttf", "font/ttf"},
      {".otf", "font/otf"}, {".doc", "application/msword"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".xls", "application/vnd.ms-excel"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".ppt", "application/vnd.ms-powerpoint"},
      {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {".odt", "application/vnd.oasis.opendocument.text"},
      {".ods", "application/vnd.oasis.opendocument.spreadsheet"},
      {".odp", "application/vnd.oasis.opendocument.presentation"}, {".rtf", "application/rtf"},
      {".epub", "application/epub+zip"}, {".yaml", "application/yaml"}, {".yml", "application/yaml"},
  };
  auto it = kTypes.find(base::ToLower(ext));
  return it == kTypes.end() ? "" : it->second;
}

std::string FileETag(base::Time modtime, int64_t size) {
  return fmt::format("\"{:x}{:x}\"", base::UnixNanos(modtime), size);
}

bool AnswerReadPreconditions(ResponseWriter& w, const Request& r, base::Time modtime) {
  auto& h = w.Header();
  if (!base::IsZero(modtime) && base::UnixSeconds(modtime) > 0) h.Set("Last-Modified", HTTPDate(modtime));
  std::string etag = h.Get("Etag");

  // In the order of RFC 9110 section 13.2.2.
  Cond ch = CheckIfMatch(r, etag);
  if (ch == Cond::kNone) ch = CheckIfUnmodifiedSince(r, modtime);
  if (ch == Cond::kFalse) {
    w.WriteHeader(412);
    return true;
  }
  Cond nm = CheckIfNoneMatch(r, etag);
  if (nm == Cond::kFalse) {
    if (r.method == "GET" || r.method == "HEAD") WriteNotModified(w);
    else w.WriteHeader(412);
    return true;
  }
  if (nm == Cond::kNone && CheckIfModifiedSince(r, modtime) == Cond::kFalse) {
    WriteNotModified(w);
    return true;
  }
  return false;
}

void ServeContent(ResponseWriter& w, const Request& r, std::string_view name, base::Time modtime,
                  base::ReaderAt& content, int64_t size) {
  auto& h = w.Header();
  if (AnswerReadPreconditions(w, r, modtime)) return;
  std::string etag = h.Get("Etag");
  std::string range_header = r.header.Get("Range");
  if (!range_header.empty() && CheckIfRange(r, etag, modtime) == Cond::kFalse) range_header.clear();

  if (!h.Has("Content-Type")) {
    std::string ct = TypeByExtension(base::PathExt(name));
    if (ct.empty()) {
      char buf[512];
      auto n = content.ReadAt(buf, std::min<int64_t>(size, 512), 0);
      ct = DetectContentType(std::string_view(buf, n ? *n : 0));
    }
    h.Set("Content-Type", ct);
  }

  int code = 200;
  int64_t send_off = 0, send_len = size;
  std::vector<ByteRange> ranges;
  if (!range_header.empty()) {
    auto parsed = ParseRange(range_header, size);
    if (!parsed || parsed->empty()) {
      h.Set("Content-Range", fmt::format("bytes */{}", size));
      http::Error(w, parsed ? "invalid range: failed to overlap" : parsed.error().message(), 416);
      return;
    }
    ranges = std::move(*parsed);
    int64_t sum = 0;
    for (const auto& rg : ranges) sum += rg.length;
    if (sum > size) ranges.clear();  // more bytes than the whole: send it all
  }
  std::string boundary;
  std::string part_type = h.Get("Content-Type");
  auto part_head = [&](const ByteRange& rg) {
    return fmt::format("\r\n--{}\r\nContent-Range: bytes {}-{}/{}\r\nContent-Type: {}\r\n\r\n", boundary, rg.start,
                       rg.start + rg.length - 1, size, part_type);
  };
  if (ranges.size() == 1) {
    code = 206;
    send_off = ranges[0].start;
    send_len = ranges[0].length;
    h.Set("Content-Range", fmt::format("bytes {}-{}/{}", send_off, send_off + send_len - 1, size));
  } else if (ranges.size() > 1) {
    code = 206;
    boundary = RandomBoundary();
    int64_t total = 0;
    for (const auto& rg : ranges) total += static_cast<int64_t>(part_head(rg).size()) + rg.length;
    total += static_cast<int64_t>(fmt::format("\r\n--{}--\r\n", boundary).size());
    send_len = total;
    h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  h.Set("Accept-Ranges", "bytes");
  if (!h.Has("Content-Encoding")) h.Set("Content-Length", std::to_string(send_len));
  w.WriteHeader(code);
  if (r.method == "HEAD") return;
  if (boundary.empty()) {
    if (!CopyRange(w, content, send_off, send_len)) AbortConnection(w);
    return;
  }
  for (const auto& rg : ranges) {
    if (!w.Write(part_head(rg)) || !CopyRange(w, content, rg.start, rg.length)) {
      AbortConnection(w);
      return;
    }
  }
  (void)w.Write(fmt::format("\r\n--{}--\r\n", boundary));
}

}  // namespace tavmo::http
