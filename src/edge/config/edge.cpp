#include "edge/config/edge.h"

#include "base/strings.h"
#include "base/utf8.h"

#include <algorithm>

namespace tavmo::config::detail {
namespace {

bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool ValidPort(std::string_view p) {
  for (char c : p)
    if (c < '0' || c > '9') return false;
  return true;
}

bool PathCharNeedsEscape(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  return std::string_view("-_.~/$&+,:;=@!'()*").find(c) == std::string_view::npos;
}

}  // namespace

std::string URL::Hostname() const {
  std::string_view h = host;
  if (h.starts_with("[")) {
    auto close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? h.size() - 1 : close - 1));
  }
  auto colon = h.rfind(':');
  if (colon != std::string_view::npos) h = h.substr(0, colon);
  return std::string(h);
}

base::Result<URL> ParseURL(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return base::Fail(base::Errorf("parse {}: invalid control character in URL", base::Quote(text)));
  }
  URL u;
  std::string_view rest = text;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.has_fragment = true;
    rest = rest.substr(0, hash);
  }
  // Scheme.
  size_t i = 0;
  while (i < rest.size() && IsSchemeChar(rest[i], i == 0)) ++i;
  if (i > 0 && i < rest.size() && rest[i] == ':') {
    u.scheme = base::ToLower(rest.substr(0, i));
    rest = rest.substr(i + 1);
  } else if (i == 0 && !rest.empty() && rest[0] == ':') {
    return base::Fail(base::Errorf("parse {}: missing protocol scheme", base::Quote(text)));
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.has_query = true;
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!u.scheme.empty() && !rest.starts_with("/")) {
    u.opaque = true;
    u.raw_path = std::string(rest);
    return u;
  }
  if (rest.starts_with("//")) {
    u.has_authority = true;
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view auth = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (auto at = auth.rfind('@'); at != std::string_view::npos) {
      u.has_user = true;
      auth = auth.substr(at + 1);
    }
    for (unsigned char c : auth) {
      if (c == ' ' || c == '%' || c == '\\' || c >= 0x80) {
        return base::Fail(base::Errorf("parse {}: invalid character in host name", base::Quote(text)));
      }
    }
    std::string_view port;
    if (auth.starts_with("[")) {
      auto close = auth.find(']');
      if (close == std::string_view::npos) {
        return base::Fail(base::Errorf("parse {}: missing ']' in host", base::Quote(text)));
      }
      std::string_view after = auth.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return base::Fail(base::Errorf("parse {}: invalid port after host", base::Quote(text)));
        port = after.substr(1);
      }
    } else if (auto colon = auth.rfind(':'); colon != std::string_view::npos) {
      port = auth.substr(colon + 1);
    }
    if (!ValidPort(port)) {
      return base::Fail(base::Errorf("parse {}: invalid port {} after host", base::Quote(text), base::Quote(port)));
    }
    u.host = std::string(auth);
  }
  u.raw_path = std::string(rest);
  auto decoded = base::PathUnescape(rest);
  if (!decoded) return base::Fail(base::Errorf("parse {}: invalid URL escape", base::Quote(text)));
  u.path = *decoded;
  return u;
}

base::Result<std::string> NormalizeBasePath(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty() || t == "/") return std::string();
  std::string q = base::Quote(text);
  if (!t.starts_with("/")) return base::Fail(base::Errorf("base path {} must start with a slash, for example /tavmo", q));
  if (t.ends_with("/")) {
    return base::Fail(base::Errorf("base path {} must not end with a slash: use {}", q, base::Quote(base::TrimRight(t, "/"))));
  }
  for (const auto& seg : base::Split(t.substr(1), "/")) {
    if (seg.empty()) return base::Fail(base::Errorf("base path {} has an empty segment (//)", q));
    if (seg == "." || seg == "..") return base::Fail(base::Errorf("base path {} must not contain a {} segment", q, base::Quote(seg)));
    for (size_t i = 0; i < seg.size(); i++) {
      char c = seg[i];
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~';
      if (!ok) {
        // The whole character, not its first byte.
        return base::Fail(base::Errorf("base path {} may only use letters, digits and - . _ ~ (found {})", q,
                                       base::Quote(std::string_view(seg).substr(i, base::DecodeRune(seg, i).width))));
      }
    }
  }
  return std::string(t);
}

base::Result<std::string> BasePathFromURL(std::string_view text) {
  auto u = ParseURL(base::TrimSpace(text));
  if (!u || u->host.empty() || u->opaque) return std::string();
  bool escaped = u->raw_path.find('%') != std::string::npos;
  for (char c : u->path)
    if (PathCharNeedsEscape(c)) escaped = true;
  if (escaped) return base::Fail(base::Errorf("the path of {} must not be percent-encoded", base::Quote(text)));
  return NormalizeBasePath(base::TrimRight(u->path, "/"));
}

