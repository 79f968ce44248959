// Outbound HTTP client.
//
// A Client sends requests over HTTP/1.1 and HTTPS with streamed request and
// response bodies: a request body is pulled from a base::Reader as the peer
// accepts it, and a response body is read from ClientResponse::body() while
// it arrives, so neither sits in memory. TLS peers are verified (chain and
// host name, TLS 1.2 at least) unless the options say otherwise. Redirects
// are followed by the client itself, one hop at a time, under the chosen
// RedirectMode; Authorization, Cookie and URL user info never travel to
// another origin. An optional address guard sees every resolved address
// before anything is connected, on the first request and on every hop.
//
// A Client is safe for concurrent use by any number of threads; it shares
// its connection cache between them. A ClientResponse belongs to the thread
// that reads it.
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
#include "base/io.h"
#include "base/time.h"
#include "lib/http/headers.h"

namespace tavmo::http {

// A timeout set in ClientOptions ran out (the error names which one).
inline const base::Sentinel kErrClientTimeout{"http client: timeout"};
// A redirect was refused by the redirect mode or stopped at the hop limit.
inline const base::Sentinel kErrRedirectRefused{"http client: redirect refused"};
// ClientRequest::answer_timeout ran out before the answer began.
inline const base::Sentinel kErrNoAnswer{"http client: no answer in time"};
// ClientRequest::send_timeout ran out: the connection stopped taking the body.
inline const base::Sentinel kErrSendStalled{"http client: the peer stopped taking the request body"};

// The facts of a transport failure, carried as the payload of the error
// (base::As<TransportFailure>) that Do or a body read returns.
struct TransportFailure {
  // "lookup", "dial" (the TCP connection), "tls" (the handshake), "write"
  // (sending the request) or "read" (receiving the answer).
  std::string op;
  bool timeout = false;
  bool not_found = false;   // lookup: the name does not exist
  bool started = false;     // the request had begun to go out
  base::Duration limit{0};  // the request limit that ran out, if one did
  std::string host;         // the host the request was for
};

struct ClientRequest {
  std::string method = "GET";
  // Absolute http:// or https:// address. User info in it becomes basic
  // authentication for that origin only.
  std::string url;
  Headers headers;
  // Streamed request body; absent for none.
  std::shared_ptr<base::Reader> body;
  // Length of body; -1 sends it chunked.
  int64_t content_length = -1;
  // Gives a fresh copy of body; needed to follow a 307 or 308 redirect of a
  // request with a body (without it such a redirect is returned as is).
  std::function<base::Result<std::shared_ptr<base::Reader>>()> get_body;

  // From the moment the request, body included, has been handed to the
  // connection to the first line of its answer; running out is
  // kErrNoAnswer. 0 for none.
  base::Duration answer_timeout{0};
  // The longest wait for the connection to take more of the body once it
  // has taken what was read last (time spent in body's own Read does not
  // count); running out is kErrSendStalled. 0 for none.
  base::Duration send_timeout{0};

  // A request whose body is the given bytes (replayable on redirects).
  static ClientRequest WithBody(std::string method, std::string url, std::string body);
};

// One redirect hop about to be followed.
struct RedirectHop {
  int status = 0;      // the 3xx status that asked for it
  std::string from;    // the address that answered
  std::string to;      // the resolved target address
  std::string method;  // the method the next request will use
  int requests = 0;    // requests made so far (1 on the first hop)
};

enum class RedirectMode {
  kNone,        // return every redirect answer to the caller as it came
  kSameOrigin,  // follow hops within the same scheme, host and port only
  kCheck,       // ask redirect_check (when set) on every hop
};

// Resolved addresses of a host about to be connected. Addresses are numeric
// texts ("127.0.0.1", "::1"). An error refuses the connection; the request
// then fails with that error wrapped.
using AddressGuard = std::function<base::Status(std::string_view host, const std::vector<std::string>& addrs)>;

struct ClientOptions {
  RedirectMode redirects = RedirectMode::kSameOrigin;
  // Called for every hop in RedirectMode::kCheck; an error ends the request
  // with that error.
  std::function<base::Status(const RedirectHop&)> redirect_check;
  // At most this many redirects are followed in any mode that follows.
  int max_redirects = 10;

