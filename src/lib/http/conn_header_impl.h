// Reading a request's header: the TLS handshake, idle keep-alive waits and
// header blocks, on the connection's strand.
// Internal to lib/http; see conn_impl.h.
#pragma once

#include "lib/http/conn_impl.h"

namespace tavmo::http {

// The client's first bytes are waited for without reading them: until
// they are here the connection has sent nothing (Silent) and may make
// room for others. The header deadline runs from the accept.
template <class Stream>
void Conn<Stream>::Start() {
  asio::dispatch(ex_, [self = this->shared_from_this()] {
    self->state_ = kPlain ? State::kHeader : State::kHandshake;
    self->Expire(self->srv_->opt.read_header_timeout);
    Socket(*self->stream_).async_wait(tcp::socket::wait_read, [self](error_code ec) {
      if (self->state_ == State::kClosed) return;
      if (ec) return self->Close();
      self->heard = true;
      if constexpr (kPlain) {
        self->hp_ = std::make_unique<HeadParser>(self->srv_->opt.max_header_bytes, self->srv_->opt.max_header_field_bytes);
        self->ContinueHeader();
      } else {
        if (self->srv_->opt.tls_certificate) {
          self->pick_ = std::make_unique<TLSPick>();
          AttachPick(self->stream_->native_handle(), self->pick_.get());
        }
        self->Handshake();
      }
    });
  });
}

// A hello whose certificate source must block is paused: the source runs
// on a worker (lane of the client's address) and the handshake resumes on
// the strand with its answer, still under the header deadline.
template <class Stream>
void Conn<Stream>::Handshake() {
  if constexpr (!kPlain) {
    stream_->async_handshake(asio::ssl::stream_base::server, [self = this->shared_from_this()](error_code ec) {
      if (self->state_ == State::kClosed) return;
      TLSPick* pick = self->pick_.get();
      if (ec && pick != nullptr && pick->pending) {
        self->srv_->pool->Post(ClientAddress(self->remote_), [self] {
          base::Result<std::shared_ptr<const crypto::CertKey>> r{nullptr};
          try {
            r = self->srv_->opt.tls_certificate(self->pick_->hello, true);
          } catch (const std::exception& e) {
            r = base::Fail(base::Errorf("http server: certificate source: {}", e.what()));
          }
          asio::post(self->ex_, [self, r = std::move(r)]() mutable {
            if (self->state_ == State::kClosed) return;
            self->pick_->result = std::move(r);
            self->pick_->decided = true;
            self->pick_->pending = false;
            self->Handshake();
          });
        });
        return;
      }
      if (ec) return self->Close();
      if (HandshakeOnly(*self->srv_, self->stream_->native_handle())) return self->Close();
      self->ReadHeader();
    });
  }
}

template <class Stream>
void Conn<Stream>::ReadNext() {
  AssertStrand();
  if (state_ == State::kClosed) return;
  if (srv_->shutting_down && requests_ > 0) return LingerClose();
  if (buf_.size() == 0 && requests_ > 0) {
    if constexpr (kPlain) return IdleWait(false);
    else return IdleWait(stream_->Buffered());
  }
  ReadHeader();
}

// Between requests: waits for the socket to become readable without a
// buffer (an idle connection holds none), with the idle timeout from the
// loop's idle list. Queuing the wait re-arms the socket's registration
// (Asio's readiness waits are not speculative), so bytes that are
// already there are reported too: right after an answer, when the next
// request is rarely there yet, the socket is not read first (read_first
// false; on TLS, unless the session holds bytes already); after a wake
// it is.
template <class Stream>
void Conn<Stream>::IdleWait(bool read_first) {
  buf_.shrink_to_fit();
  rtimer_.reset();  // no body read is pending between requests
  out_ = std::string();
  pending_ = std::string();
  Expire({});
  if (read_first) {
    int got = TryRead();
    if (got > 0) return ReadHeader();
    if (got == 0) return Close();
  }
  state_ = State::kIdle;
  idle_ka_ = true;
  uint64_t gen = ++idle_gen_;
  auto self = this->shared_from_this();
  Expire(srv_->opt.idle_timeout);
  Socket(*stream_).async_wait(tcp::socket::wait_read, [self, gen](error_code ec) {
    if (self->state_ == State::kClosed || gen != self->idle_gen_) return;
    self->idle_gen_++;
    self->idle_ka_ = false;
    self->Expire({});
    if (ec) return self->Close();
    self->IdleWait();
  });
}

// Reads what the socket holds now into buf_ (exactly that much): the
// byte count, 0 when the client closed or the socket failed, -1 when
// nothing is there.
template <class Stream>
int Conn<Stream>::TryRead() {
  char tmp[kIdleReadBytes];
  size_t n;
  if constexpr (kPlain) {
    ssize_t k;
    do {
      k = ::recv(fd_, tmp, sizeof tmp, MSG_DONTWAIT);
    } while (k < 0 && errno == EINTR);
    if (k < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : 0;
    if (k == 0) return 0;
    n = static_cast<size_t>(k);
  } else {
    // A record not yet whole (or not application data) reads as nothing.
    auto want = TLSConnStream::Want::kNothing;
    error_code ec;
    n = stream_->ReadNow(tmp, sizeof tmp, want, ec);
    if (n == 0) return want != TLSConnStream::Want::kNothing ? -1 : 0;
  }
  std::memcpy(buf_.prepare(n).data(), tmp, n);
  buf_.commit(n);
  return static_cast<int>(n);
}

template <class Stream>
void Conn<Stream>::ReadHeader() {
  AssertStrand();
  state_ = State::kHeader;
  hp_ = std::make_unique<HeadParser>(srv_->opt.max_header_bytes, srv_->opt.max_header_field_bytes);
  Expire(srv_->opt.read_header_timeout);  // for the whole block
  ContinueHeader();
}

template <class Stream>
void Conn<Stream>::ContinueHeader() {
  AssertStrand();
  state_ = State::kHeader;
  auto st = hp_->Feed(View(buf_));
  if (st == ParseStatus::kDone) return OnHeader();
  if (st == ParseStatus::kBad) return Reject(hp_->status());
  // The parser refuses a block over its limit, so the buffer stays
  // within the header limit plus one read. A connection's first read is
  // small: most header blocks fit, and a connection that sends nothing
  // holds little.
  stream_->async_read_some(buf_.prepare(buf_.size() == 0 ? kIdleReadBytes : kReadChunk), [self = this->shared_from_this()](error_code ec, size_t n) {
    if (self->state_ == State::kClosed) return;
    if (ec) return self->Close();
    self->buf_.commit(n);
    self->ContinueHeader();
  });
}

template <class Stream>
void Conn<Stream>::OnHeader() {
  AssertStrand();
  Expire({});
  buf_.consume(hp_->used());
  head_ = std::move(hp_->head());
  hp_.reset();
  requests_++;
  state_ = State::kActive;
  if (CanServeInline()) return ServeInline();
  Dispatch();
}

// A request without a body for a route declared non-blocking: served
// here, on the I/O thread (on TLS the whole answer is queued, then written
// on the strand).
template <class Stream>
bool Conn<Stream>::CanServeInline() const {
  const auto& route = srv_->opt.inline_route;
  if (!route || srv_->shutting_down || head_.chunked || head_.content_length > 0) return false;
  std::string_view path = head_.target;
  path = path.substr(0, path.find('?'));
  return route(head_.method, path, head_.header);
}

template <class Stream>
void Conn<Stream>::ServeInline() {
  AssertStrand();
  inline_ = true;
  ServeOne();
}

}  // namespace tavmo::http
