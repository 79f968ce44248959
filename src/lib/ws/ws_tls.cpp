// The WebSocket stream over TLS, server side.
#include "lib/ws/stream_impl.h"

namespace tavmo::ws::internal {

base::Result<std::unique_ptr<Conn>> Accept(http::TLSStream next, const http::Request& r, const Options& o,
                                           std::string proto, const base::Context& server_ctx,
                                           std::shared_ptr<void> lease) {
  return AcceptStream(std::move(next), r, o, std::move(proto), server_ctx, std::move(lease));
}

base::Result<std::shared_ptr<Socket>> AcceptSocket(http::TLSStream next, const http::Request& r,
                                                   const SocketOptions& o, std::string proto,
                                                   const base::Context& server_ctx, std::shared_ptr<void> lease) {
  return AcceptSocketStream(std::move(next), r, o, std::move(proto), server_ctx, std::move(lease));
}

}  // namespace tavmo::ws::internal
