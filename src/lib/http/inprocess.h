// Handing a request to a handler inside the process: the request is built
// as a client would send it (method, target, route parameters, a JSON body,
// header fields, host, TLS state and peer address), runs on the caller's
// thread with the caller's context, and its answer is recorded in memory;
// the header fields the handler set are dropped.
//
// Free functions; each call keeps its own request and recorder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "lib/http/handler.h"
#include "lib/http/headers.h"

namespace tavmo::http {

struct InProcessCall {
  std::string method;
  std::string target;  // a path with an optional query
  // Path parameters as the router would have set them.
  std::vector<std::pair<std::string, std::string>> params;
  // JSON text; the request then carries Content-Type application/json.
  std::optional<std::string> body;
  Headers header;  // set on the request, each replacing any value
  std::string host;
  bool tls = false;
  std::string remote_addr;  // "" for none
  // The most body bytes recorded; past it the answer is marked too large.
  int64_t max_answer = 8 << 20;
};

struct InProcessAnswer {
  int status = 200;
  std::string body;
  bool too_large = false;  // the handler wrote more than max_answer bytes
};

// Runs h on the call with ctx as the request's context.
InProcessAnswer Serve(const base::Context& ctx, const Handler& h, const InProcessCall& call);

}  // namespace tavmo::http
