#include "lib/http/server.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <condition_variable>
#include <ctime>
#include <deque>
#include <unordered_set>

#include "base/strings.h"
#include "lib/http/hijack_impl.h"
#include "lib/http/sniff.h"

namespace tavmo::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr size_t kFirstBufferBytes = 4096;   // answer bytes held before choosing the framing
constexpr size_t kPendingBytes = 16 * 1024;  // small writes gathered after that
constexpr size_t kReadChunk = 64 * 1024;
constexpr int64_t kDiscardLimit = 256 * 1024;  // unread request body drained for keep-alive
constexpr int64_t kWatchAfterNs = 50'000'000;  // handlers running longer get a client-gone watch
// After an answer on a busy keep-alive connection the worker waits this
// long for the next request itself before handing the connection back.
constexpr int64_t kLingerNs = 2'000'000;

// ---------------------------------------------------------------------------
// Worker threads with small stacks; they grow on demand and retire when
// idle.
class WorkerPool {
 public:
  WorkerPool(int max_workers, size_t stack) : max_(std::max(1, max_workers)), stack_(stack) {}

  void Post(std::function<void()> fn) {
    std::unique_lock lock(mu_);
    q_.push_back(std::move(fn));
    if (idle_ > 0) {
      cv_.notify_one();
      return;
    }
    if (threads_ < max_) Spawn();
  }

  void Stop() {
    std::unique_lock lock(mu_);
    stop_ = true;
    cv_.notify_all();
    done_cv_.wait(lock, [&] { return threads_ == 0; });
  }

  int Threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  void Spawn() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack_);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    threads_++;
    if (pthread_create(&t, &attr, &WorkerPool::Main, this) != 0) threads_--;
    pthread_attr_destroy(&attr);
  }
  static void* Main(void* self) {
    static_cast<WorkerPool*>(self)->Loop();
    return nullptr;
  }
  void Loop() {
    std::unique_lock lock(mu_);
    while (true) {
      if (q_.empty()) {
        if (stop_) break;
        idle_++;
        bool woke = cv_.wait_for(lock, std::chrono::seconds(30), [&] { return stop_ || !q_.empty(); });
        idle_--;
        if (!woke && threads_ > 4) break;
        continue;
      }
      auto fn = std::move(q_.front());
      q_.pop_front();
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
    }
    threads_--;
    done_cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_, done_cv_;
  std::deque<std::function<void()>> q_;
  int idle_ = 0, threads_ = 0;
  int max_;
  size_t stack_;
  bool stop_ = false;
};

std::string DateNow() {
  thread_local std::time_t last = 0;
  thread_local char buf[64];
  std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    last = now;
  }
  return buf;
}

bool BodyAllowed(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

bool HeaderHasToken(std::string_view v, std::string_view token) {
  for (const auto& part : base::Split(v, ",")) {
    if (base::EqualFold(base::TrimSpace(part), token)) return true;
  }
  return false;
}

std::string RemoteAddr(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string() + ":" +
                                  std::to_string(ep.port());
    return "[" + v6.to_string() + "]:" + std::to_string(ep.port());
  }
  return a.to_string() + ":" + std::to_string(ep.port());
}

}  // namespace

// ---------------------------------------------------------------------------

class ConnBase {
 public:
  virtual ~ConnBase() = default;
  virtual void CloseIfIdle() = 0;
  virtual void ForceClose() = 0;
  // Called by the watchdog: starts watching for the client leaving once a
  // handler has run for a while (short requests never pay for it).
  virtual void Tick(int64_t now_ns) = 0;
};

static int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Server::Impl {
  ServerOptions opt;
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  tcp::acceptor acceptor{asio::make_strand(ioc)};
  std::unique_ptr<asio::ssl::context> ssl;
  std::vector<std::thread> io_threads;
  std::shared_ptr<WorkerPool> pool;
  int port = 0;
  std::string host;

  std::mutex mu;
  std::condition_variable conns_cv;
  std::unordered_set<std::shared_ptr<ConnBase>> conns;
  bool accept_paused = false;
  std::atomic<bool> shutting_down{false};
  // Workers waiting on a connection for its next request, and their cap.
  std::atomic<int> lingering{0};
  int max_lingering = 8;
  bool closed = false;
  bool started = false;
  std::thread watchdog;
  std::condition_variable watchdog_cv;

  void Watchdog() {
    std::unique_lock lock(mu);
    while (!closed) {
      watchdog_cv.wait_for(lock, std::chrono::milliseconds(25));
      int64_t now = SteadyNanos();
      for (const auto& c : conns) c->Tick(now);
    }
  }

  void Accept();
  void OnAccepted(tcp::socket sock);
  void Remove(const std::shared_ptr<ConnBase>& c) {
    bool resume = false;
    {
      std::lock_guard lock(mu);
      conns.erase(c);
      if (accept_paused && (opt.max_connections == 0 || conns.size() < opt.max_connections) && !shutting_down) {
        accept_paused = false;
        resume = true;
      }
      conns_cv.notify_all();
    }
    if (resume) asio::post(acceptor.get_executor(), [this] { Accept(); });
  }
};

