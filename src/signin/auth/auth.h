// Sign-in drivers: what a way of signing in is (Driver and the optional
// interfaces a driver adds), the process-wide registry of driver factories
// and of the drivers switched on, the ordered password chain, the account
// blocks that keep a known account out, and the refusal values every
// driver shares.
//
// A driver refuses only with ErrUnauthorized (or an error wrapping it) and
// says why only in the log, so callers cannot tell an unknown account from
// a wrong password; a fault that is not a refusal is returned as another
// error. The registry is behind one reader/writer lock; a LoginChain is
// read-only once built. Everything here is safe from any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/areas/tenants.h"
#include "catalogue/db/store_fwd.h"
#include "catalogue/db/store_records.h"
#include "catalogue/model/accounts.h"
#include "edge/outage/outage.h"

namespace tavmo::http {
class Request;
class ResponseWriter;
}  // namespace tavmo::http

namespace tavmo::auth {

inline const base::Sentinel ErrUnauthorized{"auth: unauthorized"};
inline const base::Sentinel ErrFirstLoginRefused{"auth: first sign-in refused"};
inline const base::Sentinel ErrHandoffRefused{"auth: handoff refused"};
inline const base::Sentinel ErrTenantUndetermined{"auth: cannot determine which tenant this login belongs to"};
inline const base::Sentinel ErrRealmUnknown{"auth: no tenant has this realm"};
inline const base::Sentinel ErrRealmConflict{"auth: the realm names another tenant than the address"};
inline const base::Sentinel ErrProviderBusy{"auth: the sign-in provider is busy, try again"};
inline const base::Sentinel ErrProviderUndecided{"auth: the sign-in provider could not decide"};
inline const base::Sentinel ErrAccountDisabled{"auth: the account is disabled"};
inline const base::Sentinel ErrAccountOfTenant{"auth: the account belongs to a tenant, not to the platform"};
inline const base::Sentinel ErrAccountOfOtherTenant{"auth: the account belongs to another tenant"};
// The directory (LDAP) could not be reached or did not answer in time,
// and the single sign-on provider's token or key address likewise:
// nothing was learnt of the credentials, so no attempt is counted and the
// caller hears of an outage.
inline const base::Sentinel ErrDirectoryUnreachable{"auth: the directory cannot be reached"};
inline const base::Sentinel ErrProviderUnreachable{"auth: the sign-in provider cannot be reached"};

// A driver's settings: text keys to untyped values (a JSON object).
using Settings = nlohmann::json;

// What a driver offers to the web application.
struct Capabilities {
  bool SignIn = false;
  bool Logout = false;
  bool ChangePassword = false;
  bool Register = false;
};
void to_json(nlohmann::json& j, const Capabilities& c);
void from_json(const nlohmann::json& j, Capabilities& c);

// A sign-in method that can recognise a request.
class Driver {
 public:
  virtual ~Driver() = default;
  virtual base::Result<model::User> Authenticate(const http::Request& r) = 0;
  virtual auth::Capabilities Capabilities() const = 0;
  virtual base::Status Init(const base::Context& ctx, const Settings& settings) = 0;
  virtual std::string Name() const = 0;
};

// A session token and the account it was issued for.
struct LoginResult {
  model::User User;
  std::string Token;
};

// A password method.
class LoginDriver {
 public:
  virtual ~LoginDriver() = default;
  virtual base::Result<LoginResult> Login(const base::Context& ctx, std::string_view login,
                                          std::string_view password) = 0;
  virtual base::Status Logout(const base::Context& ctx, std::string_view token) = 0;
  // The driver's name; "unknown" for drivers that have none.
  virtual std::string Name() const { return "unknown"; }
};

// A redirect sign-in method.
class OIDCDriver {
 public:
  virtual ~OIDCDriver() = default;
  virtual base::Result<LoginResult> HandleCallback(http::ResponseWriter& w, const http::Request& r) = 0;
  virtual base::Status StartFlow(http::ResponseWriter& w, const http::Request& r) = 0;
};

class OIDCLogoutDriver {
 public:
  virtual ~OIDCLogoutDriver() = default;
  // The provider's logout address, or "" when there is none.
  virtual std::string EndSessionURL(const http::Request& r, std::string_view id_token_hint,
                                    std::string_view return_to) = 0;
};

// A driver that tells which API token a request used.
class TokenAuthenticator {
 public:
  virtual ~TokenAuthenticator() = default;
  struct TokenAuth {
    model::User User;
    model::APIToken Token;
  };
  virtual base::Result<TokenAuth> AuthenticateToken(const http::Request& r) = 0;
};

// A driver that reads the account's tenant (and its permission overrides)
// together with the account, so that the request's block check and
// permission load need no second catalogue read.
class AccountAuthenticator {
 public:
  virtual ~AccountAuthenticator() = default;
  // The account and its overrides are shared read-only values (a kept
  // sign-in answer's own): a request carries them without copying them.
  struct Account {
    std::shared_ptr<const model::User> User;  // never null
    // Absent when the account has no tenant row.
    std::optional<db::AccountTenant> Tenant;
    // Null when the driver did not read them.
    std::shared_ptr<const db::StringMap> Overrides;
  };
  virtual base::Result<Account> AuthenticateAccount(const http::Request& r) = 0;
};

// A driver that makes the account its self-test signed in with the
// platform's administrator itself.
class TestAccountGranter {
 public:
  virtual ~TestAccountGranter() = default;
  virtual base::Status GrantTestAccount(const base::Context& ctx, db::Store& store, const Settings& settings,
                                        std::string_view account) = 0;
};

// A fresh, unconfigured driver.
using Factory = std::function<std::shared_ptr<Driver>()>;

// Adds a factory; a second registration of a name stops the program.
void Register(std::string_view name, Factory factory);
// A fresh driver of the named kind; "auth: unknown driver %q" otherwise.
base::Result<std::shared_ptr<Driver>> Get(std::string_view name);
// The registered names in ascending byte order.
std::vector<std::string> Names();
// Replaces the enabled list.
void SetEnabled(std::vector<std::shared_ptr<Driver>> drivers);
// A copy of the enabled list.
std::vector<std::shared_ptr<Driver>> Enabled();
// The enabled list as it stands, shared: a later SetEnabled does not
// change it.
using DriverList = std::shared_ptr<const std::vector<std::shared_ptr<Driver>>>;
DriverList EnabledList();

// Password drivers tried in order until one accepts.
class LoginChain final : public LoginDriver {
 public:
  // Null entries are skipped.
  explicit LoginChain(std::vector<std::shared_ptr<LoginDriver>> drivers);

