#include "lib/http/parser.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "base/strings.h"

namespace tavmo::http {

namespace {

constexpr size_t kMaxFields = 1000;

bool IsTChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return IsTChar(static_cast<unsigned char>(c)); });
}

// Field value bytes: visible ASCII, obs-text, SP and HTAB.
bool ValidValue(std::string_view v) {
  for (unsigned char c : v) {
    if (c == '\t' || c == ' ' || (c >= 0x21 && c != 0x7f)) continue;
    return false;
  }
  return true;
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// Parses "name: value"; false when malformed.
bool SplitField(std::string_view line, std::string_view& name, std::string_view& value) {
  if (line.empty() || line.front() == ' ' || line.front() == '\t') return false;  // obs-fold
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  name = line.substr(0, colon);
  if (!IsToken(name)) return false;  // also whitespace before the colon
  value = TrimOWS(line.substr(colon + 1));
  return ValidValue(value);
}

}  // namespace

int64_t ParseContentLength(std::string_view v) {
  if (v.empty()) return -1;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return -1;
    int d = c - '0';
    if (n > (std::numeric_limits<int64_t>::max() - d) / 10) return -1;
    n = n * 10 + d;
  }
  return n;
}

bool HasToken(std::string_view list, std::string_view token) {
  while (true) {
    size_t comma = list.find(',');
    if (base::EqualFold(TrimOWS(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

bool ValidHost(std::string_view v) {
  std::string_view port;
  if (!v.empty() && v.front() == '[') {
    size_t end = v.find(']');
    if (end == std::string_view::npos || end == 1) return false;
    for (char c : v.substr(1, end - 1))
      if (!IsHex(c) && c != ':' && c != '.') return false;
    std::string_view rest = v.substr(end + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else {
    size_t colon = v.rfind(':');
    std::string_view host = v.substr(0, colon);
    if (colon != std::string_view::npos) port = v.substr(colon + 1);
    for (size_t i = 0; i < host.size(); i++) {
      unsigned char c = static_cast<unsigned char>(host[i]);
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') continue;
      if (std::string_view("!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos) continue;
      if (c == '%' && i + 2 < host.size() && IsHex(host[i + 1]) && IsHex(host[i + 2])) {
        i += 2;
        continue;
      }
      return false;
    }
  }
  if (port.size() > 5) return false;
  return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ---------------------------------------------------------------------------

ParseStatus HeadParser::Fail(int status, std::string_view why) {
  status_ = status;
  reason_ = std::string(why);
  return ParseStatus::kBad;
}

ParseStatus HeadParser::Feed(std::string_view data) {
  if (status_ != 0) return ParseStatus::kBad;
  while (true) {
    size_t nl = data.find('\n', scan_);
    if (nl == std::string_view::npos) {
      scan_ = data.size();
      if (data.size() - pos_ > max_field_)
        return have_request_line_ ? Fail(431, "header field too large") : Fail(414, "request line too long");
      if (data.size() > max_block_) return Fail(431, "header block too large");
      return ParseStatus::kNeedMore;
    }
    // Limits first, with the thresholds used above for a line still
    // unterminated, so the verdict does not depend on how bytes arrive.
    if (nl - pos_ > max_field_)
      return have_request_line_ ? Fail(431, "header field too large") : Fail(414, "request line too long");
    if (nl + 1 > max_block_) return Fail(431, "header block too large");
    if (nl == pos_ || data[nl - 1] != '\r') return Fail(400, "bare LF in the header block");
    std::string_view line = data.substr(pos_, nl - 1 - pos_);
    pos_ = scan_ = nl + 1;
    if (line.find('\r') != std::string_view::npos) return Fail(400, "CR inside a header line");
    if (line.empty()) {
      if (!have_request_line_) continue;  // empty lines before the request line are ignored
      return Finish();
    }
    if (auto st = Line(line); st != ParseStatus::kNeedMore) return st;
  }
}

ParseStatus HeadParser::Line(std::string_view line) {
  if (!have_request_line_) {
    have_request_line_ = true;
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return Fail(400, "malformed request line");
    std::string_view method = line.substr(0, sp1);
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view version = line.substr(sp2 + 1);
    if (!IsToken(method)) return Fail(400, "malformed method");
    if (target.empty()) return Fail(400, "empty request target");
    for (unsigned char c : target)
      if (c <= 0x20 || c >= 0x7f) return Fail(400, "malformed request target");
    if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' || !std::isdigit(version[5]) ||
        !std::isdigit(version[7]))
      return Fail(400, "malformed HTTP version");
    head_.major = version[5] - '0';
    head_.minor = version[7] - '0';
    if (head_.major != 1) return Fail(505, "HTTP version not supported");
    head_.method = std::string(method);
    head_.target = std::string(target);
    return ParseStatus::kNeedMore;
  }
  std::string_view name, value;
  if (!SplitField(line, name, value)) {
    if (line.front() == ' ' || line.front() == '\t') return Fail(400, "folded header line");
    return Fail(400, "malformed header field");
  }
  if (head_.header.size() >= kMaxFields) return Fail(431, "too many header fields");
  head_.header.Add(name, value);
  return ParseStatus::kNeedMore;
}

ParseStatus HeadParser::Finish() {
  auto& h = head_.header;
  const std::string& t = head_.target;
  if (t.find("%00") != std::string::npos) return Fail(400, "NUL byte in the request target");
  if (t == "*") {
    if (head_.method != "OPTIONS") return Fail(400, "asterisk target outside OPTIONS");
  } else if (t.front() != '/') {
    size_t scheme_end = t.find("://");
    if (scheme_end == std::string::npos) return Fail(400, "malformed request target");
    std::string_view rest = std::string_view(t).substr(scheme_end + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) return Fail(400, "userinfo in the request target");
    if (!ValidHost(authority)) return Fail(400, "malformed host in the request target");
  }
  const std::string* host = nullptr;
  for (const auto& f : h) {
    if (!base::EqualFold(f.name, "Host")) continue;
    if (host != nullptr) return Fail(400, "several Host fields");
    host = &f.value;
  }
  if (host == nullptr && head_.minor >= 1) return Fail(400, "missing Host field");
  if (host != nullptr && !ValidHost(*host)) return Fail(400, "malformed Host field");

  for (const auto& f : h) {
    if (f.name == "Connection") {
      if (HasToken(f.value, "close")) head_.conn_close = true;
      if (HasToken(f.value, "keep-alive")) head_.conn_keep_alive = true;
    }
  }

  bool has_te = h.Has("Transfer-Encoding");
  if (has_te) {
    // Only a single "chunked" coding is understood; anything else would
    // leave the body's end to guesswork (and to a proxy's other guess).
    if (head_.minor == 0) return Fail(400, "Transfer-Encoding in an HTTP/1.0 request");
    size_t codings = 0;
    bool other = false;
    for (const auto& v : h.Values("Transfer-Encoding"))
      for (const auto& part : base::Split(v, ",")) {
        if (!base::EqualFold(TrimOWS(part), "chunked")) other = true;
        codings++;
      }
    if (other || codings != 1) return Fail(400, "unsupported transfer coding");
    head_.chunked = true;
  }
  auto lengths = h.Values("Content-Length");
  if (!lengths.empty()) {
    if (has_te) return Fail(400, "both Content-Length and Transfer-Encoding");
    int64_t n = -1;
    for (const auto& v : lengths)
      for (const auto& part : base::Split(v, ",")) {
        int64_t k = ParseContentLength(TrimOWS(part));
        if (k < 0) return Fail(400, "malformed Content-Length");
        if (n >= 0 && k != n) return Fail(400, "conflicting Content-Length fields");
        n = k;
      }
    head_.content_length = n;
  }
  return ParseStatus::kDone;
}

// ---------------------------------------------------------------------------

void ChunkDecoder::Fail(std::string_view why) {
  state_ = kBad;
  reason_ = std::string(why);
}

void ChunkDecoder::TrailerLine() {
  std::string_view name, value;
  if (!SplitField(line_, name, value)) return Fail("malformed trailer field");
  if (base::EqualFold(name, "Content-Length") || base::EqualFold(name, "Transfer-Encoding") ||
      base::EqualFold(name, "Host"))
    return Fail("framing field in the trailer");
  line_.clear();
}

size_t ChunkDecoder::Feed(std::string_view in, char* out, size_t out_n, size_t* produced) {
  *produced = 0;
  size_t i = 0;
  while (i < in.size() && state_ != kDone && state_ != kBad) {
    if (state_ == kData) {
      if (*produced == out_n) break;
      size_t n = static_cast<size_t>(std::min<uint64_t>({left_, in.size() - i, out_n - *produced}));
      std::copy_n(in.data() + i, n, out + *produced);
      *produced += n;
      i += n;
      left_ -= n;
      if (left_ == 0) state_ = kDataCR;
      continue;
    }
    char c = in[i++];
    if (state_ == kSize || state_ == kSizeWS || state_ == kExt) {
      if (++line_bytes_ > kMaxLine) {
        Fail("chunk-size line too long");
        break;
      }
    }
    switch (state_) {
      case kSize:
        if (IsHex(c)) {
          if (++digits_ > 16 || size_ > (static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) >> 4)) {
            Fail("chunk size too large");
            break;
          }
          size_ = size_ * 16 + static_cast<uint64_t>(HexVal(c));
        } else if (digits_ == 0) {
          Fail("malformed chunk size");
        } else if (c == ';') {
          state_ = kExt;
        } else if (c == ' ' || c == '\t') {
          state_ = kSizeWS;
        } else if (c == '\r') {
          state_ = kSizeLF;
        } else {
          Fail("malformed chunk size");
        }
        break;
      case kSizeWS:
        if (c == ';') state_ = kExt;
        else if (c == '\r') state_ = kSizeLF;
        else if (c != ' ' && c != '\t') Fail("malformed chunk size");
        break;
      case kExt:
        if (c == '\r') state_ = kSizeLF;
        else if (static_cast<unsigned char>(c) < 0x20 && c != '\t') Fail("malformed chunk extension");
        break;
      case kSizeLF:
        if (c != '\n') {
          Fail("malformed chunk-size line");
          break;
        }
        line_bytes_ = 0;
        digits_ = 0;
        left_ = size_;
        size_ = 0;
        state_ = left_ == 0 ? kTrailerStart : kData;
        break;
      case kDataCR:
        if (c == '\r') state_ = kDataLF;
        else Fail("missing CRLF after chunk data");
        break;
      case kDataLF:
        if (c == '\n') state_ = kSize;
        else Fail("missing CRLF after chunk data");
        break;
      case kTrailerStart:
        if (c == '\r') {
          state_ = kEndLF;
          break;
        }
        state_ = kTrailer;
        [[fallthrough]];
      case kTrailer:
        if (++trailer_bytes_ > max_trailer_) {
          Fail("trailer section too large");
          break;
        }
        if (c == '\r') state_ = kTrailerLF;
        else if (c == '\n') Fail("bare LF in the trailer section");
        else line_ += c;
        break;
      case kTrailerLF:
        if (c != '\n') {
          Fail("malformed trailer section");
          break;
        }
        state_ = kTrailerStart;
        TrailerLine();
        break;
      case kEndLF:
        if (c == '\n') state_ = kDone;
        else Fail("malformed end of chunked body");
        break;
      default:
        break;
    }
  }
  return i;
}

}  // namespace tavmo::http