namespace {

template <class Stream>
tcp::socket& Socket(Stream& s) {
  return beast::get_lowest_layer(s).socket();
}

template <class Stream>
class Conn;

// The streaming request body.
template <class Stream>
class BodyReader final : public base::Reader {
 public:
  explicit BodyReader(std::shared_ptr<Conn<Stream>> c) : c_(std::move(c)) {}
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::shared_ptr<Conn<Stream>> c_;
};

template <class Stream>
class Writer;

template <class Stream>
class Conn final : public ConnBase, public std::enable_shared_from_this<Conn<Stream>> {
 public:
  enum class State { kHandshake, kIdle, kHeader, kActive, kClosed, kHijacked };

  Conn(Server::Impl* srv, std::unique_ptr<Stream> stream, std::string remote)
      : srv_(srv), stream_(std::move(stream)), remote_(std::move(remote)) {}

  void Start() {
    if constexpr (std::is_same_v<Stream, TLSStream>) {
      state_ = State::kHandshake;
      beast::get_lowest_layer(*stream_).expires_after(srv_->opt.read_header_timeout);
      stream_->async_handshake(asio::ssl::stream_base::server,
                               [self = this->shared_from_this()](error_code ec) {
                                 if (ec) return self->Close();
                                 self->ReadNext();
                               });
    } else {
      ReadNext();
    }
  }

  // Runs on the strand.
  void ReadNext() {
    if (state_ == State::kClosed) return;
    if (srv_->shutting_down && requests_ > 0) return Close();
    if (buf_.size() == 0 && requests_ > 0) {
      if (buf_.capacity() > 16 * 1024) buf_.shrink_to_fit();
      state_ = State::kIdle;
      beast::get_lowest_layer(*stream_).expires_after(srv_->opt.idle_timeout);
      stream_->async_read_some(buf_.prepare(4096), [self = this->shared_from_this()](error_code ec, size_t n) {
        if (ec) return self->Close();
        self->buf_.commit(n);
        self->ReadHeader();
      });
      return;
    }
    ReadHeader();
  }

  void ReadHeader() {
    state_ = State::kHeader;
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(std::min<size_t>(srv_->opt.max_header_bytes, UINT32_MAX)));
    parser_->body_limit(boost::none);
    beast::get_lowest_layer(*stream_).expires_after(srv_->opt.read_header_timeout);
    bhttp::async_read_header(*stream_, buf_, *parser_, [self = this->shared_from_this()](error_code ec, size_t) {
      self->OnHeader(ec);
    });
  }

