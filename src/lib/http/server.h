// The HTTP/1.1 server.
//
// Accepts plain or TLS connections, reads each request's header block on a
// small set of I/O threads and runs the handler on a worker thread where
// blocking is allowed; an idle keep-alive connection holds no thread.
// Request bodies stream to the handler; answers are buffered for their
// first bytes, then sent chunked unless the handler set Content-Length.
// Start, Shutdown and Close are safe to call from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "lib/http/handler.h"

namespace tavmo::http {

struct ServerOptions {
  // "host:port"; port 0 picks a free one (see Server::Port).
  std::string addr = "127.0.0.1:0";
  Handler handler;
  // PEM files; TLS is on when both are set (TLS 1.2 at least).
  std::string tls_cert_file;
  std::string tls_key_file;
  // Time to read a request's header block.
  base::Duration read_header_timeout = base::seconds(10);
  // Time a keep-alive connection may wait for its next request.
  base::Duration idle_timeout = base::seconds(120);
  // Time a body read or answer write may go without progress; 0 for none.
  base::Duration io_timeout = base::minutes(5);
  size_t max_header_bytes = 1 << 20;
  // Open connections at most; 0 for no limit. At the limit the server
  // stops accepting until one closes.
  size_t max_connections = 0;
  int io_threads = 0;            // 0: up to 4, by CPU count
  int max_workers = 256;         // handler threads at most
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
  // Stops accepting, closes idle connections and waits up to deadline for
  // answers in flight; then closes what is left. Returns
  // kErrDeadlineExceeded when connections had to be cut.
  base::Status Shutdown(base::Duration deadline);
  // Closes everything at once.
  void Close();

  int Port() const;
  std::string Addr() const;  // "127.0.0.1:port"
  size_t ActiveConnections() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavmo::http
