// The proxy-header sign-in driver: a reverse proxy in front of the server
// signs people in and names them in request headers; the driver believes
// those headers only when the request's direct peer lies in the trusted
// proxy ranges. It finds the account by address or opens it at the first
// sign-in, keeps the account's groups in step with the roles header and
// opens no session (each request carries its identity).
//
// Settings change only through load, under the write lock; Authenticate
// reads a snapshot under the read lock, so one driver serves every request.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/store_fwd.h"
#include "edge/clientip/addr.h"
#include "signin/auth/auth.h"
#include "signin/auth/realm.h"
#include "signin/auth/settings.h"
#include "signin/firstlogin/firstlogin.h"

namespace tavmo::auth::proxyheader {

// The domain of addresses made up for proxy accounts named without "@".
inline constexpr std::string_view kMadeUpDomain = "proxy.local";

class Driver final : public auth::Driver, public auth::Prober {
 public:
  explicit Driver(std::shared_ptr<db::Store> store) : store_(std::move(store)) {}

  std::string Name() const override { return "proxy-header"; }
  auth::Capabilities Capabilities() const override { return {}; }
  base::Status Init(const base::Context& ctx, const auth::Settings& settings) override;
  base::Result<model::User> Authenticate(const http::Request& r) override;
  std::vector<auth::ProbeCheck> Probe(const base::Context& ctx, const auth::Settings& settings,
                                      const http::Request& r) override;

  base::Status load(const auth::Settings& settings);

 private:
  struct config {
    std::string headerUser = "X-Auth-User";
    std::string headerEmail = "X-Auth-Email";
    std::string headerName = "X-Auth-Name";
    std::string headerRoles = "X-Auth-Roles";
    std::vector<clientip::Prefix> trustedProxies;
    firstlogin::FirstLoginPolicy firstLogin;
    std::string adminRole = "admin";
    auth::TenantHoming homing;
  };

  std::shared_ptr<db::Store> store_;
  mutable std::shared_mutex mu_;
  config cfg_;
};

// Whether the request's direct peer lies in one of the ranges.
bool sourceTrusted(const http::Request& r, const std::vector<clientip::Prefix>& ranges);
// A list setting: a list of texts, a comma-separated text, or a list of
// values whose texts are taken.
std::vector<std::string> stringSlice(const auth::Settings& settings, std::string_view key);
// Whether two lists hold the same names, order and repeats aside.
bool sameGroups(const std::vector<std::string>& a, const std::vector<std::string>& b);

base::Result<std::shared_ptr<auth::Driver>> New(const base::Context& ctx, std::shared_ptr<db::Store> store,
                                               const auth::Settings& settings);
void Register();

}  // namespace tavmo::auth::proxyheader
