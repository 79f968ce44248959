#include "lib/http/router.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "base/strings.h"
#include "lib/http/answers.h"

namespace tavmo::http {
namespace {

// Methods in the order Allow lines are written.
std::vector<std::string>& KnownMethods() {
  static std::vector<std::string> m = {"GET",      "HEAD",      "POST",  "PUT",  "PATCH", "DELETE",
                                       "CONNECT",  "OPTIONS",   "TRACE", "PROPFIND", "PROPPATCH",
                                       "MKCOL",    "COPY",      "MOVE",  "LOCK", "UNLOCK"};
  return m;
}
std::shared_mutex& MethodsMu() {
  static std::shared_mutex mu;
  return mu;
}
bool IsKnownMethod(std::string_view m) {
  std::shared_lock lock(MethodsMu());
  for (const auto& k : KnownMethods())
    if (k == m) return true;
  return false;
}

// Most parameters one pattern may capture (a pattern's own limit).
constexpr size_t kMaxParams = 16;

struct Endpoint {
  std::string method;  // "" for any
  int method_index = -1;  // position in KnownMethods; -1 for any
  Handler handler;
  std::vector<std::string> params;  // names of captured segments in order
  // A mounted router: the match goes on below it (depth = segments of the
  // mount prefix).
  std::shared_ptr<Router::Impl> sub;
  size_t depth = 0;
};

struct Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  struct RegexChild {
    std::string expr;
    std::unique_ptr<RE2> re;
    std::unique_ptr<Node> node;
  };
  std::vector<RegexChild> regexes;
  std::unique_ptr<Node> param;
  std::unique_ptr<Node> catchall;
  std::vector<Endpoint> endpoints;
};

// One lookup's state; lives on the stack, so matching allocates nothing.
// Values are views into the matched path.
struct Match {
  const Endpoint* endpoint = nullptr;
  std::array<std::string_view, kMaxParams> values;
  size_t nvals = 0;
  uint64_t allowed = 0;  // bit per KnownMethods index
  bool any_allowed = false;
  bool path_found = false;
};

int MethodIndex(std::string_view m) {
  std::shared_lock lock(MethodsMu());
  const auto& known = KnownMethods();
  for (size_t i = 0; i < known.size(); i++)
    if (known[i] == m) return static_cast<int>(i);
  return -1;
}

constexpr int kGetIndex = 0, kHeadIndex = 1;  // their places in KnownMethods

bool CheckEndpoints(const Node& n, std::string_view method, Match& m) {
  if (n.endpoints.empty()) return false;
  m.path_found = true;
  for (const auto& e : n.endpoints) {
    if (e.method.empty() || e.method == method) {
      m.endpoint = &e;
      return true;
    }
  }
  // HEAD is GET without the body (the answer writer drops it).
  for (const auto& e : n.endpoints) {
    if (method == "HEAD" && e.method_index == kGetIndex) {
      m.endpoint = &e;
      return true;
    }
  }
  for (const auto& e : n.endpoints) {
    if (e.method_index >= 0 && e.method_index < 64) m.allowed |= uint64_t{1} << e.method_index;
    if (e.method_index == kGetIndex) m.allowed |= uint64_t{1} << kHeadIndex;
  }
  return false;
}

// Matches the segments of p (the path without its leading "/") from start
// on; done means every segment is consumed.
bool Find(const Node& n, std::string_view p, size_t start, bool done, std::string_view method, Match& m) {
  if (done) return CheckEndpoints(n, method, m);
  size_t slash = p.find('/', start);
  bool last = slash == std::string_view::npos;
  std::string_view seg = p.substr(start, last ? std::string_view::npos : slash - start);
  size_t next = last ? p.size() : slash + 1;
  if (auto it = n.statics.find(seg); it != n.statics.end()) {
    if (Find(*it->second, p, next, last, method, m)) return true;
  }
  if (m.nvals < kMaxParams) {
    for (const auto& rc : n.regexes) {
      if (RE2::FullMatch(re2::StringPiece(seg.data(), seg.size()), *rc.re)) {
        m.values[m.nvals++] = seg;
        if (Find(*rc.node, p, next, last, method, m)) return true;
        m.nvals--;
      }
    }
    if (n.param && !seg.empty()) {
      m.values[m.nvals++] = seg;
      if (Find(*n.param, p, next, last, method, m)) return true;
      m.nvals--;
    }
    if (n.catchall) {
      m.values[m.nvals++] = p.substr(start);
      if (CheckEndpoints(*n.catchall, method, m)) return true;
      m.nvals--;
    }
  }
  return false;
}

bool FindPath(const Node& root, std::string_view path, std::string_view method, Match& m) {
  if (path.empty()) path = "/";
  if (path.starts_with("/")) path.remove_prefix(1);
  return Find(root, path, 0, false, method, m);
}

// The part of path below a mount prefix of depth segments, or "/".
std::string_view BelowMount(std::string_view path, size_t depth) {
  size_t pos = 0;
  for (size_t i = 0; i < depth && pos != std::string_view::npos; i++) pos = path.find('/', pos + 1);
  if (pos == std::string_view::npos) return "/";
  return path.substr(pos);
}

std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> segs;
  if (path.starts_with("/")) path.remove_prefix(1);
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      segs.push_back(path.substr(start));
      break;
    }
    segs.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return segs;
}

