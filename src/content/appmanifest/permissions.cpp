#include "content/appmanifest/permissions.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "base/strings.h"
#include "content/enginebin/enginebin.h"
#include "edge/srvtext/srvtext.h"

namespace tavmo::appmanifest {
namespace {

bool lowerDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// ^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$
bool hostLabelOK(std::string_view l) {
  if (l.empty() || l.size() > 63 || !lowerDigit(l.front()) || !lowerDigit(l.back())) return false;
  return std::all_of(l.begin(), l.end(), [](char c) { return lowerDigit(c) || c == '-'; });
}

bool isIP(std::string_view host) {
  std::string h(host);
  unsigned char buf[16];
  return ::inet_pton(AF_INET, h.c_str(), buf) == 1 || ::inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// One part of an extension: ^[a-z0-9][a-z0-9_+-]{0,31}$
bool extPartOK(std::string_view p) {
  if (p.empty() || p.size() > 32 || !lowerDigit(p.front())) return false;
  return std::all_of(p.begin(), p.end(), [](char c) { return lowerDigit(c) || c == '_' || c == '+' || c == '-'; });
}

// ^[a-z0-9][a-z0-9.+-]{0,n-1}$
bool typePartOK(std::string_view p, size_t n) {
  if (p.empty() || p.size() > n || !lowerDigit(p.front())) return false;
  return std::all_of(p.begin(), p.end(), [](char c) { return lowerDigit(c) || c == '.' || c == '+' || c == '-'; });
}

bool mediaTypeOK(std::string_view t) {
  size_t slash = t.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view sub = t.substr(slash + 1);
  return typePartOK(t.substr(0, slash), 64) && (sub == "*" || typePartOK(sub, 128));
}

std::string knownEngines() {
  return base::Join(enginebin::Names(), ", ");
}

bool isEngine(std::string_view name) {
  std::vector<std::string> names = enginebin::Names();
  if (std::find(names.begin(), names.end(), name) != names.end()) return true;
  std::vector<std::string> office = enginebin::AliasesOf("office");
  return std::find(office.begin(), office.end(), name) != office.end();
}

constexpr std::array<std::string_view, 14> kNotPublic = {"localhost", "local", "internal", "intranet", "corp",
                                                          "home", "lan", "private", "home.arpa", "test",
                                                          "invalid", "example", "onion", "arpa"};

}  // namespace

const std::vector<std::string_view>& FixedPermissions() {
  static const std::vector<std::string_view> kFixed = {
      "files:read",  "files:write",   "files:lock",       "sign",           "mail:send",
      "notify:send", "users:lookup",  "settings",         "state",          "public_pages",
      "schedule",    "data",          "public_routes",    "link_shortener", "files:e2e-plaintext",
      "files:co-edit", "office-engine", "ui",             "ui:eval",        "ui:wasm-eval",
      "ui:package-fetch", "ui:download", "ui:frame-package", "ui:connect-blob", "ui:print"};
  return kFixed;
}

bool IsFixed(std::string_view name) {
  const auto& f = FixedPermissions();
  return std::find(f.begin(), f.end(), name) != f.end();
}

bool IsUIPermission(std::string_view p) {
  return p == "ui" || (p.starts_with("ui:") && IsFixed(p)) || p.starts_with("ui-net:") || p.starts_with("ui-viewer:") ||
         p.starts_with("ui-new:");
}

bool GrantableHost(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  if (isIP(host)) return true;
  bool wildcard = host.starts_with("*.");
  if (wildcard) host.remove_prefix(2);
  std::vector<std::string> labels = base::Split(host, ".");
  if (wildcard && labels.size() < 2) return false;
  return std::all_of(labels.begin(), labels.end(), [](const std::string& l) { return hostLabelOK(l); });
}

bool ExtensionOK(std::string_view ext) {
  std::vector<std::string> parts = base::Split(ext, ".");
  if (parts.size() > 3) return false;
  return std::all_of(parts.begin(), parts.end(), [](const std::string& p) { return extPartOK(p); });
}

bool KindOK(std::string_view kind) {
  if (kind.starts_with('.')) return ExtensionOK(kind.substr(1));
  return mediaTypeOK(kind);
}

bool UIPathOK(std::string_view path) {
  if (path.empty() || path.size() > 512 || path.front() == '/') return false;
  for (char c : path) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == ':' || c == '\\') return false;
  }
  for (const std::string& seg : base::Split(path, "/")) {
    if (seg.empty() || seg == "." || seg == "..") return false;
  }
  return true;
}

