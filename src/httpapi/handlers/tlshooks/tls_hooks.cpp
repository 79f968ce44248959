#include "httpapi/handlers/tlshooks/tls_hooks.h"

#include "base/strings.h"
#include "edge/clientip/clientip.h"
#include "httpapi/tenantdomain/tenantdomain.h"
#include "lib/crypto/hmac.h"
#include "lib/http/answers.h"
#include "base/url.h"
#include "catalogue/db/store.h"

namespace tavmo::handlers::tlshooks {

namespace {

// The public URL's host without its port, lower case; empty when it has none.
std::string publicHost(const std::string& url) {
  auto u = base::ParseURL(url);
  if (!u) return {};
  return base::ToLower(u->Hostname());
}

// The proxy itself: a trusted peer that forwards no client.
bool proxyItself(const http::Request& r) {
  return clientip::PeerTrusted(r) && !r.header.Has("X-Forwarded-For") && !r.header.Has("X-Real-IP") &&
         !r.header.Has("Forwarded");
}

}  // namespace

bool TLSHooks::secretGiven(const http::Request& r) const {
  if (!Store || !Box.Enabled()) return false;
  std::string given = r.header.Get(kSecretHeader);
  if (given.empty()) return false;
  auto stored = Store->GetSetting(r.Context(), kSecretSetting);
  if (!stored || !secretbox::IsSealed(*stored)) return false;
  auto secret = Box.Open(*stored);
  if (!secret || secret->view().empty()) return false;
  return crypto::ConstantTimeEqual(given, secret->view());
}

void TLSHooks::Ask(http::ResponseWriter& w, http::Request& r) const {
  std::string name = tenantdomain::HostKey(r.QueryValue("domain"));
  if (!proxyItself(r) || name.empty()) return http::NotFound(w, r);
  bool yes = false;
  if (std::string own = publicHost(PublicURL); !own.empty() && own == name) {
    yes = true;
  } else if (ShortLinks && ShortLinks->Load()->Serves(name)) {
    yes = true;
  } else if (Store) {
    tenantdomain::StoreOver<db::Store> tenants(Store);
    yes = tenantdomain::Serves(r.Context(), tenants, name);
  }
  if (!yes) return http::NotFound(w, r);
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write("ok\n");
}

void TLSHooks::Certificate(http::ResponseWriter& w, http::Request& r) const {
  if (!proxyItself(r) || !secretGiven(r)) return http::NotFound(w, r);
  tenantdomain::StoreOver<db::Store> tenants(Store);
  auto own = tenantdomain::OwnCertificateBundle(r.Context(), tenants, Box, r.QueryValue("server_name"));
  w.Header().Set("Cache-Control", "no-store");
  if (!own) {
    w.WriteHeader(204);
    return;
  }
  w.Header().Set("Content-Type", "application/x-pem-file");
  w.WriteHeader(200);
  (void)w.Write(own->Bundle.view());
}

void RegisterTLSHooks(routes::HandlerSet& set, std::shared_ptr<const TLSHooks> h) {
  set.Set("TLSHooks.Ask", [h](http::ResponseWriter& w, http::Request& r) { h->Ask(w, r); });
  set.Set("TLSHooks.Certificate", [h](http::ResponseWriter& w, http::Request& r) { h->Certificate(w, r); });
}

}  // namespace tavmo::handlers::tlshooks
