// An HTTP request as a handler sees it.
//
// The server fills a Request from the request line and header block and
// hands it to the handler with a streaming body: Body() reads the bytes as
// the client sends them (chunked framing already removed), so a request of
// many GiB never sits in memory. A Request is copyable; copies share the
// body stream, which is how middleware passes a changed request on
// (WithContext, changed URL). It is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/url.h"
#include "lib/http/headers.h"

namespace tavmo::http {

// A body read past the limit set with LimitBody.
inline const base::Sentinel kErrBodyTooLarge{"http: request body too large"};

struct Cookie;

class Request {
 public:
  Request();

  std::string method = "GET";
  base::URL url;             // path, raw_path and raw_query of the request target
  std::string request_uri;   // the target exactly as received
  std::string proto = "HTTP/1.1";
  int proto_major = 1, proto_minor = 1;
  Headers header;
  std::string host;          // from the Host header or the absolute target
  std::string remote_addr;   // "ip:port" of the peer ("[::1]:5000" for IPv6)
  bool tls = false;
  // Declared body length; -1 when unknown (chunked), 0 when there is none.
  int64_t content_length = 0;
  // The cap a ReadBody of this request met (its max_bytes), 0 while none
  // did: a body refused for its size is told apart from a malformed one.
  int64_t body_cap_hit = 0;

  // The request context: cancelled when the client goes away, the handler
  // returns or the server shuts down.
  const base::Context& Context() const { return ctx_; }
  // A shallow copy with another context (the body is shared).
  Request WithContext(base::Context ctx) const;
  void SetContext(base::Context ctx) { ctx_ = std::move(ctx); }

  // The body stream (reads 0 at its end; never null).
  base::Reader& Body() const { return *body_; }
  const std::shared_ptr<base::Reader>& BodyPtr() const { return body_; }
  void SetBody(std::shared_ptr<base::Reader> body);
  // Reads beyond max_bytes fail with kErrBodyTooLarge.
  void LimitBody(int64_t max_bytes);

  // A path parameter set by the router ("" when absent).
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string_view name, std::string value);
  const std::vector<std::pair<std::string, std::string>>& PathValues() const { return params_; }

  // Query parameters of the URL (parsed on each call).
  base::Values Query() const { return url.Query(); }
  // The first value of a query parameter.
  std::string QueryValue(std::string_view key) const { return url.Query().Get(key); }

  // Cookies sent with the request.
  std::vector<Cookie> Cookies() const;
  std::optional<Cookie> CookieNamed(std::string_view name) const;

  // The part of the router's path still to be matched (used by mounts).
  std::string route_path;

 private:
  base::Context ctx_;
  std::shared_ptr<base::Reader> body_;
  std::vector<std::pair<std::string, std::string>> params_;
};

// Gives r another context for a scope and puts the old one back at its
// end: how middleware adds a context value without copying the request.
class ScopedContext {
 public:
  ScopedContext(Request& r, base::Context ctx) : r_(r), saved_(r.Context()) { r.SetContext(std::move(ctx)); }
  ~ScopedContext() { r_.SetContext(std::move(saved_)); }
  ScopedContext(const ScopedContext&) = delete;
  ScopedContext& operator=(const ScopedContext&) = delete;

 private:
  Request& r_;
  base::Context saved_;
};

// A request for in-process calls and tests: target is a path with an
// optional query ("/api/x?a=1") or an absolute URL.
Request NewRequest(std::string_view method, std::string_view target, std::string body = {});

// Reads the whole body, at most max_bytes of it: a longer body (declared or
// sent) fails with kErrBodyTooLarge before or as soon as it passes the cap,
// and sets r.body_cap_hit to max_bytes.
base::Result<std::string> ReadBody(Request& r, int64_t max_bytes);

}  // namespace tavmo::http
