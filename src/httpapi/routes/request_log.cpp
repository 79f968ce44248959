#include "httpapi/routes/request_log.h"

#include <array>
#include <chrono>
#include <exception>
#include <optional>

#include "base/context.h"
#include "base/crash.h"
#include "base/defer.h"
#include "base/noblock.h"
#include "base/path_clean.h"
#include "base/strings.h"
#include "edge/basepath/basepath.h"
#include "edge/clientip/clientip.h"
#include "edge/httpx/httpx.h"

namespace tavmo::routes {
namespace {

constexpr std::array<std::string_view, 13> kManagerActions = {
    "index", "subfolders", "changes", "search", "preview", "download", "newfolder",
    "newfile", "rename", "move", "delete", "upload", "allowed"};

// Prefixes whose next segment is a capability token.
constexpr std::array<std::string_view, 8> kTokenPrefixes = {"/api/public/s/", "/api/public/d/", "/api/files/share/",
                                                            "/s/", "/d/", "/u/", "/x/", "/z/"};

// The path with the segment after a token prefix replaced; nothing when no
// prefix matches.
std::optional<std::string> redactExact(std::string_view path) {
  for (std::string_view prefix : kTokenPrefixes) {
    if (!path.starts_with(prefix)) continue;
    std::string_view rest = path.substr(prefix.size());
    if (rest.empty()) return std::nullopt;
    size_t slash = rest.find('/');
    std::string out(prefix);
    out += "[redacted]";
    if (slash != std::string_view::npos) out += rest.substr(slash);
    return out;
  }
  return std::nullopt;
}

// Records the status; turns a server error after the client left into 499.
class StatusWriter final : public http::ResponseWriter {
 public:
  StatusWriter(http::ResponseWriter& w, base::Context ctx) : w_(w), ctx_(std::move(ctx)) {}
  http::Headers& Header() override { return w_.Header(); }
  void WriteHeader(int code) override {
    if (code >= 500 && ClientGone()) code = 499;
    if (code >= 200 && !wrote_) {
      wrote_ = true;
      status = code;
    }
    w_.WriteHeader(code);
  }
  base::Status Write(std::string_view data) override {
    wrote_ = true;
    return w_.Write(data);
  }
  base::Status WriteFile(int fd, int64_t off, int64_t len) override {
    wrote_ = true;
    return w_.WriteFile(fd, off, len);
  }
  http::ResponseWriter* Unwrap() override { return &w_; }
  bool ClientGone() const {
    auto err = ctx_.Err();
    return !err && base::Is(err.error(), base::kErrCanceled);
  }
  int status = 200;

 private:
  http::ResponseWriter& w_;
  base::Context ctx_;
  bool wrote_ = false;
};

// Notes whether the answer began.
class BeganWriter final : public http::ResponseWriter {
 public:
  explicit BeganWriter(http::ResponseWriter& w) : w_(w) {}
  http::Headers& Header() override { return w_.Header(); }
  void WriteHeader(int code) override {
    if (code >= 200 || code == 101) began = true;
    w_.WriteHeader(code);
  }
  base::Status Write(std::string_view data) override {
    began = true;
    return w_.Write(data);
  }
  base::Status WriteFile(int fd, int64_t off, int64_t len) override {
    began = true;
    return w_.WriteFile(fd, off, len);
  }
  http::ResponseWriter* Unwrap() override { return &w_; }
  bool began = false;