  void OnHeader(error_code ec) {
    if (state_ == State::kClosed) return;
    if (ec) {
      if (ec == bhttp::error::header_limit) return Reject(431, "Request Header Fields Too Large");
      if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout ||
          ec == asio::error::operation_aborted || ec == asio::error::connection_reset)
        return Close();
      return Reject(400, "Bad Request");
    }
    beast::get_lowest_layer(*stream_).expires_never();
    requests_++;
    state_ = State::kActive;
    auto self = this->shared_from_this();
    srv_->pool->Post([self] { self->Serve(); });
  }

  void Reject(int code, std::string_view text) {
    out_ = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{} {}",
                       code, text, code, text);
    beast::get_lowest_layer(*stream_).expires_after(std::chrono::seconds(5));
    asio::async_write(*stream_, asio::buffer(out_),
                      [self = this->shared_from_this()](error_code, size_t) { self->Close(); });
  }

  void Close() {
    if (state_ == State::kClosed) return;
    bool hijacked = state_ == State::kHijacked;
    state_ = State::kClosed;
    if (!hijacked) {
      error_code ec;
      Socket(*stream_).shutdown(tcp::socket::shutdown_both, ec);
      Socket(*stream_).close(ec);
    }
    srv_->Remove(this->shared_from_this());
  }

  void CloseIfIdle() override {
    asio::post(stream_->get_executor(), [self = this->shared_from_this()] {
      if (self->state_ == State::kIdle || self->state_ == State::kHandshake) self->Close();
    });
  }
  void ForceClose() override {
    CancelRequest();
    asio::post(stream_->get_executor(), [self = this->shared_from_this()] {
      if (self->state_ == State::kHijacked) return;
      error_code ec;
      if (self->state_ == State::kActive) {
        // The worker may be using the descriptor itself: wake and fail it
        // without closing; the worker's hand-back closes.
        Socket(*self->stream_).shutdown(tcp::socket::shutdown_both, ec);
        Socket(*self->stream_).cancel(ec);
        return;
      }
      Socket(*self->stream_).close(ec);
      self->Close();
    });
  }

  // --- Worker side: blocking waits for operations run on the strand. ---
  using Done = std::function<void(error_code, size_t)>;
  std::pair<error_code, size_t> Wait(std::function<void(Done)> op) {
    {
      std::lock_guard lock(wait_mu_);
      ready_ = false;
    }
    asio::post(stream_->get_executor(), [this, op = std::move(op)] {
      op([this](error_code ec, size_t n) {
        std::lock_guard lock(wait_mu_);
        wait_ec_ = ec;
        wait_n_ = n;
        ready_ = true;
        wait_cv_.notify_one();
      });
    });
    std::unique_lock lock(wait_mu_);
    wait_cv_.wait(lock, [&] { return ready_; });
    return {wait_ec_, wait_n_};
  }

  void CancelRequest() {
    std::lock_guard lock(cancel_mu_);
    if (cancel_) cancel_();
  }
  void SetCancel(base::CancelFunc f) {
    std::lock_guard lock(cancel_mu_);
    cancel_ = std::move(f);
  }

  void SetTimeout() {
    if (srv_->opt.io_timeout.count() > 0) beast::get_lowest_layer(*stream_).expires_after(srv_->opt.io_timeout);
    else beast::get_lowest_layer(*stream_).expires_never();
  }

  // Writes what the socket takes at once, straight from the worker (plain
  // connections only); drops the written bytes from bufs.
  error_code DirectWrite(std::vector<asio::const_buffer>& bufs) {
    if constexpr (std::is_same_v<Stream, PlainStream>) {
      int fd = Socket(*stream_).native_handle();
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
        if (n == 0) break;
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

  error_code WriteSync(std::vector<asio::const_buffer> bufs) {
    if (broken_) return asio::error::broken_pipe;
    if (auto ec = DirectWrite(bufs)) {
      broken_ = true;
      CancelRequest();
      return ec;
    }
    if (bufs.empty()) return {};
    auto [ec, n] = Wait([this, &bufs](Done done) {
      SetTimeout();
      asio::async_write(*stream_, bufs, [done](error_code ec, size_t n) { done(ec, n); });
    });
    if (ec) {
      broken_ = true;
      CancelRequest();
    }
    return ec;
  }

  base::Result<size_t> ReadBody(char* buf, size_t n) {
    if (body_done_ || n == 0) return size_t{0};
    if (broken_) return base::Fail(kErrClientGone);
    if (expect_continue_ && !continue_sent_) {
      continue_sent_ = true;
      if (!response_started_) {
        static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        if (WriteSync({asio::buffer(kContinue)})) return base::Fail(kErrClientGone);
      }
    }
    if (body_left_ >= 0) return ReadSized(buf, n);
    if (buf_.capacity() < kReadChunk) buf_.reserve(kReadChunk);
    while (true) {
      if (parser_->is_done()) {
        body_done_ = true;
        StartWatch();
        return size_t{0};
      }
      auto& body = parser_->get().body();
      body.data = buf;
      body.size = n;
      auto [ec, _] = Wait([this](Done done) {
        SetTimeout();
        bhttp::async_read_some(*stream_, buf_, *parser_, [done](error_code ec, size_t n) { done(ec, n); });
      });
      size_t got = n - parser_->get().body().size;
      if (ec && ec != bhttp::error::need_buffer) {
        broken_ = true;
        CancelRequest();
        if (got > 0) return got;
        return base::Fail(base::Errorf("http: reading request body: {}", ec.message()));
      }
      if (parser_->is_done()) {
        body_done_ = true;
        StartWatch();
      }
      if (got > 0) return got;
      if (body_done_) return size_t{0};
    }
  }

  // A body of known length: bytes already buffered first, then straight
  // from the socket into the caller's buffer.
  base::Result<size_t> ReadSized(char* buf, size_t n) {
    size_t want = static_cast<size_t>(std::min<int64_t>(body_left_, static_cast<int64_t>(n)));
    size_t got = 0;
    if (buf_.size() > 0) {
      got = asio::buffer_copy(asio::buffer(buf, want), buf_.data());
      buf_.consume(got);
    } else {
      auto [ec, k] = Wait([this, buf, want](Done done) {
        SetTimeout();
        stream_->async_read_some(asio::buffer(buf, want), [done](error_code ec, size_t k) { done(ec, k); });
      });
      if (ec) {
        broken_ = true;
        CancelRequest();
        return base::Fail(base::Errorf("http: reading request body: {}", ec.message()));
      }
      got = k;
    }
    body_left_ -= static_cast<int64_t>(got);
    if (body_left_ == 0) {
      body_done_ = true;
      StartWatch();
    }
    return got;
  }

  // Watches for the client closing its side while the handler runs; armed
  // by the watchdog once the handler has run for kWatchAfter.
  void StartWatch() { watch_wanted_ = true; }
  void Tick(int64_t now_ns) override {
    int64_t started = started_ns_.load(std::memory_order_relaxed);
    if (started == 0 || now_ns - started < kWatchAfterNs || !watch_wanted_) return;
    if (watch_posted_.exchange(true)) return;
    asio::post(stream_->get_executor(), [self = this->shared_from_this(), gen = gen_.load()] { self->ArmWatch(gen); });
  }
  void ArmWatch(uint64_t gen) {
    if (gen != gen_ || state_ != State::kActive || handler_done_) return;
    watching_ = true;
    Socket(*stream_).async_wait(tcp::socket::wait_read, [self = this->shared_from_this(), gen](error_code ec) {
      self->watching_ = false;
      if (gen != self->gen_ || self->handler_done_ || self->state_ != State::kActive) return;
      if (ec == asio::error::operation_aborted) return;
      if (!ec) {
        char c;
        ssize_t r = ::recv(Socket(*self->stream_).native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (r > 0) return;  // the next request (or TLS data): nothing to tell
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return self->ArmWatch(gen);
      }
      self->broken_ = true;
      self->CancelRequest();
    });
  }

  void Serve() {
    while (ServeOne()) {
    }
  }
  bool ServeOne();
  bool NextOnWorker();

  // Takes the stream away from the server (on the worker thread).
  base::Result<std::unique_ptr<HijackedConn>> TakeOver() {
    auto hc = std::make_unique<HijackedConn>();
    Wait([this, &hc](Done done) {
      error_code ec;
      if (watching_) Socket(*stream_).cancel(ec);
      auto data = buf_.data();
      auto dst = hc->buffer.prepare(data.size());
      asio::buffer_copy(dst, data);
      hc->buffer.commit(data.size());
      buf_.consume(buf_.size());
      beast::get_lowest_layer(*stream_).expires_never();
      hc->stream = std::move(stream_);
      state_ = State::kHijacked;
      done({}, 0);
    });
    hijacked_ = true;
    srv_->Remove(this->shared_from_this());
    return hc;
  }

  Server::Impl* srv_;
  std::unique_ptr<Stream> stream_;
  std::string remote_;
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  State state_ = State::kIdle;
  uint64_t requests_ = 0;
  std::string out_;

  // Per request (worker side unless noted).
  std::atomic<uint64_t> gen_{0};
  std::atomic<int64_t> started_ns_{0};
  std::atomic<bool> watch_wanted_{false};
  std::atomic<bool> watch_posted_{false};
  std::mutex cancel_mu_;
  base::CancelFunc cancel_;
  bool body_done_ = false;
  int64_t body_left_ = -1;  // bytes of a sized body still to read; -1: chunked (parser)
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  bool response_started_ = false;
  std::atomic<bool> broken_{false};
  std::atomic<bool> handler_done_{false};
  bool watching_ = false;  // strand
  bool hijacked_ = false;

  std::mutex wait_mu_;
  std::condition_variable wait_cv_;
  bool ready_ = false;
  error_code wait_ec_;
  size_t wait_n_ = 0;
};

template <class Stream>
base::Result<size_t> BodyReader<Stream>::Read(char* buf, size_t n) {
  return c_->ReadBody(buf, n);
}

template <class Stream>
class Writer final : public ResponseWriter, public Flusher, public Aborter, public Hijacker {
 public:
  Writer(Conn<Stream>& c, const Request& r) : c_(c), req_(r) {
    head_ = r.method == "HEAD";
    if (r.proto_major == 1 && r.proto_minor == 0) {
      http10_ = true;
      close_ = !HeaderHasToken(r.header.Get("Connection"), "keep-alive");
    } else {
      close_ = HeaderHasToken(r.header.Get("Connection"), "close");
    }
  }

  Headers& Header() override { return header_; }

  void WriteHeader(int status) override {
    if (hijacked_ || aborted_) return;
    if (status_ != 0) return;  // one final status only
    if (status < 100 || status > 999) status = 500;
    if (status >= 100 && status <= 199 && status != 101) {
      // Informational answers go out at once with the headers set so far.
      std::string h = fmt::format("HTTP/1.1 {} {}\r\n", status, StatusText(status));
      for (const auto& f : header_) {
        if (f.value.find_first_of("\r\n") != std::string::npos) continue;  // never split the block
        h += f.name + ": " + f.value + "\r\n";
      }
      h += "\r\n";
      c_.response_started_ = true;
      (void)c_.WriteSync({asio::buffer(h)});
      return;
    }
    status_ = status;
    if (auto cl = header_.Get("Content-Length"); !cl.empty()) {
      try {
        declared_ = std::stoll(cl);
      } catch (...) {
        header_.Del("Content-Length");
      }
    }
    if (status == 101) {
      header_block_ = BuildHeader(false, {});
      (void)SendAfterCommit({});
    }
  }

  base::Status Write(std::string_view data) override {
    if (hijacked_) return base::Fail(kErrHijacked);
    if (aborted_ || c_.broken_) return base::Fail(kErrClientGone);
    if (status_ == 0) WriteHeader(200);
    if (data.empty()) return base::Ok();
    if (!BodyAllowed(status_)) return base::Fail("http: request method or response status code does not allow body");
    written_ += static_cast<int64_t>(data.size());
    if (declared_ >= 0 && written_ > declared_) return base::Fail("http: wrote more than the declared Content-Length");
    if (!committed_) {
      if (first_.size() + data.size() <= kFirstBufferBytes) {
        first_.append(data);
        return base::Ok();
      }
      header_block_ = BuildHeader(false, first_.empty() ? data : std::string_view(first_));
      return SendAfterCommit(data);
    }
    if (head_) return base::Ok();
    if (pending_.size() + data.size() <= kPendingBytes) {
      pending_.append(data);
      return base::Ok();
    }
    return SendBody(data);
  }

  base::Status Flush() override {
    if (hijacked_ || aborted_) return base::Fail(kErrClientGone);
    if (status_ == 0) WriteHeader(200);
    if (!committed_) {
      header_block_ = BuildHeader(false, first_);
      return SendAfterCommit({});
    }
    return SendBody({});
  }

  void Abort() override {
    aborted_ = true;
    close_ = true;
  }

  base::Result<std::unique_ptr<HijackedConn>> Hijack() override {
    if (committed_ && status_ != 101) return base::Fail("http: hijack after the answer began");
    if (hijacked_) return base::Fail(kErrHijacked);
    hijacked_ = true;
    return c_.TakeOver();
  }

  // After the handler returned: finishes the answer. Returns the bytes to
  // send last and whether the connection closes after them.
  void Finish(std::string& tail, bool& close) {
    close = true;
    if (hijacked_) return;
    if (aborted_ || c_.broken_) return;
    if (status_ == 0) WriteHeader(200);
    if (!c_.body_done_) DrainBody();
    if (!committed_) {
      if (BodyAllowed(status_) && !header_.Has("Content-Length") && !header_.Has("Transfer-Encoding") &&
          !(head_ && first_.empty())) {
        header_.Set("Content-Length", std::to_string(head_ ? written_ : static_cast<int64_t>(first_.size())));
        declared_ = head_ ? written_ : static_cast<int64_t>(first_.size());
      }
      std::string h = BuildHeader(true, first_);
      tail = std::move(h);
      if (!head_ && BodyAllowed(status_)) tail += first_;
      if (declared_ >= 0 && !head_ && BodyAllowed(status_) && written_ < declared_) return;  // short: close
    } else {
      if (!head_) {
        if (chunked_) {
          if (!pending_.empty()) tail += fmt::format("{:x}\r\n", pending_.size()) + pending_ + "\r\n";
          tail += "0\r\n\r\n";
        } else {
          tail += pending_;
        }
      }
      if (declared_ >= 0 && written_ < declared_ && !head_) {
        close = true;
        return;
      }
    }
    close = close_ || c_.srv_->shutting_down;
  }

 private:
  void DrainBody() {
    if (c_.expect_continue_ && !c_.continue_sent_) {
      close_ = true;
      return;
    }
    char buf[16 * 1024];
    int64_t total = 0;
    while (total <= kDiscardLimit) {
      auto n = c_.ReadBody(buf, sizeof buf);
      if (!n) {
        close_ = true;
        return;
      }
      if (*n == 0) return;
      total += static_cast<int64_t>(*n);
    }
    close_ = true;
  }

  std::string BuildHeader(bool final, std::string_view sniff) {
    if (BodyAllowed(status_) && !header_.Has("Content-Type") && !sniff.empty() && !header_.Has("Transfer-Encoding"))
      header_.Set("Content-Type", DetectContentType(sniff));
    if (!header_.Has("Date")) header_.Set("Date", DateNow());
    if (!final && BodyAllowed(status_) && declared_ < 0 && !head_ && status_ != 101) {
      if (http10_) {
        close_ = true;
      } else {
        chunked_ = true;
        header_.Set("Transfer-Encoding", "chunked");
      }
    }
    if (status_ == 101) close_ = false;
    if (c_.srv_->shutting_down) close_ = true;
    if (c_.expect_continue_ && !c_.continue_sent_ && !c_.body_done_) close_ = true;
    if (close_ && status_ != 101) header_.Set("Connection", "close");
    else if (http10_) header_.Set("Connection", "keep-alive");
    std::string h;
    h.reserve(256);
    h += "HTTP/1.1 ";
    h += std::to_string(status_);
    h += ' ';
    h += StatusText(status_);
    h += "\r\n";
    for (const auto& f : header_) {
      bool bad = false;
      for (char ch : f.value)
        if (ch == '\r' || ch == '\n') bad = true;
      if (bad) continue;  // never let a value split the header block
      h += f.name;
      h += ": ";
      h += f.value;
      h += "\r\n";
    }
    h += "\r\n";
    committed_ = true;
    c_.response_started_ = true;
    return h;
  }

  // Sends the header block, the buffered first bytes and data.
  base::Status SendAfterCommit(std::string_view data) {
    std::string first = std::move(first_);
    first_.clear();
    std::string_view first_part = first;
    std::vector<asio::const_buffer> bufs;
    bufs.push_back(asio::buffer(header_block_));
    std::string chunk_head;
    if (!head_ && BodyAllowed(status_)) {
      size_t total = first_part.size() + data.size();
      if (chunked_ && total > 0) {
        chunk_head = fmt::format("{:x}\r\n", total);
        bufs.push_back(asio::buffer(chunk_head));
      }
      if (!first_part.empty()) bufs.push_back(asio::buffer(first_part.data(), first_part.size()));
      if (!data.empty()) bufs.push_back(asio::buffer(data.data(), data.size()));
      if (chunked_ && total > 0) bufs.push_back(asio::buffer("\r\n", 2));
    }
    auto ec = c_.WriteSync(std::move(bufs));
    header_block_.clear();
    if (ec) return base::Fail(kErrClientGone);
    return base::Ok();
  }

  base::Status SendBody(std::string_view data) {
    size_t total = pending_.size() + data.size();
    if (total == 0) return base::Ok();
    std::vector<asio::const_buffer> bufs;
    std::string chunk_head;
    if (chunked_) {
      chunk_head = fmt::format("{:x}\r\n", total);
      bufs.push_back(asio::buffer(chunk_head));
    }
    if (!pending_.empty()) bufs.push_back(asio::buffer(pending_));
    if (!data.empty()) bufs.push_back(asio::buffer(data.data(), data.size()));
    if (chunked_) bufs.push_back(asio::buffer("\r\n", 2));
    auto ec = c_.WriteSync(std::move(bufs));
    pending_.clear();
    if (ec) return base::Fail(kErrClientGone);
    return base::Ok();
  }

  Conn<Stream>& c_;
  const Request& req_;
  Headers header_;
  int status_ = 0;
  bool head_ = false;
  bool http10_ = false;
  bool close_ = false;
  bool committed_ = false;
  bool chunked_ = false;
  bool aborted_ = false;
  bool hijacked_ = false;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  std::string first_;
  std::string pending_;
  std::string header_block_;
};

template <class Stream>
bool Conn<Stream>::ServeOne() {
  auto self = this->shared_from_this();
  auto& msg = parser_->get();
  Request r;
  r.method = std::string(msg.method_string());
  r.request_uri = std::string(msg.target());
  r.proto_major = static_cast<int>(msg.version() / 10);
  r.proto_minor = static_cast<int>(msg.version() % 10);
  r.proto = fmt::format("HTTP/{}.{}", r.proto_major, r.proto_minor);
  for (const auto& f : msg) r.header.Add(std::string_view(f.name_string()), std::string_view(f.value()));
  r.remote_addr = remote_;
  r.tls = std::is_same_v<Stream, TLSStream>;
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
  if (r.proto_major == 1 && r.proto_minor >= 1 && !r.header.Has("Host")) bad = true;
  if (r.header.Values("Host").size() > 1) bad = true;
  if (r.header.Has("Transfer-Encoding")) {
    // Only a single "chunked" coding is understood; anything else would
    // leave the body's end to guesswork (and to a proxy's other guess).
    size_t codings = 0;
    for (const auto& v : r.header.Values("Transfer-Encoding"))
      for (const auto& part : base::Split(v, ",")) {
        auto t = base::TrimSpace(part);
        if (!base::EqualFold(t, "chunked")) bad = true;
        codings++;
      }
    if (codings != 1 || !parser_->chunked()) bad = true;
  }
  if (parser_->chunked()) r.content_length = -1;
  else if (auto cl = parser_->content_length()) r.content_length = static_cast<int64_t>(*cl);
  else r.content_length = 0;

  gen_++;
  watch_wanted_ = false;
  watch_posted_ = false;
  body_done_ = parser_->is_done();
  body_left_ = -1;
  if (!body_done_ && !parser_->chunked() && parser_->content_length()) {
    body_left_ = static_cast<int64_t>(*parser_->content_length());
  }
  expect_continue_ = HeaderHasToken(r.header.Get("Expect"), "100-continue") && !body_done_;
  continue_sent_ = false;
  response_started_ = false;
  handler_done_ = false;
  auto [ctx, cancel] = base::WithCancel(srv_->opt.base_context);
  SetCancel(cancel);
  r.SetContext(ctx);
  r.SetBody(std::make_shared<BodyReader<Stream>>(self));

  Writer<Stream> w(*this, r);
  if (bad) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set("Connection", "close");
    w.Abort();
    std::string resp = "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request";
    (void)WriteSync({asio::buffer(resp)});
  } else {
    if (body_done_) StartWatch();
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
  }
  std::string tail;
  bool close = true;
  w.Finish(tail, close);
  started_ns_ = 0;
  handler_done_ = true;
  cancel();
  SetCancel(nullptr);
  if (hijacked_) return false;
  bool broken = broken_;
  broken_ = false;
  if constexpr (std::is_same_v<Stream, PlainStream>) {
    // Plain keep-alive: write the answer from here and, when it all went
    // out, read the next request here too.
    if (!broken && !close && !watch_posted_ && !srv_->shutting_down) {
      std::vector<asio::const_buffer> bufs{asio::buffer(tail)};
      if (DirectWrite(bufs)) {
        broken = true;
      } else if (bufs.empty()) {
        tail.clear();
        if (NextOnWorker()) return true;
        return false;
      } else {
        tail.erase(0, tail.size() - bufs[0].size());
      }
    }
  }
  out_ = std::move(tail);
  asio::post(stream_->get_executor(), [self, close, broken] {
    if (self->state_ == State::kClosed) return;
    error_code ec;
    if (self->watching_) Socket(*self->stream_).cancel(ec);
    self->gen_++;
    if (broken) return self->Close();
    auto after = [self, close](error_code ec, size_t) {
      if (ec || close) {
        if constexpr (std::is_same_v<Stream, PlainStream>) {
          error_code e2;
          Socket(*self->stream_).shutdown(tcp::socket::shutdown_send, e2);
        }
        return self->Close();
      }
      self->ReadNext();
    };
    if (self->out_.empty()) return after({}, 0);
    self->SetTimeout();
    asio::async_write(*self->stream_, asio::buffer(self->out_), after);
  });
  return false;
}

// On the worker, after an answer went out in full on a plain connection:
// parses the next request's header from buffered bytes or bytes that
// arrive within kLingerNs (waiting only on connections already reused and
// while few workers wait). Returns true with the header parsed; otherwise
// hands the connection back to the I/O threads.
template <class Stream>
bool Conn<Stream>::NextOnWorker() {
  auto self = this->shared_from_this();
  auto back = [&](auto fn) {
    asio::post(stream_->get_executor(), [self, fn = std::move(fn)] {
      if (self->state_ == State::kClosed) return;
      error_code ec;
      if (self->watching_) Socket(*self->stream_).cancel(ec);
      self->gen_++;
      fn();
    });
    return false;
  };
  auto idle = [&] { return back([self] { self->ReadNext(); }); };
  if (srv_->shutting_down) return idle();
  int fd = Socket(*stream_).native_handle();
  bool may_wait = requests_ >= 2;
  bool counted = false;
  int64_t deadline = 0;
  size_t used = 0;
  parser_.emplace();
  parser_->header_limit(static_cast<uint32_t>(std::min<size_t>(srv_->opt.max_header_bytes, UINT32_MAX)));
  parser_->body_limit(boost::none);
  auto done = [&] {
    if (counted) srv_->lingering.fetch_sub(1, std::memory_order_relaxed);
    counted = false;
  };
  while (true) {
    if (buf_.size() > 0) {
      error_code ec;
      size_t k = parser_->put(buf_.data(), ec);
      buf_.consume(k);
      used += k;
      if (!ec && parser_->is_header_done()) {
        done();
        requests_++;
        return true;
      }
      if (ec && ec != bhttp::error::need_more) {
        done();
        return back([self, ec] { self->OnHeader(ec); });
      }
    }
    auto space = buf_.prepare(std::max<size_t>(4096, buf_.capacity() - buf_.size()));
    ssize_t k = ::recv(fd, space.data(), space.size(), MSG_DONTWAIT);
    if (k > 0) {
      buf_.commit(static_cast<size_t>(k));
      continue;
    }
    if (k == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      done();
      return back([self] { self->Close(); });
    }
    if (errno == EINTR) continue;
    if (!may_wait || srv_->shutting_down) break;
    int64_t now = SteadyNanos();
    if (deadline == 0) {
      if (srv_->lingering.fetch_add(1, std::memory_order_relaxed) >= srv_->max_lingering) {
        srv_->lingering.fetch_sub(1, std::memory_order_relaxed);
        break;
      }
      counted = true;
      deadline = now + kLingerNs;
    }
    if (now >= deadline) break;
    pollfd p{fd, POLLIN, 0};
    timespec ts{0, static_cast<long>(deadline - now)};
    if (::ppoll(&p, 1, &ts, nullptr) == 0) break;
  }
  done();
  if (used == 0) return idle();
  // A header begun but not complete: go on reading it with this parser.
  return back([self] {
    self->state_ = State::kHeader;
    beast::get_lowest_layer(*self->stream_).expires_after(self->srv_->opt.read_header_timeout);
    bhttp::async_read_header(*self->stream_, self->buf_, *self->parser_,
                             [self](error_code ec, size_t) { self->OnHeader(ec); });
  });
}

}  // namespace

