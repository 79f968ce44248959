// Opening a WebSocket over a connected stream. Internal to lib/ws: ws.cpp
// checks the request or address and connects; ws_plain.cpp and ws_tls.cpp
// hold the WebSocket stream for their kind of stream.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>

#include "base/context.h"
#include "lib/http/hijack.h"
#include "lib/ws/ws.h"

namespace tavmo::ws::internal {

// Server side: answers the upgrade request r (already checked) on the
// hijacked stream, agreeing on proto ("" for none).
base::Result<std::unique_ptr<Conn>> Accept(http::PlainStream next, const http::Request& r, const Options& o,
                                           std::string proto, const base::Context& server_ctx,
                                           std::shared_ptr<void> lease);
base::Result<std::unique_ptr<Conn>> Accept(http::TLSStream next, const http::Request& r, const Options& o,
                                           std::string proto, const base::Context& server_ctx,
                                           std::shared_ptr<void> lease);

// The same, to a connection served on the stream's event loop.
base::Result<std::shared_ptr<Socket>> AcceptSocket(http::PlainStream next, const http::Request& r,
                                                   const SocketOptions& o, std::string proto,
                                                   const base::Context& server_ctx, std::shared_ptr<void> lease);
base::Result<std::shared_ptr<Socket>> AcceptSocket(http::TLSStream next, const http::Request& r,
                                                   const SocketOptions& o, std::string proto,
                                                   const base::Context& server_ctx, std::shared_ptr<void> lease);

// Client side, over a connected TCP stream: the WebSocket handshake for
// target with Host host_header.
base::Result<std::unique_ptr<Conn>> HandshakePlain(http::PlainStream tcp, const base::Context& ctx,
                                                   const std::string& host_header, const std::string& target,
                                                   const Options& o);
// The same over TLS first, verifying the certificate for host (unless
// o.insecure_skip_verify).
base::Result<std::unique_ptr<Conn>> HandshakeTLS(http::PlainStream tcp, boost::asio::ssl::context& sslctx,
                                                 const base::Context& ctx, const std::string& host,
                                                 const std::string& host_header, const std::string& target,
                                                 const Options& o);

}  // namespace tavmo::ws::internal