struct RouteRecord {
  std::string method;
  std::string pattern;
  std::shared_ptr<Router::Impl> sub;
};

void MethodNotAllowedDefault(ResponseWriter& w, Request&) { w.WriteHeader(405); }

}  // namespace

struct Router::Impl {
  Node root;
  std::vector<Middleware> mws;
  Handler not_found;
  Handler method_not_allowed;
  std::vector<RouteRecord> routes;
  std::once_flag once;
  Handler compiled;

  void Route(ResponseWriter& w, Request& r) {
    if (!IsKnownMethod(r.method)) {
      if (method_not_allowed) method_not_allowed(w, r);
      else MethodNotAllowedDefault(w, r);
      return;
    }
    bool raw = false;
    std::string_view path;
    if (!r.route_path.empty()) {
      path = r.route_path;
      raw = !r.url.raw_path.empty();
    } else if (!r.url.raw_path.empty()) {
      path = r.url.raw_path;
      raw = true;
    } else {
      path = r.url.path;
    }
    Match m;
    if (!FindPath(root, path, r.method, m)) {
      if (m.path_found) {
        if (method_not_allowed) {
          method_not_allowed(w, r);
          return;
        }
        const auto& known = KnownMethods();
        for (size_t i = 0; i < known.size() && i < 64; i++) {
          if (m.allowed & (uint64_t{1} << i)) w.Header().Add("Allow", known[i]);
        }
        MethodNotAllowedDefault(w, r);
        return;
      }
      if (not_found) not_found(w, r);
      else http::NotFound(w, r);
      return;
    }
    const Endpoint& e = *m.endpoint;
    for (size_t i = 0; i < e.params.size() && i < m.nvals; i++) {
      if (e.params[i].empty()) continue;
      std::string v(m.values[i]);
      if (raw) {
        auto dec = base::PathUnescape(v);
        if (dec) v = std::move(*dec);
      }
      r.SetPathValue(e.params[i], std::move(v));
    }
    e.handler(w, r);
  }
};

namespace {
void ServeImpl(Router::Impl* impl, ResponseWriter& w, Request& r) {
  std::call_once(impl->once, [impl] {
    impl->compiled = Chain(impl->mws, [impl](ResponseWriter& rw, Request& req) { impl->Route(rw, req); });
  });
  impl->compiled(w, r);
}
}  // namespace

void RegisterMethod(std::string_view method) {
  std::unique_lock lock(MethodsMu());
  for (const auto& k : KnownMethods())
    if (k == method) return;
  KnownMethods().emplace_back(method);
}

Router::Router() : impl_(std::make_shared<Impl>()) {}

void Router::Use(Middleware mw) {
  if (is_inline_) inline_.push_back(std::move(mw));
  else impl_->mws.push_back(std::move(mw));
}

Router Router::With(std::initializer_list<Middleware> mws) const {
  std::vector<Middleware> all = inline_;
  all.insert(all.end(), mws.begin(), mws.end());
  return Router(impl_, std::move(all));
}

void Router::Group(const std::function<void(Router&)>& fn) {
  Router g(impl_, inline_);
  fn(g);
}

Router Router::Route(std::string_view prefix, const std::function<void(Router&)>& fn) {
  Router sub;
  fn(sub);
  Mount(prefix, sub);
  return sub;
}

namespace {
// The prefix without trailing slashes; "" for the root.
std::string TrimMountPrefix(std::string_view prefix) {
  std::string p(prefix);
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (!p.empty() && p[0] != '/') p = "/" + p;
  return p;
}
}  // namespace

void Router::Mount(std::string_view prefix, Handler h) {
  std::string p = TrimMountPrefix(prefix);
  size_t before = impl_->routes.size();
  Handler wrapped = [h = std::move(h)](ResponseWriter& w, Request& r) { h(w, r); };
  Add("", p.empty() ? "/" : p, wrapped);
  Add("", p + "/", wrapped);
  Add("", p + "/*", wrapped);
  impl_->routes.resize(before);
  impl_->routes.push_back({"*", p + "/*", nullptr});
}

void Router::Mount(std::string_view prefix, const Router& sub) {
  std::string p = TrimMountPrefix(prefix);
  std::shared_ptr<Impl> s = sub.impl_;
  size_t depth = std::count(p.begin(), p.end(), '/');
  Handler h = [s, depth](ResponseWriter& w, Request& r) {
    // The sub-router routes on the rest below the prefix, or "/".
    if (!r.route_path.empty()) {
      std::string_view rest = BelowMount(r.route_path, depth);
      const char* base = r.route_path.data();
      if (rest.data() >= base && rest.data() < base + r.route_path.size()) {
        r.route_path.erase(0, static_cast<size_t>(rest.data() - base));
      } else {
        r.route_path.assign(rest);
      }
    } else {
      std::string_view full = !r.url.raw_path.empty() ? std::string_view(r.url.raw_path) : std::string_view(r.url.path);
      r.route_path.assign(BelowMount(full, depth));
    }
    ServeImpl(s.get(), w, r);
  };
  size_t before = impl_->routes.size();
  Add("", p.empty() ? "/" : p, h, false, s, depth);
  Add("", p + "/", h, false, s, depth);
  Add("", p + "/*", h, false, s, depth);
  impl_->routes.resize(before);
  impl_->routes.push_back({"", p, s});
}

