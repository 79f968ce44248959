// An ACME client (RFC 8555) for DNS names: one account per key, orders,
// authorizations answered by http-01 or tls-alpn-01 through a Solver, the
// certificate request and its download. Safe for concurrent use: the
// directory, the account URL and the pool of nonces are guarded by one
// lock, held only around their use.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "lib/acme/keys.h"
#include "lib/acme/transport.h"

namespace tavmo::acme {

// The authority answered with a problem document; its type and detail are
// the error's Problem payload.
inline const base::Sentinel kErrProblem{"acme: the authority refused the request"};
struct Problem {
  int status = 0;
  std::string type;
  std::string detail;
};

// Makes the answer to one challenge available where the authority will
// look, and takes it away again.
class Solver {
 public:
  virtual ~Solver() = default;
  virtual base::Status Present(std::string_view type, std::string_view host, std::string_view token,
                               std::string_view key_authorization) = 0;
  virtual void CleanUp(std::string_view type, std::string_view host, std::string_view token) = 0;
};

struct ClientOptions {
  std::string directory_url;
  std::shared_ptr<Transport> transport;
  std::shared_ptr<const Key> account_key;
  std::string email;  // contact; empty for none
  base::Duration poll_interval = base::seconds(1);
  base::Logger logger;
};

struct Issued {
  std::string chain_pem;  // leaf first
  crypto::Secret key_pem;
};

class Client {
 public:
  explicit Client(ClientOptions o);

  // Registers the account, agreeing to the terms of service (the same key
  // finds its account again). Done once; later calls return at once.
  base::Status Register(const base::Context& ctx);
  // A certificate for host: each of types in turn (those the authority
  // offers), a new order for the next one when an authorization fails.
  base::Result<Issued> Obtain(const base::Context& ctx, std::string_view host, const std::vector<std::string>& types,
                              Solver& solver);

  // The key authorization of a token: token "." thumbprint.
  std::string KeyAuthorization(std::string_view token) const;

 private:
  struct Reply;
  base::Status loadDirectory(const base::Context& ctx);
  base::Result<std::string> nonce(const base::Context& ctx);
  base::Result<Reply> post(const base::Context& ctx, const std::string& url, const std::string* payload,
                           bool with_jwk, std::string_view accept = "");
  base::Result<std::string> obtainWith(const base::Context& ctx, std::string_view host, const std::string& type,
                                       Solver& solver, const Key& cert_key, bool& try_next);
  base::Status answer(const base::Context& ctx, const std::string& authz_url, std::string_view host,
                      const std::string& type, Solver& solver, bool& try_next);

  ClientOptions o_;
  std::mutex mu_;
  std::string new_nonce_, new_account_, new_order_;
  std::string kid_;
  std::vector<std::string> nonces_;
};

}  // namespace tavmo::acme
