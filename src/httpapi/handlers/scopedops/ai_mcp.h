// The MCP file server at /api/ai/mcp: JSON-RPC 2.0 over streamable HTTP,
// stateless (one POST is one whole exchange, answered application/json),
// whose tools are thin calls of the scoped core acting as the token's user.
// Every request gets its own tool set, cut to what the request's token may
// use; a tool's failure is a tool result marked as an error whose text is
// the AI doors' code and message (ai_errors.h), never an HTTP error.
//
// The tool table is built once; an AIMCP is read-only after start and
// shared by the request threads.
#pragma once

#include <bitset>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "lib/http/handler.h"
#include "httpapi/routes/handler_set.h"
#include "httpapi/handlers/scopedops/ai_files.h"
#include "httpapi/handlers/scopedops/scopedops.h"

namespace tavmo::handlers::scopedops {

inline constexpr size_t kMCPMaxTools = 64;
// The tools one request may see and call, by their place in the table.
using MCPOffered = std::bitset<kMCPMaxTools>;

// The protocol versions this server speaks, newest first.
const std::vector<std::string>& MCPProtocolVersions();

class AIMCP {
 public:
  std::shared_ptr<AIOps> ops;
  // Resolves file_search's tag terms; without it they match nothing.
  AITagFilterFunc TagFilter;

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) const;
  // The answer of one JSON-RPC message for the caller in ctx; null for a
  // notification. The HTTP status goes to status.
  nlohmann::json Handle(const base::Context& ctx, const nlohmann::json& msg, int& status) const;
};

// The tools the context's token is offered (every tool without a token).
MCPOffered MCPOfferedFor(const base::Context& ctx);
// The audit row of a successful change made through tool: the action of a
// POST of the tool's REST twin with id, metadata "via" "mcp" and the token
// stamp. Tools that change nothing write none; a failed insert is logged.
void MCPAuditRow(const base::Context& ctx, db::Store* store, std::string_view tool, std::string_view id);

void RegisterAIMCP(routes::HandlerSet& set, const std::shared_ptr<AIMCP>& mcp);

}  // namespace tavmo::handlers::scopedops
