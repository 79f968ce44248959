#include "base/url.h"

#include "base/strings.h"

#include <algorithm>

namespace tavmo::base {
namespace {

enum class Mode { kPath, kPathSegment, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool ShouldEscape(unsigned char c, Mode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  if (mode == Mode::kHost || mode == Mode::kZone) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case Mode::kPath: return c == '?';
        case Mode::kPathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::kUserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent: return true;
        case Mode::kFragment: return false;
        default: break;
      }
  }
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!': case '(': case ')': case '*': return false;
    }
  }
  return true;
}

std::string Escape(std::string_view s, Mode mode) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c == ' ' && mode == Mode::kQueryComponent) {
      out += '+';
    } else if (ShouldEscape(c, mode)) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        std::string bad(s.substr(i, std::min<size_t>(3, s.size() - i)));
        return Fail(Errorf("invalid URL escape {}", Quote(bad)));
      }
      char v = static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        // Go refuses escapes of characters that may not appear in a host.
        return Fail(Errorf("invalid URL escape {}", Quote(std::string(s.substr(i, 3)))));
      }
      out += v;
      i += 2;
    } else if (c == '+' && mode == Mode::kQueryComponent) {
      out += ' ';
    } else {
      if ((mode == Mode::kHost || mode == Mode::kZone) && static_cast<unsigned char>(c) < 0x80 &&
          ShouldEscape(c, mode)) {
        return Fail(Errorf("invalid character {} in host name", Quote(std::string(1, c))));
      }
      out += c;
    }
  }
  return out;
}

bool ValidEncoded(std::string_view s, Mode mode) {
  for (char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']':
        continue;
      case '%':
        continue;
      default:
        if (ShouldEscape(static_cast<unsigned char>(c), mode)) return false;
    }
  }
  return true;
}

Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return Fail(Error("missing ']' in host"));
    std::string_view colon_port = host.substr(i + 1);
    if (!colon_port.empty()) {
      if (colon_port[0] != ':') return Fail(Errorf("invalid port {} after host", Quote(colon_port)));
      for (char c : colon_port.substr(1))
        if (c < '0' || c > '9') return Fail(Errorf("invalid port {} after host", Quote(colon_port)));
    }
    // A zone identifier ("%25eth0") is kept as written.
    size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = TRY(Unescape(host.substr(0, zone), Mode::kHost));
      auto h2 = TRY(Unescape(host.substr(zone, i - zone), Mode::kZone));
      auto h3 = TRY(Unescape(host.substr(i), Mode::kHost));
      return h1 + h2 + h3;
    }
  } else {
    size_t i = host.rfind(':');
    if (i != std::string_view::npos) {
      std::string_view colon_port = host.substr(i);
      for (char c : colon_port.substr(1))
        if (c < '0' || c > '9') return Fail(Errorf("invalid port {} after host", Quote(colon_port)));
    }
  }
  return Unescape(host, Mode::kHost);
}

Status ParseAuthority(std::string_view authority, URL& u) {
  size_t at = authority.rfind('@');
  std::string_view host_part = at == std::string_view::npos ? authority : authority.substr(at + 1);
  u.host = TRY(ParseHost(host_part));
  if (at == std::string_view::npos) return Ok();
  std::string_view userinfo = authority.substr(0, at);
  for (char c : userinfo) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos;
    if (!ok) return Fail(Error("net/url: invalid userinfo"));
  }
  u.has_user = true;
  size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) {
    u.username = TRY(Unescape(userinfo, Mode::kUserPassword));
  } else {
    u.username = TRY(Unescape(userinfo.substr(0, colon), Mode::kUserPassword));
    u.password = TRY(Unescape(userinfo.substr(colon + 1), Mode::kUserPassword));
  }
  return Ok();
}

Status SetPath(URL& u, std::string_view p) {
  u.path = TRY(Unescape(p, Mode::kPath));
  std::string esc = Escape(u.path, Mode::kPath);
  if (p == esc) {
    u.raw_path.clear();
  } else {
    u.raw_path = std::string(p);
  }
  return Ok();
}

