// The HTTP server's shared state. Internal to lib/http.
//
// Thread domains: the acceptor strand (Accept, OnAccepted), each
// connection's strand (header reads, idle waits, hand-backs), worker
// threads (handlers, body reads, answer writes), the watchdog thread and
// callers of Start/Shutdown/Close. `mu` guards the connection set and the
// counters beside it; each loop's `busy` list has its own lock.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <atomic>
#include <condition_variable>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "lib/http/keepalive_impl.h"
#include "lib/http/server.h"
#include "lib/http/worker_pool.h"

namespace tavmo::http {

// A plain connection's socket, on its event loop's executor. It has no
// timers of its own: I/O deadlines come from the loop's deadline lists.
using PlainSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

class ConnBase {
 public:
  virtual ~ConnBase() = default;
  virtual void CloseIfIdle() = 0;
  virtual void ForceClose() = 0;
  // Idle between requests (evicted first when the server is full).
  virtual bool IdleKeepAlive() const = 0;
  // Answered and closing (reading what the client still sends).
  virtual bool Closing() const = 0;
  // Releases a worker waiting on this connection's I/O (after the I/O
  // threads stopped).
  virtual void AbortWaits() = 0;
  // Called by the watchdog while a handler runs: starts watching for the
  // client leaving once it has run for a while.
  virtual void Tick(int64_t now_ns) = 0;
  // Called on the connection's loop when its I/O deadline passed.
  virtual void DeadlinePassed() = 0;
  // The event loop serving it.
  virtual size_t Loop() const = 0;

  // The loop's deadline list this connection is on (its thread only).
  struct DeadlineList* dl_list = nullptr;
  ConnBase* dl_prev = nullptr;
  ConnBase* dl_next = nullptr;
  int64_t dl_ns = 0;

  // Whether bytes have come from the client: set on the strand when the
  // first ones are there, before any is read. A connection that has sent
  // nothing is the first to go when room is needed.
  std::atomic<bool> heard{false};
  // No bytes wait in the socket, unread (any thread): a connection idle
  // or silent by its flags but with bytes there has sent something.
  virtual bool Quiet() const = 0;

  // The server's lists of open connections, oldest first: all of them,
  // and those of the same client address (Server::Impl::mu).
  ConnBase* all_prev = nullptr;
  ConnBase* all_next = nullptr;
  ConnBase* addr_prev = nullptr;
  ConnBase* addr_next = nullptr;
  struct AddressConns* addr = nullptr;  // null: not counted (evicted or never listed)

  // The server's list of connections whose handler runs (its loop's
  // BusyList::mu).
  ConnBase* busy_prev = nullptr;
  ConnBase* busy_next = nullptr;
  bool busy_on = false;
};

// Connections of one event loop waiting on an I/O deadline of one length,
// soonest first (each joins at the tail with now + that length), and one
// timer for the list: no connection needs a timer of its own, and the
// timer never has to be set earlier than it is. Touched on that loop's
// thread only.
struct DeadlineList {
  int64_t length_ns = 0;
  ConnBase* head = nullptr;
  ConnBase* tail = nullptr;
  std::unique_ptr<boost::asio::steady_timer> timer;
  int64_t armed_ns = 0;  // when the timer fires; 0: not armed
};

// The open connections of one client address, oldest first.
struct AddressConns {
  std::string key;
  size_t n = 0;
  ConnBase* head = nullptr;
  ConnBase* tail = nullptr;
};

// Every open connection in accept order (Server::Impl::mu).
struct ConnOrder {
  size_t n = 0;
  ConnBase* head = nullptr;
  ConnBase* tail = nullptr;
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  ServerOptions opt;
  size_t max_conns = 0;  // resolved from opt.max_connections
  size_t max_per_addr = 0;  // resolved from opt.max_connections_per_address
  // The acceptor's event loop, which is also the first I/O thread's; the
  // others have one each (more); PickLoop deals connections to them.
  boost::asio::io_context ioc{1};
  std::vector<std::unique_ptr<boost::asio::io_context>> more;
  std::vector<boost::asio::io_context*> loops;  // ioc, then more
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  size_t next_loop = 0;  // acceptor strand: where PickLoop's scan starts
  // Connections each loop serves (taken at PickLoop, given back by Remove).
  std::unique_ptr<std::atomic<int>[]> loop_conns;
  boost::asio::ip::tcp::acceptor acceptor{boost::asio::make_strand(ioc)};
  std::unique_ptr<boost::asio::ssl::context> ssl;
  std::vector<std::thread> io_threads;
  std::shared_ptr<WorkerPool> pool;
  int port = 0;
  boost::asio::ip::tcp protocol = boost::asio::ip::tcp::v4();  // the listener's, so every connection's
  std::string host;

