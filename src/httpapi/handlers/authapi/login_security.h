// Login security administration under /api/admin/login-security: the
// throttle and lock settings, the allow-list and the trusted proxies (with
// where the trusted set comes from and what it trusts in effect), the
// running locks and lifting them, and the recent sign-in security events.
//
// The record is built once at start and only read afterwards; the login
// guard and the client-address package keep their own locks, so requests
// run concurrently. The settings are instance-wide: callers inside a
// tenant are refused.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "catalogue/db/store_fwd.h"
#include "catalogue/model/accounts.h"
#include "lib/http/handler.h"
#include "signin/loginguard/loginguard.h"
#include "httpapi/routes/handler_set.h"

namespace tavmo::handlers::authapi {

class LoginSecurity {
 public:
  std::shared_ptr<db::Store> Store;
  // May be absent: settings then go to the store and unlocking is refused.
  std::shared_ptr<loginguard::Guard> Guard;
  // The configured trusted-proxy list the server started with.
  std::string EnvTrustedProxies;
  // A public demo: addresses, networks and sign-in names of no account
  // are hidden in every answer.
  bool DemoMode = false;

  void Get(http::ResponseWriter& w, http::Request& r) const;
  void Patch(http::ResponseWriter& w, http::Request& r) const;
  void Locks(http::ResponseWriter& w, http::Request& r) const;
  void Unlock(http::ResponseWriter& w, http::Request& r) const;
  void Attempts(http::ResponseWriter& w, http::Request& r) const;

  nlohmann::ordered_json view(const http::Request& r) const;
  nlohmann::ordered_json lockItem(const model::LoginThrottle& t, const loginguard::Config& cfg,
                                  base::Time now) const;
  std::string loginLockID(std::string_view scope, std::string_view subject) const;
  // The view's lists, trusted set and automatic detection with their
  // addresses and networks hidden (class words stay; your_ip is the
  // caller's own and stays).
  static void maskViewForDemo(nlohmann::ordered_json& view);

 private:
  friend base::Result<std::shared_ptr<LoginSecurity>> NewLoginSecurity(std::shared_ptr<db::Store>,
                                                                       std::shared_ptr<loginguard::Guard>,
                                                                       std::string);
  struct read {
    loginguard::Config cfg;
    std::shared_ptr<dbsetting::Getter> stored;
  };
  read settings(const base::Context& ctx) const;
  std::string lockKey_;
};

// A list text split at commas, semicolons and white space.
std::vector<std::string> splitList(std::string_view text);
// The automatic proxy detection of the view with every address hidden.
void maskProxyAutoForDemo(nlohmann::ordered_json& view);
// An audit row as a sign-in security event; none for a row without one.
std::optional<nlohmann::ordered_json> loginAttemptOf(const model::AuditEntry& row);

// Draws the lock-id key; fails with "login_security: no randomness for the
// lock ids: ..." when the random source gives none.
base::Result<std::shared_ptr<LoginSecurity>> NewLoginSecurity(std::shared_ptr<db::Store> store,
                                                             std::shared_ptr<loginguard::Guard> guard,
                                                             std::string env_trusted_proxies);

// Registers "LoginSecurity.*".
void RegisterLoginSecurity(routes::HandlerSet& set, std::shared_ptr<const LoginSecurity> l);

}  // namespace tavmo::handlers::authapi
