// A transport of whole JSON-RPC messages, the in-memory pair that joins a
// client to a server in the same process, and the MCP client over any
// transport: the assistant lists and calls the file tools through it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "lib/mcp/server.h"

namespace tavmo::mcp {

class Transport {
 public:
  virtual ~Transport() = default;
  // Queues one message for the other end; kErrClosed once either end
  // closed.
  virtual base::Status Send(std::string message) = 0;
  // The next message from the other end, waiting for it until ctx ends;
  // kErrClosed when the other end closed and nothing is left.
  virtual base::Result<std::string> Receive(const base::Context& ctx) = 0;
  // Closes both directions; a waiting Receive of either end returns.
  virtual void Close() = 0;
};

// Two joined ends: what one sends, the other receives.
std::pair<std::unique_ptr<Transport>, std::unique_ptr<Transport>> NewMemoryPair();

// Answers the messages arriving on t with server until t closes (success)
// or ctx ends (its error). The tools run under ctx.
base::Status Serve(const base::Context& ctx, const Server& server, Transport& t);

// The payload of a JSON-RPC error answered to a client's request (the
// error's text: "mcp: <method>: <message> (<code>)").
struct RPCFailure {
  int code = 0;
  std::string message;
};

// One client over one transport; one call at a time.
class Client {
 public:
  explicit Client(Transport& t) : t_(t) {}

  // The initialize exchange and the initialized notification; result is
  // the server's answer (protocolVersion, capabilities, serverInfo).
  base::Status Initialize(const base::Context& ctx, nlohmann::json& result);
  // The tools/list answer's tools (name, description, inputSchema,
  // outputSchema).
  base::Status ListTools(const base::Context& ctx, nlohmann::json& tools);
  // One tools/call: result is the tool result (content, structuredContent,
  // isError). A tool's failure is a result with isError, not an error.
  base::Status CallTool(const base::Context& ctx, std::string_view name, const nlohmann::json& args,
                        nlohmann::json& result);

 private:
  base::Status request(const base::Context& ctx, std::string_view method, const nlohmann::json& params,
                       nlohmann::json& result);

  Transport& t_;
  int64_t next_id_ = 1;
};

}  // namespace tavmo::mcp
