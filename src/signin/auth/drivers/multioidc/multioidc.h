// The tenant dispatcher of single sign-on: for each request, the OpenID
// Connect driver of the tenant whose address the request came to, built
// from the tenant's record on first use and kept until the record's
// provider settings change; requests for hosts without a provider of their
// own go to a fallback driver.
//
// Safe for concurrent use: one lock guards the cache and is held while a
// tenant's driver is built, so first sign-ins of one tenant wait for one
// discovery.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/store_fwd.h"
#include "catalogue/model/accounts.h"
#include "signin/auth/auth.h"
#include "signin/auth/drivers/oidc/oidc.h"

namespace tavmo::auth::multioidc {

// The request's host without its port, lower-cased.
std::string RequestHost(const http::Request& r);

// Whether a tenant record names an identity provider of its own.
bool Qualifies(const model::Provider& p);

class Dispatcher final : public auth::OIDCDriver, public auth::OIDCLogoutDriver {
 public:
  // Gives a tenant's client secret in the clear from its sealed form.
  using OpenSecret = std::function<base::Result<std::string>(std::string_view sealed)>;

  // guarded: tenants' providers are reached through the outbound network
  // guard (tenants control those addresses).
  Dispatcher(std::shared_ptr<db::Store> store, std::shared_ptr<auth::OIDCDriver> fallback, OpenSecret open,
             bool guarded = true);

  base::Status StartFlow(http::ResponseWriter& w, const http::Request& r) override;
  base::Result<LoginResult> HandleCallback(http::ResponseWriter& w, const http::Request& r) override;
  std::string EndSessionURL(const http::Request& r, std::string_view id_token,
                            std::string_view return_to) override;

  // The driver of a tenant's own provider.
  base::Result<std::shared_ptr<oidc::Driver>> TenantDriver(const base::Context& ctx, const model::Provider* p,
                                                           std::string_view host);

 private:
  struct entry {
    std::shared_ptr<oidc::Driver> drv;
    std::string hash;
  };
  base::Result<std::shared_ptr<auth::OIDCDriver>> resolve(const http::Request& r);
  base::Result<std::shared_ptr<oidc::Driver>> driverFor(const base::Context& ctx, const model::Provider& p,
                                                        std::string_view host);

  std::shared_ptr<db::Store> store_;
  std::shared_ptr<auth::OIDCDriver> fallback_;
  OpenSecret open_;
  bool guarded_;
  std::mutex mu_;
  std::map<int64_t, entry> cache_;
};

}  // namespace tavmo::auth::multioidc
