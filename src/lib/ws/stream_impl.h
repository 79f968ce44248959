// The WebSocket stream over one kind of stream (plain TCP or TLS): its
// state, options and opening handshakes. Internal to lib/ws. Beast's
// WebSocket templates are costly to compile, so each stream type's
// instantiations live in files of their own: ws_<kind>.cpp opens,
// ws_<kind>_conn.cpp reads and writes (conn_impl.h).
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/strings.h"
#include "lib/http/io_wait.h"
#include "lib/ws/open_impl.h"

namespace tavmo::ws::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace bws = boost::beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

template <class Next>
struct State {
  explicit State(Next next) : ws(std::move(next)) {}
  bws::stream<Next> ws;
  beast::flat_buffer rbuf;
  std::mutex write_mu;
  std::string subprotocol;
  std::function<void(std::string_view)> on_pong;
  std::atomic<bool> closed{false};
  std::mutex post_mu;
  bool posting = true;  // guarded by post_mu

  // Queues f on the stream's executor unless the connection is gone. A
  // context's cancel callback may still be running on another thread after
  // the call that registered it returned (unregistering does not wait for
  // it), and a dialled connection's event loop ends with the connection:
  // the connection's end closes this gate under the same lock, so no late
  // callback queues work on a loop that is gone.
  template <class F>
  void PostWhileOpen(F&& f) {
    std::lock_guard lock(post_mu);
    if (posting) asio::post(ws.get_executor(), std::forward<F>(f));
  }
  // Queues f as the last work of the connection and closes the gate.
  template <class F>
  void PostLast(F&& f) {
    std::lock_guard lock(post_mu);
    if (posting) asio::post(ws.get_executor(), std::forward<F>(f));
    posting = false;
  }

  // Runs start(cb) on the stream's executor and waits; ctx cancels the
  // socket (which ends the connection).
  std::pair<error_code, size_t> Run(const base::Context& ctx, std::function<void(std::function<void(error_code, size_t)>)> start,
                                    std::shared_ptr<State> self) {
    auto w = std::make_shared<http::Waiter>();
    asio::post(ws.get_executor(), [start = std::move(start), w] { start([w](error_code ec, size_t n) { w->Set(ec, n); }); });
    auto reg = ctx.OnCancel([self] {
      self->PostWhileOpen([self] { beast::get_lowest_layer(self->ws).cancel(); });
    });
    auto r = w->Wait();
    // Taken by a canceller on another thread: it may still run, and it
    // holds this state, whose loop the connection's owner may end as soon
    // as this returns. Wait until the canceller is through with it.
    if (!reg.Unregister() && ctx.cancel_state()) ctx.Wait();
    return r;
  }
};

// The connection over an opened stream: client side, and server side
// (which also ends when server_ctx is cancelled and holds the server's
// lease). Instantiated in ws_plain_conn.cpp and ws_tls_conn.cpp.
template <class Next>
std::unique_ptr<Conn> NewConn(std::shared_ptr<State<Next>> s);
template <class Next>
std::unique_ptr<Conn> NewServerConn(std::shared_ptr<State<Next>> s, const base::Context& server_ctx,
                                    std::shared_ptr<void> lease);

template <class Next>
void Configure(State<Next>& s, const Options& o, beast::role_type role) {
  beast::get_lowest_layer(s.ws).expires_never();
  bws::stream_base::timeout t = bws::stream_base::timeout::suggested(role);
  t.handshake_timeout = o.handshake_timeout;
  if (o.ping_interval.count() > 0) {
    t.idle_timeout = o.ping_interval * 2;
    t.keep_alive_pings = true;
  } else {
    t.idle_timeout = bws::stream_base::none();
    t.keep_alive_pings = false;
  }
  s.ws.set_option(t);
  s.ws.read_message_max(o.max_message_bytes);
  if (o.on_pong) {
    auto cb = o.on_pong;
    s.ws.control_callback([cb](bws::frame_type kind, beast::string_view payload) {
      if (kind == bws::frame_type::pong) cb(std::string_view(payload.data(), payload.size()));
    });
  }
}

