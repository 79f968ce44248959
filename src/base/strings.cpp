#include "base/strings.h"

#include <fmt/format.h>

#include "base/path_clean.h"
#include "base/utf8.h"

namespace tavmo::base {

namespace {
bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}
std::string_view TrimLeft(std::string_view s, std::string_view cutset) {
  while (!s.empty() && cutset.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  return s;
}
std::string_view TrimRight(std::string_view s, std::string_view cutset) {
  while (!s.empty() && cutset.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}
std::string_view Trim(std::string_view s, std::string_view cutset) { return TrimRight(TrimLeft(s, cutset), cutset); }
std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}
std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}

std::vector<std::string> SplitN(std::string_view s, std::string_view sep, size_t n) {
  std::vector<std::string> out;
  if (n == 0) return out;
  if (sep.empty()) {
    // Split into UTF-8 sequences, like splitting a string into runes.
    size_t i = 0;
    while (i < s.size() && out.size() + 1 < n) {
      size_t len = 1;
      unsigned char c = s[i];
      if (c >= 0xF0) len = 4;
      else if (c >= 0xE0) len = 3;
      else if (c >= 0xC0) len = 2;
      len = std::min(len, s.size() - i);
      out.emplace_back(s.substr(i, len));
      i += len;
    }
    if (i < s.size()) out.emplace_back(s.substr(i));
    return out;
  }
  size_t start = 0;
  while (out.size() + 1 < n) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) break;
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
  out.emplace_back(s.substr(start));
  return out;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) { return SplitN(s, sep, SIZE_MAX); }

std::vector<std::string> Fields(std::string_view s) { return FieldsAny(s, " \t\n\r\v\f"); }

std::vector<std::string> FieldsAny(std::string_view s, std::string_view seps) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    i = s.find_first_not_of(seps, i);
    if (i == std::string_view::npos) break;
    size_t end = std::min(s.find_first_of(seps, i), s.size());
    out.emplace_back(s.substr(i, end - i));
    i = end;
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

CutResult Cut(std::string_view s, std::string_view sep) {
  size_t pos = s.find(sep);
  if (pos == std::string_view::npos) return {s, {}, false};
  return {s.substr(0, pos), s.substr(pos + sep.size()), true};
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}
std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}
bool Contains(std::string_view s, std::string_view sub) { return s.find(sub) != std::string_view::npos; }
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    out.append(s.substr(start, pos - start)).append(to);
    start = pos + from.size();
  }
  out.append(s.substr(start));
  return out;
}

std::string HexEncode(std::string_view bytes) {
  static const char* kHex = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); i++) {
    unsigned char c = bytes[i];
    out[2 * i] = kHex[c >> 4];
    out[2 * i + 1] = kHex[c & 15];
  }
  return out;
}

namespace {
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

Result<std::string> HexDecode(std::string_view hex) {
  if (hex.size() % 2) return Fail("encoding/hex: odd length hex string");
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); i++) {
    int hi = HexVal(hex[2 * i]), lo = HexVal(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return Fail(Errorf("encoding/hex: invalid byte at offset {}", hi < 0 ? 2 * i : 2 * i + 1));
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

namespace {
constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string B64Enc(std::string_view in, std::string_view alpha, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
    out += alpha[v >> 18 & 63];
    out += alpha[v >> 12 & 63];
    out += alpha[v >> 6 & 63];
    out += alpha[v & 63];
  }
  size_t rest = in.size() - i;
  if (rest) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    out += alpha[v >> 18 & 63];
    out += alpha[v >> 12 & 63];
    if (rest == 2) out += alpha[v >> 6 & 63];
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

Result<std::string> B64Dec(std::string_view in, std::string_view alpha, bool pad) {
  int8_t map[256];
  std::fill(std::begin(map), std::end(map), int8_t(-1));
  for (size_t i = 0; i < alpha.size(); i++) map[uint8_t(alpha[i])] = int8_t(i);
  if (pad) {
    if (in.size() % 4) return Fail("illegal base64 data: bad length");
    size_t np = 0;
    while (np < 2 && in.size() > np && in[in.size() - 1 - np] == '=') np++;
    in.remove_suffix(np);
  }
  if (in.size() % 4 == 1) return Fail("illegal base64 data: bad length");
  std::string out;
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < in.size(); i++) {
    int8_t v = map[uint8_t(in[i])];
    if (v < 0) return Fail(Errorf("illegal base64 data at input byte {}", i));
    acc = acc << 6 | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char(acc >> bits & 0xff);
    }
  }
  // Unused low bits must be zero (canonical encoding).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return Fail("illegal base64 data: trailing bits");
  return out;
}
}  // namespace