  // Whole exchange, redirects and reading the body included; 0 for none.
  base::Duration timeout{0};
  base::Duration connect_timeout = base::seconds(10);
  // From sending a request to its answer's last header line; 0 for none.
  base::Duration response_header_timeout{0};
  // Limit on the bytes of one answer's header block.
  size_t max_header_bytes = 1 << 20;

  // When set, the client resolves each host itself, passes every address
  // to the guard, and connects only to the first address it checked; the
  // address of every socket is checked again right before it connects.
  AddressGuard address_guard;
  // Only https:// addresses are fetched; anything else fails before a
  // connection is made.
  bool https_only = false;

  // TLS: verification stays on unless insecure_skip_verify is set. ca_file
  // replaces the system's trusted roots.
  bool insecure_skip_verify = false;
  std::string ca_file;

  // Use the proxies the usual environment variables name (http_proxy,
  // https_proxy, no_proxy ...). Ignored when address_guard is set, which a
  // proxy would route around.
  bool proxy_from_environment = false;
  // TCP keep-alive probes at this interval; 0 for none.
  base::Duration tcp_keepalive{0};
  // Pooled connections idle longer than this are not reused; 0 for the
  // library default.
  base::Duration idle_timeout{0};
  // Offer HTTP/2 to servers over TLS (ALPN): a server that takes it gets
  // HTTP/2, any other and every plain connection HTTP/1.1.
  bool http2 = false;

  std::string user_agent = "tavmo";

  // Every connection goes to this Unix socket, whatever host the address
  // names (the address still gives the Host header, the path and the
  // scheme); the address guard and proxies play no part. Empty for TCP.
  std::string unix_socket;
  // Idle connections this client keeps for reuse; 0 for the library
  // default (four).
  int max_idle_connections = 0;
  // Resolves a host (without brackets) for the address guard instead of
  // the system resolver: numeric address texts, or an error.
  std::function<base::Result<std::vector<std::string>>(std::string_view host, std::string_view port)> resolver;
};

// The answer to a request. The body streams from the open transfer; the
// transfer ends when the body is read to its end or the response dies.
class ClientResponse {
 public:
  ClientResponse(ClientResponse&&) noexcept;
  ClientResponse& operator=(ClientResponse&&) noexcept;
  ~ClientResponse();

  int status() const;
  // The address that gave this answer (the last hop's).
  const std::string& url() const;
  const Headers& headers() const;
  // Content-Length of the answer, -1 when unknown.
  int64_t content_length() const;

  // Reads the body as it arrives; errors carry the context's error when it
  // ended the transfer.
  base::Reader& body();
  // Reads the rest of the body; more than max_bytes is an error.
  base::Result<std::string> ReadBody(size_t max_bytes = 64 << 20);

  struct Impl;
  explicit ClientResponse(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends req and returns once the answer's headers have arrived. ctx ends
  // the exchange at any point, body reading included.
  base::Result<ClientResponse> Do(const base::Context& ctx, ClientRequest req) const;
  base::Result<ClientResponse> Get(const base::Context& ctx, std::string url) const;

  const ClientOptions& options() const;

  struct Shared;

 private:
  ClientOptions options_;
  std::shared_ptr<Shared> shared_;
};

// Scheme, host and port of an absolute address as "scheme://host:port"
// with the default port filled in; nullopt when it has none.
std::optional<std::string> OriginOf(std::string_view url);
// The address with any password replaced by "xxxxx", for messages.
std::string RedactURL(std::string_view url);

}  // namespace tavmo::http
