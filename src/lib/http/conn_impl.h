// One HTTP connection: header reads and idle waits on its strand, the
// request on a worker thread. Internal to lib/http. This header declares
// the connection; its phases are defined in conn_header_impl.h,
// conn_serve_impl.h, conn_body_impl.h, conn_answer_impl.h and
// conn_close_impl.h, all included by one translation unit per stream type
// (conn_plain.cpp, conn_tls.cpp).
//
// Ownership: strand_only members are touched on the strand only, worker
// members by the worker serving the current request only; the hand-over
// between the two is a post (strand -> pool, worker -> strand), so both
// never run at once, except for the watch and the watchdog's posts, which
// read atomics and check state on the strand.
// "The strand" is the connection's event loop: one thread runs each loop,
// so whatever is posted to the connection's executor runs one at a time.
#pragma once

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

#include <cassert>
#include <cstring>

#include "base/strings.h"
#include "lib/http/answer_writer.h"
#include "lib/http/hijack.h"
#include "lib/http/io_wait.h"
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
// Read and dropped before closing after an answer (for 2 s at most): a
// client still sending a large body when it was refused needs that long to
// see the answer and stop; closing sooner resets the connection and the
// client reports a send failure instead of the answer.
constexpr size_t kLingerCloseBytes = 64u << 20;
constexpr size_t kKeptAnswerBytes = 16 * 1024;    // a worker's answer buffer kept for its next answer
constexpr size_t kIdleReadBytes = 4096;           // first read after an idle keep-alive wait
constexpr size_t kInlinePendingCap = 4 << 20;     // answer bytes an inline handler may leave unsent

inline const base::Sentinel kErrBodyAfterHandler{"http: request body read after the handler returned"};
inline const base::Sentinel kErrBadBody{"http: malformed request body"};
inline const base::Sentinel kErrSlowBody{"http: request body too slow"};

// A TLS connection's stream, over the same socket type as a plain one.
using TLSConnStream = TLSSocket<PlainSocket>;

inline PlainSocket& Socket(PlainSocket& s) { return s; }
inline PlainSocket& Socket(TLSConnStream& s) { return s.next_layer(); }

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

  // Reading a request's header on the strand (conn_header_impl.h).
  void Start();
  void Handshake();
  void ReadNext();
  void IdleWait(bool read_first = true);
  int TryRead();
  void ReadHeader();
  void ContinueHeader();
  void OnHeader();
  bool CanServeInline() const;
  void ServeInline();
  // The request to a worker, once the first bytes of its body are here
  // (conn_body_impl.h).
  void Dispatch();
  size_t PrefetchWant() const;
  bool PrefetchHas(size_t want);
  void Prefetch(size_t want);
  void ToWorker();
  void PrefetchFailed();

  // Serving it on a worker and handing back (conn_serve_impl.h).
  void Serve();
  bool ServeOne();
  bool NextOnWorker();
  void HandBack(std::function<void()> fn);
  std::pair<error_code, size_t> Wait(Op op, base::Duration deadline);
  void Unwatch();
  static void UnwatchHook(void* self) { static_cast<Conn*>(self)->Unwatch(); }
  bool Rewatch();
  bool RewatchLocked();
  // Watches for the client closing its side while the handler runs; armed
  // through the watchdog once the handler has run for kWatchAfterNs.
  void StartWatch() { watch_wanted_ = true; }
  void Tick(int64_t now_ns) override;
  void ArmWatch(uint64_t gen);
  void CancelRequest();
  void SetCancel(base::CancelFunc f);
  void EndRequestContext();
  void Broke();
  base::Result<std::unique_ptr<HijackedConn>> TakeOver(bool keep_thread) override;
  bool ShuttingDown() const override { return srv_->shutting_down; }

  // The request body (conn_body_impl.h).
  struct TimedRead {
    bool done = false;                 // strand: the read completed
    std::atomic<bool> timed_out{false};  // its deadline cancelled it
  };
  void ArmReadTimer(base::Duration d, const std::shared_ptr<TimedRead>& rd);
  base::Result<base::Duration> BodyDeadline();
  base::Result<size_t> BodyRecv(asio::mutable_buffer dst);
  base::Result<size_t> ReadBodyAt(uint64_t gen, char* buf, size_t n);
  base::Result<size_t> ReadBody(char* buf, size_t n);
  void BodyDone();
  bool DrainBuffered() override;

  // Writing the answer (conn_answer_impl.h).
  error_code DirectWrite(std::vector<asio::const_buffer>& bufs);
  bool Send(std::initializer_list<std::string_view> parts) override;
  bool CanSendFile() const override { return kPlain && !inline_; }
  bool SendFile(int fd, int64_t off, int64_t len) override;
  bool QueueInline(std::initializer_list<std::string_view> parts);
  void FinishInline(std::string tail, bool close, bool broken);
  void AfterAnswer(error_code ec, bool close);
  void Reject(int status);

  // Ending the connection (conn_close_impl.h).
  void LingerClose();
  void Discard();
  void Close();
  void CloseIfIdle() override;
  void DeadlinePassed() override;
  void ForceClose() override;
  void CutUnderWorker();
  void AbortWaits() override;
  bool IdleKeepAlive() const override { return idle_ka_; }
  bool Closing() const override { return closing_; }
  size_t Loop() const override { return loop_; }
  bool Quiet() const override {
    int fd = fd_.load();
    int pending = 0;
    return fd < 0 || (::ioctl(fd, FIONREAD, &pending) == 0 && pending == 0);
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
  std::unique_ptr<TLSPick> pick_;  // TLS with a certificate source: strand, or the worker while paused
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
  // The body's first bytes were read before dispatch: its reads go on
  // with the time and bytes counted so far (and no second 100 Continue).
  bool prefetched_ = false;
  bool early_continue_ = false;
  bool prefetch_failed_ = false;  // its deadline passed: reads fail as too slow
  std::unique_ptr<ChunkDecoder> pre_dec_;  // a chunked body's end, looked for in buf_
  size_t pre_seen_ = 0;                     // bytes of buf_ pre_dec_ has seen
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
std::shared_ptr<ConnBase> StartConn(const std::shared_ptr<Server::Impl>& srv, std::unique_ptr<Stream> s,
                                    std::string remote, size_t loop) {
  std::string addr(ClientAddress(remote));
  auto c = std::make_shared<Conn<Stream>>(srv, std::move(s), std::move(remote), loop);
  srv->Add(c, addr);
  c->Start();
  return c;
}

}  // namespace tavmo::http
