// The tests' MCP client: a server served over the in-memory pair on a
// thread of its own while a client of it, initialised, is in use.
#pragma once

#include <functional>

#include "base/context.h"
#include "lib/mcp/client.h"
#include "lib/mcp/server.h"

namespace tavmo::handlers::scopedops::testkit {

// Serves server (its tools running under ctx) for the life of fn
// (defined in ai_mcp_test.cpp).
void WithMCPClient(const mcp::Server& server, const base::Context& ctx, const std::function<void(mcp::Client&)>& fn);

}  // namespace tavmo::handlers::scopedops::testkit