Result<URL> Parse(std::string_view raw, bool via_request) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return Fail(Errorf("parse {}: net/url: invalid control character in URL", Quote(raw)));
  }
  if (raw.empty() && via_request) return Fail(Errorf("parse {}: empty url", Quote(raw)));
  URL u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  std::string_view rest = raw;
  // Scheme.
  for (size_t i = 0; i < raw.size(); i++) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(Errorf("parse {}: missing protocol scheme", Quote(raw)));
      u.scheme = std::string(raw.substr(0, i));
      std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      rest = raw.substr(i + 1);
    }
    break;
  }
  if (rest.ends_with('?') && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else {
    size_t q = rest.find('?');
    if (q != std::string_view::npos) {
      u.raw_query = std::string(rest.substr(q + 1));
      rest = rest.substr(0, q);
    }
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    if (via_request) return Fail(Errorf("parse {}: invalid URI for request", Quote(raw)));
    size_t colon = rest.find(':');
    size_t slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash))
      return Fail(Errorf("parse {}: first path segment in URL cannot contain colon", Quote(raw)));
  }
  if ((!u.scheme.empty() || !via_request) && rest.starts_with("//") && !rest.starts_with("///")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    if (slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    } else {
      rest = {};
    }
    auto st = ParseAuthority(authority, u);
    if (!st) return Fail(Wrapf(st.error(), "parse {}", Quote(raw)));
  } else if (!u.scheme.empty() && rest.starts_with("/")) {
    // "scheme:/path" or "scheme:///path": no authority.
    if (rest.starts_with("///")) rest = rest.substr(2);
  }
  auto st = SetPath(u, rest);
  if (!st) return Fail(Wrapf(st.error(), "parse {}", Quote(raw)));
  return u;
}

}  // namespace

std::string EscapePath(std::string_view path) { return Escape(path, Mode::kPath); }

std::string Values::Get(std::string_view key) const {
  auto it = m_.find(key);
  if (it == m_.end() || it->second.empty()) return "";
  return it->second.front();
}
const std::vector<std::string>* Values::All(std::string_view key) const {
  auto it = m_.find(key);
  return it == m_.end() ? nullptr : &it->second;
}
bool Values::Has(std::string_view key) const { return m_.find(key) != m_.end(); }
void Values::Set(std::string_view key, std::string_view value) { m_[std::string(key)] = {std::string(value)}; }
void Values::Add(std::string_view key, std::string_view value) { m_[std::string(key)].emplace_back(value); }
void Values::Del(std::string_view key) {
  auto it = m_.find(key);
  if (it != m_.end()) m_.erase(it);
}
std::string Values::Encode() const {
  std::string out;
  for (const auto& [k, vs] : m_) {
    std::string ek = Escape(k, Mode::kQueryComponent);
    for (const auto& v : vs) {
      if (!out.empty()) out += '&';
      out += ek;
      out += '=';
      out += Escape(v, Mode::kQueryComponent);
    }
  }
  return out;
}

namespace {
// Parses "a=1&b=2" keeping the good pairs; the first fault goes to *first.
Values parseQuery(std::string_view query, std::optional<Error>* first) {
  Values v;
  while (!query.empty()) {
    std::string_view key = query;
    size_t amp = key.find('&');
    if (amp != std::string_view::npos) {
      query = key.substr(amp + 1);
      key = key.substr(0, amp);
    } else {
      query = {};
    }
    if (key.find(';') != std::string_view::npos) {
      if (!*first) *first = Error("invalid semicolon separator in query");
      continue;
    }
    if (key.empty()) continue;
    std::string_view value;
    size_t eq = key.find('=');
    if (eq != std::string_view::npos) {
      value = key.substr(eq + 1);
      key = key.substr(0, eq);
    }
    auto k = Unescape(key, Mode::kQueryComponent);
    if (!k) {
      if (!*first) *first = k.error();
      continue;
    }
    auto val = Unescape(value, Mode::kQueryComponent);
    if (!val) {
      if (!*first) *first = val.error();
      continue;
    }
    v.Add(*k, *val);
  }
  return v;
}
}  // namespace

Result<Values> ParseQuery(std::string_view query) {
  std::optional<Error> first;
  Values v = parseQuery(query, &first);
  if (first) return Fail(*first);
  return v;
}

Values ParseQueryLenient(std::string_view query) {
  std::optional<Error> ignored;
  return parseQuery(query, &ignored);
}

std::string URL::EscapedPath() const {
  if (!raw_path.empty() && ValidEncoded(raw_path, Mode::kPath)) {
    auto p = Unescape(raw_path, Mode::kPath);
    if (p && *p == path) return raw_path;
  }
  if (path == "*") return "*";
  return Escape(path, Mode::kPath);
}

std::string URL::EscapedFragment() const {
  if (!raw_fragment.empty() && ValidEncoded(raw_fragment, Mode::kFragment)) {
    auto f = Unescape(raw_fragment, Mode::kFragment);
    if (f && *f == fragment) return raw_fragment;
  }
  return Escape(fragment, Mode::kFragment);
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || has_user) {
      if (!host.empty() || !path.empty() || has_user) out += "//";
      if (has_user) {
        out += Escape(username, Mode::kUserPassword);
        if (password) out += ":" + Escape(*password, Mode::kUserPassword);
        out += "@";
      }
      out += Escape(host, Mode::kHost);
    }
    std::string p = EscapedPath();
    if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
    out += p;
  }
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + EscapedFragment();
  return out;
}

