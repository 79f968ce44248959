#include "lib/http/multipart.h"

#include "base/strings.h"

#include <algorithm>

namespace tavmo::http {
namespace {

constexpr size_t kMaxHeaderBytes = 16 * 1024;
constexpr size_t kBufSize = 64 * 1024;
// Reads of a part at least this large go straight into the caller's buffer.
constexpr size_t kDirectRead = 16 * 1024;

bool IsTokenChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

}  // namespace

std::string MediaType::Param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return "";
}

base::Result<MediaType> ParseMediaType(std::string_view v) {
  MediaType mt;
  auto [type, rest, found] = base::Cut(v, ";");
  type = base::TrimSpace(type);
  if (type.empty()) return base::Fail("mime: no media type");
  auto [major, minor, slash] = base::Cut(type, "/");
  if (!slash || major.empty() || minor.empty()) {
    if (slash || !std::all_of(type.begin(), type.end(), IsTokenChar)) return base::Fail("mime: expected slash after first token");
    return base::Fail("mime: expected slash after first token");
  }
  if (!std::all_of(major.begin(), major.end(), IsTokenChar) || !std::all_of(minor.begin(), minor.end(), IsTokenChar))
    return base::Fail("mime: expected token after slash");
  mt.type = base::ToLower(type);
  std::string_view s = found ? rest : std::string_view();
  while (true) {
    s = base::TrimLeft(s, " \t");
    if (s.empty()) break;
    size_t i = 0;
    while (i < s.size() && IsTokenChar(s[i])) i++;
    std::string key = base::ToLower(s.substr(0, i));
    s.remove_prefix(i);
    s = base::TrimLeft(s, " \t");
    if (key.empty() || s.empty() || s[0] != '=') {
      if (base::TrimSpace(s) == ";" || (key.empty() && s.starts_with(";"))) {
        s.remove_prefix(1);
        continue;
      }
      return base::Fail("mime: invalid media parameter");
    }
    s.remove_prefix(1);
    s = base::TrimLeft(s, " \t");
    std::string value;
    if (!s.empty() && s[0] == '"') {
      size_t j = 1;
      bool closed = false;
      for (; j < s.size(); j++) {
        if (s[j] == '\\' && j + 1 < s.size()) {
          value += s[++j];
        } else if (s[j] == '"') {
          closed = true;
          break;
        } else {
          value += s[j];
        }
      }
      if (!closed) return base::Fail("mime: invalid media parameter");
      s.remove_prefix(j + 1);
    } else {
      size_t j = 0;
      while (j < s.size() && IsTokenChar(s[j])) j++;
      if (j == 0) return base::Fail("mime: invalid media parameter");
      value = std::string(s.substr(0, j));
      s.remove_prefix(j);
    }
    for (const auto& p : mt.params)
      if (p.first == key) return base::Fail("mime: duplicate parameter name");
    mt.params.emplace_back(std::move(key), std::move(value));
    s = base::TrimLeft(s, " \t");
    if (s.empty()) break;
    if (s[0] != ';') return base::Fail("mime: invalid media parameter");
    s.remove_prefix(1);
  }
  return mt;
}

base::Result<std::string> MultipartBoundary(std::string_view content_type) {
  auto mt = ParseMediaType(content_type);
  if (!mt || !mt->type.starts_with("multipart/")) return base::Fail(kErrNotMultipart);
  std::string b = mt->Param("boundary");
  if (b.empty()) return base::Fail(kErrNoMultipartBoundary);
  return b;
}

struct MultipartReader::Impl {
  base::Reader& src;
  std::string dash;     // "--boundary"
  std::string nl_dash;  // "\r\n--boundary"
  std::string buf;
  size_t pos = 0;
  bool eof = false;
  bool started = false;
  bool in_part = false;
  bool finished = false;

  Impl(base::Reader& s, std::string boundary) : src(s), dash("--" + boundary), nl_dash("\r\n--" + boundary) {}

  size_t Avail() const { return buf.size() - pos; }

  base::Status Fill() {
    if (eof) return base::Ok();
    if (pos > 0) {
      buf.erase(0, pos);
      pos = 0;
    }
    size_t old = buf.size();
    buf.resize(old + kBufSize);
    auto n = src.Read(buf.data() + old, kBufSize);
    if (!n) {
      buf.resize(old);
      return base::Fail(n.error());
    }
    buf.resize(old + *n);
    if (*n == 0) eof = true;
    return base::Ok();
  }

