#include "lib/http/answers.h"

#include "base/strings.h"
#include "base/url.h"

namespace tavmo::http {

void Error(ResponseWriter& w, std::string_view text, int code) {
  auto& h = w.Header();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body(text);
  body += '\n';
  (void)w.Write(body);
}

void NotFound(ResponseWriter& w, Request&) { Error(w, "404 page not found", 404); }

Handler NotFoundHandler() { return [](ResponseWriter& w, Request& r) { NotFound(w, r); }; }

std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int code) {
  std::string target(url);
  auto u = base::ParseURL(url);
  if (u && u->scheme.empty() && u->host.empty()) {
    // Relative: resolve against the request path, keeping a trailing slash.
    if (target.empty() || target[0] != '/') {
      std::string old = r.url.path.empty() ? "/" : r.url.path;
      std::string dir = old.substr(0, old.rfind('/') + 1);
      target = dir + target;
    }
    std::string query;
    size_t q = target.find('?');
    if (q != std::string::npos) {
      query = target.substr(q);
      target = target.substr(0, q);
    }
    bool trailing = target.size() > 1 && target.back() == '/';
    target = base::CleanPath(target);
    if (trailing && target != "/") target += '/';
    target += query;
  }
  auto& h = w.Header();
  bool had_type = h.Has("Content-Type");
  h.Set("Location", target);
  if (!had_type && (r.method == "GET" || r.method == "HEAD")) h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(code);
  if (!had_type && r.method == "GET") {
    (void)w.Write("<a href=\"" + HTMLEscape(target) + "\">" + std::string(StatusText(code)) + "</a>.\n\n");
  }
}

}  // namespace tavmo::http
