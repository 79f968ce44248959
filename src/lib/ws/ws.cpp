#include "lib/ws/ws.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <condition_variable>
#include <mutex>

#include "base/strings.h"
#include "base/url.h"
#include "lib/http/answers.h"
#include "lib/http/hijack_impl.h"
#include "lib/http/io_wait_impl.h"

namespace tavmo::ws {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace bws = boost::beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

using http::Waiter;

bool HasToken(std::string_view header, std::string_view token) {
  for (const auto& part : base::Split(header, ","))
    if (base::EqualFold(base::TrimSpace(part), token)) return true;
  return false;
}

template <class Next>
struct State {
  explicit State(Next next) : ws(std::move(next)) {}
  bws::stream<Next> ws;
  beast::flat_buffer rbuf;
  std::mutex write_mu;
  std::string subprotocol;
  std::function<void(std::string_view)> on_pong;
  std::atomic<bool> closed{false};

  // Runs start(cb) on the stream's executor and waits; ctx cancels the
  // socket (which ends the connection).
  std::pair<error_code, size_t> Run(const base::Context& ctx, std::function<void(std::function<void(error_code, size_t)>)> start,
                                    std::shared_ptr<State> self) {
    auto w = std::make_shared<Waiter>();
    asio::post(ws.get_executor(), [start = std::move(start), w] { start([w](error_code ec, size_t n) { w->Set(ec, n); }); });
    auto reg = ctx.OnCancel([self] {
      asio::post(self->ws.get_executor(), [self] { beast::get_lowest_layer(self->ws).cancel(); });
    });
    auto r = w->Wait();
    reg.Unregister();
    return r;
  }
};

base::Error ClosedError(uint16_t code, std::string reason) {
  return base::Error(kErrClosed).WithPayload(CloseInfo{code, std::move(reason)});
}

template <class Next>
class ConnImpl final : public Conn {
 public:
  explicit ConnImpl(std::shared_ptr<State<Next>> s) : s_(std::move(s)) {}
  // A server-side connection: ends when the server shuts down.
  ConnImpl(std::shared_ptr<State<Next>> s, const base::Context& server_ctx, std::shared_ptr<void> lease)
      : s_(std::move(s)), lease_(std::move(lease)) {
    auto st = s_;
    server_reg_ = server_ctx.OnCancel([st] {
      st->closed = true;
      asio::post(st->ws.get_executor(), [st] {
        error_code ec;
        beast::get_lowest_layer(st->ws).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(st->ws).cancel();
      });
    });
  }
  ~ConnImpl() override {
    server_reg_.Unregister();
    auto s = s_;
    asio::post(s->ws.get_executor(), [s] {
      error_code ec;
      beast::get_lowest_layer(s->ws).socket().close(ec);
    });
  }

  base::Result<Message> Read(const base::Context& ctx) override {
    auto s = s_;
    if (s->closed) return base::Fail(ClosedError(kCloseAbnormal, ""));
    s->rbuf.clear();
    auto [ec, n] = s->Run(
        ctx, [s](auto cb) { s->ws.async_read(s->rbuf, [cb](error_code ec, size_t n) { cb(ec, n); }); }, s);
    if (ec) return base::Fail(ReadError(ctx, ec));
    Message m;
    m.type = s->ws.got_text() ? MessageType::kText : MessageType::kBinary;
    m.data = beast::buffers_to_string(s->rbuf.data());
    return m;
  }

  base::Status Write(const base::Context& ctx, MessageType type, std::string_view data) override {
    auto s = s_;
    std::lock_guard lock(s->write_mu);
    if (s->closed) return base::Fail(ClosedError(kCloseAbnormal, ""));
    auto [ec, n] = s->Run(
        ctx,
        [s, type, data](auto cb) {
          s->ws.text(type == MessageType::kText);
          s->ws.async_write(asio::buffer(data.data(), data.size()), [cb](error_code ec, size_t n) { cb(ec, n); });
        },
        s);
    if (ec) return base::Fail(ReadError(ctx, ec));
    return base::Ok();
  }