  // Reads a line ending in "\n" (returned without the line end).
  base::Result<std::string> Line() {
    while (true) {
      size_t nl = buf.find('\n', pos);
      if (nl != std::string::npos) {
        std::string line = buf.substr(pos, nl - pos);
        pos = nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (Avail() > kMaxHeaderBytes) return base::Fail("multipart: header line too long");
      if (eof) return base::Fail(base::kErrUnexpectedEOF);
      TRY(Fill());
    }
  }

  // With nothing buffered, a large read goes from the source straight into
  // the caller's buffer; what may begin a delimiter (from the first one
  // found, else from the first line end among the last bytes) moves to
  // ours. Returns the part's bytes left in out, 0 when none.
  base::Result<size_t> ReadDirect(char* out, size_t n) {
    size_t got = TRY(src.Read(out, n));
    if (got == 0) {
      eof = true;
      return size_t{0};
    }
    std::string_view v(out, got);
    size_t keep = v.find(nl_dash);
    if (keep == std::string_view::npos) {
      size_t tail = got > nl_dash.size() - 1 ? got - (nl_dash.size() - 1) : 0;
      keep = v.find('\r', tail);
      if (keep == std::string_view::npos) keep = got;
    }
    buf.assign(out + keep, got - keep);
    pos = 0;
    return keep;
  }

  base::Result<size_t> ReadPart(char* out, size_t n) {
    if (!in_part || n == 0) return size_t{0};
    if (Avail() == 0 && !eof && n >= kDirectRead) {
      size_t k = TRY(ReadDirect(out, n));
      if (k > 0) return k;
    }
    while (true) {
      size_t idx = buf.find(nl_dash, pos);
      if (idx != std::string::npos) {
        // Only a delimiter when "--" or white space and a line end follow.
        size_t after = idx + nl_dash.size();
        size_t j = after;
        while (j < buf.size() && (buf[j] == ' ' || buf[j] == '\t')) j++;
        bool need_more = j + 2 > buf.size() && !eof;
        if (need_more && Avail() - (idx - pos) < kMaxHeaderBytes) {
          if (idx > pos) {
            size_t k = std::min(n, idx - pos);
            std::memcpy(out, buf.data() + pos, k);
            pos += k;
            return k;
          }
          TRY(Fill());
          continue;
        }
        bool delim = buf.compare(after, 2, "--") == 0 || buf.compare(j, 2, "\r\n") == 0 ||
                     buf.compare(j, 1, "\n") == 0;
        if (!delim) {
          size_t k = std::min(n, idx + 1 - pos);
          std::memcpy(out, buf.data() + pos, k);
          pos += k;
          return k;
        }
        if (idx == pos) {
          pos += nl_dash.size();
          in_part = false;
          return size_t{0};
        }
        size_t k = std::min(n, idx - pos);
        std::memcpy(out, buf.data() + pos, k);
        pos += k;
        return k;
      }
      size_t keep = nl_dash.size() - 1;
      if (Avail() > keep) {
        size_t k = std::min(n, Avail() - keep);
        std::memcpy(out, buf.data() + pos, k);
        pos += k;
        return k;
      }
      if (eof) return base::Fail(base::kErrUnexpectedEOF);
      TRY(Fill());
    }
  }
};

MultipartReader::MultipartReader(base::Reader& src, std::string boundary)
    : impl_(std::make_unique<Impl>(src, std::move(boundary))) {
  part_.mr_ = this;
}
MultipartReader::~MultipartReader() = default;

base::Result<size_t> Part::Read(char* buf, size_t n) { return mr_->impl_->ReadPart(buf, n); }

base::Result<Part*> MultipartReader::NextPart() {
  auto& m = *impl_;
  if (m.finished) return nullptr;
  if (m.in_part) {
    char tmp[16 * 1024];
    while (m.in_part) TRY(m.ReadPart(tmp, sizeof tmp));
  }
  if (!m.started) {
    // Skip the preamble up to the first delimiter line.
    while (true) {
      std::string line = TRY(m.Line());
      if (line.starts_with(m.dash)) {
        std::string_view rest = std::string_view(line).substr(m.dash.size());
        if (rest.starts_with("--")) {
          m.finished = true;
          return nullptr;
        }
        if (!base::TrimRight(rest, " \t").empty()) continue;
        break;
      }
    }
    m.started = true;
  } else {
    // Right after a delimiter: "--" ends the body, else the rest of the line.
    while (m.Avail() < 2 && !m.eof) TRY(m.Fill());
    if (m.buf.compare(m.pos, 2, "--") == 0) {
      m.finished = true;
      return nullptr;
    }
    std::string rest = TRY(m.Line());
    if (!base::TrimRight(rest, " \t").empty()) return base::Fail("multipart: expecting a new part");
  }
  part_.header.Clear();
  size_t total = 0;
  while (true) {
    std::string line = TRY(m.Line());
    if (line.empty()) break;
    total += line.size();
    if (total > kMaxHeaderBytes) return base::Fail("multipart: part header too large");
    auto [name, value, found] = base::Cut(line, ":");
    if (!found) return base::Fail("multipart: malformed part header");
    part_.header.Add(base::TrimSpace(name), base::TrimSpace(value));
  }
  m.in_part = true;
  return &part_;
}

std::string Part::FormName() const {
  auto mt = ParseMediaType("x/" + header.Get("Content-Disposition"));
  return mt ? mt->Param("name") : "";
}

std::string Part::FileName() const {
  // "form-data; name=x" parses as a media type once given a subtype.
  auto mt = ParseMediaType("x/" + header.Get("Content-Disposition"));
  if (!mt) return "";
  std::string star = mt->Param("filename*");
  if (!star.empty()) {
    auto parts = base::SplitN(star, "'", 3);
    if (parts.size() == 3 && base::EqualFold(parts[0], "utf-8")) {
      auto dec = base::PathUnescape(parts[2]);
      if (dec) return base::PathBase(*dec);
    }
  }
  std::string f = mt->Param("filename");
  if (f.empty()) return "";
  return base::PathBase(f);
}

}  // namespace tavmo::http
