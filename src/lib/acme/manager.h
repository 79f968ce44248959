// Certificates for the names a server serves, obtained from an ACME
// authority when a handshake first asks for one: kept in memory and as
// files in a cache folder (0700, files 0600), renewed in the background
// once a third of their life (30 days at most) is left (an hour apart
// after a failure), answered to the
// authority by http-01 (when the challenge handler is made) or
// tls-alpn-01. Names the host policy refuses never reach the authority;
// refusals (and failed orders) are remembered a minute (a bounded table),
// so a flood of handshakes for names nobody serves costs no policy call
// each, and a failing authority is not asked again by every handshake.
// Safe for concurrent use by handshakes and the challenge handler.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/taskgroup.h"
#include "lib/acme/client.h"
#include "lib/crypto/certkey.h"
#include "lib/http/handler.h"
#include "lib/http/server.h"

namespace tavmo::acme {

// The hello's server name is not a DNS name a certificate can be ordered
// for (the authority is never asked).
inline const base::Sentinel kErrNotOrderable{"acme: not a host name a certificate can be ordered for"};

// The protocol of tls-alpn-01 validation handshakes.
inline constexpr std::string_view kALPNProto = "acme-tls/1";

struct ManagerOptions {
  std::string directory_url;
  std::string cache_dir;
  std::string email;
  // Whether a certificate may be asked for host (no port); its error is
  // the handshake's and the challenge handler's refusal.
  std::function<base::Status(const base::Context&, std::string_view host)> host_policy;
  std::shared_ptr<Transport> transport;  // DefaultTransport() when absent
  base::Logger logger;
  // Parent of issuance and renewal (not a handshake's context); when it
  // ends they stop.
  base::Context context;
  base::Duration issue_timeout = base::minutes(3);
  base::Duration poll_interval = base::seconds(1);
  size_t max_refusals = 4096;
  base::Duration refusal_ttl = base::minutes(1);
};

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // Makes the cache folder (0700).
  static base::Result<std::shared_ptr<Manager>> New(ManagerOptions o);
  ~Manager();

  // The certificate source of a TLS server (http::CertificateSource).
  // A hello that offers exactly "acme-tls/1" gets the validation
  // certificate of a pending tls-alpn-01 challenge and nothing else.
  base::Result<std::shared_ptr<const crypto::CertKey>> GetCertificate(const http::ClientHello& hello, bool may_block);
  // The challenge listener's handler: answers http-01 requests (the host
  // policy first: 403 when it refuses, 404 for an unknown token) and
  // redirects every other GET or HEAD to https (302), other methods 400.
  // Making it lets orders use http-01 (first), then tls-alpn-01.
  http::Handler HTTPHandler();
  // Orders use tls-alpn-01 only again (the challenge listener did not
  // start).
  void DropHTTP01();
  // The host policy, given a name that may carry a port.
  base::Status HostPolicy(const base::Context& ctx, std::string_view host);
  // Waits for background renewals.
  void Wait();

 private:
  class solver;
  struct flight;
  explicit Manager(ManagerOptions o);
  base::Result<std::shared_ptr<const crypto::CertKey>> obtain(const std::string& host);
  base::Result<std::shared_ptr<const crypto::CertKey>> issue(const std::string& host);
  base::Result<std::shared_ptr<const crypto::CertKey>> loadCached(const std::string& host);
  base::Result<std::shared_ptr<Client>> client();
  std::optional<base::Error> refusedRecently(const std::string& host);
  void rememberRefusal(const std::string& host, const base::Error& err);
  void maybeRenew(const std::string& host, const std::shared_ptr<const crypto::CertKey>& cert);

  ManagerOptions o_;
  bool http01_ = false;
  std::mutex mu_;
  std::shared_ptr<Client> client_;
  std::unordered_map<std::string, std::shared_ptr<const crypto::CertKey>> certs_;
  std::unordered_map<std::string, std::shared_ptr<flight>> flights_;
  std::unordered_map<std::string, base::Time> renewing_;  // host -> when a renewal may start again
  struct refusal {
    base::Time at;
    base::Error err;
  };
  std::unordered_map<std::string, refusal> refused_;
  std::unordered_map<std::string, std::string> tokens_;  // http-01: token -> key authorization
  std::unordered_map<std::string, std::shared_ptr<const crypto::CertKey>> alpn_;  // tls-alpn-01, by host
  base::TaskGroup tasks_;
};

// Whether host is a DNS name a certificate may be ordered for: letters,
// digits, hyphens and dots, at least two labels, none empty.
bool OrderableHost(std::string_view host);

}  // namespace tavmo::acme