// The server's opening handshake on next (the request already checked).
template <class Next>
base::Result<std::shared_ptr<State<Next>>> AcceptHandshake(Next next, const http::Request& r, const Options& o,
                                                           std::string proto, const base::Context& server_ctx) {
  auto s = std::make_shared<State<Next>>(std::move(next));
  Configure(*s, o, beast::role_type::server);
  s->subprotocol = proto;
  if (!proto.empty()) {
    s->ws.set_option(bws::stream_base::decorator(
        [proto](bws::response_type& res) { res.set(bhttp::field::sec_websocket_protocol, proto); }));
  }
  bhttp::request<bhttp::empty_body> req;
  req.method_string(r.method);
  req.target(r.request_uri);
  req.version(11);
  for (const auto& f : r.header) req.insert(f.name, f.value);
  auto [ctx, cancel] = base::WithTimeout(server_ctx, o.handshake_timeout);
  auto [ec, n] = s->Run(
      ctx, [s, req](auto cb) { s->ws.async_accept(req, [cb](error_code ec) { cb(ec, 0); }); }, s);
  cancel();
  if (ec) return base::Fail(base::Wrapf(base::Error(kErrBadHandshake), "websocket: accept: {}", ec.message()));
  return s;
}

template <class Next>
base::Result<std::unique_ptr<Conn>> AcceptStream(Next next, const http::Request& r, const Options& o, std::string proto,
                                           const base::Context& server_ctx, std::shared_ptr<void> lease) {
  auto s = TRY(AcceptHandshake(std::move(next), r, o, std::move(proto), server_ctx));
  return NewServerConn(s, server_ctx, std::move(lease));
}

// A Socket over an opened stream (socket_impl.h), instantiated beside
// NewServerConn.
template <class Next>
std::shared_ptr<Socket> NewSocket(std::shared_ptr<State<Next>> s, const base::Context& server_ctx,
                                  std::shared_ptr<void> lease, base::Duration write_timeout);

template <class Next>
base::Result<std::shared_ptr<Socket>> AcceptSocketStream(Next next, const http::Request& r, const SocketOptions& o,
                                                         std::string proto, const base::Context& server_ctx,
                                                         std::shared_ptr<void> lease) {
  auto s = TRY(AcceptHandshake(std::move(next), r, o.options, std::move(proto), server_ctx));
  return NewSocket(s, server_ctx, std::move(lease), o.write_timeout);
}

template <class Next>
base::Result<std::unique_ptr<Conn>> HandshakeStream(std::shared_ptr<State<Next>> s, const base::Context& ctx,
                                              const std::string& host, const std::string& target, const Options& o) {
  Configure(*s, o, beast::role_type::client);
  std::string protos = base::Join(o.subprotocols, ", ");
  auto headers = o.headers;
  s->ws.set_option(bws::stream_base::decorator([protos, headers](bws::request_type& req) {
    req.set(bhttp::field::user_agent, "tavmo");
    if (!protos.empty()) req.set(bhttp::field::sec_websocket_protocol, protos);
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
  auto res = std::make_shared<bws::response_type>();
  auto [ec, n] = s->Run(
      ctx,
      [s, res, host, target](auto cb) {
        s->ws.async_handshake(*res, host, target, [cb](error_code ec) { cb(ec, 0); });
      },
      s);
  if (ec) {
    s->PostLast([] {});  // no connection comes of it: its loop ends
    if (ctx.Done()) return base::Fail(ctx.Err().error());
    return base::Fail(base::Wrapf(base::Error(kErrBadHandshake), "websocket: handshake with {}: {} (status {})", host,
                                  ec.message(), res->result_int()));
  }
  s->subprotocol = std::string((*res)[bhttp::field::sec_websocket_protocol]);
  return NewConn(s);
}

}  // namespace tavmo::ws::internal
