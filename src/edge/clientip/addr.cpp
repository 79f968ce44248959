#include "edge/clientip/addr.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "base/strings.h"

namespace tavmo::clientip {
namespace {

bool IsV4Mapped(const std::array<uint8_t, 16>& b) {
  for (int i = 0; i < 10; ++i)
    if (b[i] != 0) return false;
  return b[10] == 0xff && b[11] == 0xff;
}

bool ParseInt(std::string_view s, int& out) {
  if (s.empty() || s.size() > 3) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (s.size() > 1 && s[0] == '0') return false;
  out = v;
  return true;
}

}  // namespace

Addr Addr::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  Addr r;
  r.v4 = true;
  r.valid = true;
  r.bytes[0] = a, r.bytes[1] = b, r.bytes[2] = c, r.bytes[3] = d;
  return r;
}

bool Addr::IsLoopback() const {
  if (!valid) return false;
  if (v4) return bytes[0] == 127;
  for (int i = 0; i < 15; ++i)
    if (bytes[i] != 0) return false;
  return bytes[15] == 1;
}

bool Addr::IsLinkLocalUnicast() const {
  if (!valid) return false;
  if (v4) return bytes[0] == 169 && bytes[1] == 254;
  return bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
}

bool Addr::IsMulticast() const {
  if (!valid) return false;
  if (v4) return (bytes[0] & 0xf0) == 0xe0;
  return bytes[0] == 0xff;
}

bool Addr::IsUnspecified() const {
  if (!valid) return false;
  for (int i = 0; i < (v4 ? 4 : 16); ++i)
    if (bytes[i] != 0) return false;
  return true;
}

std::string Addr::String() const {
  if (!valid) return "invalid IP";
  if (v4) {
    std::string out;
    out.reserve(15);
    for (int i = 0; i < 4; ++i) {
      if (i > 0) out += '.';
      unsigned v = bytes[i];
      if (v >= 100) out += static_cast<char>('0' + v / 100);
      if (v >= 10) out += static_cast<char>('0' + v / 10 % 10);
      out += static_cast<char>('0' + v % 10);
    }
    return out;
  }
  // RFC 5952: lower-case hex, the longest run of two or more zero groups
  // (the first on a tie) written as "::", never a dotted tail.
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len && j - i >= 2) best = i, best_len = j - i;
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    char h[8];
    std::snprintf(h, sizeof h, "%x", g[i]);
    out += h;
  }
  return out;
}

Addr Addr::Masked(int bits) const {
  Addr r = *this;
  int n = BitLen();
  for (int i = 0; i < n / 8; ++i) {
    int keep = bits - i * 8;
    if (keep >= 8) continue;
    if (keep <= 0) {
      r.bytes[i] = 0;
    } else {
      r.bytes[i] &= static_cast<uint8_t>(0xff << (8 - keep));
    }
  }
  return r;
}

Addr Addr::Next() const {
  Addr r = *this;
  for (int i = (v4 ? 3 : 15); i >= 0; --i) {
    if (++r.bytes[i] != 0) break;
  }
  return r;
}

bool operator<(const Addr& a, const Addr& b) {
  if (a.v4 != b.v4) return a.v4;
  return std::memcmp(a.bytes.data(), b.bytes.data(), a.v4 ? 4 : 16) < 0;
}

std::optional<Addr> ParseAddr(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  Addr r;
  if (text.find(':') == std::string_view::npos) {
    // Dotted quad only: four decimal parts without leading zeros.
    r.v4 = true;
    size_t start = 0;
    for (int i = 0; i < 4; ++i) {
      size_t end = i < 3 ? text.find('.', start) : text.size();
      if (end == std::string_view::npos) return std::nullopt;
      int v;
      if (!ParseInt(text.substr(start, end - start), v) || v > 255) return std::nullopt;
      r.bytes[i] = static_cast<uint8_t>(v);
      start = end + 1;
    }
    r.valid = true;
    return r;
  }
  if (auto pct = text.find('%'); pct != std::string_view::npos) {
    if (pct + 1 == text.size()) return std::nullopt;  // an empty zone
    text = text.substr(0, pct);
  }
  char buf[65];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  if (inet_pton(AF_INET6, buf, r.bytes.data()) != 1) return std::nullopt;
  r.valid = true;
  if (IsV4Mapped(r.bytes)) return Addr::V4(r.bytes[12], r.bytes[13], r.bytes[14], r.bytes[15]);
  return r;
}

std::optional<Addr> ParsePeer(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  std::string_view host = s;
  // Split "host:port" like a network address: "[h]:p" or "h:p" with no
  // other colon in h.
  if (!s.empty() && s[0] == '[') {
    auto close = s.find(']');
    if (close != std::string_view::npos && close + 1 < s.size() && s[close + 1] == ':' &&
        s.substr(close + 2).find_first_of("[]:") == std::string_view::npos) {
      host = s.substr(1, close - 1);
    }
  } else if (auto colon = s.rfind(':'); colon != std::string_view::npos) {
    std::string_view h = s.substr(0, colon);
    if (h.find(':') == std::string_view::npos && h.find_first_of("[]") == std::string_view::npos &&
        s.substr(colon + 1).find_first_of("[]") == std::string_view::npos) {
      host = h;
    }
  }
  host = base::Trim(host, "[]");
  return ParseAddr(host);
}

bool Prefix::Contains(const Addr& a) const {
  if (!a.valid || !addr.valid || a.v4 != addr.v4) return false;
  return a.Masked(bits) == addr;
}

std::string Prefix::String(bool bare_full) const {
  if (bare_full && bits == addr.BitLen()) return addr.String();
  return addr.String() + "/" + std::to_string(bits);
}

std::optional<Prefix> ParsePrefix(std::string_view text) {
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view a = text.substr(0, slash), n = text.substr(slash + 1);
  if (a.find('%') != std::string_view::npos) return std::nullopt;  // no zones in networks
  int bits;
  if (!ParseInt(n, bits)) return std::nullopt;
  // Parse without unmapping so the mapped length rule applies.
  std::string s(a);
  Prefix p;
  if (s.find(':') == std::string::npos) {
    auto v = ParseAddr(s);
    if (!v || bits > 32) return std::nullopt;
    p.addr = *v;
    p.bits = bits;
  } else {
    Addr r;
    if (inet_pton(AF_INET6, s.c_str(), r.bytes.data()) != 1 || bits > 128) return std::nullopt;
    r.valid = true;
    if (IsV4Mapped(r.bytes) && bits >= 96) {
      p.addr = Addr::V4(r.bytes[12], r.bytes[13], r.bytes[14], r.bytes[15]);
      p.bits = bits - 96;
    } else {
      p.addr = r;
      p.bits = bits;
    }
  }
  p.addr = p.addr.Masked(p.bits);
  return p;
}

}  // namespace tavmo::clientip
