// The server's own TLS (TLS mode "acme"): an HTTPS listener beside the
// plain one, serving the same handler with a certificate chosen per
// handshake (a tenant's own certificate for its domain, else one from the
// ACME authority), and the challenge listener that answers http-01 and
// sends every other request to https. Around the ACME client: the host
// policy (only names this platform serves), the layers of its transport
// that mend finalize answers without a Location and report why the
// authority refused a name, and the per-host status they feed.
//
// Everything here is safe for concurrent use: handshakes run at once on
// many threads; the transport layers lock their tables only around
// lookups.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/taskgroup.h"
#include "base/time.h"
#include "edge/config/config.h"
#include "lib/acme/manager.h"
#include "lib/acme/transport.h"
#include "lib/crypto/certkey.h"
#include "lib/http/server.h"
#include "httpapi/shortlink/shortlink.h"

namespace tavmo::owntls {

inline const base::Sentinel kErrNotServed{"not an address this platform serves"};

// The host of the configured public URL, lower case and without its port;
// none when the URL does not parse or names no host.
std::vector<std::string> PlatformHosts(const config::Config& cfg);

// Per-host results of certificate requests, read by the tenant
// self-service pages (the tenant-domain service's ACME status).
class Status {
 public:
  virtual ~Status() = default;
  virtual void Obtained(std::string_view host, base::Time not_after) = 0;
  virtual void Failed(std::string_view host, const base::Error& err) = 0;
  virtual void Problem(std::string_view host, std::string_view detail) = 0;
};

// A tenant's own certificate for an active domain of an enabled tenant,
// or null (the tenant-domain service's certificate cache).
using TenantCerts = std::function<std::shared_ptr<const crypto::CertKey>(const base::Context&, std::string_view name)>;
// Whether a tenant has this host (the tenant-domain service).
using TenantServes = std::function<bool(const base::Context&, std::string_view host)>;

// The names this platform serves.
struct Hosts {
  std::vector<std::string> platform;
  TenantServes tenants;                               // absent: no tenant hosts
  std::shared_ptr<const shortlink::Snapshot> short_links;  // absent: none

  // Trimmed, one trailing "." dropped, lower case; then the platform's
  // hosts, the tenants' and the dedicated short-link hosts.
  bool Serves(const base::Context& ctx, std::string_view host) const;
};

// Nothing when the platform serves host (a port is dropped first), else
// "acme: <host> is not an address this platform serves" (kErrNotServed).
base::Status HostPolicy(const Hosts& hosts, const base::Context& ctx, std::string_view host);

// Gives a finalize answer that lacks a Location the URL of its order,
// learnt from the order answers that went before.
class OrderLocation final : public acme::Transport {
 public:
  explicit OrderLocation(std::shared_ptr<acme::Transport> base) : base_(std::move(base)) {}
  base::Result<acme::Response> RoundTrip(const base::Context& ctx, const acme::Request& req) override;

 private:
  std::shared_ptr<acme::Transport> base_;
  std::mutex mu_;
  std::unordered_map<std::string, std::string> orders_;  // finalize URL -> order URL
};

// Logs, once per authorization, why the authority found a name invalid,
// and hands each challenge's problem to on_problem.
class Problems final : public acme::Transport {
 public:
  using OnProblem = std::function<void(std::string_view domain, std::string_view detail)>;
  Problems(std::shared_ptr<acme::Transport> base, OnProblem on_problem, base::Logger logger)
      : base_(std::move(base)), on_problem_(std::move(on_problem)), log_(std::move(logger)) {}
  base::Result<acme::Response> RoundTrip(const base::Context& ctx, const acme::Request& req) override;
  void inspect(std::string_view url, std::string_view body);

 private:
  std::shared_ptr<acme::Transport> base_;
  OnProblem on_problem_;
  base::Logger log_;
  std::mutex mu_;
  std::unordered_set<std::string> seen_;
};

// What the chooser needs of the ACME manager.
using CertIssuer =
    std::function<base::Result<std::shared_ptr<const crypto::CertKey>>(const http::ClientHello&, bool may_block)>;

// The certificate of one handshake: the tenant's own when it has one,
// else the issuer's, whose outcome goes to status (when present) for
// hellos with a server name that do not offer "acme-tls/1"; refusals of
// the host policy are not recorded. The issuer's answer is returned as it
// came.
base::Result<std::shared_ptr<const crypto::CertKey>> ChooseCertificate(const TenantCerts& tenants,
                                                                      const CertIssuer& issuer, Status* status,
                                                                      const http::ClientHello& hello, bool may_block);

// What Start needs from the server.
struct Options {
  const config::Config* cfg = nullptr;
  // The main listener's options: its handler, routes and limits are the
  // HTTPS listener's too.
  http::ServerOptions https;
  Hosts hosts;
  TenantCerts tenant_certs;        // absent: no tenant certificates
  std::shared_ptr<Status> status;  // absent: nothing recorded
  std::shared_ptr<acme::Transport> transport;  // the authority's; DefaultTransport() when absent
  base::Logger logger;
  // Runs a listener's serve on the calling thread and logs its end.
  std::function<void(const base::Context& root, std::string_view name, const std::function<base::Status()>& serve)>
      serve_listener;
};

// The running listeners; they stop when root ends (within 5 s), and the
// destructor waits for them.
class OwnTLS {
 public:
  // Makes the ACME manager (cache folder DataDir/acme) and starts the HTTPS
  // listener and, unless HTTPListen is exactly "off", the challenge
  // listener, each on its own task.
  static base::Result<std::unique_ptr<OwnTLS>> Start(const base::Context& root, Options o);
  ~OwnTLS();

  acme::Manager& Manager() { return *manager_; }
  // The bound ports, once listening (0 before, or when off).
  int HTTPSPort() const;
  int ChallengePort() const;

 private:
  OwnTLS() = default;
  std::shared_ptr<acme::Manager> manager_;
  std::unique_ptr<http::Server> https_, challenge_;
  base::TaskGroup tasks_;
};

// The HTTPS address (":443" when unset) and the challenge address (":80"
// when unset; exactly "off" for none, reported as "off").
struct Addresses {
  std::string https;
  std::string challenge;
  bool challenge_on = true;
};
Addresses ListenAddresses(const config::Config& cfg);

// The ACME directory URL of the configuration: ACMEDirectory, else Let's
// Encrypt's production directory.
std::string DirectoryURL(const config::Config& cfg);

}  // namespace tavmo::owntls