void Server::Impl::Accept() {
  if (shutting_down || closed) return;
  acceptor.async_accept(asio::make_strand(ioc), [this](error_code ec, tcp::socket sock) {
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      // Out of descriptors and the like: try again shortly.
      auto t = std::make_shared<asio::steady_timer>(ioc, std::chrono::milliseconds(50));
      t->async_wait([this, t](error_code) { Accept(); });
      return;
    }
    OnAccepted(std::move(sock));
    bool pause = false;
    {
      std::lock_guard lock(mu);
      if (opt.max_connections > 0 && conns.size() >= opt.max_connections) {
        accept_paused = true;
        pause = true;
      }
    }
    if (!pause) Accept();
  });
}

void Server::Impl::OnAccepted(tcp::socket sock) {
  error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  auto ep = sock.remote_endpoint(ec);
  std::string remote = ec ? "" : RemoteAddr(ep);
  std::shared_ptr<ConnBase> base;
  if (ssl) {
    auto s = std::make_unique<TLSStream>(beast::tcp_stream(std::move(sock)), *ssl);
    auto c = std::make_shared<Conn<TLSStream>>(this, std::move(s), remote);
    base = c;
    {
      std::lock_guard lock(mu);
      conns.insert(base);
    }
    c->Start();
  } else {
    auto s = std::make_unique<PlainStream>(std::move(sock));
    auto c = std::make_shared<Conn<PlainStream>>(this, std::move(s), remote);
    base = c;
    {
      std::lock_guard lock(mu);
      conns.insert(base);
    }
    c->Start();
  }
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Close(); }

