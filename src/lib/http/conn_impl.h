// One HTTP connection: header reads and idle waits on its strand, the
// request on a worker thread. Internal to lib/http; included by one
// translation unit per stream type (conn_plain.cpp, conn_tls.cpp).
//
// Ownership: strand_only members are touched on the strand only, worker
// members by the worker serving the current request only; the hand-over
// between the two is a post (strand -> pool, worker -> strand), so both
// never run at once, except for the watch and the watchdog's posts, which
// read atomics and check state on the strand.
// "The strand" is the connection's event loop: one thread runs each loop,
// so whatever is posted to the connection's executor runs one at a time.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

#include <cassert>
#include <cstring>

#include "base/strings.h"
#include "lib/http/answer_writer.h"
#include "lib/http/hijack_impl.h"
#include "lib/http/io_wait_impl.h"
#include "lib/http/keepalive_impl.h"
#include "lib/http/parser.h"
#include "lib/http/server_impl.h"

namespace tavmo::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

constexpr size_t kReadChunk = 64 * 1024;
constexpr int64_t kDiscardLimit = 256 * 1024;   // unread request body drained for keep-alive
constexpr int64_t kWatchAfterNs = 50'000'000;   // handlers running longer get a client-gone watch
constexpr int64_t kLingerNs = 2'000'000;        // a worker's wait for the next request
constexpr size_t kLingerCloseBytes = 256 * 1024;  // read and dropped before closing after an answer
constexpr size_t kKeptAnswerBytes = 16 * 1024;    // a worker's answer buffer kept for its next answer
constexpr size_t kIdleReadBytes = 4096;           // first read after an idle keep-alive wait
constexpr size_t kInlinePendingCap = 4 << 20;     // answer bytes an inline handler may leave unsent

inline const base::Sentinel kErrBodyAfterHandler{"http: request body read after the handler returned"};
inline const base::Sentinel kErrBadBody{"http: malformed request body"};
inline const base::Sentinel kErrSlowBody{"http: request body too slow"};

inline PlainSocket& Socket(PlainSocket& s) { return s; }
inline tcp::socket& Socket(TLSStream& s) { return beast::get_lowest_layer(s).socket(); }

inline std::string_view View(const beast::flat_buffer& b) {
  return {static_cast<const char*>(b.data().data()), b.size()};
}

template <class Stream>
class Conn;

// The streaming request body; reads fail once its request is over.
template <class Stream>
class BodyReader final : public base::Reader {
 public:
  BodyReader(std::shared_ptr<Conn<Stream>> c, uint64_t gen) : c_(std::move(c)), gen_(gen) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return c_->ReadBodyAt(gen_, buf, n); }

 private:
  std::shared_ptr<Conn<Stream>> c_;
  uint64_t gen_;
};

template <class Stream>
class Conn final : public ConnBase, public ConnIO, public std::enable_shared_from_this<Conn<Stream>> {
 public:
  enum class State { kHandshake, kIdle, kHeader, kActive, kLinger, kClosed, kHijacked };
  static constexpr bool kPlain = std::is_same_v<Stream, PlainSocket>;
  using Op = std::function<void(std::function<void(error_code, size_t)>)>;

  Conn(std::shared_ptr<Server::Impl> srv, std::unique_ptr<Stream> stream, std::string remote, size_t loop)
      : srv_(std::move(srv)),
        ex_(srv_->loops[loop]->get_executor()),
        stream_(std::move(stream)),
        remote_(std::move(remote)),
        loop_(loop),
        fd_(Socket(*stream_).native_handle()) {}

  ~Conn() override {
    // Left unregistered when the I/O threads stopped before the hand-back.
    if (unwatched_ && fd_ >= 0) ::close(fd_);
  }

  // --- Strand side. ---------------------------------------------------------

  void Start() {
    asio::dispatch(ex_, [self = this->shared_from_this()] {
      if constexpr (kPlain) {
        self->ReadHeader();
      } else {
        self->state_ = State::kHandshake;
        self->Expire(self->srv_->opt.read_header_timeout);
        self->stream_->async_handshake(asio::ssl::stream_base::server, [self](error_code ec) {
          if (ec) return self->Close();
          self->ReadHeader();
        });
      }
    });
  }

