// The WebSocket stream over TLS, client side.
#include <boost/asio/ssl/context.hpp>

#include "lib/ws/stream_impl.h"

namespace tavmo::ws::internal {

base::Result<std::unique_ptr<Conn>> HandshakeTLS(http::PlainStream tcp, asio::ssl::context& sslctx,
                                                 const base::Context& ctx, const std::string& host,
                                                 const std::string& host_header, const std::string& target,
                                                 const Options& o) {
  auto s = std::make_shared<State<http::TLSStream>>(http::TLSStream(std::move(tcp), sslctx.native_handle()));
  SSL* ssl = s->ws.next_layer().native_handle();
  if (!o.insecure_skip_verify) {
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    SSL_set1_host(ssl, host.c_str());
  } else {
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
  }
  SSL_set_tlsext_host_name(ssl, host.c_str());
  auto timer = std::make_shared<asio::steady_timer>(s->ws.get_executor());
  auto [hec, n] = s->Run(
      ctx,
      [s, timer](auto cb) {
        // The handshake's deadline: past it the socket's waits are cancelled.
        timer->expires_after(std::chrono::seconds(10));
        timer->async_wait([s](error_code ec) {
          if (!ec) beast::get_lowest_layer(s->ws).cancel();
        });
        s->ws.next_layer().async_handshake(asio::ssl::stream_base::client, [cb, timer](error_code ec) {
          timer->cancel();
          cb(ec, 0);
        });
      },
      s);
  if (hec) return base::Fail(base::Errorf("websocket: TLS handshake with {}: {}", host, hec.message()));
  return HandshakeStream(s, ctx, host_header, target, o);
}

}  // namespace tavmo::ws::internal