base::Result<std::unique_ptr<Server>> Server::Listen(ServerOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->opt = std::move(options);
  auto& o = impl->opt;
  if (!o.handler) return base::Fail("http server: no handler");
  std::string host = o.addr, port = "0";
  size_t colon = o.addr.rfind(':');
  if (colon != std::string::npos) {
    host = o.addr.substr(0, colon);
    port = o.addr.substr(colon + 1);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) {
    tcp::resolver res(impl->ioc);
    auto results = res.resolve(host, port, ec);
    if (ec || results.empty()) return base::Fail(base::Errorf("http server: resolve {}: {}", host, ec.message()));
    addr = results.begin()->endpoint().address();
  }
  int port_num = 0;
  try {
    port_num = std::stoi(port);
  } catch (...) {
    return base::Fail(base::Errorf("http server: bad port in {}", o.addr));
  }
  tcp::endpoint ep(addr, static_cast<unsigned short>(port_num));
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Fail(base::Errorf("http server: listen {}: {}", o.addr, ec.message()));
  impl->port = impl->acceptor.local_endpoint().port();
  impl->host = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
  if (!o.tls_cert_file.empty() || !o.tls_key_file.empty()) {
    impl->ssl = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    auto& ctx = *impl->ssl;
    ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                    asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1 |
                    asio::ssl::context::single_dh_use);
    ctx.use_certificate_chain_file(o.tls_cert_file, ec);
    if (ec) return base::Fail(base::Errorf("http server: TLS certificate {}: {}", o.tls_cert_file, ec.message()));
    ctx.use_private_key_file(o.tls_key_file, asio::ssl::context::pem, ec);
    if (ec) return base::Fail(base::Errorf("http server: TLS key {}: {}", o.tls_key_file, ec.message()));
  }
  impl->pool = std::make_shared<WorkerPool>(o.max_workers, o.worker_stack_bytes);
  // Waiting workers sleep in poll, so the cap bounds threads, not CPU.
  impl->max_lingering = std::clamp(o.max_workers / 4, 4, 32);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

