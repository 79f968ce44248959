#include "signin/auth/drivers/multioidc/multioidc.h"

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "catalogue/db/store.h"
#include "edge/basepath/basepath.h"
#include "lib/crypto/hash.h"
#include "lib/http/request.h"

namespace tavmo::auth::multioidc {

std::string RequestHost(const http::Request& r) {
  std::string_view h = r.host;
  if (h.starts_with("[")) {
    auto end = h.find(']');
    if (end != std::string_view::npos && end + 1 < h.size() && h[end + 1] == ':') h = h.substr(0, end + 1);
  } else if (auto colon = h.rfind(':'); colon != std::string_view::npos && h.find(':') == colon) {
    h = h.substr(0, colon);
  }
  return base::ToLower(h);
}

bool Qualifies(const model::Provider& p) {
  return p.AuthType == "oidc" && !p.OIDCIssuer.empty() && !p.OIDCClientID.empty();
}

Dispatcher::Dispatcher(std::shared_ptr<db::Store> store, std::shared_ptr<auth::OIDCDriver> fallback, OpenSecret open,
                       bool guarded)
    : store_(std::move(store)), fallback_(std::move(fallback)), open_(std::move(open)), guarded_(guarded) {}

base::Result<std::shared_ptr<auth::OIDCDriver>> Dispatcher::resolve(const http::Request& r) {
  std::string host = RequestHost(r);
  if (store_) {
    auto p = store_->GetProviderByHost(r.Context(), host);
    if (p && *p && Qualifies(**p)) return std::shared_ptr<auth::OIDCDriver>(TRY(driverFor(r.Context(), **p, host)));
  }
  if (fallback_) return fallback_;
  return base::Fail("oidc: no identity provider for this host");
}

base::Status Dispatcher::StartFlow(http::ResponseWriter& w, const http::Request& r) {
  auto d = TRY(resolve(r));
  return d->StartFlow(w, r);
}

base::Result<LoginResult> Dispatcher::HandleCallback(http::ResponseWriter& w, const http::Request& r) {
  auto d = TRY(resolve(r));
  return d->HandleCallback(w, r);
}

std::string Dispatcher::EndSessionURL(const http::Request& r, std::string_view id_token, std::string_view return_to) {
  auto d = resolve(r);
  if (!d) return "";
  auto* ender = dynamic_cast<auth::OIDCLogoutDriver*>(d->get());
  return ender != nullptr ? ender->EndSessionURL(r, id_token, return_to) : "";
}

base::Result<std::shared_ptr<oidc::Driver>> Dispatcher::TenantDriver(const base::Context& ctx, const model::Provider* p,
                                                                     std::string_view host) {
  if (p == nullptr || !Qualifies(*p)) return base::Fail("oidc: this tenant has no identity provider of its own");
  return driverFor(ctx, *p, host);
}

base::Result<std::shared_ptr<oidc::Driver>> Dispatcher::driverFor(const base::Context& ctx, const model::Provider& p,
                                                                   std::string_view host) {
  std::string redirect = p.OIDCRedirectURL;
  if (redirect.empty()) redirect = "https://" + std::string(host) + basepath::From(ctx) + "/api/auth/oidc/callback";
  std::string secret;
  if (!p.OIDCClientSecret.empty()) {
    if (!open_) return base::Fail("oidc: the tenant's client secret cannot be opened here");
    auto s = open_(p.OIDCClientSecret);
    if (!s) return base::Fail(base::Wrap(s.error(), "oidc: open the tenant's client secret"));
    secret = std::move(*s);
  }
  std::string fp = base::Join({p.OIDCIssuer, p.OIDCClientID, secret, redirect, p.RoleClaim, p.AdminGroup,
                                p.OIDCTrustEmail ? "true" : "false"},
                               std::string_view("\0", 1));
  // Only a digest of the settings stays in memory with the driver.
  std::string hash = crypto::Sha256(fp);

  std::lock_guard lock(mu_);
  if (auto it = cache_.find(p.ID); it != cache_.end() && it->second.hash == hash) return it->second.drv;
  auto d = oidc::New(store_);
  nlohmann::json settings{{"issuer", p.OIDCIssuer},   {"client_id", p.OIDCClientID}, {"client_secret", secret},
                          {"redirect_url", redirect}, {"role_claim", p.RoleClaim},   {"admin_group", p.AdminGroup},
                          {"trust_email", p.OIDCTrustEmail}, {"guarded", guarded_}};
  TRY(d->Init(ctx, settings));
  d->SetProviderID(p.ID);
  cache_[p.ID] = {d, hash};
  return d;
}

}  // namespace tavmo::auth::multioidc