base::Result<std::vector<std::string>> NormalizeFrameAncestors(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const auto& raw : items) {
    std::string_view item = base::TrimSpace(raw);
    if (item.empty()) continue;
    auto fail = [&](std::string_view why) {
      return base::Fail(base::Errorf(
          "frame_ancestors: {} {} - write an origin such as https://portal.example.com, https://*.example.com or *",
          base::Quote(item), why));
    };
    std::string source;
    if (item == "*") {
      source = "*";
    } else {
      if (item.find_first_of("'\";,") != std::string_view::npos) {
        return fail("is not an origin (no quotes, semicolons or commas)");
      }
      auto u = ParseURL(item);
      if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) return fail("is not an http(s) origin");
      if (u->has_user || (!u->raw_path.empty() && u->raw_path != "/") || u->has_query || u->has_fragment) {
        return fail("carries more than an origin (a path, a query or a user)");
      }
      const std::string host = u->Hostname();
      std::string_view name = host;
      if (name.starts_with("*.")) name.remove_prefix(2);
      if (name.empty() || name.find('*') != std::string_view::npos) {
        return fail("has a wildcard that is not a whole leading label (such as *.example.com)");
      }
      source = u->scheme + "://" + base::ToLower(u->host);
    }
    if (std::find(out.begin(), out.end(), source) == out.end()) out.push_back(std::move(source));
  }
  return out;
}

base::Status CheckListenAddress(std::string_view key, std::string_view env, std::string_view addr) {
  auto fail = [&](std::string_view why) {
    return base::Fail(base::Errorf("config: {} ({}) {}: {}", key, env, base::Quote(addr), why));
  };
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos)
    return fail("write a host and a port, such as 0.0.0.0:5212 or :5212");
  std::string_view host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.find(':') != std::string_view::npos && !(host.starts_with("[") && host.ends_with("]")))
    return fail("an IPv6 address is written in brackets, such as [::1]:5212");
  int n = 0;
  bool digits = !port.empty() && port.size() <= 5;
  for (char c : port) {
    if (c < '0' || c > '9') digits = false;
    else if (digits) n = n * 10 + (c - '0');
  }
  // Port 0 asks the system for a free one; the listener logs the port it got.
  if (!digits || n > 65535) return fail("the port must be a number from 0 to 65535");
  return base::Ok();
}

std::string BareOrigin(std::string_view text) {
  auto u = ParseURL(text);
  if (!u || u->opaque) return "";
  if (u->scheme != "http" && u->scheme != "https") return "";
  if (u->host.empty() || u->has_user || (!u->raw_path.empty() && u->raw_path != "/") || u->has_query || u->has_fragment) {
    return "";
  }
  if (u->host.find_first_of("*'\" ;,") != std::string::npos) return "";
  return base::ToLower(u->scheme + "://" + u->host);
}

bool IsPublicOrigin(std::string_view origin, std::string_view public_url) {
  auto u = ParseURL(base::TrimSpace(public_url));
  if (!u || u->host.empty()) return false;
  return base::EqualFold(u->scheme + "://" + u->host, origin);
}

int ListenPort(std::string_view listen) {
  size_t colon = listen.rfind(':');
  int n = 0;
  if (colon == std::string_view::npos) return 0;
  for (char c : listen.substr(colon + 1)) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
    if (n > 65535) return 0;
  }
  return n;
}

namespace {

// The host part of a listen address, without brackets, lower-cased.
std::string listenHost(std::string_view listen) {
  size_t colon = listen.rfind(':');
  std::string_view host = colon == std::string_view::npos ? listen : listen.substr(0, colon);
  if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
  return base::ToLower(base::TrimSpace(host));
}

bool isWildcardHost(std::string_view host) { return host.empty() || host == "0.0.0.0" || host == "::"; }

}  // namespace

std::string AddressOfListen(std::string_view listen, int port) {
  std::string host = listenHost(listen);
  if (isWildcardHost(host)) host = "localhost";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "http://" + host + ":" + std::to_string(port >= 0 ? port : ListenPort(listen));
}

bool ListensOnLoopback(std::string_view listen) {
  std::string host = listenHost(listen);
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8, written as four decimal numbers.
  if (!host.starts_with("127.")) return false;
  auto parts = base::Split(host, ".");
  if (parts.size() != 4) return false;
  for (const auto& p : parts) {
    if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string::npos || std::stoi(p) > 255)
      return false;
  }
  return true;
}

}  // namespace tavmo::config::detail
