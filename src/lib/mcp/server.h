// An MCP server: JSON-RPC 2.0 messages (initialize, ping, tools/list,
// tools/call and the client's notifications) answered from a tool set.
// A Server is a cheap value made per request: the tool set it points to
// is shared, and what it adds of its own is the mask of tools it offers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "lib/mcp/tools.h"

namespace tavmo::mcp {

// JSON-RPC error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;

// The protocol versions spoken, newest first.
const std::vector<std::string>& ProtocolVersions();

struct Identity {
  std::string name, title, version;
};

class Server {
 public:
  // Offers every tool of tools; both must outlive the server.
  Server(const ToolSet& tools, const Identity& identity) : tools_(&tools), identity_(&identity), offered_(tools.All()) {}

  // Takes the named tools off the server; names it does not have are
  // ignored.
  void Withdraw(std::span<const std::string_view> names);
  // Keeps only the tools of mask.
  void Restrict(const ToolSet::Mask& mask) { offered_ &= mask; }
  const ToolSet::Mask& Offered() const { return offered_; }

  // The answer of one message for the caller in ctx, which the tools get;
  // null for a notification. status is the HTTP status that carries it:
  // 200, 202 for a notification, 400 for a message that is not a request.
  nlohmann::json Handle(const base::Context& ctx, const nlohmann::json& msg, int& status) const;
  // The same for the message's text: a text that is not JSON, or a batch,
  // is answered with the JSON-RPC error of its own.
  nlohmann::json HandleText(const base::Context& ctx, std::string_view text, int& status) const;

 private:
  nlohmann::json call(const base::Context& ctx, const nlohmann::json& id, const nlohmann::json& params) const;

  const ToolSet* tools_;
  const Identity* identity_;
  ToolSet::Mask offered_;
};

// A JSON-RPC error answer.
nlohmann::json RPCError(const nlohmann::json& id, int code, std::string message);

}  // namespace tavmo::mcp
