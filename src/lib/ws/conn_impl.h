// A WebSocket connection's reads and writes over one kind of stream.
// Internal to lib/ws: only ws_plain_conn.cpp and ws_tls_conn.cpp include
// it, each instantiating NewConn and NewServerConn for its stream type.
#pragma once

#include "lib/ws/stream_impl.h"

namespace tavmo::ws::internal {

inline base::Error ClosedError(uint16_t code, std::string reason) {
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
      st->PostWhileOpen([st] {
        error_code ec;
        beast::get_lowest_layer(st->ws).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(st->ws).cancel();
      });
    });
  }
  ~ConnImpl() override {
    server_reg_.Unregister();
    auto s = s_;
    s->PostLast([s] {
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
std::unique_ptr<Conn> NewConn(std::shared_ptr<State<Next>> s) {
  return std::unique_ptr<Conn>(new ConnImpl<Next>(std::move(s)));
}

template <class Next>
std::unique_ptr<Conn> NewServerConn(std::shared_ptr<State<Next>> s, const base::Context& server_ctx,
                                    std::shared_ptr<void> lease) {
  return std::unique_ptr<Conn>(new ConnImpl<Next>(std::move(s), server_ctx, std::move(lease)));
}

}  // namespace tavmo::ws::internal