  // Parent of every request context; cancelled by Close.
  base::Context root;
  base::CancelFunc cancel_root;
  // Children of root, one per event loop: request contexts derive from
  // their loop's, so that no lock is shared by every request.
  std::vector<base::Context> loop_roots;
  // Parent of hijacked connections' contexts; cancelled when shutdown begins.
  base::Context hijack_root;
  base::CancelFunc cancel_hijacks;

  std::mutex mu;
  std::condition_variable conns_cv;
  std::unordered_set<std::shared_ptr<ConnBase>> conns;
  // The counted connections (those not yet evicted), in order and by
  // address.
  ConnOrder order;
  std::unordered_map<std::string_view, std::unique_ptr<AddressConns>> by_addr;
  int hijacked = 0;  // hijacked connections not yet released
  bool closed = false;
  bool started = false;
  // Read by every request, written once: on a cache line of their own,
  // away from what requests write.
  alignas(64) std::atomic<bool> shutting_down{false};
  std::atomic<bool> stopped{false};  // I/O threads gone: nothing posted runs
  // Workers waiting on a connection for its next request, counted by the
  // connection's loop (changed twice per request: one cache line each),
  // and their cap per loop.
  struct alignas(64) LoopCount {
    std::atomic<int> n{0};
  };
  std::unique_ptr<LoopCount[]> lingering;
  int max_lingering = 8;

  // Each loop's deadline lists, one per length in use; declared after the
  // loops, so they go before them.
  alignas(64) std::vector<std::vector<std::unique_ptr<DeadlineList>>> deadlines;

  // Connections whose handler runs, for the watchdog: one list per event
  // loop (a connection's is its loop's), so that workers serving
  // connections of different loops share no lock.
  struct alignas(64) BusyList {
    std::mutex mu;
    ConnBase* head = nullptr;
  };
  std::unique_ptr<BusyList[]> busy;
  // The watchdog's sleep while no handler runs.
  alignas(64) std::mutex busy_mu;
  std::condition_variable watchdog_cv;
  std::atomic<bool> watchdog_asleep{false};
  bool watchdog_kick = false;  // busy_mu: a handler started while it slept
  std::thread watchdog;

  // Rate limit of accept-failure and refusal lines.
  std::mutex log_mu;
  int64_t log_next_ns = 0;
  int log_suppressed = 0;

  void Watchdog();
  bool AnyBusy();
  void Accept();
  size_t PickLoop();
  void OnAccepted(PlainSocket sock, size_t loop);
  // Makes room for a connection from addr (mu held): false when it must
  // be refused.
  bool Admit(std::string_view addr);
  // Lists a started connection (from addr) as open.
  void Add(const std::shared_ptr<ConnBase>& c, std::string_view addr);
  void Remove(const std::shared_ptr<ConnBase>& c);
  // Takes c off the counted lists (mu held).
  void Uncount(ConnBase* c);
  void AddBusy(ConnBase* c);
  void RemoveBusy(ConnBase* c);
  // A context for a hijacked connection and the lease that counts it.
  std::pair<base::Context, std::shared_ptr<void>> TrackHijack();
  void LogLimited(std::string_view msg, std::string_view err);
  // On loop's thread: c's I/O ends by now + d (zero: no deadline).
  void SetDeadline(size_t loop, ConnBase* c, base::Duration d);
  void ClearDeadline(ConnBase* c);
  DeadlineList& Deadlines(size_t loop, int64_t length_ns);
  void DeadlineFire(DeadlineList& l);
  void DeadlineArm(DeadlineList& l);
  void CloseNow(std::chrono::steady_clock::duration grace);
};

// The client address of a "host:port" remote (its IP address, bracketed
// for IPv6).
inline std::string_view ClientAddress(std::string_view remote) { return remote.substr(0, remote.rfind(':')); }

// One TLS handshake's certificate choice, owned by its connection and
// reached from its SSL object: the hello is paused while the certificate
// source runs on a worker, then the handshake resumes with its answer.
struct TLSPick {
  ClientHello hello;
  bool heard = false;    // hello read into `hello`
  bool pending = false;  // paused for a worker
  bool decided = false;  // `result` holds the answer
  base::Result<std::shared_ptr<const crypto::CertKey>> result{nullptr};
};
// Sets up a server context's certificate choice (when the options have a
// source) and its ALPN answers (tls_choice.cpp).
void SetUpTLSChoice(Server::Impl& srv, SSL_CTX* ctx);
void AttachPick(SSL* ssl, TLSPick* pick);
// Whether the handshake agreed on a protocol of tls_handshake_only.
bool HandshakeOnly(const Server::Impl& srv, SSL* ssl);

// Connection factories (one translation unit each).
std::shared_ptr<ConnBase> StartPlainConn(const std::shared_ptr<Server::Impl>& srv, PlainSocket sock,
                                         std::string remote, size_t loop);
std::shared_ptr<ConnBase> StartTLSConn(const std::shared_ptr<Server::Impl>& srv, PlainSocket sock,
                                       std::string remote, size_t loop);

}  // namespace tavmo::http
