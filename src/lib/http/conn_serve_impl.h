// Serving a request: the handler on a worker (or inline on the strand),
// the next request read on the worker, the hand-back to the strand, the
// client-gone watch, cancellation and taking the connection over.
// Internal to lib/http; see conn_impl.h.
#pragma once

#include "base/noblock.h"
#include "lib/http/conn_impl.h"

namespace tavmo::http {

template <class Stream>
void Conn<Stream>::Serve() {
  on_worker_ = true;
  while (ServeOne()) {
  }
}

template <class Stream>
bool Conn<Stream>::ServeOne() {
  if (!inline_) AssertWorker();
  auto self = this->shared_from_this();
  Request r;
  r.method = std::move(head_.method);
  r.request_uri = std::move(head_.target);
  r.proto_major = head_.major;
  r.proto_minor = head_.minor;
  if (r.proto_major != 1 || r.proto_minor != 1) r.proto = fmt::format("HTTP/{}.{}", r.proto_major, r.proto_minor);
  r.header = std::move(head_.header);
  r.remote_addr = remote_;
  r.tls = !kPlain;
  bool bad = false;
  auto u = base::ParseRequestURI(r.request_uri);
  if (!u) {
    bad = true;
  } else {
    r.url = std::move(*u);
    r.host = !r.url.host.empty() ? r.url.host : r.header.Get("Host");
    r.url.scheme.clear();
    r.url.host.clear();
    r.url.has_user = false;
  }
  r.content_length = head_.chunked ? -1 : std::max<int64_t>(head_.content_length, 0);

  gen_++;
  watch_wanted_ = false;
  watch_posted_ = false;
  body_done_ = !head_.chunked && head_.content_length <= 0;
  body_bad_ = false;
  body_failed_ = prefetch_failed_;
  body_left_ = head_.chunked ? -1 : std::max<int64_t>(head_.content_length, 0);
  if (head_.chunked) dec_ = std::make_unique<ChunkDecoder>(srv_->opt.max_trailer_bytes);
  else dec_.reset();
  if (!prefetched_) {
    body_start_ns_ = SteadyNanos();
    body_wait_ns_ = 0;
    body_bytes_ = 0;
  }
  expect_continue_ = HasToken(r.header.Get("Expect"), "100-continue") && !body_done_;
  continue_sent_ = early_continue_;
  prefetched_ = early_continue_ = prefetch_failed_ = false;
  pre_dec_.reset();
  response_started_ = false;
  handler_done_ = false;
  auto [ctx, cancel] = base::WithCancel(srv_->loop_roots[loop_]);
  SetCancel(std::move(cancel));
  r.SetContext(ctx);
  // A request without a body keeps the shared empty one.
  if (!body_done_) r.SetBody(std::make_shared<BodyReader<Stream>>(self, gen_.load()));

  // A worker builds its answers in a buffer it keeps between requests, so
  // an answer that goes out at once costs no allocation.
  static thread_local std::string t_answer;
  std::string tail;
  if (!inline_) tail = std::move(t_answer);
  tail.clear();
  bool close = true;
  // An inline handler that meets a wait (base/noblock.h) before its answer
  // began is run again on a worker.
  bool again = false;
  {
    AnswerWriter w(*this, r, head_.conn_close, head_.conn_keep_alive);
    if (bad) {
      tail = ServerAnswer(400);
    } else {
      if (body_done_) StartWatch();
      // Inline handlers are short: the watchdog does not visit them.
      if (!inline_) srv_->AddBusy(this);
      started_ns_ = SteadyNanos();
      try {
        base::NoBlockScope noblock(inline_);
        srv_->opt.handler(w, r);
      } catch (const base::WouldBlock&) {
        if (inline_ && !response_started_) {
          again = true;
        } else {
          srv_->opt.logger.Error("http: a handler waited on a thread that must not wait", {{"peer", remote_}});
          w.Abort();
        }
      } catch (const std::exception& e) {
        srv_->opt.logger.Error("http: panic serving", {{"peer", remote_}, {"err", std::string(e.what())}});
        if (!response_started_) {
          w.Header().Clear();
          w.Header().Set("Content-Type", "text/plain; charset=utf-8");
          w.WriteHeader(500);
          (void)w.Write("Internal Server Error\n");
        } else {
          w.Abort();
        }
      } catch (...) {
        srv_->opt.logger.Error("http: panic serving", {{"peer", remote_}});
        w.Abort();
      }
      started_ns_ = 0;
      if (!w.hijacked() && !inline_) srv_->RemoveBusy(this);
      // A body reader kept past the handler fails from here on; one still
      // reading is woken by cutting its wait.
      handler_done_ = true;
      std::unique_lock body_lock(body_mu_, std::try_to_lock);
      if (!body_lock.owns_lock()) {
        asio::post(ex_, [self] {
          std::lock_guard lock(self->reg_mu_);
          error_code ec;
          if (self->stream_ && !self->unwatched_) Socket(*self->stream_).cancel(ec);
        });
        body_lock.lock();
      }
      body_lock.unlock();
      if (!again) w.Finish(tail, close);
    }
    if (w.hijacked()) {
      EndRequestContext();
      on_worker_ = false;
      return false;
    }
  }
  handler_done_ = true;
  EndRequestContext();
  if (again) {
    // The request as it was read (the chain works on copies of it).
    head_.method = std::move(r.method);
    head_.target = std::move(r.request_uri);
    head_.header = std::move(r.header);
    inline_ = false;
    gen_++;
    Dispatch();
    return false;
  }
  bool broken = broken_ || cut_;
  broken_ = false;
  if (inline_) {
    FinishInline(std::move(tail), close, broken);
    return false;
  }
  // Keep-alive: write the answer from here and, when it all went out on
  // a plain connection, read the next request here too.
  if (!broken && !close && !watch_posted_ && !srv_->shutting_down) {
    std::vector<asio::const_buffer> bufs{asio::buffer(tail)};
    if (DirectWrite(bufs)) {
      broken = true;
    } else if (bufs.empty()) {
      if (tail.capacity() <= kKeptAnswerBytes) t_answer = std::move(tail);
      // While other requests wait for a worker, this connection's next
      // one takes its turn with them.
      if constexpr (kPlain) {
        if (!srv_->pool->Backlogged()) return NextOnWorker();
      }
      HandBack([self] { self->ReadNext(); });
      return false;
    } else {
      tail.erase(0, tail.size() - bufs[0].size());
    }
  }
  out_ = std::move(tail);
  HandBack([self, close, broken] {
    if (broken) return self->Close();
    auto after = [self, close](error_code ec, size_t) { self->AfterAnswer(ec, close); };
    if (self->out_.empty()) return after({}, 0);
    self->Expire(self->srv_->opt.write_timeout);
    asio::async_write(*self->stream_, asio::buffer(self->out_), after);
  });
  return false;
}

// After an answer went out in full on a plain connection: the next
// request's header from buffered bytes or bytes arriving within
// kLingerNs. True with it parsed; otherwise the connection goes back to
// the strand.
template <class Stream>
bool Conn<Stream>::NextOnWorker() {
  auto self = this->shared_from_this();
  if (srv_->shutting_down) {
    HandBack([self] { self->ReadNext(); });
    return false;
  }
  hp_ = std::make_unique<HeadParser>(srv_->opt.max_header_bytes, srv_->opt.max_header_field_bytes);
  // The socket leaves the loop once a wait has paid off: a client slower
  // than the wait would only move it out and back each time.
  KeepAliveWait kw{srv_->lingering[loop_].n, srv_->max_lingering, srv_->shutting_down, kLingerNs,
                   waits_pay_ ? &Conn::UnwatchHook : nullptr, this};
  auto st = ReadNextHeader(fd_, buf_, *hp_, requests_ >= 2, kw);
  if (kw.waited) waits_pay_ = st == NextHeader::kParsed;
  switch (st) {
    case NextHeader::kParsed:
      buf_.consume(hp_->used());
      head_ = std::move(hp_->head());
      hp_.reset();
      requests_++;
      // A body still to come is waited for on the strand, not here.
      if (size_t want = PrefetchWant(); want > 0 && !PrefetchHas(want)) {
        HandBack([self] { self->Dispatch(); });
        return false;
      }
      return true;
    case NextHeader::kBad:
      HandBack([self] { self->Reject(self->hp_->status()); });
      return false;
    case NextHeader::kClosed:
      HandBack([self] { self->Close(); });
      return false;
    case NextHeader::kNothing:
      hp_.reset();
      HandBack([self] { self->ReadNext(); });
      return false;
    case NextHeader::kPartial:
      // A header begun but not complete: go on reading it with this parser.
      HandBack([self] {
        self->Expire(self->srv_->opt.read_header_timeout);
        self->ContinueHeader();
      });
      return false;
  }
  return false;
}

// On the strand after a request: cancels the watch, starts the next.
template <class Stream>
void Conn<Stream>::HandBack(std::function<void()> fn) {
  on_worker_ = false;
  if (srv_->stopped) return;
  asio::post(ex_, [self = this->shared_from_this(), fn = std::move(fn)] {
    if (self->state_ == State::kClosed) return;
    if (!self->Rewatch()) return self->Close();
    error_code ec;
    if (self->watching_) Socket(*self->stream_).cancel(ec);
    self->gen_++;
    fn();
  });
}

// Runs op on the strand with a deadline (zero: none) and waits for it.
template <class Stream>
std::pair<error_code, size_t> Conn<Stream>::Wait(Op op, base::Duration deadline) {
  AssertWorker();
  auto w = std::make_shared<Waiter>();
  {
    std::lock_guard lock(wait_mu_);
    if (aborted_ || srv_->stopped) return {asio::error::operation_aborted, 0};
    waiters_.push_back(w.get());
  }
  asio::post(ex_, [self = this->shared_from_this(), w, op = std::move(op), deadline] {
    if (self->state_ == State::kClosed || !self->stream_) return w->Set(asio::error::operation_aborted, 0);
    if (!self->Rewatch()) return w->Set(asio::error::bad_descriptor, 0);
    // The deadline runs while the operation is pending, not after.
    self->Expire(deadline);
    op([self, w](error_code ec, size_t n) {
      self->Expire({});
      w->Set(ec, n);
    });
  });
  auto r = w->Wait();
  std::lock_guard lock(wait_mu_);
  std::erase(waiters_, w.get());
  return r;
}

// While a worker waits on a plain connection for its next request, the
// loop does not watch the socket: its registration is edge-triggered for
// reading, so every request the worker reads would also wake the loop
// for nothing. The worker takes the socket out of the loop before a
// wait (once one has paid off) and keeps it out while it keeps the
// connection; anything that needs the loop's I/O again (a body read, a
// write the socket did not take, a watch, the hand-back) puts it back
// first, on the strand.
template <class Stream>
void Conn<Stream>::Unwatch() {
  std::lock_guard lock(reg_mu_);
  if (unwatched_ || fd_ < 0 || !stream_) return;
  error_code ec;
  Socket(*stream_).release(ec);
  if (!ec) unwatched_ = true;
}

// False when the socket could not be registered again (it is then
// closed by Close as an unregistered one).
template <class Stream>
bool Conn<Stream>::Rewatch() {
  std::lock_guard lock(reg_mu_);
  return RewatchLocked();
}

template <class Stream>
bool Conn<Stream>::RewatchLocked() {
  if (!unwatched_) return true;
  if (fd_ < 0 || !stream_) return false;
  error_code ec;
  Socket(*stream_).assign(srv_->protocol, fd_, ec);
  if (ec) return false;
  unwatched_ = false;
  return true;
}

template <class Stream>
void Conn<Stream>::Tick(int64_t now_ns) {
  int64_t started = started_ns_.load(std::memory_order_relaxed);
  if (started == 0 || now_ns - started < kWatchAfterNs || !watch_wanted_) return;
  if (watch_posted_.exchange(true)) return;
  asio::post(ex_, [self = this->shared_from_this(), gen = gen_.load()] { self->ArmWatch(gen); });
}

template <class Stream>
void Conn<Stream>::ArmWatch(uint64_t gen) {
  AssertStrand();
  std::lock_guard lock(reg_mu_);
  if (gen != gen_ || state_ != State::kActive || handler_done_ || !RewatchLocked()) return;
  watching_ = true;
  Socket(*stream_).async_wait(tcp::socket::wait_read, [self = this->shared_from_this(), gen](error_code ec) {
    self->watching_ = false;
    if (gen != self->gen_ || self->handler_done_ || self->state_ != State::kActive) return;
    if (ec == asio::error::operation_aborted) return;
    if (!ec) {
      char c;
      ssize_t r = ::recv(self->fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (r > 0) return;  // the next request (or TLS data): nothing to tell
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return self->ArmWatch(gen);
    }
    self->Broke();
  });
}

template <class Stream>
void Conn<Stream>::CancelRequest() {
  std::lock_guard lock(cancel_mu_);
  if (cancel_) cancel_();
}

template <class Stream>
void Conn<Stream>::SetCancel(base::CancelFunc f) {
  std::lock_guard lock(cancel_mu_);
  cancel_ = std::move(f);
}

// Cancels the request's context and drops its cancel function; the call
// runs outside the lock, as the context's callbacks may cancel again.
template <class Stream>
void Conn<Stream>::EndRequestContext() {
  base::CancelFunc f;
  {
    std::lock_guard lock(cancel_mu_);
    f.swap(cancel_);
  }
  if (f) f();
}

template <class Stream>
void Conn<Stream>::Broke() {
  broken_ = true;
  CancelRequest();
}

// Takes the stream away from the server (on the worker thread).
template <class Stream>
base::Result<std::unique_ptr<HijackedConn>> Conn<Stream>::TakeOver(bool keep_thread) {
  if (inline_) return base::Fail(kErrNotSupported);  // only handlers on workers may take the connection
  AssertWorker();
  auto hc = std::make_unique<HijackedConn>();
  auto [ec, n] = Wait(
      [this, &hc](auto done) {
        error_code e;
        if (watching_) Socket(*stream_).cancel(e);
        auto data = buf_.data();
        asio::buffer_copy(hc->buffer.prepare(data.size()), data);
        hc->buffer.commit(data.size());
        buf_.consume(buf_.size());
        // The connection object lives as long as the handler that took it
        // over: its read buffer goes now.
        buf_.shrink_to_fit();
        Expire({});
        if constexpr (kPlain) {
          hc->stream = std::make_unique<PlainStream>(tcp::socket(std::move(*stream_)));
          stream_.reset();
        } else {
          // The session goes along: it reads and writes the same descriptor.
          auto& sock = stream_->next_layer();
          hc->stream = std::make_unique<TLSStream>(beast::tcp_stream(tcp::socket(std::move(sock))), stream_->release());
          stream_.reset();
        }
        fd_ = -1;
        state_ = State::kHijacked;
        done({}, 0);
      },
      {});
  if (ec) return base::Fail(kErrClientGone);
  hijacked_ = true;
  // The thread now belongs to the taken-over connection: it no longer
  // counts toward the worker cap (unless the connection goes on on a loop).
  if (!keep_thread) srv_->pool->Detach();
  srv_->RemoveBusy(this);
  std::tie(hc->ctx, hc->lease) = srv_->TrackHijack();
  srv_->Remove(this->shared_from_this());
  return hc;
}

}  // namespace tavmo::http
