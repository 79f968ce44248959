// Start-up of the sign-in methods and registration of the sign-in
// endpoints, called once by the server assembly.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "httpapi/routes/handler_set.h"
#include "signin/authsetup/methods_live.h"
#include "edge/config/config.h"
#include "catalogue/db/store_fwd.h"
#include "httpapi/handlers/authapi/auth.h"
#include "signin/loginguard/loginguard.h"
#include "kit/secretbox/secretbox.h"

namespace tavmo::handlers::authapi {

// Services built before the sign-in endpoints; an absent one switches its
// step off.
struct SignInServices {
  std::shared_ptr<LoginGuard> Guard;
  std::shared_ptr<handlers::authapi::Captcha> Captcha;
  // The sign-in methods from the environment; absent: built here.
  std::optional<std::vector<authsetup::Entry>> EnvEntries;
  // Tenant addresses for hand-offs and sign-out links; absent: the public
  // address.
  std::shared_ptr<TenantURLs> Tenants;
  // Called with the account's id after its password changed.
  std::function<void(int64_t)> PasswordChanged;
  // The outside origins a single sign-on may return to.
  std::shared_ptr<returnto::Origins> ReturnOrigins;
  // The MCP OAuth server's parked authorizations; absent: none resume.
  std::shared_ptr<MCPOAuthParking> MCPOAuth;
  // Given the sign-in endpoints once they are built (their single sign-on
  // buttons serve the capabilities answer).
  std::function<void(std::shared_ptr<const Auth>)> Built;
};

// The login guard as the sign-in endpoints use it.
std::shared_ptr<LoginGuard> GuardFor(std::shared_ptr<loginguard::Guard> g);

// Builds the environment's drivers and the live set (loading the stored
// providers), and registers the Auth and AuthSelf operations in set. The
// live set's retry task ends with root.
base::Result<std::shared_ptr<authsetup::Live>> WireSignIn(const base::Context& root, const config::Config& cfg,
                                                          std::shared_ptr<db::Store> store,
                                                          const secretbox::Box& box, routes::HandlerSet& set,
                                                          const SignInServices& services = {});

}  // namespace tavmo::handlers::authapi