std::string Base64Encode(std::string_view b) { return B64Enc(b, kStd, true); }
std::string Base64URLEncode(std::string_view b) { return B64Enc(b, kURL, true); }
std::string Base64RawURLEncode(std::string_view b) { return B64Enc(b, kURL, false); }
std::string Base64RawStdEncode(std::string_view b) { return B64Enc(b, kStd, false); }
Result<std::string> Base64Decode(std::string_view t) { return B64Dec(t, kStd, true); }
Result<std::string> Base64URLDecode(std::string_view t) { return B64Dec(t, kURL, true); }
Result<std::string> Base64RawURLDecode(std::string_view t) { return B64Dec(t, kURL, false); }
Result<std::string> Base64RawStdDecode(std::string_view t) { return B64Dec(t, kStd, false); }

std::string Base32RawEncode(std::string_view bytes) {
  static constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  uint32_t buf = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    buf = (buf << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out += kBase32[(buf >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += kBase32[(buf << (5 - bits)) & 31];
  return out;
}

namespace {
bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}
std::string Escape(std::string_view s, bool query) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out += char(c);
    } else if (c == ' ' && query) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}
Result<std::string> Unescape(std::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || HexVal(s[i + 1]) < 0 || HexVal(s[i + 2]) < 0) {
        return Fail(Errorf("invalid URL escape {}", Quote(s.substr(i, std::min<size_t>(3, s.size() - i)))));
      }
      out += char(HexVal(s[i + 1]) << 4 | HexVal(s[i + 2]));
      i += 2;
    } else if (c == '+' && query) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}
}  // namespace

std::string QueryEscape(std::string_view s) { return Escape(s, true); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }
std::string PathEscape(std::string_view s) { return Escape(s, false); }
Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto d = DecodeRune(s, i);
    if (InvalidRune(d)) return false;
    i += d.width;
  }
  return true;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const auto d = DecodeRune(s, i);
    if (InvalidRune(d)) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i++;
      continue;
    }
    const uint32_t r = d.rune;
    const size_t n = d.width;
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < 0x20 || r == 0x7f) {
          out += fmt::format("\\x{:02x}", r);
        } else if ((r >= 0x80 && r < 0xA0) || r == 0xFEFF || (r >= 0x2028 && r <= 0x2029)) {
          out += r > 0xFFFF ? fmt::format("\\U{:08x}", r) : fmt::format("\\u{:04x}", r);
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k) out += '/';
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

bool PathSegmentsClean(std::string_view p) {
  size_t i = !p.empty() && p.front() == '/' ? 1 : 0;
  if (i == p.size()) return false;
  while (true) {
    size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = p.size();
    std::string_view seg = p.substr(i, end - i);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (end == p.size()) return true;
    i = end + 1;
  }
}

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (auto p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined.append(p);
  }
  if (joined.empty()) return "";
  return CleanPath(joined);
}

std::string PathBase(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t pos = p.rfind('/');
  if (pos != std::string_view::npos) p.remove_prefix(pos + 1);
  return std::string(p);
}

std::string PathDir(std::string_view p) {
  size_t pos = p.rfind('/');
  std::string_view dir = pos == std::string_view::npos ? std::string_view() : p.substr(0, pos + 1);
  return CleanPath(dir);
}

std::string_view PathExt(std::string_view p) {
  for (size_t i = p.size(); i > 0; i--) {
    if (p[i - 1] == '/') break;
    if (p[i - 1] == '.') return p.substr(i - 1);
  }
  return {};
}

}  // namespace tavmo::base