base::Status CheckExternalURL(std::string_view url, bool mirrored) {
  std::string q = base::Quote(url);
  // ^https://[a-z0-9.-]+(:[0-9]{1,5})?/([A-Za-z0-9._~@/-]|%[0-9A-Fa-f]{2})*$
  bool shape = url.starts_with("https://");
  std::string_view rest = shape ? url.substr(8) : url;
  size_t slash = rest.find('/');
  std::string_view hostport = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  std::string_view host = hostport;
  if (shape) {
    shape = slash != std::string_view::npos;
    size_t colon = hostport.find(':');
    if (colon != std::string_view::npos) {
      host = hostport.substr(0, colon);
      std::string_view port = hostport.substr(colon + 1);
      shape = shape && !port.empty() && port.size() <= 5 &&
              std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    }
    shape = shape && !host.empty() &&
            std::all_of(host.begin(), host.end(), [](char c) { return lowerDigit(c) || c == '.' || c == '-'; });
    for (size_t i = 0; shape && i < path.size(); ++i) {
      char c = path[i];
      if (c == '%') {
        shape = i + 2 < path.size() && std::isxdigit(static_cast<unsigned char>(path[i + 1])) &&
                std::isxdigit(static_cast<unsigned char>(path[i + 2]));
        i += 2;
      } else {
        shape = (c >= 'A' && c <= 'Z') || lowerDigit(c) || c == '.' || c == '_' || c == '~' || c == '@' || c == '/' ||
                c == '-';
      }
    }
  }
  if (!shape) {
    return base::Fail(q +
                      ": an external address is a plain https URL - a lower-case host, and a path of letters, digits, "
                      ". _ ~ @ - / and %HH escapes only (no user, port name, query, fragment, wildcard, quote, space, "
                      "backslash or other character)");
  }
  if (isIP(host)) return base::Fail(q + ": name the host, not an IP address");
  for (const std::string& l : base::Split(host, ".")) {
    if (!hostLabelOK(l)) return base::Fail(q + ": " + base::Quote(host) + " is not a host name");
  }
  bool local = host.find('.') == std::string_view::npos;
  for (std::string_view n : kNotPublic) {
    if (host == n || host.ends_with("." + std::string(n))) local = true;
  }
  if (local) return base::Fail(q + ": " + base::Quote(host) + " is not a public host name");
  if (path == "/") return base::Fail(q + ": name a file or a folder (a path ending in /), not the whole site");
  std::string lower = base::ToLower(path);
  for (std::string_view esc : {"%2e", "%2f", "%5c", "%00"}) {
    if (lower.find(esc) != std::string::npos) return base::Fail(q + ": an escaped separator or dot is not a path");
  }
  std::string_view inner = path.substr(1);
  bool folder = inner.ends_with('/');
  if (folder) inner.remove_suffix(1);
  if (!UIPathOK(inner)) return base::Fail(q + ": the path has an empty, . or .. segment");
  if (mirrored && folder) {
    return base::Fail(q + ": a mirrored address (one with sha256) is ONE file; a folder can only be live");
  }
  return base::Ok();
}

base::Result<std::pair<std::string, std::string>> ParseUINet(std::string_view rest) {
  size_t colon = rest.find(':');
  std::string_view kind = rest.substr(0, colon);
  if (colon == std::string_view::npos ||
      (kind != "style" && kind != "font" && kind != "img" && kind != "media")) {
    return base::Fail("expected ui-net:<style|font|img|media>:<https url>");
  }
  std::string_view url = rest.substr(colon + 1);
  TRY(CheckExternalURL(url, false));
  return std::pair{std::string(kind), std::string(url)};
}

