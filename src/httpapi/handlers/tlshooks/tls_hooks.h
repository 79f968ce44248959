// What a reverse proxy that terminates TLS in front of the server asks:
// GET /api/tls/ask?domain= (whether the host belongs to this install, so
// that it may request a certificate for it) and GET
// /api/tls/certificate?server_name= (a tenant's own certificate and key as
// one PEM bundle).
//
// Both answer only the proxy itself: a trusted proxy address that forwards
// no client (none of X-Forwarded-For, X-Real-IP, Forwarded). The
// certificate route hands out a private key, so it also wants the shared
// secret of the setting "tls.hook_secret" (sealed at rest) in the header
// X-Tavmo-TLS-Hook-Secret; without a secret configured it answers nobody.
// Every refusal is the same plain 404, so other callers never learn
// whether a host is known. The key is never logged.
//
// The record is built once at start and only read afterwards.
#pragma once

#include <memory>
#include <string>

#include "catalogue/db/store_fwd.h"
#include "httpapi/routes/handler_set.h"
#include "httpapi/shortlink/shortlink.h"
#include "kit/secretbox/secretbox.h"
#include "lib/http/handler.h"

namespace tavmo::handlers::tlshooks {

inline constexpr std::string_view kSecretSetting = "tls.hook_secret";
inline constexpr std::string_view kSecretHeader = "X-Tavmo-TLS-Hook-Secret";

class TLSHooks {
 public:
  std::shared_ptr<db::Store> Store;
  secretbox::Box Box;
  std::string PublicURL;
  // The short-link routes; none when absent.
  std::shared_ptr<const shortlink::Snapshot> ShortLinks;

  // GET /api/tls/ask?domain=NAME.
  void Ask(http::ResponseWriter& w, http::Request& r) const;
  // GET /api/tls/certificate?server_name=NAME.
  void Certificate(http::ResponseWriter& w, http::Request& r) const;

 private:
  bool secretGiven(const http::Request& r) const;
};

// Registers "TLSHooks.Ask" and "TLSHooks.Certificate".
void RegisterTLSHooks(routes::HandlerSet& set, std::shared_ptr<const TLSHooks> h);

}  // namespace tavmo::handlers::tlshooks
