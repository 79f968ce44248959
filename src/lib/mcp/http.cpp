// The stateless streamable HTTP transport.
#include "lib/mcp/http.h"

#include <string>

#include <nlohmann/json.hpp>

#include "lib/http/request.h"
#include "lib/http/response_writer.h"

namespace tavmo::mcp {

namespace {

void writeJSON(http::ResponseWriter& w, int status, const nlohmann::json& body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(body.dump() + "\n");
}

}  // namespace

void ServeHTTP(http::ResponseWriter& w, http::Request& r, const base::Context& ctx, const ServerFactory& factory,
               const HTTPOptions& options) {
  if (r.method != "POST") {
    w.Header().Set("Allow", "POST");
    return writeJSON(w, 405, {{"error", "method not allowed: send each JSON-RPC message as a POST"}});
  }
  std::optional<Server> server = factory(ctx);
  if (!server) return writeJSON(w, 400, {{"error", "no server available"}});
  auto body = http::ReadBody(r, options.max_body);
  if (!body) {
    if (base::Is(body.error(), http::kErrBodyTooLarge)) {
      return writeJSON(w, 413,
                       RPCError(nullptr, kInvalidRequest,
                                "the message is larger than " + std::to_string(options.max_body >> 20) + " MiB"));
    }
    return writeJSON(w, 400, RPCError(nullptr, kParseError, "Parse error"));
  }
  int status = 200;
  nlohmann::json answer = server->HandleText(ctx, *body, status);
  if (answer.is_null()) {
    w.WriteHeader(status);
    return;
  }
  writeJSON(w, status, answer);
}

}  // namespace tavmo::mcp
