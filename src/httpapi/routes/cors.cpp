#include "httpapi/routes/cors.h"

#include <algorithm>
#include <memory>

#include "base/strings.h"

namespace tavmo::routes {

namespace {

struct Policy {
  CORSOptions opts;
  bool any_origin = false;
  std::vector<std::string> origins;  // lower case
  // Entries with one "*" ("https://*.example.com"): the text before and
  // after it, matched the way the origin guard trusts them.
  std::vector<std::pair<std::string, std::string>> wildcards;
  std::vector<std::string> methods;  // upper case
  std::vector<std::string> headers;  // lower case; "*" allows any
  bool any_header = false;

  bool OriginAllowed(std::string_view origin) const {
    std::string o = base::ToLower(origin);
    if (std::find(origins.begin(), origins.end(), o) != origins.end()) return true;
    for (const auto& [prefix, suffix] : wildcards) {
      if (o.size() >= prefix.size() + suffix.size() && o.starts_with(prefix) && o.ends_with(suffix)) return true;
    }
    return false;
  }
  bool MethodAllowed(std::string_view m) const {
    std::string u = base::ToUpper(m);
    return std::find(methods.begin(), methods.end(), u) != methods.end();
  }
  bool HeadersAllowed(std::string_view list) const {
    if (any_header) return true;
    for (const auto& h : base::Split(list, ",")) {
      std::string n = base::ToLower(base::TrimSpace(h));
      if (n.empty()) continue;
      if (std::find(headers.begin(), headers.end(), n) == headers.end()) return false;
    }
    return true;
  }
};

void AllowOrigin(const Policy& p, http::Headers& h, std::string_view origin) {
  h.Add("Vary", "Origin");
  if (p.OriginAllowed(origin)) {
    h.Set("Access-Control-Allow-Origin", origin);
    if (p.opts.AllowCredentials) h.Set("Access-Control-Allow-Credentials", "true");
  } else {
    // Wildcard: a literal "*", never with credentials.
    h.Set("Access-Control-Allow-Origin", "*");
  }
}

}  // namespace

const std::vector<std::string>& ExposedHeaders() {
  static const std::vector<std::string> v = {"Content-Length",       "Content-Disposition", "Content-Range",
                                             "Retry-After",          "X-Tavmo-Text-Dialect", "X-Tavmo-Version",
                                             "WWW-Authenticate",     "Mcp-Session-Id"};
  return v;
}

http::Middleware CORS(CORSOptions opts) {
  auto p = std::make_shared<Policy>();
  for (const auto& o : opts.AllowedOrigins) {
    std::string t(base::TrimSpace(o));
    if (t == "*") {
      p->any_origin = true;
    } else if (std::count(t.begin(), t.end(), '*') == 1) {
      std::string e = base::ToLower(base::TrimSuffix(t, "/"));
      size_t star = e.find('*');
      p->wildcards.emplace_back(e.substr(0, star), e.substr(star + 1));
    } else if (!t.empty()) {
      p->origins.push_back(base::ToLower(base::TrimSuffix(t, "/")));
    }
  }
  if (opts.AllowedMethods.empty()) opts.AllowedMethods = {"GET", "POST", "HEAD"};
  for (const auto& m : opts.AllowedMethods) p->methods.push_back(base::ToUpper(base::TrimSpace(m)));
  for (const auto& h : opts.AllowedHeaders) {
    std::string n = base::ToLower(base::TrimSpace(h));
    if (n == "*") p->any_header = true;
    if (!n.empty()) p->headers.push_back(n);
  }
  p->opts = std::move(opts);
  return [p](http::Handler next) -> http::Handler {
    return [p, next](http::ResponseWriter& w, http::Request& r) {
      std::string origin = r.header.Get("Origin");
      bool allowed = !origin.empty() && (p->any_origin || p->OriginAllowed(origin));
      bool preflight = r.method == "OPTIONS" && !r.header.Get("Access-Control-Request-Method").empty();
      if (preflight) {
        auto& h = w.Header();
        h.Add("Vary", "Origin");
        h.Add("Vary", "Access-Control-Request-Method");
        h.Add("Vary", "Access-Control-Request-Headers");
        std::string method = r.header.Get("Access-Control-Request-Method");
        std::string req_headers = r.header.Get("Access-Control-Request-Headers");
        if (allowed && p->MethodAllowed(method) && p->HeadersAllowed(req_headers)) {
          if (p->OriginAllowed(origin)) {
            h.Set("Access-Control-Allow-Origin", origin);
            if (p->opts.AllowCredentials) h.Set("Access-Control-Allow-Credentials", "true");
          } else {
            h.Set("Access-Control-Allow-Origin", "*");
          }
          h.Set("Access-Control-Allow-Methods", base::ToUpper(method));
          if (!req_headers.empty()) h.Set("Access-Control-Allow-Headers", req_headers);
          if (p->opts.MaxAgeSeconds > 0) h.Set("Access-Control-Max-Age", std::to_string(p->opts.MaxAgeSeconds));
        }
        w.WriteHeader(204);
        return;
      }
      if (allowed) {
        AllowOrigin(*p, w.Header(), origin);
        if (!p->opts.ExposedHeaders.empty())
          w.Header().Set("Access-Control-Expose-Headers", base::Join(p->opts.ExposedHeaders, ", "));
      } else if (!origin.empty()) {
        w.Header().Add("Vary", "Origin");
      }
      next(w, r);
    };
  };
}

}  // namespace tavmo::routes
