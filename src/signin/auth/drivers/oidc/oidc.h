// The OpenID Connect sign-in driver: one provider, the authorization-code
// flow with PKCE (S256) and a nonce both bound to the flow's state, the ID
// token checked with the provider's published keys (fetched once and again
// only when the provider rotates them), accounts found by their single
// sign-on identity or by a verified address, accounts for unverified
// addresses held for approval, the admin role kept in step with a role
// claim, and the provider's sign-out address. Probe tries draft settings
// without signing anybody in.
//
// A Driver is configured by Init and then read by any number of sign-ins
// at once; Init and SetProviderID swap the configuration under a lock, and
// a sign-in works with the snapshot it took when it began.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/store_fwd.h"
#include "catalogue/db/store_types.h"
#include "catalogue/model/accounts.h"
#include "signin/auth/auth.h"
#include "signin/auth/settings.h"
#include "signin/firstlogin/firstlogin.h"

namespace tavmo::auth::oidc {

// Settings the driver refuses (no issuer, client or return address; an
// issuer that is no https address): no attempt succeeds until they change.
inline const base::Sentinel ErrSettingsRefused{"oidc: the settings are incomplete or refused"};

inline constexpr std::string_view kStateCookie = "tavmo_oidc_state";

// The tenant a sign-in is for: a tenant id, or the platform's own tenant.
struct Tenant {
  int64_t ProviderID = 0;
  bool Main = false;
  bool IsSet() const { return ProviderID != 0 || Main; }
};

// Options of one start: ask the provider to show nothing, and learn the
// state the flow was given.
struct Start {
  bool Silent = false;
  std::function<void(std::string_view state)> OnState;
};
base::Context WithStart(const base::Context& ctx, Start s);
const Start* StartFrom(const base::Context& ctx);

// What both legs of one sign-in share when a pending-flow book runs it: the
// callback address sent to the provider and the tenant.
struct Flow {
  std::string RedirectURL;
  oidc::Tenant Tenant;
};
base::Context WithFlow(const base::Context& ctx, Flow f);
const Flow* FlowFrom(const base::Context& ctx);

// The request's tavmo_oidc_state cookie, "" when it has none.
std::string StateFromRequest(const http::Request& r);
// Whether the request came over TLS, or X-Forwarded-Proto says "https"
// and the peer is a trusted proxy.
bool SecureRequest(const http::Request& r);

// s cut to its first n bytes (whole UTF-8 sequences only) followed by
// "...", when it is longer; how refusals quote what outsiders sent.
std::string CutText(std::string_view s, size_t n);

// Claim readers.
// True for the boolean true or a text that is "true" once trimmed, in any
// case; absent or anything else is false.
bool emailVerified(const nlohmann::json* value);
// The texts at a dotted path of obj: one text, or the texts of a list.
std::vector<std::string> claimValues(const nlohmann::json& obj, std::string_view path);
// The claims of a JWT, unverified; none when it is not one.
std::optional<nlohmann::json> parseJWTClaims(std::string_view token);

class Driver final : public auth::Driver,
                     public auth::OIDCDriver,
                     public auth::OIDCLogoutDriver,
                     public auth::Prober {
 public:
  explicit Driver(std::shared_ptr<db::Store> store);
  ~Driver() override;

  std::string Name() const override { return "oidc"; }
  auth::Capabilities Capabilities() const override { return {true, true, false, false}; }
  base::Result<model::User> Authenticate(const http::Request& r) override;
  base::Status Init(const base::Context& ctx, const auth::Settings& settings) override;

  base::Status StartFlow(http::ResponseWriter& w, const http::Request& r) override;
  base::Result<LoginResult> HandleCallback(http::ResponseWriter& w, const http::Request& r) override;
  std::string EndSessionURL(const http::Request& r, std::string_view id_token,
                            std::string_view return_to) override;

  // Binds the driver to a tenant (pinned unless 0).
  void SetProviderID(int64_t id);
  std::pair<oidc::Tenant, bool> BoundTenant() const;

  std::vector<auth::ProbeCheck> Probe(const base::Context& ctx, const auth::Settings& settings,
                                      const http::Request& r) override;

  struct config;

 private:
  struct accountOutcome {
    model::User User;
    bool Created = false;
  };
  std::shared_ptr<const config> snapshot() const;
  base::Result<accountOutcome> account(const base::Context& ctx, const config& c, const db::UserTenant& tenant,
                                       std::string_view issuer, std::string_view subject, std::string_view email,
                                       bool verified, const firstlogin::FirstLoginRequest& req);
  base::Result<model::User> bindExisting(const base::Context& ctx, model::User u, std::string_view issuer,
                                         std::string_view subject, std::string_view email, bool verified);
  base::Error holdForApproval(const base::Context& ctx, model::User& u, const std::vector<std::string>& groups);
  void syncMappedRole(const base::Context& ctx, model::User& u, bool admin);
  bool isProtectedAdmin(const base::Context& ctx, int64_t user_id);

  // Marks a state as answered; false when it was answered before.
  bool firstAnswer(std::string_view state);

  std::shared_ptr<db::Store> store_;
  std::mutex usedMu_;
  std::map<std::string, base::Time, std::less<>> used_;  // answered states, for 10 minutes
  mutable std::shared_mutex mu_;
  std::shared_ptr<const config> cfg_;
  oidc::Tenant tenant_{0, true};
  bool pinned_ = false;
};

std::shared_ptr<Driver> New(std::shared_ptr<db::Store> store);
// A driver made and initialized (the live set's builder of the kind).
base::Result<std::shared_ptr<auth::Driver>> Build(const base::Context& ctx, std::shared_ptr<db::Store> store,
                                                  const auth::Settings& settings);
// Registers the "oidc" factory (a driver without a store, for probes).
void Register();

}  // namespace tavmo::auth::oidc
