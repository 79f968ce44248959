// MCP's streamable HTTP transport, stateless: every POST carries one
// JSON-RPC message and is a whole exchange, answered application/json (no
// event stream, no session). A notification is answered 202 without a
// body; other methods 405.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "base/context.h"
#include "lib/http/handler.h"
#include "lib/mcp/server.h"

namespace tavmo::mcp {

// The server for one request, or nullopt: the request is then answered
// 400 "no server available".
using ServerFactory = std::function<std::optional<Server>(const base::Context& ctx)>;

struct HTTPOptions {
  int64_t max_body = 12 << 20;
};

// Answers one request; ctx is what the factory and the tools get.
void ServeHTTP(http::ResponseWriter& w, http::Request& r, const base::Context& ctx, const ServerFactory& factory,
               const HTTPOptions& options = {});

}  // namespace tavmo::mcp
