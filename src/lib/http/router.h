// A request router with path parameters, route groups and mounts.
//
// Patterns are slash-separated; a segment is a literal, "{name}" (any
// non-empty segment), "{name:regex}" (a segment matching the RE2 pattern as
// a whole), and a last segment may be "*" (the rest of the path, possibly
// empty). Matching prefers static over regex over parameter over catch-all
// segments and backtracks when a literal route lacks the request's method.
// Unknown paths answer 404 "404 page not found" (text/plain); a known path
// with another method answers 405 with one Allow line per method and an
// empty body; an unknown method answers 405 without Allow. Middleware given
// to Use runs for every request, 404 and 405 included.
//
// Routes are registered before serving starts; serving is then safe from
// any number of threads. A Router is a handle: copies share one tree.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "lib/http/handler.h"

namespace tavmo::http {

// Makes the router accept an extension method (as the WebDAV methods are
// accepted). Call before serving starts.
void RegisterMethod(std::string_view method);

// What Lookup found: 200 (a route), 404 (no such path) or 405 (the path
// lacks the method, or the method is unknown), and how many named path
// parameters the route captured.
struct RouteMatch {
  int status = 404;
  size_t params = 0;
};

class Router {
 public:
  Router();

  // Middleware around the whole router (routing, 404 and 405 included).
  void Use(Middleware mw);
  // A handle that registers routes with extra middleware on the same tree.
  Router With(std::initializer_list<Middleware> mws) const;
  Router With(Middleware mw) const { return With({std::move(mw)}); }
  // Calls fn with an inline router whose routes share the middleware that
  // fn adds with Use; no prefix.
  void Group(const std::function<void(Router&)>& fn);
  // A sub-router under prefix, filled by fn. Its routes see the rest of the
  // path; its own Use middleware runs for everything under the prefix.
  Router Route(std::string_view prefix, const std::function<void(Router&)>& fn);
  // Hands prefix, prefix + "/" and everything below it, any method, to h.
  // A Router given here routes on the rest of the path.
  void Mount(std::string_view prefix, Handler h);
  void Mount(std::string_view prefix, const Router& sub);

  // Any method.
  void Handle(std::string_view pattern, Handler h);
  void Method(std::string_view method, std::string_view pattern, Handler h);
  void Get(std::string_view p, Handler h) { Method("GET", p, std::move(h)); }
  void Head(std::string_view p, Handler h) { Method("HEAD", p, std::move(h)); }
  void Post(std::string_view p, Handler h) { Method("POST", p, std::move(h)); }
  void Put(std::string_view p, Handler h) { Method("PUT", p, std::move(h)); }
  void Patch(std::string_view p, Handler h) { Method("PATCH", p, std::move(h)); }
  void Delete(std::string_view p, Handler h) { Method("DELETE", p, std::move(h)); }
  void Options(std::string_view p, Handler h) { Method("OPTIONS", p, std::move(h)); }

  void NotFound(Handler h);
  void MethodNotAllowed(Handler h);

  // Serves a request (the router as a handler).
  void ServeHTTP(ResponseWriter& w, Request& r) const;
  Handler AsHandler() const;
  // Matches method and path as ServeHTTP would, descending into mounted
  // routers, without running middleware or handlers. Allocates nothing.
  RouteMatch Lookup(std::string_view method, std::string_view path) const;
  operator Handler() const { return AsHandler(); }  // NOLINT

  // Calls fn for every (method, full pattern) in registration order,
  // descending into sub-routers; the first error stops the walk. Mounts of
  // plain handlers are reported with method "*" and pattern prefix + "/*".
  base::Status Walk(const std::function<base::Status(std::string_view method, std::string_view pattern)>& fn) const;

  struct Impl;

 private:
  Router(std::shared_ptr<Impl> impl, std::vector<Middleware> inline_mws)
      : impl_(std::move(impl)), inline_(std::move(inline_mws)), is_inline_(true) {}
  void Add(std::string_view method, std::string_view pattern, Handler h, bool capture_rest = true,
           std::shared_ptr<Impl> sub = nullptr, size_t depth = 0);
  std::shared_ptr<Impl> impl_;
  std::vector<Middleware> inline_;
  bool is_inline_ = false;
};

}  // namespace tavmo::http
