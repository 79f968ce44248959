#include "lib/ws/ws.h"

#include <pthread.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>

#include <map>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "base/url.h"
#include "lib/http/answers.h"
#include "lib/http/parser.h"
#include "lib/http/hijack.h"
#include "lib/http/io_wait.h"
#include "lib/ws/open_impl.h"

namespace tavmo::ws {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

using http::Waiter;

// A dialled connection's event loop and its thread, owned by the
// connection: the loop ends, and its thread is joined, after the
// connection is gone.
struct ClientLoop {
  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{ioc.get_executor()};
  std::thread thread{[this] {
    pthread_setname_np(pthread_self(), "ws-client");
    ioc.run();
  }};

  ClientLoop() = default;
  ClientLoop(const ClientLoop&) = delete;
  ClientLoop& operator=(const ClientLoop&) = delete;
  ~ClientLoop() {
    guard.reset();  // the loop runs what is queued (the socket's close), then returns
    thread.join();
  }
};

// A dialled connection with its loop: the connection goes first, so that
// its last handlers run on a live loop.
class DialledConn final : public Conn {
 public:
  DialledConn(std::unique_ptr<ClientLoop> loop, std::unique_ptr<Conn> conn)
      : loop_(std::move(loop)), conn_(std::move(conn)) {}
  base::Result<Message> Read(const base::Context& ctx) override { return conn_->Read(ctx); }
  base::Status Write(const base::Context& ctx, MessageType type, std::string_view data) override {
    return conn_->Write(ctx, type, data);
  }
  base::Status Ping(const base::Context& ctx, std::string_view payload) override { return conn_->Ping(ctx, payload); }
  base::Status Close(uint16_t code, std::string_view reason) override { return conn_->Close(code, reason); }
  std::string Subprotocol() const override { return conn_->Subprotocol(); }

 private:
  std::unique_ptr<ClientLoop> loop_;  // declared first: destroyed last
  std::unique_ptr<Conn> conn_;
};

// Dial's connection over loop's event loop.
base::Result<std::unique_ptr<Conn>> dialOn(ClientLoop& loop, const base::Context& ctx, std::string_view url,
                                           const Options& o);

}  // namespace

namespace {

// The upgrade request checked and the connection taken over, with the
// subprotocol agreed on; on a bad or refused request, answered.
struct upgraded {
  std::unique_ptr<http::HijackedConn> hc;
  std::string proto;
};

base::Result<upgraded> takeUpgrade(http::ResponseWriter& w, http::Request& r, const Options& o, bool on_loop) {
  if (r.method != "GET" || !http::HasToken(r.header.Get("Connection"), "upgrade") ||
      !http::HasToken(r.header.Get("Upgrade"), "websocket") || r.header.Get("Sec-WebSocket-Key").empty()) {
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
  upgraded out;
  for (const auto& line : r.header.Values("Sec-WebSocket-Protocol")) {
    for (const auto& offered : base::Split(line, ",")) {
      std::string_view p = base::TrimSpace(offered);
      if (out.proto.empty() && std::find(o.subprotocols.begin(), o.subprotocols.end(), p) != o.subprotocols.end())
        out.proto = std::string(p);
    }
  }
  if (on_loop) {
    out.hc = TRY(http::HijackOnLoop(w));
  } else {
    out.hc = TRY(http::Hijack(w));
  }
  // hc->buffer stays unused: a client sends nothing before the 101 answer.
  return out;
}

}  // namespace

base::Result<std::unique_ptr<Conn>> Upgrade(http::ResponseWriter& w, http::Request& r, Options o) {
  auto [hc, proto] = TRY(takeUpgrade(w, r, o, false));
  if (auto* plain = std::get_if<std::unique_ptr<http::PlainStream>>(&hc->stream)) {
    return internal::Accept(std::move(**plain), r, o, proto, hc->ctx, std::move(hc->lease));
  }
  auto& tls = std::get<std::unique_ptr<http::TLSStream>>(hc->stream);
  return internal::Accept(std::move(*tls), r, o, proto, hc->ctx, std::move(hc->lease));
}

base::Result<std::shared_ptr<Socket>> UpgradeSocket(http::ResponseWriter& w, http::Request& r, SocketOptions o) {
  auto [hc, proto] = TRY(takeUpgrade(w, r, o.options, true));
  if (auto* plain = std::get_if<std::unique_ptr<http::PlainStream>>(&hc->stream)) {
    return internal::AcceptSocket(std::move(**plain), r, o, proto, hc->ctx, std::move(hc->lease));
  }
  auto& tls = std::get<std::unique_ptr<http::TLSStream>>(hc->stream);
  return internal::AcceptSocket(std::move(*tls), r, o, proto, hc->ctx, std::move(hc->lease));
}

base::Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx, std::string_view url, Options o) {
  auto loop = std::make_unique<ClientLoop>();
  auto c = TRY(dialOn(*loop, ctx, url, o));
  return std::unique_ptr<Conn>(new DialledConn(std::move(loop), std::move(c)));
}

namespace {

base::Result<std::unique_ptr<Conn>> dialOn(ClientLoop& loop, const base::Context& ctx, std::string_view url,
                                           const Options& o) {
  auto u = base::ParseURL(url);
  if (!u || (u->scheme != "ws" && u->scheme != "wss") || u->host.empty())
    return base::Fail(base::Errorf("websocket: not a ws:// or wss:// address: {}", base::Quote(url)));
  bool tls = u->scheme == "wss";
  std::string host = u->Hostname();
  std::string port = u->Port().empty() ? (tls ? "443" : "80") : u->Port();
  std::string target = u->RequestURI();
  auto& ioc = loop.ioc;
  tcp::resolver resolver(ioc);
  error_code ec;
  auto results = resolver.resolve(host, port, ec);
  if (ec) return base::Fail(base::Errorf("websocket: resolve {}: {}", host, ec.message()));

  beast::tcp_stream tcp_s(asio::make_strand(ioc));
  {
    auto w = std::make_shared<Waiter>();
    tcp_s.expires_after(o.handshake_timeout);
    asio::post(tcp_s.get_executor(), [&tcp_s, results, w] {
      tcp_s.async_connect(results, [w](error_code err, const tcp::endpoint&) { w->Set(err, 0); });
    });
    auto [cec, cn] = w->Wait();
    if (cec) return base::Fail(base::Errorf("websocket: connect {}: {}", u->host, cec.message()));
  }
  std::string host_header = u->host;
  if (!tls) return internal::HandshakePlain(std::move(tcp_s), ctx, host_header, target, o);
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
  return internal::HandshakeTLS(std::move(tcp_s), *sslctx, ctx, host, host_header, target, o);
}

}  // namespace

}  // namespace tavmo::ws
