// The base address under which a tenant's part of the system lives: its
// own host or domain, its platform subdomain, or the configured public
// address. Links in mails, share links, sign-in redirects and metadata are
// made under it.
//
// A Resolver is a plain value with no mutable state; store errors never
// reach its callers (every failed lookup ends in the fallback address).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "lib/http/request.h"
#include "catalogue/model/accounts.h"

namespace tavmo::tenanturl {

// What the resolver reads of the catalogue.
class Store {
 public:
  virtual ~Store() = default;
  virtual base::Result<model::Provider> GetProvider(const base::Context& ctx, int64_t id) = 0;
  // The enabled tenant that answers to the host, or none.
  virtual base::Result<std::optional<model::Provider>> GetProviderByHost(const base::Context& ctx,
                                                                         std::string_view host) = 0;
  virtual base::Result<std::optional<int64_t>> GetProviderIDForStorage(const base::Context& ctx, int64_t storage_id) = 0;
  // The tenant's domains ordered by name; stores without them give none.
  virtual std::optional<base::Result<std::vector<model::ProviderDomain>>> ListProviderDomains(const base::Context& ctx,
                                                                                              int64_t id) {
    return std::nullopt;
  }
};

// A Store over any catalogue store that has these operations.
template <class S>
class StoreOver final : public Store {
 public:
  explicit StoreOver(std::shared_ptr<S> s) : s_(std::move(s)) {}
  base::Result<model::Provider> GetProvider(const base::Context& ctx, int64_t id) override { return s_->GetProvider(ctx, id); }
  base::Result<std::optional<model::Provider>> GetProviderByHost(const base::Context& ctx, std::string_view host) override {
    return s_->GetProviderByHost(ctx, host);
  }
  base::Result<std::optional<int64_t>> GetProviderIDForStorage(const base::Context& ctx, int64_t storage_id) override {
    auto id = s_->GetProviderIDForStorage(ctx, storage_id);
    if (!id) return base::Fail(id.error());
    if (!*id) return std::optional<int64_t>();
    return std::optional<int64_t>(**id);
  }
  std::optional<base::Result<std::vector<model::ProviderDomain>>> ListProviderDomains(const base::Context& ctx,
                                                                                      int64_t id) override {
    return s_->ListProviderDomains(ctx, id);
  }

 private:
  std::shared_ptr<S> s_;
};

struct Arrival {
  std::string origin;
  model::Provider tenant;
};

class Resolver {
 public:
  Resolver() = default;
  Resolver(std::shared_ptr<Store> store, std::string_view public_url, bool multi_tenant);

  // The public address, trimmed, without trailing "/".
  std::string Fallback() const;
  // The base address for links made while serving this request that go
  // elsewhere (mails, stored links, other services): the tenant's address
  // when the request came in on its host, else the public address. Never
  // the request's own Host.
  std::string FromRequest(const http::Request& r) const;
  // The base address for links in the answer to this request: as
  // FromRequest, but while FollowRequest is on (no public address is
  // configured) the request's own origin when it has a usable one.
  std::string ForAnswer(const http::Request& r) const;
  // The origin and tenant when the request came in on an enabled tenant's
  // host.
  std::optional<Arrival> Arrived(const http::Request& r) const;
  std::string ForProvider(const base::Context& ctx, int64_t tenant_id) const;
  std::string ForStorage(const base::Context& ctx, int64_t storage_id) const;

  std::string PublicURL;
  bool MultiTenant = false;
  // Answers name the address each request was sent to.
  bool FollowRequest = false;
  std::shared_ptr<Store> store;

 private:
  // The tenant's address when the request came in on a tenant's host.
  std::string tenantAddress(const http::Request& r) const;
  std::string scheme(const http::Request* r) const;
  std::string basePath() const;
  std::string origin(std::string_view address, std::string_view scheme) const;
  std::string addressOf(const base::Context& ctx, const model::Provider& p, std::string_view hint) const;
};

// The Host header without its port, lower-cased; empty for no request.
std::string RequestHost(const http::Request* r);

// The origin a request was sent to, "scheme://host[:port]" lower-cased:
// the scheme of its connection and its Host, or, from a trusted proxy,
// the first X-Forwarded-Host and X-Forwarded-Proto. Empty unless the host
// is a name, an IPv4 address or a bracketed IPv6 address with at most a
// port after it.
std::string RequestOrigin(const http::Request& r);

}  // namespace tavmo::tenanturl
