// WebSocket connections: the server side, upgraded from an HTTP handler,
// and the client side, dialled to a ws:// or wss:// address.
//
// A Conn carries whole messages (text or binary); pings sent by the peer
// are answered and the connection sends its own keep-alive pings, closing
// when the peer stays silent. Read and Write may run at the same time on
// two threads (one reader, any number of writers, who are serialised);
// Close may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "lib/http/handler.h"

namespace tavmo::ws {

// The connection is closed; errors carry a CloseInfo payload when the
// peer sent a close frame.
inline const base::Sentinel kErrClosed{"websocket: connection closed"};
inline const base::Sentinel kErrBadHandshake{"websocket: bad handshake"};

enum CloseCode : uint16_t {
  kCloseNormal = 1000,
  kCloseGoingAway = 1001,
  kCloseProtocolError = 1002,
  kCloseUnsupportedData = 1003,
  kCloseNoStatus = 1005,
  kCloseAbnormal = 1006,
  kCloseInvalidPayload = 1007,
  kClosePolicyViolation = 1008,
  kCloseMessageTooBig = 1009,
  kCloseInternalError = 1011,
};

struct CloseInfo {
  uint16_t code = 0;
  std::string reason;
};

enum class MessageType { kText, kBinary };

struct Message {
  MessageType type = MessageType::kText;
  std::string data;
};

struct Options {
  // Silence after which a ping goes out; twice this without any frame from
  // the peer closes the connection. Zero turns keep-alive off.
  base::Duration ping_interval = base::seconds(30);
  base::Duration handshake_timeout = base::seconds(10);
  size_t max_message_bytes = 16 << 20;
  // Offered (client) or accepted (server, first match) subprotocols.
  std::vector<std::string> subprotocols;
  // Server: whether a cross-origin request may upgrade. Unset: only
  // requests without Origin or whose Origin host equals the request host.
  std::function<bool(const http::Request&)> check_origin;
  // Client: extra request header fields, and TLS verification (on unless
  // insecure_skip_verify).
  std::vector<std::pair<std::string, std::string>> headers;
  bool insecure_skip_verify = false;
  std::string ca_file;
  // Called for every pong that arrives (during Read).
  std::function<void(std::string_view payload)> on_pong;
};

class Conn {
 public:
  virtual ~Conn() = default;
  // The next message; blocks until one arrives, the peer closes or ctx ends.
  virtual base::Result<Message> Read(const base::Context& ctx) = 0;
  virtual base::Status Write(const base::Context& ctx, MessageType type, std::string_view data) = 0;
  virtual base::Status Ping(const base::Context& ctx, std::string_view payload) = 0;
  // Sends a close frame and waits for the peer's answer (bounded).
  virtual base::Status Close(uint16_t code, std::string_view reason) = 0;
  // The subprotocol agreed on, or "".
  virtual std::string Subprotocol() const = 0;
};

// Upgrades the request to a WebSocket. On a bad or refused request it
// answers (400 or 403) and returns the error.
base::Result<std::unique_ptr<Conn>> Upgrade(http::ResponseWriter& w, http::Request& r, Options options = {});

// Dials a ws:// or wss:// address.
base::Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx, std::string_view url, Options options = {});

}  // namespace tavmo::ws