  void ReadNext() {
    AssertStrand();
    if (state_ == State::kClosed) return;
    if (srv_->shutting_down && requests_ > 0) return LingerClose();
    if (buf_.size() == 0 && requests_ > 0) {
      if constexpr (kPlain) return IdleWait(false);
      if (buf_.capacity() > 16 * 1024) buf_.shrink_to_fit();
      state_ = State::kIdle;
      idle_ka_ = true;
      Expire(srv_->opt.idle_timeout);
      stream_->async_read_some(buf_.prepare(4096), [self = this->shared_from_this()](error_code ec, size_t n) {
        self->idle_ka_ = false;
        if (self->state_ == State::kClosed) return;
        if (ec) return self->Close();
        self->buf_.commit(n);
        self->ReadHeader();
      });
      return;
    }
    ReadHeader();
  }

  // Between requests on a plain connection: waits for the socket to become
  // readable without a buffer (an idle connection holds none), with the
  // idle timeout from the loop's idle list. Queuing the wait re-arms the
  // socket's registration (Asio's readiness waits are not speculative), so
  // bytes that are already there are reported too: right after an answer,
  // when the next request is rarely there yet, the socket is not read
  // first (read_first false); after a wake it is.
  void IdleWait(bool read_first = true) {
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
  int TryRead() {
    char tmp[kIdleReadBytes];
    ssize_t k;
    do {
      k = ::recv(fd_, tmp, sizeof tmp, MSG_DONTWAIT);
    } while (k < 0 && errno == EINTR);
    if (k < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : 0;
    if (k == 0) return 0;
    auto n = static_cast<size_t>(k);
    std::memcpy(buf_.prepare(n).data(), tmp, n);
    buf_.commit(n);
    return static_cast<int>(k);
  }

  void ReadHeader() {
    AssertStrand();
    state_ = State::kHeader;
    hp_ = std::make_unique<HeadParser>(srv_->opt.max_header_bytes, srv_->opt.max_header_field_bytes);
    Expire(srv_->opt.read_header_timeout);  // for the whole block
    ContinueHeader();
  }

  void ContinueHeader() {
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

  void OnHeader() {
    AssertStrand();
    Expire({});
    buf_.consume(hp_->used());
    head_ = std::move(hp_->head());
    hp_.reset();
    requests_++;
    state_ = State::kActive;
    if (CanServeInline()) return ServeInline();
    auto self = this->shared_from_this();
    // Requests wait for a worker in turn by client address.
    std::string_view lane = remote_;
    lane = lane.substr(0, lane.rfind(':'));
    srv_->pool->Post(lane, [self] { self->Serve(); });
  }

  // A request without a body for a route declared non-blocking, on a plain
  // connection: served here, on the I/O thread.
  bool CanServeInline() const {
    if constexpr (!kPlain) {
      return false;
    } else {
      const auto& route = srv_->opt.inline_route;
      if (!route || srv_->shutting_down || head_.chunked || head_.content_length > 0) return false;
      std::string_view path = head_.target;
      path = path.substr(0, path.find('?'));
      return route(head_.method, path, head_.header);
    }
  }

  void ServeInline() {
    AssertStrand();
    inline_ = true;
    ServeOne();
  }

  // After an inline answer: what the socket did not take goes out on the
  // strand with the write deadline, then the next request is read.
  void FinishInline(std::string tail, bool close, bool broken) {
    inline_ = false;
    gen_++;
    if (broken) return Close();
    if (!QueueInline({tail})) return Close();
    if (pending_.empty()) {
      if (close) return LingerClose();
      // The next request is read right here when it is not there yet
      // (the usual case); requests already buffered or arriving as fast
      // as they are answered go through the loop (bounded stack, fair to
      // other connections).
      if (buf_.size() > 0 || depth_ >= 4) {
        asio::post(ex_, [self = this->shared_from_this()] {
          if (self->state_ != State::kClosed) self->ReadNext();
        });
        return;
      }
      depth_++;
      ReadNext();
      depth_--;
      return;
    }
    out_ = std::move(pending_);
    pending_.clear();
    Expire(srv_->opt.write_timeout);
    asio::async_write(*stream_, asio::buffer(out_), [self = this->shared_from_this(), close](error_code ec, size_t) {
      self->out_.clear();
      self->AfterAnswer(ec, close);
    });
  }

  // Writes what the socket takes now, behind bytes already pending; keeps
  // the rest for FinishInline. False when broken or over the cap.
  bool QueueInline(std::initializer_list<std::string_view> parts) {
    if (pending_.empty()) {
      std::vector<asio::const_buffer> bufs;
      for (auto p : parts)
        if (!p.empty()) bufs.push_back(asio::buffer(p.data(), p.size()));
      if (DirectWrite(bufs)) return false;
      for (const auto& b : bufs) pending_.append(static_cast<const char*>(b.data()), b.size());
    } else {
      for (auto p : parts) pending_ += p;
    }
    return pending_.size() <= kInlinePendingCap;
  }

  void AfterAnswer(error_code ec, bool close) {
    if (state_ == State::kClosed) return;
    if (ec) return Close();
    if (close) return LingerClose();
    ReadNext();
  }

  void Reject(int status) {
    AssertStrand();
    state_ = State::kActive;
    out_ = ServerAnswer(status);
    Expire(std::chrono::seconds(5));
    asio::async_write(*stream_, asio::buffer(out_), [self = this->shared_from_this()](error_code ec, size_t) {
      if (ec) return self->Close();
      self->LingerClose();
    });
  }

  // Ends the connection after an answer: stops sending, then reads and
  // drops what the client still sends for a moment, so that closing with
  // unread bytes does not reset the connection before the client has read
  // the answer.
  void LingerClose() {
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
  void Discard() {
    buf_.clear();
    stream_->async_read_some(buf_.prepare(16 * 1024), [self = this->shared_from_this()](error_code ec, size_t n) {
      if (self->state_ == State::kClosed) return;
      if (ec || n >= self->linger_left_) return self->Close();
      self->linger_left_ -= n;
      self->Discard();
    });
  }

  void Close() {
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

  void CloseIfIdle() override {
    asio::post(ex_, [self = this->shared_from_this()] {
      auto st = self->state_;
      if (st == State::kIdle || st == State::kHandshake || st == State::kHeader || st == State::kLinger) self->Close();
    });
  }
  bool IdleKeepAlive() const override { return idle_ka_; }
  // The pending I/O took too long: the connection ends. A worker waiting
  // on it may be using the descriptor itself, so that one is woken and
  // failed without closing; the worker's hand-back closes.
  void DeadlinePassed() override {
    AssertStrand();
    if (state_ == State::kClosed || state_ == State::kHijacked) return;
    if (state_ == State::kActive && on_worker_) return CutUnderWorker();
    Close();
  }
  bool Closing() const override { return closing_; }
  size_t Loop() const override { return loop_; }

  void ForceClose() override {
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
  void CutUnderWorker() {
    std::lock_guard lock(reg_mu_);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    error_code ec;
    if (!unwatched_) Socket(*stream_).cancel(ec);
  }

  // While a worker waits on a plain connection for its next request, the
  // loop does not watch the socket: its registration is edge-triggered for
  // reading, so every request the worker reads would also wake the loop
  // for nothing. The worker takes the socket out of the loop before a
  // wait (once one has paid off) and keeps it out while it keeps the
  // connection; anything that needs the loop's I/O again (a body read, a
  // write the socket did not take, a watch, the hand-back) puts it back
  // first, on the strand.
  void Unwatch() {
    std::lock_guard lock(reg_mu_);
    if (unwatched_ || fd_ < 0 || !stream_) return;
    error_code ec;
    Socket(*stream_).release(ec);
    if (!ec) unwatched_ = true;
  }
  static void UnwatchHook(void* self) { static_cast<Conn*>(self)->Unwatch(); }
  // False when the socket could not be registered again (it is then
  // closed by Close as an unregistered one).
  bool Rewatch() {
    std::lock_guard lock(reg_mu_);
    return RewatchLocked();
  }
  bool RewatchLocked() {
    if (!unwatched_) return true;
    if (fd_ < 0 || !stream_) return false;
    error_code ec;
    Socket(*stream_).assign(srv_->protocol, fd_, ec);
    if (ec) return false;
    unwatched_ = false;
    return true;
  }

  void AbortWaits() override {
    std::lock_guard lock(wait_mu_);
    aborted_ = true;
    for (auto* w : waiters_) w->Set(asio::error::operation_aborted, 0);
  }

  // --- Worker side. ---------------------------------------------------------

  // Runs op on the strand with a deadline (zero: none) and waits for it.
  std::pair<error_code, size_t> Wait(Op op, base::Duration deadline) {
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

  void CancelRequest() {
    std::lock_guard lock(cancel_mu_);
    if (cancel_) cancel_();
  }
  void SetCancel(base::CancelFunc f) {
    std::lock_guard lock(cancel_mu_);
    cancel_ = std::move(f);
  }
  // Cancels the request's context and drops its cancel function; the call
  // runs outside the lock, as the context's callbacks may cancel again.
  void EndRequestContext() {
    base::CancelFunc f;
    {
      std::lock_guard lock(cancel_mu_);
      f.swap(cancel_);
    }
    if (f) f();
  }
  void Broke() {
    broken_ = true;
    CancelRequest();
  }

  // Writes what the socket takes at once, straight from the worker (plain
  // connections only); drops the written bytes from bufs.
  error_code DirectWrite(std::vector<asio::const_buffer>& bufs) {
    if constexpr (kPlain) {
      int fd = fd_;
      size_t first = 0;
      while (first < bufs.size()) {
        iovec iov[16];
        size_t n = 0;
        for (size_t i = first; i < bufs.size() && n < 16; i++) {
          if (bufs[i].size() == 0) continue;
          iov[n].iov_base = const_cast<void*>(bufs[i].data());
          iov[n].iov_len = bufs[i].size();
          n++;
        }
        if (n == 0) {
          first = bufs.size();
          break;
        }
        msghdr m{};
        m.msg_iov = iov;
        m.msg_iovlen = n;
        ssize_t k = ::sendmsg(fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (k < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
          return error_code(errno, boost::system::system_category());
        }
        auto left = static_cast<size_t>(k);
        while (first < bufs.size() && left >= bufs[first].size()) left -= bufs[first++].size();
        if (first < bufs.size()) bufs[first] += left;
      }
      bufs.erase(bufs.begin(), bufs.begin() + static_cast<ptrdiff_t>(first));
    }
    return {};
  }

  // An answer write: what the socket takes at once, the rest on the strand
  // with a progress deadline per write.
  bool Send(std::initializer_list<std::string_view> parts) override {
    if (broken_ || cut_) return false;
    if (inline_) {
      if (QueueInline(parts)) return true;
      Broke();
      return false;
    }
    AssertWorker();
    std::vector<asio::const_buffer> bufs;
    for (auto p : parts)
      if (!p.empty()) bufs.push_back(asio::buffer(p.data(), p.size()));
    if (DirectWrite(bufs)) {
      Broke();
      return false;
    }
    if (bufs.empty()) return true;
    auto [ec, n] = Wait(
        [this, &bufs](auto done) {
          asio::async_write(*stream_, bufs, [done](error_code ec, size_t n) { done(ec, n); });
        },
        srv_->opt.write_timeout);
    if (ec) {
      Broke();
      return false;
    }
    return true;
  }

  bool CanSendFile() const override { return kPlain && !inline_; }

  // File bytes straight from the page cache to the socket, from the worker;
  // waits for room with the write deadline, woken by a cut.
  bool SendFile(int fd, int64_t off, int64_t len) override {
    AssertWorker();
    if constexpr (!kPlain) {
      return false;
    } else {
      int sock = fd_;
      int fl = ::fcntl(sock, F_GETFL);
      if (fl >= 0 && !(fl & O_NONBLOCK)) ::fcntl(sock, F_SETFL, fl | O_NONBLOCK);
      auto pos = static_cast<off_t>(off);
      int64_t progress_ns = SteadyNanos();
      int64_t timeout_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(srv_->opt.write_timeout).count();
      while (len > 0) {
        if (broken_ || cut_ || srv_->stopped) break;
        ssize_t n = ::sendfile(sock, fd, &pos, static_cast<size_t>(std::min<int64_t>(len, 1 << 20)));
        if (n > 0) {
          len -= n;
          progress_ns = SteadyNanos();
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;  // file ended early, or the socket failed
        if (timeout_ns > 0 && SteadyNanos() - progress_ns > timeout_ns) break;
        {
          std::lock_guard lock(wait_mu_);
          if (aborted_) break;
        }
        pollfd p{sock, POLLOUT, 0};
        ::poll(&p, 1, 200);
      }
      if (len == 0) return true;
      Broke();
      return false;
    }
  }

  // The deadline of the next body read: the progress timeout, the body's
  // total deadline and the time the minimum rate still allows.
  base::Result<base::Duration> BodyDeadline() {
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

  // Reads from the client into dst for the body; counts the time waited.
  // A read past its deadline is cancelled, not the connection closed, so
  // the handler can still answer (plain connections; TLS ones end).
  base::Result<size_t> BodyRecv(asio::mutable_buffer dst) {
    auto d = BodyDeadline();
    if (!d) {
      body_failed_ = true;
      return base::Fail(d.error());
    }
    int64_t t0 = SteadyNanos();
    auto timed_out = std::make_shared<std::atomic<bool>>(false);
    auto [ec, k] = Wait(
        [this, dst, d = *d, timed_out](auto done) {
          auto self = this->shared_from_this();
          if (d.count() > 0) {
            if (!rtimer_) rtimer_ = std::make_unique<asio::steady_timer>(ex_);
            rtimer_->expires_after(d);
            rtimer_->async_wait([self, timed_out](error_code ec) {
              if (ec || self->state_ != State::kActive || !self->stream_) return;
              *timed_out = true;
              error_code e;
              Socket(*self->stream_).cancel(e);
            });
          }
          stream_->async_read_some(dst, [self, done](error_code ec, size_t k) {
            if (self->rtimer_) self->rtimer_->cancel();
            done(ec, k);
          });
        },
        {});
    body_wait_ns_ += SteadyNanos() - t0;
    if (ec && *timed_out) {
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

  base::Result<size_t> ReadBodyAt(uint64_t gen, char* buf, size_t n) {
    std::lock_guard lock(body_mu_);
    if (gen != gen_ || handler_done_) return base::Fail(base::Error(kErrBodyAfterHandler));
    return ReadBody(buf, n);
  }

  // body_mu_ held.
  base::Result<size_t> ReadBody(char* buf, size_t n) {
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

  void BodyDone() {
    body_done_ = true;
    StartWatch();
  }

  // The rest of the body from buffered bytes and, on plain connections,
  // what the socket holds right now; never waits.
  bool DrainBuffered() override {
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

  bool ShuttingDown() const override { return srv_->shutting_down; }

  // Watches for the client closing its side while the handler runs; armed
  // through the watchdog once the handler has run for kWatchAfterNs.
  void StartWatch() { watch_wanted_ = true; }
  void Tick(int64_t now_ns) override {
    int64_t started = started_ns_.load(std::memory_order_relaxed);
    if (started == 0 || now_ns - started < kWatchAfterNs || !watch_wanted_) return;
    if (watch_posted_.exchange(true)) return;
    asio::post(ex_, [self = this->shared_from_this(), gen = gen_.load()] { self->ArmWatch(gen); });
  }
  void ArmWatch(uint64_t gen) {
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

  void Serve() {
    on_worker_ = true;
    while (ServeOne()) {
    }
  }
  bool ServeOne();
  bool NextOnWorker();
  // On the strand after a request: cancels the watch, starts the next.
  void HandBack(std::function<void()> fn) {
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

  // Takes the stream away from the server (on the worker thread).
  base::Result<std::unique_ptr<HijackedConn>> TakeOver() override {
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
          Expire({});
          if constexpr (kPlain) {
            hc->stream = std::make_unique<PlainStream>(tcp::socket(std::move(*stream_)));
            stream_.reset();
          } else {
            hc->stream = std::move(stream_);
          }
          fd_ = -1;
          state_ = State::kHijacked;
          done({}, 0);
        },
        {});
    if (ec) return base::Fail(kErrClientGone);
    hijacked_ = true;
    // The thread now belongs to the taken-over connection: it no longer
    // counts toward the worker cap.
    srv_->pool->Detach();
    srv_->RemoveBusy(this);
    std::tie(hc->ctx, hc->lease) = srv_->TrackHijack();
    srv_->Remove(this->shared_from_this());
    return hc;
  }

 private:
  // The deadline of the I/O that follows (zero: none), on the strand.
  void Expire(base::Duration d) { srv_->SetDeadline(loop_, this, d); }
  bool OnStrand() const { return ex_.running_in_this_thread(); }
  void AssertStrand() const { assert(OnStrand()); }
  void AssertWorker() const { assert(!OnStrand()); }

 public:
  std::shared_ptr<Server::Impl> srv_;
  asio::io_context::executor_type ex_;  // the loop's; stream_ moves away on hijack
  std::unique_ptr<Stream> stream_;
  std::string remote_;
  size_t loop_;  // the event loop serving this connection
  // The socket's descriptor (-1 once closed or taken over); used as it is
  // by workers and while the socket is out of the loop (unwatched_).
  std::atomic<int> fd_;
  std::mutex reg_mu_;       // the socket's registration with the loop
  bool unwatched_ = false;  // reg_mu_: taken out of the loop by a worker
  bool waits_pay_ = false;  // worker: the last wait for a next request got it
  beast::flat_buffer buf_;
  std::unique_ptr<HeadParser> hp_;  // while a header block is read
  RequestHead head_;
  State state_ = State::kIdle;  // strand
  std::atomic<bool> idle_ka_{false};
  std::atomic<bool> closing_{false};
  std::atomic<bool> cut_{false};  // closed by the server: nothing more is sent
  std::atomic<bool> on_worker_{false};
  uint64_t requests_ = 0;
  std::string out_;
  size_t linger_left_ = 0;
  std::unique_ptr<asio::steady_timer> rtimer_;  // strand: body read deadlines
  uint64_t idle_gen_ = 0;                     // strand: the idle wait in force
  bool inline_ = false;                       // strand: serving the current request itself
  int depth_ = 0;                             // strand: inline answers on the stack
  std::string pending_;                       // strand: inline answer bytes not yet sent

  // Per request (worker side unless noted).
  std::atomic<uint64_t> gen_{0};
  std::atomic<int64_t> started_ns_{0};
  std::atomic<bool> watch_wanted_{false};
  std::atomic<bool> watch_posted_{false};
  std::mutex cancel_mu_;
  base::CancelFunc cancel_;
  std::mutex body_mu_;  // body reads (a handler may read from another thread)
  std::unique_ptr<ChunkDecoder> dec_;  // chunked bodies only
  int64_t body_left_ = 0;
  int64_t body_start_ns_ = 0;
  int64_t body_wait_ns_ = 0;
  int64_t body_bytes_ = 0;
  std::atomic<bool> handler_done_{false};
  bool watching_ = false;  // strand
  bool hijacked_ = false;

  std::mutex wait_mu_;
  std::vector<Waiter*> waiters_;
  bool aborted_ = false;
};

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
  body_failed_ = false;
  body_left_ = head_.chunked ? -1 : std::max<int64_t>(head_.content_length, 0);
  if (head_.chunked) dec_ = std::make_unique<ChunkDecoder>(srv_->opt.max_trailer_bytes);
  else dec_.reset();
  body_start_ns_ = SteadyNanos();
  body_wait_ns_ = 0;
  body_bytes_ = 0;
  expect_continue_ = HasToken(r.header.Get("Expect"), "100-continue") && !body_done_;
  continue_sent_ = false;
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
        srv_->opt.handler(w, r);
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
      w.Finish(tail, close);
    }
    if (w.hijacked()) {
      EndRequestContext();
      on_worker_ = false;
      return false;
    }
  }
  handler_done_ = true;
  EndRequestContext();
  bool broken = broken_ || cut_;
  broken_ = false;
  if (inline_) {
    FinishInline(std::move(tail), close, broken);
    return false;
  }
  if constexpr (kPlain) {
    // Plain keep-alive: write the answer from here and, when it all went
    // out, read the next request here too.
    if (!broken && !close && !watch_posted_ && !srv_->shutting_down) {
      std::vector<asio::const_buffer> bufs{asio::buffer(tail)};
      if (DirectWrite(bufs)) {
        broken = true;
      } else if (bufs.empty()) {
        if (tail.capacity() <= kKeptAnswerBytes) t_answer = std::move(tail);
        // While other requests wait for a worker, this connection's next
        // one takes its turn with them.
        if (!srv_->pool->Backlogged()) return NextOnWorker();
        HandBack([self] { self->ReadNext(); });
        return false;
      } else {
        tail.erase(0, tail.size() - bufs[0].size());
      }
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

template <class Stream>
std::shared_ptr<ConnBase> StartConn(const std::shared_ptr<Server::Impl>& srv, std::unique_ptr<Stream> s,
                                    std::string remote, size_t loop) {
  auto c = std::make_shared<Conn<Stream>>(srv, std::move(s), std::move(remote), loop);
  {
    std::lock_guard lock(srv->mu);
    srv->conns.insert(c);
  }
  c->Start();
  return c;
}

}  // namespace tavmo::http
