// The WebSocket stream over plain TCP, server and client side.
#include "lib/ws/stream_impl.h"

namespace tavmo::ws::internal {

base::Result<std::unique_ptr<Conn>> Accept(http::PlainStream next, const http::Request& r, const Options& o,
                                           std::string proto, const base::Context& server_ctx,
                                           std::shared_ptr<void> lease) {
  return AcceptStream(std::move(next), r, o, std::move(proto), server_ctx, std::move(lease));
}

base::Result<std::shared_ptr<Socket>> AcceptSocket(http::PlainStream next, const http::Request& r,
                                                   const SocketOptions& o, std::string proto,
                                                   const base::Context& server_ctx, std::shared_ptr<void> lease) {
  return AcceptSocketStream(std::move(next), r, o, std::move(proto), server_ctx, std::move(lease));
}

base::Result<std::unique_ptr<Conn>> HandshakePlain(http::PlainStream tcp, const base::Context& ctx,
                                                   const std::string& host_header, const std::string& target,
                                                   const Options& o) {
  auto s = std::make_shared<State<http::PlainStream>>(std::move(tcp));
  return HandshakeStream(s, ctx, host_header, target, o);
}

}  // namespace tavmo::ws::internal
