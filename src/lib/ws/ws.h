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

// A server-side connection served on the event loop that read its upgrade:
// reads and writes are asynchronous, so an open socket holds no thread.
// Messages arrive through on_message on that loop, which must not block;
// what is sent is pulled from the owner's own bounded queue through
// next_outgoing whenever Wake is called. Wake, Resume and Close may be
// called from any thread; the callbacks all run on the loop, never two at
// once, and on_end runs once, after which no callback runs again and the
// socket drops them (and whatever they hold).
class Socket {
 public:
  using Outgoing = std::shared_ptr<const std::string>;
  struct Handlers {
    // A text or binary message. False pauses reading until Resume.
    std::function<bool(Message&& m)> on_message;
    // The next text message to send, or null when there is none now.
    std::function<Outgoing()> next_outgoing;
    // The connection ended: closed by either side, failed, or cut by the
    // server's shutdown. code is the peer's close code (kCloseAbnormal
    // when there was none).
    std::function<void(const CloseInfo& why)> on_end;
  };
  virtual ~Socket() = default;
  // Starts reading; call once.
  virtual void Start(Handlers h) = 0;
  // There is something to send: next_outgoing is asked until it has none.
  virtual void Wake() = 0;
  // Reading goes on after an on_message that answered false.
  virtual void Resume() = 0;
  // Sends a close frame once what is being written is out, and ends the
  // connection when the peer answers (or after 5 s).
  virtual void Close(uint16_t code, std::string_view reason) = 0;
  virtual std::string Subprotocol() const = 0;
};

// Upgrades the request as Upgrade does, to a Socket. A write that makes no
// progress for write_timeout ends the connection.
struct SocketOptions {
  Options options;
  base::Duration write_timeout = base::seconds(10);
};
base::Result<std::shared_ptr<Socket>> UpgradeSocket(http::ResponseWriter& w, http::Request& r,
                                                    SocketOptions options = {});

// Dials a ws:// or wss:// address.
base::Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx, std::string_view url, Options options = {});

}  // namespace tavmo::ws