std::string URL::Redacted() const {
  URL c = *this;
  if (c.password) c.password = "xxxxx";
  return c.String();
}

std::string URL::RequestURI() const {
  std::string result = opaque;
  if (result.empty()) {
    result = EscapedPath();
    if (result.empty()) result = "/";
  } else if (result.starts_with("//")) {
    result = scheme + ":" + result;
  }
  if (force_query || !raw_query.empty()) result += "?" + raw_query;
  return result;
}

std::string URL::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    size_t i = h.find(']');
    if (i != std::string_view::npos) return std::string(h.substr(1, i - 1));
    return std::string(h.substr(1));
  }
  size_t i = h.rfind(':');
  if (i != std::string_view::npos) h = h.substr(0, i);
  return std::string(h);
}

std::string URL::Port() const {
  std::string_view h = host;
  size_t close = h.rfind(']');
  size_t colon = h.rfind(':');
  if (colon == std::string_view::npos) return "";
  if (close != std::string_view::npos && colon < close) return "";
  return std::string(h.substr(colon + 1));
}

namespace {
std::string ResolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = std::string(base);
  } else if (ref[0] != '/') {
    size_t i = base.rfind('/');
    full = std::string(base.substr(0, i == std::string_view::npos ? 0 : i + 1)) + std::string(ref);
  } else {
    full = std::string(ref);
  }
  if (full.empty()) return "";
  std::vector<std::string> out;
  std::string_view rest = full;
  bool trailing = false;
  size_t start = 0;
  while (true) {
    size_t slash = rest.find('/', start);
    std::string_view elem = rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    bool last = slash == std::string_view::npos;
    if (elem == ".") {
      trailing = last;
    } else if (elem == "..") {
      if (out.size() > 1) out.pop_back();
      trailing = last;
    } else {
      out.emplace_back(elem);
      trailing = false;
    }
    if (last) break;
    start = slash + 1;
  }
  std::string res;
  for (size_t i = 0; i < out.size(); i++) {
    if (i > 0) res += '/';
    res += out[i];
  }
  if (trailing) res += '/';
  if (res.empty() || res[0] != '/') res = "/" + res;
  return res;
}
}  // namespace

URL URL::ResolveReference(const URL& ref) const {
  URL url = ref;
  if (ref.scheme.empty()) url.scheme = scheme;
  if (!ref.scheme.empty() || !ref.host.empty() || ref.has_user) {
    url.path = ResolvePath(ref.EscapedPath(), "");
    auto p = Unescape(url.path, Mode::kPath);
    url.raw_path = url.path;
    url.path = p ? *p : url.path;
    if (Escape(url.path, Mode::kPath) == url.raw_path) url.raw_path.clear();
    return url;
  }
  if (!ref.opaque.empty()) {
    url.has_user = false;
    url.host.clear();
    url.path.clear();
    return url;
  }
  if (ref.path.empty() && !ref.force_query && ref.raw_query.empty()) {
    url.raw_query = raw_query;
    if (ref.fragment.empty()) {
      url.fragment = fragment;
      url.raw_fragment = raw_fragment;
    }
  }
  url.host = host;
  url.has_user = has_user;
  url.username = username;
  url.password = password;
  std::string esc = ResolvePath(EscapedPath(), ref.EscapedPath());
  auto p = Unescape(esc, Mode::kPath);
  url.path = p ? *p : esc;
  url.raw_path = Escape(url.path, Mode::kPath) == esc ? "" : esc;
  return url;
}

Result<URL> ParseURL(std::string_view raw) {
  std::string_view u = raw;
  std::string frag;
  size_t hash = raw.find('#');
  URL url;
  if (hash != std::string_view::npos) {
    u = raw.substr(0, hash);
    frag = std::string(raw.substr(hash + 1));
  }
  url = TRY(Parse(u, false));
  if (hash != std::string_view::npos) {
    auto f = Unescape(frag, Mode::kFragment);
    if (!f) return Fail(Wrapf(f.error(), "parse {}", Quote(raw)));
    url.fragment = *f;
    url.raw_fragment = Escape(*f, Mode::kFragment) == frag ? "" : frag;
  }
  return url;
}

Result<URL> ParseRequestURI(std::string_view raw) { return Parse(raw, true); }

}  // namespace tavmo::base
