#include "edge/basepath/basepath.h"

#include "base/strings.h"
#include "base/url.h"
#include "base/utf8.h"
#include "lib/http/answers.h"

namespace tavmo::basepath {
namespace {

const base::ValueKey<std::string> kBasePathKey{"basepath"};

bool Allowed(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

base::Result<std::string> Normalize(std::string_view s) {
  std::string_view t = base::TrimSpace(s);
  std::string q = base::Quote(s);
  if (t.empty() || t == "/") return std::string();
  if (t[0] != '/') return base::Fail(base::Errorf("base path {} must start with a slash, for example /tavmo", q));
  if (t.back() == '/')
    return base::Fail(base::Errorf("base path {} must not end with a slash: use {}", q,
                                   base::Quote(base::TrimRight(t, "/"))));
  for (const auto& seg : base::Split(t.substr(1), "/")) {
    if (seg.empty()) return base::Fail(base::Errorf("base path {} has an empty segment (//)", q));
    if (seg == "." || seg == "..")
      return base::Fail(base::Errorf("base path {} must not contain a {} segment", q, base::Quote(seg)));
    for (size_t i = 0; i < seg.size(); i++) {
      if (!Allowed(seg[i])) {
        // The offending character as text (a whole UTF-8 sequence).
        return base::Fail(base::Errorf("base path {} may only use letters, digits and - . _ ~ (found {})", q,
                                       base::Quote(std::string_view(seg).substr(i, base::DecodeRune(seg, i).width))));
      }
    }
  }
  return std::string(t);
}

base::Result<std::string> FromURL(std::string_view public_url) {
  auto u = base::ParseURL(base::TrimSpace(public_url));
  if (!u || u->host.empty()) return std::string();
  std::string esc = u->EscapedPath();
  if (esc.find('%') != std::string::npos)
    return base::Fail(base::Errorf("the path of {} must not be percent-encoded", base::Quote(public_url)));
  return Normalize(base::TrimRight(esc, "/"));
}

base::Context With(const base::Context& ctx, std::string_view base_path) {
  if (base_path.empty()) return ctx;
  return base::WithValue(ctx, kBasePathKey, std::string(base_path));
}

std::string From(const base::Context& ctx) {
  const auto* p = base::Value(ctx, kBasePathKey);
  return p ? *p : "";
}

std::string Path(const base::Context& ctx, std::string_view p) { return From(ctx) + std::string(p); }

StripResult Strip(std::string_view base_path, std::string_view path) {
  if (base_path.empty()) return {std::string(path), true};
  if (path == base_path) return {"/", true};
  if (path.size() > base_path.size() && path.starts_with(base_path) && path[base_path.size()] == '/')
    return {std::string(path.substr(base_path.size())), true};
  return {"", false};
}

std::string CookiePath(const base::Context& ctx) {
  std::string b = From(ctx);
  return b.empty() ? "/" : b;
}

http::Middleware Middleware(std::string base_path) {
  if (base_path.empty()) return [](http::Handler next) { return next; };
  return [b = std::move(base_path)](http::Handler next) -> http::Handler {
    return [b, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      const std::string& p = r.url.path;
      const std::string& raw = r.url.raw_path;
      std::string prefix = b + "/";
      if (p.starts_with(prefix)) {
        if (!raw.empty() && !raw.starts_with(prefix)) return http::NotFound(w, r);
        http::Request r2 = r.WithContext(With(r.Context(), b));
        r2.url.path = p.substr(b.size());
        if (!raw.empty()) r2.url.raw_path = raw.substr(b.size());
        return next(w, r2);
      }
      if (p == b) {
        std::string target = b + "/";
        if (!r.url.raw_query.empty()) target += "?" + r.url.raw_query;
        return http::Redirect(w, r, target, 301);
      }
      if (p == "/healthz") return next(w, r);
      http::NotFound(w, r);
    };
  };
}

}  // namespace tavmo::basepath
