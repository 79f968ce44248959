// A server-side WebSocket served on its stream's event loop (ws::Socket).
// Internal to lib/ws: ws_plain_conn.cpp and ws_tls_conn.cpp instantiate
// NewSocket for their stream type.
//
// Every member below the constructor's is touched only on the loop: the
// public calls from other threads post there (through the state's gate,
// which closes when the connection ends, so nothing is queued on a loop
// that may be gone). Each operation in flight holds the socket, so it lives
// until its last completion has run.
#pragma once

#include "lib/ws/stream_impl.h"

namespace tavmo::ws::internal {

template <class Next>
class SocketImpl final : public Socket, public std::enable_shared_from_this<SocketImpl<Next>> {
 public:
  SocketImpl(std::shared_ptr<State<Next>> s, std::shared_ptr<void> lease, base::Duration write_timeout)
      : s_(std::move(s)), lease_(std::move(lease)), write_timeout_(write_timeout), timer_(s_->ws.get_executor()) {}

  ~SocketImpl() override {
    server_reg_.Unregister();
    auto s = s_;
    s->PostLast([s] {
      error_code ec;
      beast::get_lowest_layer(s->ws).socket().close(ec);
    });
  }

  // The server's shutdown cuts the connection.
  void Arm(const base::Context& server_ctx) {
    std::weak_ptr<SocketImpl> weak = this->shared_from_this();
    server_reg_ = server_ctx.OnCancel([weak] {
      if (auto self = weak.lock()) self->post([self] { self->end(asio::error::operation_aborted); });
    });
  }

  void Start(Handlers h) override {
    post([self = this->shared_from_this(), h = std::move(h)]() mutable {
      if (self->ended_) return;
      self->h_ = std::move(h);
      self->read();
      self->pump();
    });
  }

  void Wake() override {
    if (wake_queued_.exchange(true)) return;
    post([self = this->shared_from_this()] {
      self->wake_queued_ = false;
      self->pump();
    });
  }

  void Resume() override {
    post([self = this->shared_from_this()] {
      self->paused_ = false;
      self->read();
    });
  }

  void Close(uint16_t code, std::string_view reason) override {
    std::string rs(reason.substr(0, std::min<size_t>(reason.size(), 123)));
    post([self = this->shared_from_this(), code, rs = std::move(rs)]() mutable {
      if (self->ended_ || self->close_wanted_) return;
      self->close_wanted_ = true;
      self->close_code_ = code;
      self->close_reason_ = std::move(rs);
      self->pump();
    });
  }

  std::string Subprotocol() const override { return s_->subprotocol; }

 private:
  template <class F>
  void post(F&& f) {
    s_->PostWhileOpen(std::forward<F>(f));
  }

  void read() {
    if (ended_ || reading_ || paused_ || !h_.on_message) return;
    reading_ = true;
    s_->ws.async_read(s_->rbuf, [self = this->shared_from_this()](error_code ec, size_t) { self->onRead(ec); });
  }

  void onRead(error_code ec) {
    reading_ = false;
    if (ended_) return;
    if (ec) return end(ec);
    Message m;
    m.type = s_->ws.got_text() ? MessageType::kText : MessageType::kBinary;
    m.data = beast::buffers_to_string(s_->rbuf.data());
    // An idle socket keeps no read buffer.
    s_->rbuf.clear();
    s_->rbuf.shrink_to_fit();
    bool more = h_.on_message(std::move(m));
    if (ended_) return;
    if (!more) {
      paused_ = true;
      return;
    }
    read();
  }

  // Sends what the owner has queued, one message at a time; then the close
  // frame, once asked for.
  void pump() {
    if (ended_ || writing_ || closing_) return;
    if (close_wanted_) return startClose();
    if (!h_.next_outgoing) return;
    Outgoing m = h_.next_outgoing();
    if (!m) return;
    writing_ = true;
    s_->ws.text(true);
    arm(write_timeout_);
    s_->ws.async_write(asio::buffer(m->data(), m->size()), [self = this->shared_from_this(), m](error_code ec, size_t) {
      self->writing_ = false;
      self->disarm();
      if (self->ended_) return;
      if (ec) return self->end(ec);
      self->pump();
    });
  }

  void startClose() {
    closing_ = true;
    bws::close_reason cr(static_cast<bws::close_code>(close_code_));
    cr.reason.assign(close_reason_.data(), close_reason_.size());
    arm(base::seconds(5));
    s_->ws.async_close(cr, [self = this->shared_from_this()](error_code ec) {
      self->disarm();
      if (self->ended_) return;
      self->end(ec ? ec : error_code(bws::error::closed));
    });
  }

  // A write or a close that makes no progress for d ends the connection.
  void arm(base::Duration d) {
    uint64_t gen = ++timer_gen_;
    timer_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
    timer_.async_wait([self = this->shared_from_this(), gen](error_code ec) {
      if (ec || gen != self->timer_gen_ || self->ended_) return;
      self->end(beast::error::timeout);
    });
  }
  void disarm() {
    ++timer_gen_;
    timer_.cancel();
  }

  void end(error_code ec) {
    if (ended_) return;
    ended_ = true;
    disarm();
    CloseInfo why{kCloseAbnormal, ec.message()};
    if (ec == bws::error::closed) {
      auto r = s_->ws.reason();
      why = CloseInfo{static_cast<uint16_t>(r.code), std::string(r.reason.c_str())};
    }
    s_->closed = true;
    error_code ignored;
    auto& sock = beast::get_lowest_layer(s_->ws).socket();
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
    {
      // No more work is queued for this connection.
      std::lock_guard lock(s_->post_mu);
      s_->posting = false;
    }
    server_reg_.Unregister();
    lease_.reset();
    Handlers h = std::move(h_);
    h_ = Handlers{};
    if (h.on_end) h.on_end(why);
  }

  std::shared_ptr<State<Next>> s_;
  std::shared_ptr<void> lease_;
  base::Duration write_timeout_;
  base::CancelRegistration server_reg_;
  std::atomic<bool> wake_queued_{false};

  // On the loop only.
  Handlers h_;
  asio::steady_timer timer_;
  uint64_t timer_gen_ = 0;
  bool reading_ = false, paused_ = false, writing_ = false, ended_ = false;
  bool close_wanted_ = false, closing_ = false;
  uint16_t close_code_ = kCloseNormal;
  std::string close_reason_;
};

template <class Next>
std::shared_ptr<Socket> NewSocket(std::shared_ptr<State<Next>> s, const base::Context& server_ctx,
                                  std::shared_ptr<void> lease, base::Duration write_timeout) {
  auto sock = std::make_shared<SocketImpl<Next>>(std::move(s), std::move(lease), write_timeout);
  sock->Arm(server_ctx);
  return sock;
}

}  // namespace tavmo::ws::internal