void Router::Handle(std::string_view pattern, Handler h) { Add("", pattern, std::move(h)); }

void Router::Method(std::string_view method, std::string_view pattern, Handler h) {
  RegisterMethod(method);
  Add(base::ToUpper(method), pattern, std::move(h));
}

void Router::NotFound(Handler h) { impl_->not_found = Chain(inline_, std::move(h)); }
void Router::MethodNotAllowed(Handler h) { impl_->method_not_allowed = Chain(inline_, std::move(h)); }

void Router::Add(std::string_view method, std::string_view pattern, Handler h, bool capture_rest,
                 std::shared_ptr<Impl> sub, size_t depth) {
  Node* n = &impl_->root;
  std::vector<std::string> params;
  auto segs = SplitPath(pattern);
  for (size_t i = 0; i < segs.size(); i++) {
    std::string_view seg = segs[i];
    if (seg == "*" && i + 1 == segs.size()) {
      if (!n->catchall) n->catchall = std::make_unique<Node>();
      n = n->catchall.get();
      params.emplace_back(capture_rest ? "*" : "");
    } else if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      std::string_view inner = seg.substr(1, seg.size() - 2);
      size_t colon = inner.find(':');
      if (colon == std::string_view::npos) {
        if (!n->param) n->param = std::make_unique<Node>();
        n = n->param.get();
        params.emplace_back(inner);
      } else {
        std::string expr(inner.substr(colon + 1));
        params.emplace_back(inner.substr(0, colon));
        Node* next = nullptr;
        for (auto& rc : n->regexes)
          if (rc.expr == expr) next = rc.node.get();
        if (next == nullptr) {
          Node::RegexChild rc;
          rc.expr = expr;
          rc.re = std::make_unique<RE2>(expr);
          rc.node = std::make_unique<Node>();
          next = rc.node.get();
          n->regexes.push_back(std::move(rc));
        }
        n = next;
      }
    } else {
      auto it = n->statics.find(seg);
      if (it == n->statics.end()) it = n->statics.emplace(std::string(seg), std::make_unique<Node>()).first;
      n = it->second.get();
    }
  }
  if (params.size() > kMaxParams) std::abort();  // a pattern bug, found at start
  Handler full = Chain(inline_, std::move(h));
  for (auto& e : n->endpoints) {
    if (e.method == method) {
      e.handler = std::move(full);
      e.params = std::move(params);
      e.sub = std::move(sub);
      e.depth = depth;
      return;
    }
  }
  n->endpoints.push_back(
      {std::string(method), MethodIndex(method), std::move(full), std::move(params), std::move(sub), depth});
  impl_->routes.push_back({method.empty() ? "*" : std::string(method), std::string(pattern), nullptr});
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) const { ServeImpl(impl_.get(), w, r); }

RouteMatch Router::Lookup(std::string_view method, std::string_view path) const {
  RouteMatch out;
  const Impl* impl = impl_.get();
  if (MethodIndex(method) < 0) {
    out.status = 405;
    return out;
  }
  while (true) {
    Match m;
    if (!FindPath(impl->root, path, method, m)) {
      out.status = m.path_found ? 405 : 404;
      return out;
    }
    const Endpoint& e = *m.endpoint;
    for (size_t i = 0; i < e.params.size() && i < m.nvals; i++) {
      if (!e.params[i].empty()) out.params++;
    }
    if (!e.sub) {
      out.status = 200;
      return out;
    }
    path = BelowMount(path, e.depth);
    impl = e.sub.get();
  }
}

Handler Router::AsHandler() const {
  Router self = *this;
  return [self](ResponseWriter& w, Request& r) { self.ServeHTTP(w, r); };
}

namespace {
base::Status WalkImpl(const Router::Impl& impl, const std::string& prefix,
                      const std::function<base::Status(std::string_view, std::string_view)>& fn);
}

base::Status Router::Walk(
    const std::function<base::Status(std::string_view method, std::string_view pattern)>& fn) const {
  return WalkImpl(*impl_, "", fn);
}

namespace {
base::Status WalkImpl(const Router::Impl& impl, const std::string& prefix,
                      const std::function<base::Status(std::string_view, std::string_view)>& fn) {
  for (const auto& rec : impl.routes) {
    if (rec.sub) {
      TRY(WalkImpl(*rec.sub, prefix + rec.pattern, fn));
      continue;
    }
    TRY(fn(rec.method, prefix + rec.pattern));
  }
  return base::Ok();
}
}  // namespace

}  // namespace tavmo::http