void Server::Start() {
  auto* impl = impl_.get();
  std::lock_guard lock(impl->mu);
  if (impl->started || impl->closed) return;
  impl->started = true;
  impl->work.emplace(impl->ioc.get_executor());
  int n = impl->opt.io_threads;
  if (n <= 0) n = std::clamp(static_cast<int>(std::thread::hardware_concurrency()) / 2, 1, 4);
  asio::post(impl->acceptor.get_executor(), [impl] { impl->Accept(); });
  for (int i = 0; i < n; i++) impl->io_threads.emplace_back([impl] { impl->ioc.run(); });
  impl->watchdog = std::thread([impl] { impl->Watchdog(); });
}

base::Status Server::Shutdown(base::Duration deadline) {
  auto* impl = impl_.get();
  impl->shutting_down = true;
  asio::post(impl->acceptor.get_executor(), [impl] {
    error_code ec;
    impl->acceptor.close(ec);
  });
  auto until = std::chrono::steady_clock::now() + deadline;
  bool cut = false;
  {
    std::unique_lock lock(impl->mu);
    while (!impl->conns.empty()) {
      for (const auto& c : impl->conns) c->CloseIfIdle();
      if (impl->conns_cv.wait_until(lock, std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(100)),
                                    [&] { return impl->conns.empty(); }))
        break;
      if (std::chrono::steady_clock::now() >= until) {
        cut = true;
        break;
      }
    }
  }
  Close();
  if (cut) return base::Fail(base::kErrDeadlineExceeded);
  return base::Ok();
}

void Server::Close() {
  auto* impl = impl_.get();
  if (!impl) return;
  {
    std::lock_guard lock(impl->mu);
    if (impl->closed) return;
    impl->closed = true;
  }
  impl->shutting_down = true;
  asio::post(impl->acceptor.get_executor(), [impl] {
    error_code ec;
    impl->acceptor.close(ec);
  });
  {
    std::unique_lock lock(impl->mu);
    for (const auto& c : impl->conns) c->ForceClose();
    impl->conns_cv.wait_for(lock, std::chrono::seconds(10), [&] { return impl->conns.empty(); });
  }
  impl->watchdog_cv.notify_all();
  if (impl->watchdog.joinable()) impl->watchdog.join();
  impl->pool->Stop();
  impl->work.reset();
  impl->ioc.stop();
  for (auto& t : impl->io_threads)
    if (t.joinable()) t.join();
  std::lock_guard lock(impl->mu);
  impl->conns.clear();
}

int Server::Port() const { return impl_->port; }
std::string Server::Addr() const { return impl_->host + ":" + std::to_string(impl_->port); }
size_t Server::ActiveConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conns.size();
}

}  // namespace tavmo::http
