#include "apps/runtime/uiserve.h"

#include <algorithm>
#include <map>
#include <vector>

#include "apps/runtime/registry.h"
#include "base/strings.h"
#include "edge/secheaders/secheaders.h"
#include "lib/crypto/hash.h"
#include "lib/http/answers.h"
#include "lib/http/request.h"
#include "lib/http/response_writer.h"

namespace tavmo::runtime {

namespace {

constexpr std::string_view kPrefix = "/_appui/";
constexpr std::string_view kNotFound = "404 page not found";
constexpr std::string_view kStaticPolicy = "default-src 'none'; sandbox";
constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";
constexpr size_t kStreamChunk = 64 * 1024;

bool appNameOK(std::string_view s) {
  auto lowerDigit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (s.empty() || s.size() > 32 || !lowerDigit(s.front())) return false;
  return std::all_of(s.begin(), s.end(), [&](char c) { return lowerDigit(c) || c == '_' || c == '-'; });
}

bool shortOK(std::string_view s) {
  return s.size() == 16 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

void notFound(http::ResponseWriter& w) { http::Error(w, kNotFound, 404); }

// The headers every answer of a bundle carries.
void commonHeaders(http::ResponseWriter& w) {
  http::Headers& h = w.Header();
  h.Set("Access-Control-Allow-Origin", "*");
  h.Del("Access-Control-Allow-Credentials");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Referrer-Policy", "no-referrer");
  h.Set("X-DNS-Prefetch-Control", "off");
  h.Set("Cache-Control", "no-store");
  h.Del("Set-Cookie");
}

// Streams a file's body; a failure ends the answer early.
void stream(const base::Context& ctx, http::ResponseWriter& w, base::Reader& body) {
  std::string buf(kStreamChunk, '\0');
  while (!ctx.Done()) {
    auto n = body.Read(buf.data(), buf.size());
    if (!n || *n == 0) return;
    if (!w.Write(std::string_view(buf.data(), *n))) return;
  }
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

}  // namespace

const std::string& UIBootstrapElement() {
  static const std::string element = "<script>" + std::string(UIBootstrapText()) + "</script>";
  return element;
}

const std::string& UIBootstrapSource() {
  static const std::string source = "'sha256-" + base::Base64Encode(crypto::Sha256(UIBootstrapText())) + "'";
  return source;
}

std::optional<UIAddress> SplitUIPath(std::string_view escaped_path, std::string_view decoded_path) {
  std::string raw = base::ToLower(escaped_path);
  for (std::string_view bad : {"%2f", "%5c", "%00"}) {
    if (raw.find(bad) != std::string::npos) return std::nullopt;
  }
  if (!decoded_path.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = decoded_path.substr(kPrefix.size());
  size_t a = rest.find('/');
  if (a == std::string_view::npos) return std::nullopt;
  size_t b = rest.find('/', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  UIAddress out{std::string(rest.substr(0, a)), std::string(rest.substr(a + 1, b - a - 1)),
                std::string(rest.substr(b + 1))};
  if (!appNameOK(out.App) || !shortOK(out.Version) || !appmanifest::UIPathOK(out.Path)) return std::nullopt;
  return out;
}

std::optional<UIAddress> SplitUIPath(const http::Request& r) { return SplitUIPath(r.url.EscapedPath(), r.url.path); }

std::string UIInjectBootstrap(std::string_view page) {
  size_t at = page.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  size_t i = at;
  while (i < page.size() && (page[i] == ' ' || page[i] == '\t' || page[i] == '\n' || page[i] == '\r')) i++;
  if (page.size() - i >= 9 && base::EqualFold(page.substr(i, 9), "<!doctype")) {
    size_t close = page.find('>', i + 9);
    if (close != std::string_view::npos) at = close + 1;
  }
  std::string out;
  out.reserve(page.size() + UIBootstrapElement().size());
  out.append(page.substr(0, at));
  out.append(UIBootstrapElement());
  out.append(page.substr(at));
  return out;
}

UIPagePolicy UIPolicy(const appmanifest::Grants& grants, std::string_view base) {
  std::map<std::string, std::vector<std::string>> kinds;
  std::vector<std::string> all;
  for (const std::string& p : grants.List()) {
    if (!p.starts_with("ui-net:")) continue;
    auto net = appmanifest::ParseUINet(std::string_view(p).substr(7));
    if (!net) continue;
    kinds[net->first].push_back(net->second);
    all.push_back(net->second);
  }
  for (auto& [_, list] : kinds) std::sort(list.begin(), list.end());
  std::sort(all.begin(), all.end());
  const std::string B(base);
  auto with = [&](std::vector<std::string> head, std::string_view kind) {
    if (auto it = kinds.find(std::string(kind)); it != kinds.end()) head.insert(head.end(), it->second.begin(), it->second.end());
    return joined(head);
  };
  std::vector<std::string> script = {B, UIBootstrapSource()};
  if (grants.Has("ui:eval")) script.emplace_back("'unsafe-eval'");
  if (grants.Has("ui:wasm-eval")) script.emplace_back("'wasm-unsafe-eval'");
  std::vector<std::string> connect;
  if (grants.Has("ui:package-fetch")) connect.push_back(B);
  if (grants.Has("ui:connect-blob")) connect.emplace_back("blob:");
  if (connect.empty()) connect.emplace_back("'none'");
  std::string frame = grants.Has("ui:frame-package") ? B : "'none'";
  const std::vector<std::pair<std::string_view, std::string>> directives = {
      {"default-src", "'none'"},
      {"script-src", joined(script)},
      {"style-src", with({B, "'unsafe-inline'"}, "style")},
      {"img-src", with({B, "data:", "blob:"}, "img")},
      {"font-src", with({B, "data:"}, "font")},
      {"media-src", with({B, "blob:"}, "media")},
      {"connect-src", joined(connect)},
      {"worker-src", "blob:"},
      {"frame-src", frame},
      {"child-src", frame},
      {"object-src", "'none'"},
      {"manifest-src", "'none'"},
      {"form-action", "'none'"},
      {"base-uri", "'none'"},
      {"sandbox", "allow-scripts"},
  };
  UIPagePolicy out;
  for (const auto& [name, sources] : directives) {
    if (!out.Policy.empty()) out.Policy += "; ";
    out.Policy.append(name).append(" ").append(sources);
  }
  out.Allowlist = "(\"" + B + "*\"";
  for (const std::string& u : all) out.Allowlist += " \"" + u + (u.ends_with('/') ? "*" : "") + "\"";
  out.Allowlist += ")";
  return out;
}

std::string UIPageETag(const UIPagePolicy& p, std::string_view page) {
  crypto::Hasher h = crypto::Hasher::Sha256();
  (void)h.Write(p.Policy);
  (void)h.Write(std::string_view("\0", 1));
  (void)h.Write(p.Allowlist);
  (void)h.Write(std::string_view("\0", 1));
  (void)h.Write(page);
  return "\"" + base::HexEncode(h.Sum().substr(0, 12)) + "\"";
}

void Registry::serveUIFile(http::ResponseWriter& w, http::Request& r, const appmanifest::Grants& grants,
                           const UIBundle& bundle, std::string_view path, std::string_view base) const {
  commonHeaders(w);
  const bool head = r.method == "HEAD";
  http::Headers& h = w.Header();
  if (auto m = bundle.Mirrors.find(path); m != bundle.Mirrors.end()) {
    auto file = base::File::Open(m->second.File);
    if (!file) return notFound(w);
    h.Set("Content-Type", MirrorType(m->second.As, path));
    h.Set("Content-Security-Policy", std::string(kStaticPolicy));
    h.Set("Content-Length", std::to_string(m->second.Size));
    h.Set("Cache-Control", std::string(kImmutable));
    w.WriteHeader(200);
    if (!head) stream(r.Context(), w, **file);
    return;
  }
  auto opened = bundle.Open(path);
  // A path the bundle lacks may be one of the files an administrator
  // added for the app; else it is not found.
  if (!opened) {
    if (serveExtra(w, r, grants, bundle, path)) return;
    return notFound(w);
  }
  auto& [body, size] = *opened;
  h.Set("Content-Type", UITypeOf(path).value_or("application/octet-stream"));
  if (!IsUIHTML(path)) {
    h.Set("Content-Security-Policy", std::string(kStaticPolicy));
    h.Set("Content-Length", std::to_string(size));
    h.Set("Cache-Control", std::string(kImmutable));
    w.WriteHeader(200);
    if (!head) stream(r.Context(), w, *body);
    (void)body->Close();
    return;
  }
  auto read = base::ReadAll(*body, static_cast<size_t>(kUIMaxHTMLBytes) + 1);
  (void)body->Close();
  if (!read || read->size() > static_cast<size_t>(kUIMaxHTMLBytes)) return http::Error(w, "unreadable page", 500);
  std::string page = UIInjectBootstrap(*read);
  UIPagePolicy policy = UIPolicy(grants, base);
  h.Set("Content-Security-Policy", policy.Policy);
  secheaders::OpenFraming(r);
  h.Set("Connection-Allowlist", policy.Allowlist);
  h.Set("Permissions-Policy", std::string(kUIPermissionsPolicy));
  std::string tag = UIPageETag(policy, page);
  h.Set("Cache-Control", "no-cache");
  h.Set("ETag", tag);
  h.Add("Vary", "Host");
  h.Add("Vary", "X-Forwarded-Proto");
  if (r.header.Get("If-None-Match").find(tag) != std::string::npos) {
    w.WriteHeader(304);
    return;
  }
  h.Set("Content-Length", std::to_string(page.size()));
  w.WriteHeader(200);
  if (!head) (void)w.Write(page);
}

http::Handler Registry::UIHandler(UIOriginFunc origin) const {
  return [this, origin = std::move(origin)](http::ResponseWriter& w, http::Request& r) {
    w.Header().Set("Cache-Control", "no-store");
    if (r.method != "GET" && r.method != "HEAD") {
      w.Header().Set("Allow", "GET, HEAD");
      return http::Error(w, "method not allowed", 405);
    }
    std::optional<std::string> from = origin ? origin(r) : std::nullopt;
    if (!from) return notFound(w);
    auto addr = SplitUIPath(r);
    if (!addr) return notFound(w);
    auto app = ByName(addr->App);
    if (!app || (*app)->State().Word != kStateRunning) {
      // "setup" is a running app waiting for its administrator: its
      // interface is served.
      if (!app || (*app)->State().Word != kStateSetup) return notFound(w);
    }
    const Installed& a = **app;
    UIBundlePtr bundle = a.UIBundleFor(addr->Version);
    appmanifest::Grants grants = a.Grants;
    if (!bundle) {
      auto kept = PreviousUIBundle(a, addr->Version);
      if (!kept) return notFound(w);
      bundle = kept->Bundle;
      grants = std::move(kept->Grants);
    }
    std::string base = *from + std::string(kPrefix) + a.Row.Name + "/" + bundle->Short + "/";
    serveUIFile(w, r, grants, *bundle, addr->Path, base);
  };
}

}  // namespace tavmo::runtime