  base::Status Ping(const base::Context& ctx, std::string_view payload) override {
    auto s = s_;
    std::lock_guard lock(s->write_mu);
    std::string_view cut = payload.substr(0, std::min<size_t>(payload.size(), 125));
    bws::ping_data pd(cut.data(), cut.size());
    auto [ec, n] = s->Run(
        ctx, [s, pd](auto cb) { s->ws.async_ping(pd, [cb](error_code ec) { cb(ec, 0); }); }, s);
    if (ec) return base::Fail(ReadError(ctx, ec));
    return base::Ok();
  }

  base::Status Close(uint16_t code, std::string_view reason) override {
    auto s = s_;
    std::lock_guard lock(s->write_mu);
    if (s->closed.exchange(true)) return base::Ok();
    bws::close_reason cr(static_cast<bws::close_code>(code));
    std::string_view rs = reason.substr(0, std::min<size_t>(reason.size(), 123));
    cr.reason.assign(rs.data(), rs.size());
    auto [ctx, cancel] = base::WithTimeout(base::Background(), base::seconds(5));
    auto [ec, n] = s->Run(
        ctx, [s, cr](auto cb) { s->ws.async_close(cr, [cb](error_code ec) { cb(ec, 0); }); }, s);
    cancel();
    if (ec && ec != bws::error::closed && ec != asio::error::operation_aborted)
      return base::Fail(base::Errorf("websocket: close: {}", ec.message()));
    return base::Ok();
  }

  std::string Subprotocol() const override { return s_->subprotocol; }

 private:
  base::Error ReadError(const base::Context& ctx, error_code ec) {
    if (ec == bws::error::closed) {
      s_->closed = true;
      auto r = s_->ws.reason();
      return ClosedError(static_cast<uint16_t>(r.code), std::string(r.reason.c_str()));
    }
    if (ctx.Done()) return ctx.Err().error();
    if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == beast::error::timeout ||
        ec == asio::error::operation_aborted) {
      s_->closed = true;
      return ClosedError(kCloseAbnormal, ec.message());
    }
    return base::Errorf("websocket: {}", ec.message());
  }

  std::shared_ptr<State<Next>> s_;
  std::shared_ptr<void> lease_;
  base::CancelRegistration server_reg_;
};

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

template <class Next>
base::Result<std::unique_ptr<Conn>> Accept(Next next, const http::Request& r, const Options& o, std::string proto,
                                           std::string leftover, const base::Context& server_ctx,
                                           std::shared_ptr<void> lease) {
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
  (void)leftover;  // a client sends nothing before the 101 answer
  return std::unique_ptr<Conn>(new ConnImpl<Next>(s, server_ctx, std::move(lease)));
}

// The client side's I/O threads.
asio::io_context& ClientIO() {
  static asio::io_context* ioc = [] {
    auto* c = new asio::io_context();
    auto* guard = new asio::executor_work_guard<asio::io_context::executor_type>(c->get_executor());
    (void)guard;
    std::thread([c] { c->run(); }).detach();
    return c;
  }();
  return *ioc;
}

template <class Next>
base::Result<std::unique_ptr<Conn>> Handshake(std::shared_ptr<State<Next>> s, const base::Context& ctx,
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
    if (ctx.Done()) return base::Fail(ctx.Err().error());
    return base::Fail(base::Wrapf(base::Error(kErrBadHandshake), "websocket: handshake with {}: {} (status {})", host,
                                  ec.message(), res->result_int()));
  }
  s->subprotocol = std::string((*res)[bhttp::field::sec_websocket_protocol]);
  return std::unique_ptr<Conn>(new ConnImpl<Next>(s));
}

}  // namespace

