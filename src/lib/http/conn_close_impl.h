// Ending the connection: lingering close, close, cuts by the server and
// deadlines.
// Internal to lib/http; see conn_impl.h.
#pragma once

#include "lib/http/conn_impl.h"

namespace tavmo::http {

// Ends the connection after an answer: stops sending, then reads and
// drops what the client still sends for a moment, so that closing with
// unread bytes does not reset the connection before the client has read
// the answer.
template <class Stream>
void Conn<Stream>::LingerClose() {
  AssertStrand();
  if (state_ == State::kClosed) return;
  if constexpr (!kPlain) {
    return Close();
  } else {
    error_code ec;
    Socket(*stream_).shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return Close();
    state_ = State::kLinger;
    closing_ = true;
    linger_left_ = kLingerCloseBytes;
    Expire(std::chrono::seconds(2));
    Discard();
  }
}

template <class Stream>
void Conn<Stream>::Discard() {
  buf_.clear();
  stream_->async_read_some(buf_.prepare(16 * 1024), [self = this->shared_from_this()](error_code ec, size_t n) {
    if (self->state_ == State::kClosed) return;
    if (ec || n >= self->linger_left_) return self->Close();
    self->linger_left_ -= n;
    self->Discard();
  });
}

template <class Stream>
void Conn<Stream>::Close() {
  AssertStrand();
  if (state_ == State::kClosed) return;
  bool hijacked = state_ == State::kHijacked;
  state_ = State::kClosed;
  idle_ka_ = false;
  if (rtimer_) rtimer_->cancel();
  srv_->ClearDeadline(this);
  if (!hijacked) {
    std::lock_guard lock(reg_mu_);
    int fd = fd_.exchange(-1);
    if (unwatched_) {
      unwatched_ = false;
      if (fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
      }
    } else {
      error_code ec;
      Socket(*stream_).shutdown(tcp::socket::shutdown_both, ec);
      Socket(*stream_).close(ec);
    }
  }
  srv_->Remove(this->shared_from_this());
}

template <class Stream>
void Conn<Stream>::CloseIfIdle() {
  asio::post(ex_, [self = this->shared_from_this()] {
    auto st = self->state_;
    if (st == State::kIdle || st == State::kHandshake || st == State::kHeader || st == State::kLinger) self->Close();
  });
}

// The pending I/O took too long: the connection ends. A worker waiting
// on it may be using the descriptor itself, so that one is woken and
// failed without closing; the worker's hand-back closes.
template <class Stream>
void Conn<Stream>::DeadlinePassed() {
  AssertStrand();
  if (state_ == State::kClosed || state_ == State::kHijacked) return;
  if (state_ == State::kActive && on_worker_) return CutUnderWorker();
  Close();
}

template <class Stream>
void Conn<Stream>::ForceClose() {
  // Nothing more goes out: an answer the handler writes after this is cut.
  cut_ = true;
  broken_ = true;
  CancelRequest();
  asio::post(ex_, [self = this->shared_from_this()] {
    if (self->state_ == State::kHijacked || self->state_ == State::kClosed) return;
    // The worker may be using the descriptor itself: wake and fail it
    // without closing; the worker's hand-back closes.
    if (self->state_ == State::kActive && self->on_worker_) return self->CutUnderWorker();
    self->Close();
  });
}

// Wakes and fails a worker using the socket, without closing it.
template <class Stream>
void Conn<Stream>::CutUnderWorker() {
  std::lock_guard lock(reg_mu_);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  error_code ec;
  if (!unwatched_) Socket(*stream_).cancel(ec);
}

template <class Stream>
void Conn<Stream>::AbortWaits() {
  std::lock_guard lock(wait_mu_);
  aborted_ = true;
  for (auto* w : waiters_) w->Set(asio::error::operation_aborted, 0);
}

}  // namespace tavmo::http
