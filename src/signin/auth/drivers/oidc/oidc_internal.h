// What the files of the OpenID Connect driver share.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "signin/auth/drivers/oidc/oidc.h"
#include "signin/firstlogin/firstlogin.h"

namespace tavmo::http {
class Client;
}
namespace tavmo::jose {
class RemoteKeySet;
}

namespace tavmo::auth::oidc {

// One configuration of the driver, made by Init and then only read.
struct Driver::config {
  std::string issuer, clientID, clientSecret, redirectURL;
  std::vector<std::string> scopes;
  std::string authEndpoint, tokenEndpoint, jwksURI, endSession;
  std::vector<std::string> authMethods;  // token_endpoint_auth_methods_supported
  std::vector<std::string> algs;         // public-key algorithms accepted
  bool hmac = false;                     // HS256 keyed with the client secret
  std::string roleClaim, adminGroup;
  bool trustEmail = false;
  bool guarded = false;
  firstlogin::FirstLoginPolicy firstLogin;
  std::shared_ptr<http::Client> client;
  std::shared_ptr<jose::RemoteKeySet> keys;
};

// An HTTP client for the provider: through the outbound guard when
// guarded; no redirects followed.
std::shared_ptr<http::Client> providerClient(bool guarded, base::Duration overall);

}  // namespace tavmo::auth::oidc
