// Two steps of the global middleware chain: the request logger, which
// writes one "http" line per request (what was asked, how it ended, who
// asked), and the panic recoverer, which turns an exception escaping a
// handler into a logged error and a JSON 500 answer.
//
// Both are stateless between requests and safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "base/log.h"
#include "lib/http/handler.h"

namespace tavmo::routes {

// The logging middleware for the configured base path.
http::Middleware LoggerAt(std::string base_path, base::Logger logger = base::DefaultLogger());
// The recovering middleware.
http::Handler Recoverer(http::Handler next, base::Logger logger = base::DefaultLogger());
http::Middleware RecovererMiddleware(base::Logger logger = base::DefaultLogger());

// The file manager action named by a request to "/api/files/manager", or "".
std::string ManagerAction(std::string_view path, const http::Request& r);

// The request path as logged: capability tokens in link paths replaced by
// "[redacted]".
std::string RedactPath(std::string_view path);

}  // namespace tavmo::routes