base::Result<std::unique_ptr<Conn>> Upgrade(http::ResponseWriter& w, http::Request& r, Options o) {
  if (r.method != "GET" || !HasToken(r.header.Get("Connection"), "upgrade") ||
      !HasToken(r.header.Get("Upgrade"), "websocket") || r.header.Get("Sec-WebSocket-Key").empty()) {
    http::Error(w, "Bad Request", 400);
    return base::Fail(base::Wrap(base::Error(kErrBadHandshake), "websocket: not a websocket upgrade request"));
  }
  if (base::TrimSpace(r.header.Get("Sec-WebSocket-Version")) != "13") {
    w.Header().Set("Sec-WebSocket-Version", "13");
    http::Error(w, "Bad Request", 400);
    return base::Fail(base::Wrap(base::Error(kErrBadHandshake), "websocket: unsupported version"));
  }
  bool origin_ok;
  if (o.check_origin) {
    origin_ok = o.check_origin(r);
  } else {
    std::string origin = r.header.Get("Origin");
    origin_ok = origin.empty();
    if (!origin_ok) {
      auto u = base::ParseURL(origin);
      origin_ok = u && base::EqualFold(u->host, r.host);
    }
  }
  if (!origin_ok) {
    http::Error(w, "Forbidden", 403);
    return base::Fail(base::Wrap(base::Error(kErrBadHandshake), "websocket: origin not allowed"));
  }
  std::string proto;
  for (const auto& line : r.header.Values("Sec-WebSocket-Protocol")) {
    for (const auto& offered : base::Split(line, ",")) {
      std::string_view p = base::TrimSpace(offered);
      if (proto.empty() && std::find(o.subprotocols.begin(), o.subprotocols.end(), p) != o.subprotocols.end())
        proto = std::string(p);
    }
  }
  auto hc = TRY(http::Hijack(w));
  std::string leftover = beast::buffers_to_string(hc->buffer.data());
  if (auto* plain = std::get_if<std::unique_ptr<http::PlainStream>>(&hc->stream)) {
    return Accept<http::PlainStream>(std::move(**plain), r, o, proto, leftover, hc->ctx, std::move(hc->lease));
  }
  auto& tls = std::get<std::unique_ptr<http::TLSStream>>(hc->stream);
  return Accept<http::TLSStream>(std::move(*tls), r, o, proto, leftover, hc->ctx, std::move(hc->lease));
}

base::Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx, std::string_view url, Options o) {
  auto u = base::ParseURL(url);
  if (!u || (u->scheme != "ws" && u->scheme != "wss") || u->host.empty())
    return base::Fail(base::Errorf("websocket: not a ws:// or wss:// address: {}", base::Quote(url)));
  bool tls = u->scheme == "wss";
  std::string host = u->Hostname();
  std::string port = u->Port().empty() ? (tls ? "443" : "80") : u->Port();
  std::string target = u->RequestURI();
  auto& ioc = ClientIO();
  tcp::resolver resolver(ioc);
  error_code ec;
  auto results = resolver.resolve(host, port, ec);
  if (ec) return base::Fail(base::Errorf("websocket: resolve {}: {}", host, ec.message()));

  beast::tcp_stream tcp_s(asio::make_strand(ioc));
  {
    auto w = std::make_shared<Waiter>();
    tcp_s.expires_after(o.handshake_timeout);
    asio::post(tcp_s.get_executor(), [&tcp_s, results, w] {
      tcp_s.async_connect(results, [w](error_code ec, const tcp::endpoint&) { w->Set(ec, 0); });
    });
    auto [cec, cn] = w->Wait();
    if (cec) return base::Fail(base::Errorf("websocket: connect {}: {}", u->host, cec.message()));
  }
  std::string host_header = u->host;
  if (!tls) {
    auto s = std::make_shared<State<beast::tcp_stream>>(std::move(tcp_s));
    return Handshake(s, ctx, host_header, target, o);
  }
  static std::mutex ssl_mu;
  static std::map<std::string, std::shared_ptr<asio::ssl::context>> contexts;
  std::shared_ptr<asio::ssl::context> sslctx;
  {
    std::lock_guard lock(ssl_mu);
    std::string key = (o.insecure_skip_verify ? "1" : "0") + o.ca_file;
    auto& slot = contexts[key];
    if (!slot) {
      slot = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
      SSL_CTX_set_min_proto_version(slot->native_handle(), TLS1_2_VERSION);
      if (!o.ca_file.empty()) slot->load_verify_file(o.ca_file, ec);
      else slot->set_default_verify_paths(ec);
    }
    sslctx = slot;
  }
  auto s = std::make_shared<State<http::TLSStream>>(http::TLSStream(std::move(tcp_s), *sslctx));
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
  return Handshake(s, ctx, host_header, target, o);
}

}  // namespace tavmo::ws
