// The WebSocket stream over TLS, client side.
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "lib/ws/stream_impl.h"

namespace tavmo::ws::internal {

base::Result<std::unique_ptr<Conn>> HandshakeTLS(http::PlainStream tcp, asio::ssl::context& sslctx,
                                                 const base::Context& ctx, const std::string& host,
                                                 const std::string& host_header, const std::string& target,
                                                 const Options& o) {
  auto s = std::make_shared<State<http::TLSStream>>(http::TLSStream(std::move(tcp), sslctx));
  auto& ssl_stream = s->ws.next_layer();
  if (!o.insecure_skip_verify) {
    ssl_stream.set_verify_mode(asio::ssl::verify_peer);
    ssl_stream.set_verify_callback(asio::ssl::host_name_verification(host));
  } else {
    ssl_stream.set_verify_mode(asio::ssl::verify_none);
  }
  SSL_set_tlsext_host_name(ssl_stream.native_handle(), host.c_str());
  auto [hec, n] = s->Run(
      ctx,
      [s](auto cb) {
        beast::get_lowest_layer(s->ws).expires_after(std::chrono::seconds(10));
        s->ws.next_layer().async_handshake(asio::ssl::stream_base::client, [cb](error_code ec) { cb(ec, 0); });
      },
      s);
  if (hec) return base::Fail(base::Errorf("websocket: TLS handshake with {}: {}", host, hec.message()));
  return HandshakeStream(s, ctx, host_header, target, o);
}

}  // namespace tavmo::ws::internal
