// The request body: reads with their deadlines, chunked decoding and the
// drain of an unread body for keep-alive.
// Internal to lib/http; see conn_impl.h.
#pragma once

#include "lib/http/conn_impl.h"

namespace tavmo::http {

// The deadline of the next body read: the progress timeout, the body's
// total deadline and the time the minimum rate still allows.
template <class Stream>
base::Result<base::Duration> Conn<Stream>::BodyDeadline() {
  const auto& o = srv_->opt;
  base::Duration d = o.body_read_timeout;
  auto tighten = [&d](base::Duration x) {
    if (d.count() <= 0 || x < d) d = x;
  };
  if (o.body_timeout.count() > 0) {
    auto left = std::chrono::nanoseconds(body_start_ns_ + o.body_timeout.count() - SteadyNanos());
    if (left.count() <= 0) return base::Fail(base::Error(kErrSlowBody));
    tighten(std::chrono::duration_cast<base::Duration>(left));
  }
  if (o.min_body_rate > 0) {
    int64_t allowed = o.body_rate_grace.count() + body_bytes_ * 1'000'000'000 / o.min_body_rate;
    int64_t left = allowed - body_wait_ns_;
    if (left <= 0) return base::Fail(base::Error(kErrSlowBody));
    tighten(std::chrono::duration_cast<base::Duration>(std::chrono::nanoseconds(left)));
  }
  return d;
}

// On the strand: a body read's deadline (zero: none). Past it the read is
// cancelled, unless it completed meanwhile: a timer that fires late must
// not cancel the read after it.
template <class Stream>
void Conn<Stream>::ArmReadTimer(base::Duration d, const std::shared_ptr<TimedRead>& rd) {
  if (d.count() <= 0) return;
  if (!rtimer_) rtimer_ = std::make_unique<asio::steady_timer>(ex_);
  rtimer_->expires_after(d);
  rtimer_->async_wait([self = this->shared_from_this(), rd](error_code ec) {
    if (ec || rd->done || self->state_ != State::kActive || !self->stream_) return;
    rd->timed_out = true;
    error_code e;
    Socket(*self->stream_).cancel(e);
  });
}

// Reads from the client into dst for the body; counts the time waited.
// A read past its deadline is cancelled, not the connection closed, so
// the handler can still answer (plain connections; TLS ones end).
template <class Stream>
base::Result<size_t> Conn<Stream>::BodyRecv(asio::mutable_buffer dst) {
  auto d = BodyDeadline();
  if (!d) {
    body_failed_ = true;
    return base::Fail(d.error());
  }
  if constexpr (kPlain) {
    // What the socket already holds is taken here, with no round trip
    // through the loop: a large upload is read in as few calls as its
    // pace allows. Only an empty socket (or an error, which the loop's
    // read then reports) is waited on there. The lock keeps the strand
    // from closing the descriptor under the read.
    ssize_t k = -1;
    {
      std::lock_guard lock(reg_mu_);
      if (int fd = fd_.load(); fd >= 0) k = ::recv(fd, dst.data(), dst.size(), MSG_DONTWAIT);
    }
    if (k > 0) {
      body_bytes_ += k;
      return static_cast<size_t>(k);
    }
  }
  int64_t t0 = SteadyNanos();
  auto rd = std::make_shared<TimedRead>();
  // While the client's bytes are awaited this thread is no worker: the
  // requests that can run take its place.
  const bool parked = srv_->pool && srv_->pool->Park();
  auto [ec, k] = Wait(
      [this, dst, d = *d, rd](auto done) {
        auto self = this->shared_from_this();
        ArmReadTimer(d, rd);
        stream_->async_read_some(dst, [self, done, rd](error_code ec, size_t k) {
          rd->done = true;
          if (self->rtimer_) self->rtimer_->cancel();
          done(ec, k);
        });
      },
      {});
  if (parked) srv_->pool->Resume();
  body_wait_ns_ += SteadyNanos() - t0;
  if (ec && rd->timed_out) {
    body_failed_ = true;
    if constexpr (!kPlain) Broke();
    return base::Fail(base::Error(kErrSlowBody));
  }
  if (ec) {
    Broke();
    return base::Fail(base::Errorf("http: reading request body: {}", ec.message()));
  }
  body_bytes_ += static_cast<int64_t>(k);
  return k;
}

template <class Stream>
base::Result<size_t> Conn<Stream>::ReadBodyAt(uint64_t gen, char* buf, size_t n) {
  std::lock_guard lock(body_mu_);
  if (gen != gen_ || handler_done_) return base::Fail(base::Error(kErrBodyAfterHandler));
  return ReadBody(buf, n);
}

// body_mu_ held.
template <class Stream>
base::Result<size_t> Conn<Stream>::ReadBody(char* buf, size_t n) {
  if (body_done_ || n == 0) return size_t{0};
  if (body_bad_) return base::Fail(base::Error(kErrBadBody));
  if (body_failed_) return base::Fail(base::Error(kErrSlowBody));
  if (broken_) return base::Fail(kErrClientGone);
  if (expect_continue_ && !continue_sent_) {
    continue_sent_ = true;
    if (!response_started_ && !Send({"HTTP/1.1 100 Continue\r\n\r\n"})) return base::Fail(kErrClientGone);
  }
  if (!head_.chunked) {
    // A body of known length: bytes already buffered first, then
    // straight from the socket into the caller's buffer.
    size_t want = static_cast<size_t>(std::min<int64_t>(body_left_, static_cast<int64_t>(n)));
    size_t got = 0;
    if (buf_.size() > 0) {
      got = asio::buffer_copy(asio::buffer(buf, want), buf_.data());
      buf_.consume(got);
    } else {
      got = TRY(BodyRecv(asio::buffer(buf, want)));
    }
    body_left_ -= static_cast<int64_t>(got);
    if (body_left_ == 0) BodyDone();
    return got;
  }
  while (true) {
    if (buf_.size() > 0) {
      size_t produced = 0;
      size_t used = dec_->Feed(View(buf_), buf, n, &produced);
      buf_.consume(used);
      if (dec_->bad()) {
        body_bad_ = true;
        return base::Fail(base::Wrapf(base::Error(kErrBadBody), "http: malformed chunked body: {}", dec_->reason()));
      }
      if (dec_->done()) BodyDone();
      if (produced > 0) return produced;
      if (body_done_) return size_t{0};
    }
    auto k = TRY(BodyRecv(buf_.prepare(kReadChunk)));
    buf_.commit(k);
  }
}

template <class Stream>
void Conn<Stream>::BodyDone() {
  body_done_ = true;
  StartWatch();
}

// The rest of the body from buffered bytes and, on plain connections,
// what the socket holds right now; never waits.
template <class Stream>
bool Conn<Stream>::DrainBuffered() {
  std::lock_guard lock(body_mu_);
  if (body_bad_ || body_failed_ || broken_) return false;
  char scratch[16 * 1024];
  int64_t total = 0;
  while (!body_done_ && total <= kDiscardLimit) {
    if (buf_.size() == 0) {
      if constexpr (!kPlain) {
        return false;
      } else {
        ssize_t k = ::recv(fd_, buf_.prepare(kReadChunk).data(), kReadChunk, MSG_DONTWAIT);
        if (k <= 0) return false;
        buf_.commit(static_cast<size_t>(k));
      }
    }
    if (!head_.chunked) {
      size_t k = static_cast<size_t>(std::min<int64_t>(body_left_, static_cast<int64_t>(buf_.size())));
      buf_.consume(k);
      body_left_ -= static_cast<int64_t>(k);
      total += static_cast<int64_t>(k);
      if (body_left_ == 0) body_done_ = true;
      continue;
    }
    size_t produced = 0;
    size_t used = dec_->Feed(View(buf_), scratch, sizeof scratch, &produced);
    buf_.consume(used);
    total += static_cast<int64_t>(used);
    if (dec_->bad()) {
      body_bad_ = true;
      return false;
    }
    if (dec_->done()) body_done_ = true;
  }
  return body_done_;
}

// ---- the body's first bytes, read before the request goes to a worker ----

// How much of the request's body the strand reads first: all of a body up
// to the cap (a chunked one: to its end or the cap's worth); 0: none (no
// body, no cap, a longer declared one, which its handler may refuse by
// its length alone, or a chunked one announced with 100-continue).
template <class Stream>
size_t Conn<Stream>::PrefetchWant() const {
  const size_t cap = srv_->opt.body_prefetch_bytes;
  if (cap == 0 || (!head_.chunked && head_.content_length <= 0)) return 0;
  const auto len = static_cast<uint64_t>(head_.chunked ? cap : head_.content_length);
  if (len > cap) return 0;
  if (head_.chunked && HasToken(head_.header.Get("Expect"), "100-continue")) return 0;
  if (const auto& route = srv_->opt.body_prefetch_route) {
    std::string_view path = head_.target;
    if (!route(head_.method, path.substr(0, path.find('?')))) return 0;
  }
  return static_cast<size_t>(std::min<uint64_t>(len, cap));
}

// Whether buf_ holds what is read first: want bytes, or a chunked body's
// end (or a chunked body the handler will find malformed).
template <class Stream>
bool Conn<Stream>::PrefetchHas(size_t want) {
  if (buf_.size() >= want) return true;
  if (!head_.chunked) return false;
  if (!pre_dec_) {
    pre_dec_ = std::make_unique<ChunkDecoder>(srv_->opt.max_trailer_bytes);
    pre_seen_ = 0;
  }
  char scratch[16 * 1024];
  std::string_view in = View(buf_).substr(pre_seen_);
  while (!in.empty() && !pre_dec_->done() && !pre_dec_->bad()) {
    size_t produced = 0;
    size_t used = pre_dec_->Feed(in, scratch, sizeof scratch, &produced);
    if (used == 0 && produced == 0) break;
    in.remove_prefix(used);
    pre_seen_ += used;
  }
  return pre_dec_->done() || pre_dec_->bad();
}

// On the strand: the request goes to a worker once what PrefetchWant asks
// for is buffered, read here within the body's deadlines, so that waiting
// for a client's body holds no worker. Past them the handler runs with
// the body failed as too slow (it answers at once; a TLS connection ends).
template <class Stream>
void Conn<Stream>::Dispatch() {
  AssertStrand();
  state_ = State::kActive;
  const size_t want = PrefetchWant();
  if (want == 0 || PrefetchHas(want)) return ToWorker();
  prefetched_ = true;
  body_start_ns_ = SteadyNanos();
  body_wait_ns_ = 0;
  body_bytes_ = static_cast<int64_t>(buf_.size());
  if (!HasToken(head_.header.Get("Expect"), "100-continue")) return Prefetch(want);
  // The body fits: the client is asked for it now, not by the handler.
  early_continue_ = true;
  out_ = "HTTP/1.1 100 Continue\r\n\r\n";
  Expire(srv_->opt.write_timeout);
  asio::async_write(*stream_, asio::buffer(out_), [self = this->shared_from_this(), want](error_code ec, size_t) {
    self->Expire({});
    self->out_.clear();
    if (self->state_ == State::kClosed) return;
    if (ec) return self->Close();
    self->Prefetch(want);
  });
}

template <class Stream>
void Conn<Stream>::Prefetch(size_t want) {
  AssertStrand();
  auto d = BodyDeadline();
  if (!d) return PrefetchFailed();
  auto self = this->shared_from_this();
  auto rd = std::make_shared<TimedRead>();
  ArmReadTimer(*d, rd);
  const size_t room = head_.chunked ? kReadChunk : want - buf_.size();
  const int64_t t0 = SteadyNanos();
  stream_->async_read_some(buf_.prepare(room), [self, want, t0, rd](error_code ec, size_t n) {
    rd->done = true;
    if (self->rtimer_) self->rtimer_->cancel();
    self->body_wait_ns_ += SteadyNanos() - t0;
    if (self->state_ == State::kClosed) return;
    // Bytes that came as the deadline passed still count.
    if (ec && rd->timed_out) return self->PrefetchFailed();
    if (ec) return self->Close();
    self->buf_.commit(n);
    self->body_bytes_ += static_cast<int64_t>(n);
    if (self->PrefetchHas(want)) return self->ToWorker();
    self->Prefetch(want);
  });
}

template <class Stream>
void Conn<Stream>::PrefetchFailed() {
  if constexpr (!kPlain) return Close();  // a cancelled TLS read leaves the stream unusable
  prefetch_failed_ = true;
  ToWorker();
}

// Requests wait for a worker in turn by client address.
template <class Stream>
void Conn<Stream>::ToWorker() {
  srv_->pool->Post(ClientAddress(remote_), [self = this->shared_from_this()] { self->Serve(); });
}

}  // namespace tavmo::http
