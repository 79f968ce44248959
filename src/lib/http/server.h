// The HTTP/1.1 server.
//
// Accepts plain or TLS connections, reads each request's header block on
// one I/O thread per CPU (each with its own event loop) and runs the
// handler on a worker thread where blocking is allowed, or on the I/O
// thread itself for routes declared non-blocking; an idle keep-alive
// connection holds no thread and no read buffer.
// Request bodies stream to the handler; answers are buffered for their
// first bytes, then sent chunked unless the handler set Content-Length.
// Start, Shutdown and Close are safe to call from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "lib/crypto/certkey.h"
#include "lib/http/handler.h"

namespace tavmo::http {

// What a TLS handshake's hello asks for: the server name (SNI, lower case,
// empty when none was sent) and the application protocols offered (ALPN),
// in the client's order.
struct ClientHello {
  std::string server_name;
  std::vector<std::string> protocols;
};

// Returned by a certificate source called with may_block false: it needs
// to block, so the server calls it again on a worker thread.
inline const base::Sentinel kErrTLSWouldBlock{"http server: certificate source would block"};

// Chooses the certificate of one handshake. Called first on the I/O thread
// with may_block false, where it must answer at once (from memory) or give
// kErrTLSWouldBlock; then, if it did, on a worker thread with may_block
// true. An error (or no certificate) fails the handshake.
using CertificateSource =
    std::function<base::Result<std::shared_ptr<const crypto::CertKey>>(const ClientHello& hello, bool may_block)>;

// The content type and body of a refusal's answer.
struct RefusalBody {
  std::string content_type;
  std::string body;
};

// Every limit is on by default; a caller turns one off only explicitly
// (a zero duration or rate, kNoLimit).
struct ServerOptions {
  static constexpr size_t kNoLimit = static_cast<size_t>(-1);

  // "host:port"; port 0 picks a free one (see Server::Port).
  std::string addr = "127.0.0.1:0";
  Handler handler;
  // The body of the answer to a request refused before any handler saw it
  // (a NUL byte in its target, say), for callers whose clients read errors
  // in a form of their own: called with the status and the request line's
  // method and target and the Host field as read, it gives a content type
  // and a body, or none for the plain text answer. Must not block.
  std::function<std::optional<RefusalBody>(int status, std::string_view method, std::string_view target,
                                           std::string_view host)>
      refusal_body;
  // PEM files; TLS is on when both are set (TLS 1.2 at least).
  std::string tls_cert_file;
  std::string tls_key_file;
  // TLS with a certificate chosen per handshake instead of the files.
  CertificateSource tls_certificate;
  // Application protocols the server agrees to (ALPN), most preferred
  // first; a client offering none of them goes on without one. Empty:
  // ALPN is not answered.
  std::vector<std::string> tls_protocols;
  // Of those, the ones whose handshake is all there is: the connection
  // closes once it completes, no request is read.
  std::vector<std::string> tls_handshake_only;
  // Time to read a request's whole header block (and the TLS handshake).
  base::Duration read_header_timeout = base::seconds(10);
  // Time a keep-alive connection may wait for its next request.
  base::Duration idle_timeout = base::seconds(120);
  // Time one body read may wait for bytes.
  base::Duration body_read_timeout = base::seconds(60);
  // A request's body up to this size is read on the I/O thread before the
  // handler runs on a worker (a chunked one to its end or this much),
  // within the body's deadlines: a client that announces a body and
  // stalls holds no worker; past them the handler's reads fail as too
  // slow. A longer declared body goes to the handler at once, which may
  // refuse it by its length without reading; while it waits for more of
  // the body its thread leaves the workers' cap (WorkerPool::Park), so a
  // body still arriving never keeps runnable requests waiting. A body announced with
  // "Expect: 100-continue" is asked for and read first only when its
  // length is declared and fits. 0: none.
  size_t body_prefetch_bytes = 64 << 10;
  // Whether a request for method and path (the target before any "?",
  // as received) has its body read first; absent: every request's. A
  // request its handler refuses without reading the body (an unknown
  // route) is better answered at once.
  std::function<bool(std::string_view method, std::string_view path)> body_prefetch_route;
  // Time to read a whole request body.
  base::Duration body_timeout = base::hours(6);
  // Bytes per second a body must arrive at, counted over the time the
  // handler waits for it, after the grace period.
  int64_t min_body_rate = 1024;
  base::Duration body_rate_grace = base::seconds(10);
  // Time one answer write may go without progress (a client that stops
  // reading is cut then).
  base::Duration write_timeout = base::seconds(60);
  size_t max_header_bytes = 1 << 20;      // the header block
  size_t max_header_field_bytes = 64 << 10;  // one field line (and the request line)
  size_t max_trailer_bytes = 64 << 10;    // a chunked body's trailer section
  // Open connections at most; 0: automatic, below the descriptor limit.
  // When full, an idle keep-alive connection is closed to make room, or
  // else the new connection is refused (logged, rate-limited).
  size_t max_connections = 0;
  // Open connections from one client address at most; 0: automatic, an
  // eighth of max_connections (at least 64); kNoLimit: none. At the cap,
  // that address's oldest connection that has sent nothing yet (or is idle
  // between requests) is closed to make room, else the new one is
  // refused; at max_connections the same goes for every address.
  size_t max_connections_per_address = 0;
  // Whether the handler answers a request for method and path (the
  // target before any "?", as received) with these header fields without
  // blocking: no database, storage or other waits. Such requests, when
  // they have no body, are served on the I/O thread that read them,
  // sparing the hand-off to a worker; all else runs on workers.
  std::function<bool(std::string_view method, std::string_view path, const Headers& header)> inline_route;
  int io_threads = 0;            // 0: one per usable CPU (base::UsableCpus)
  // Handler threads at most; 0: automatic, eight per usable CPU (16 to 256).
  // Requests beyond wait in turn by client address. A connection taken
  // over (a WebSocket) leaves the count: it never holds a request back.
  int max_workers = 0;
  size_t worker_stack_bytes = 512 * 1024;
  base::Logger logger;
  // Parent of every request context (values and cancellation).
  base::Context base_context;
};

class Server {
 public:
  // Binds and listens; serving begins with Start.
  static base::Result<std::unique_ptr<Server>> Listen(ServerOptions options);
  ~Server();  // Close
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void Start();
  // Stops accepting, closes idle connections, cancels hijacked ones and
  // waits up to deadline for answers in flight; then cancels every request
  // context and cuts what is left (handlers still running are abandoned
  // and logged). Returns kErrDeadlineExceeded when connections were cut.
  base::Status Shutdown(base::Duration deadline);
  // Closes everything at once (handlers get a moment to see their
  // cancelled contexts).
  void Close();

  int Port() const;
  std::string Addr() const;  // "127.0.0.1:port"
  size_t ActiveConnections() const;
  // Worker threads alive (busy or idle), taken-over connections' aside.
  int WorkerThreads() const;
  // The I/O loops and the worker cap chosen (from the options or the CPUs).
  int IOLoops() const;
  int MaxWorkers() const;
  // Requests waiting for a worker.
  size_t QueuedRequests() const;

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavmo::http