 private:
  http::ResponseWriter& w_;
};

}  // namespace

std::string RedactPath(std::string_view path) {
  if (!path.empty() && path.front() == '/' && base::PathSegmentsClean(path)) {
    if (auto r = redactExact(path)) return *r;
    return std::string(path);
  }
  // Variants a router may still resolve ("//s/x", "/a/../s/x", "/x/./t"):
  // judged, and logged, in their cleaned form; else as they came.
  if (auto r = redactExact(base::CleanPath(path))) return *r;
  if (auto r = redactExact(path)) return *r;
  return std::string(path);
}

std::string ManagerAction(std::string_view path, const http::Request& r) {
  if (path != "/api/files/manager") return "";
  auto q = r.url.Query();
  std::string a = q.Get("action");
  if (a.empty()) a = q.Get("q");
  if (a.empty()) return "";
  for (auto m : kManagerActions)
    if (m == a) return a;
  return "other";
}

http::Middleware LoggerAt(std::string base_path, base::Logger logger) {
  return [base_path = std::move(base_path), logger](http::Handler next) -> http::Handler {
    return [base_path, logger, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      auto start = std::chrono::steady_clock::now();
      StatusWriter sw(w, r.Context());
      std::string action;
      auto stripped = basepath::Strip(base_path, r.url.path);
      if (stripped.ok) action = ManagerAction(stripped.path, r);
      clientip::Observe(r);
      std::string ip = clientip::Of(r);
      auto [ctx, rlog] = httpx::WithRequestLog(r.Context());
      // Logged paths never carry a capability token: the path below the
      // base path is redacted, the base path kept; a path outside the base
      // path is redacted as a whole.
      std::string logged = r.url.path;
      if (stripped.ok) {
        std::string red = RedactPath(stripped.path);
        if (red != stripped.path) logged = base_path + red;
      } else {
        logged = RedactPath(r.url.path);
      }
      if (logger.Enabled(base::Level::kDebug)) {
        logger.Debug("http start", {{"method", r.method}, {"path", logged}, {"ip", ip}, {"peer", r.remote_addr}});
      }
      std::string method = r.method;  // what the handler does to the request is not logged
      http::ScopedContext scoped(r, ctx);
      auto finish = [&] {
        // A request given back to a worker (base/noblock.h) is logged there.
        if (std::uncaught_exceptions() > 0) return;
        auto dur = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
        if (!logger.Enabled(base::Level::kInfo)) return;
        std::vector<base::LogAttr> attrs = {{"method", std::move(method)},
                                            {"path", std::move(logged)},
                                            {"status", static_cast<int64_t>(sw.status)},
                                            {"ip", std::move(ip)},
                                            {"dur_us", static_cast<int64_t>(dur.count() / 1000)}};
        if (rlog->UserID() > 0) attrs.push_back({"user_id", rlog->UserID()});
        if (rlog->TokenID() > 0) attrs.push_back({"token_id", rlog->TokenID()});
        if (std::string t = rlog->Tenant(); !t.empty()) attrs.push_back({"tenant", t});
        if (std::string o = rlog->Outage(); !o.empty()) attrs.push_back({"unreachable", o});
        if (!action.empty()) attrs.push_back({"action", action});
        logger.LogAttrs(base::Level::kInfo, "http", attrs);
      };
      base::Defer finally{[&] { finish(); }};
      next(sw, r);
    };
  };
}

http::Handler Recoverer(http::Handler next, base::Logger logger) {
  return [next = std::move(next), logger](http::ResponseWriter& w, http::Request& r) {
    BeganWriter bw(w);
    std::string rec, stack;
    {
      // The stack is taken where the exception was thrown, before unwinding.
      base::ThrowTraceScope trace;
      try {
        next(bw, r);
        return;
      } catch (const base::WouldBlock&) {
        throw;  // served again on a worker (base/noblock.h)
      } catch (const std::exception& e) {
        rec = e.what();
      } catch (...) {
        rec = "unknown exception";
      }
      stack = base::LastThrowStack();
    }
    if (stack.empty()) stack = base::CurrentStack();
    logger.Error("panic", {{"rec", rec}, {"stack", stack}});
    if (bw.began) {
      // The status line is out: end the connection instead of a second one.
      http::AbortConnection(w);
      return;
    }
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(500);
    (void)w.Write("{\"error\":\"internal server error\"}\n");
  };
}

http::Middleware RecovererMiddleware(base::Logger logger) {
  return [logger](http::Handler next) { return Recoverer(std::move(next), logger); };
}

}  // namespace tavmo::routes