base::Result<Permission> ParsePermission(std::string_view written) {
  std::string_view p = base::TrimSpace(written);
  if (p.empty()) return base::Fail("empty permission");
  std::string q = base::Quote(p);
  if (IsFixed(p)) return std::string(p);
  if (p.starts_with("http:")) {
    std::string host = base::ToLower(p.substr(5));
    if (GrantableHost(host)) return "http:" + host;
    return base::Fail("permission " + q +
                      ": expected http:<host> or http:*.<domain> (a wildcard covers the subdomains of a name with at "
                      "least two labels, never a whole top-level domain)");
  }
  if (p.starts_with("engines:")) {
    if (isEngine(p.substr(8))) return std::string(p);
    return base::Fail("permission " + q + ": unknown engine (known: " + knownEngines() + ")");
  }
  if (p.starts_with("ui-net:")) {
    auto net = ParseUINet(p.substr(7));
    if (!net) return base::Fail("permission " + q + ": " + net.error().message());
    return "ui-net:" + net->first + ":" + net->second;
  }
  if (p.starts_with("ui-viewer:")) {
    if (KindOK(p.substr(10))) return std::string(p);
    return base::Fail("permission " + q + ": expected ui-viewer:.<ext> or ui-viewer:<type/subtype>");
  }
  if (p.starts_with("ui-new:")) {
    std::string_view kind = p.substr(7);
    if (kind.starts_with('.') && ExtensionOK(kind.substr(1))) return std::string(p);
    return base::Fail("permission " + q + ": expected ui-new:.<ext>");
  }
  if (p.starts_with("thumbnail:")) {
    if (KindOK(p.substr(10))) return std::string(p);
    return base::Fail("permission " + q + ": expected thumbnail:.<ext> or thumbnail:<type/subtype>");
  }
  if (p.starts_with("events:")) {
    return base::Fail("permission " + q +
                      ": tavmo does not deliver file events to apps yet, so this permission would grant nothing - "
                      "leave it out");
  }
  return base::Fail("unknown permission " + q);
}

Permission SameEngineGrant(std::string_view perm) {
  if (!perm.starts_with("engines:")) return "";
  std::string_view name = perm.substr(8);
  std::string canonical = enginebin::Canonical(name);
  if (canonical != name) return "engines:" + canonical;
  std::vector<std::string> aliases = enginebin::AliasesOf(name);
  if (!aliases.empty()) return "engines:" + aliases.front();
  return "";
}

bool Grants::Has(std::string_view perm) const {
  if (set_.contains(perm)) return true;
  Permission other = SameEngineGrant(perm);
  return !other.empty() && set_.contains(other);
}

bool Grants::HasEngine(std::string_view name) const { return Has("engines:" + std::string(name)); }

bool Grants::HasHost(std::string_view raw) const {
  std::string host = base::ToLower(base::TrimSpace(raw));
  if (host.empty()) return false;
  if (set_.contains("http:" + host)) return true;
  for (const std::string& g : set_) {
    if (!g.starts_with("http:*.")) continue;
    std::string_view suffix = std::string_view(g).substr(6);  // ".domain"
    if (host.size() > suffix.size() && host.ends_with(suffix)) return true;
  }
  return false;
}

std::vector<std::string> Grants::AllowedHosts() const {
  std::vector<std::string> out;
  for (const std::string& g : set_) {
    if (g.starts_with("http:")) out.push_back(g.substr(5));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<Permission> Grants::Missing(const std::vector<Permission>& perms) const {
  std::vector<Permission> out;
  for (const Permission& p : perms) {
    if (!Has(p)) out.push_back(p);
  }
  return out;
}

std::string EngineLabel(std::string_view locale, std::string_view name) {
  std::string canonical = enginebin::Canonical(name);
  if (canonical == "office") return srvtext::Text(locale, "server.perm.engine_name_office");
  if (canonical == "rsvg" || canonical == "ffmpeg" || canonical == "poppler" || canonical == "ghostscript" ||
      canonical == "imagemagick") {
    return enginebin::DisplayName(canonical);
  }
  return std::string(name);
}

std::string Label(std::string_view perm, std::string_view locale) {
  if (IsFixed(perm)) {
    std::string key = "server.perm." + std::string(perm);
    std::replace_if(key.begin() + 12, key.end(), [](char c) { return c == ':' || c == '-'; }, '_');
    return srvtext::Text(locale, key);
  }
  if (perm.starts_with("ui-net:")) {
    if (auto net = ParseUINet(perm.substr(7))) {
      return srvtext::Text(locale, std::string("server.perm.") + "ui_net_" + net->first, {{"url", net->second}});
    }
    return std::string(perm);
  }
  if (perm.starts_with("ui-viewer:")) {
    return srvtext::Text(locale, "server.perm.ui_viewer", {{"kind", std::string(perm.substr(10))}});
  }
  if (perm.starts_with("ui-new:")) return srvtext::Text(locale, "server.perm.ui_new", {{"ext", std::string(perm.substr(7))}});
  if (perm.starts_with("thumbnail:")) {
    return srvtext::Text(locale, "server.perm.thumbnail", {{"kind", std::string(perm.substr(10))}});
  }
  if (perm.starts_with("http:")) return srvtext::Text(locale, "server.perm.http", {{"host", std::string(perm.substr(5))}});
  if (perm.starts_with("engines:")) {
    return srvtext::Text(locale, "server.perm.engines", {{"engine", EngineLabel(locale, perm.substr(8))}});
  }
  return std::string(perm);
}

}  // namespace tavmo::appmanifest