  size_t Len() const { return drivers_.size(); }
  // "login-chain(a,b)".
  std::string Name() const override;

  // The first account a driver accepts; else a kept refusal the user may
  // be shown, else the error of the last driver that could not judge the
  // credentials, else ErrUnauthorized.
  base::Result<LoginResult> Login(const base::Context& ctx, std::string_view login,
                                  std::string_view password) override;
  // Logs out of every driver; the first error.
  base::Status Logout(const base::Context& ctx, std::string_view token) override;

 private:
  std::vector<std::shared_ptr<LoginDriver>> drivers_;
  std::vector<std::string> names_;
};

// Why a known account may not sign in: "", "account_pending",
// "account_disabled", "tenant_suspended" or "maintenance" (a tenant's
// account while the install runs single-tenant). store may be null.
std::string LoginBlockReason(const base::Context& ctx, db::TenantsStore* store, bool multi_tenant,
                             const model::User* account);
bool LoginAllowed(const base::Context& ctx, db::TenantsStore* store, bool multi_tenant, const model::User* account);
// The block of an account that already holds a session or token: "",
// "account_disabled" or "tenant_suspended".
std::string AccountBlock(const base::Context& ctx, db::TenantsStore* store, const model::User* account);
// The same block for an account whose tenant was read with it.
std::string AccountBlockWith(const model::User* account, const std::optional<db::AccountTenant>& tenant);

// The payload of a first sign-in refusal (errors wrapping
// ErrFirstLoginRefused): why the account may not be created.
struct FirstLoginRefusal {
  std::string Reason;
};
// A first sign-in refusal for reason.
base::Error FirstLoginRefused(std::string_view reason);

// The payload of a single sign-on refusal the sign-in page may show. The
// error carrying it has the wrapped error's text and identity.
struct SSORefusal {
  std::string Reason;
};
base::Error SSORefused(std::string_view reason, const base::Error& err);
// The refusal to show the user for err: an SSO refusal wrapping
// ErrUnauthorized for the first-login reasons a user may be told, else
// ErrUnauthorized itself.
base::Error RefusalToTell(const base::Error& err);
// The reason the sign-in page may show for err, or "".
std::string SSOReason(const base::Error& err);
// The driver setting "show_refusal_reason" (default off).
bool TellsRefusal(const Settings& settings);
// What a password driver returns once the password was accepted but the
// account may not be created.
base::Error RefusedAfterPassword(const base::Error& err, bool tell);

// The outside service err says could not be reached (the catalogue, the
// directory, the provider), or nothing when err is another fault.
std::optional<outage::Service> OutageOf(const base::Error& err);

}  // namespace tavmo::auth
