// The local password driver and sign-in sessions.
//
// Login checks a login name and password against the account's bcrypt
// hash and opens a 12-hour session: a random token of 64 hex digits the
// browser keeps, of which the catalogue stores only the lower-case hex
// SHA-256, so a copied catalogue holds no usable session. Unknown accounts
// and accounts without a password spend the same bcrypt work as a real
// check. Authenticate reads the token from "Authorization: Bearer" or the
// tavmo_session cookie. The recovery driver lets the bootstrap
// administrator alone sign in with a password when password sign-in is
// off.
//
// Drivers hold no mutable state of their own; all are safe for concurrent
// use.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "signin/auth/auth.h"
#include "base/time.h"
#include "catalogue/db/areas/settings.h"
#include "catalogue/db/store_fwd.h"
#include "catalogue/identity/identity.h"

namespace tavmo::auth::local {

inline constexpr std::string_view kSessionCookie = "tavmo_session";
inline constexpr auto kSessionLifetime = std::chrono::hours(12);
inline constexpr int kPasswordCost = 10;
inline constexpr size_t kMinPassword = 8;
inline constexpr std::string_view kBootstrapAdminSetting = "auth.bootstrap_admin_id";
// "<user id>:<SHA-256 of the password hash>" of the account the first run
// made with a generated password, while that password may still be its own.
inline constexpr std::string_view kFirstRunPasswordSetting = "auth.first_run_password";

inline const base::Sentinel ErrPasswordTooShort{"password too short"};

// The key under which the catalogue keeps a session token.
std::string SessionKey(std::string_view token);

// The session token a request carries, or "".
std::string ExtractToken(const http::Request& r);

class Driver final : public auth::Driver, public LoginDriver, public AccountAuthenticator {
 public:
  // store may be null (a driver made by the registry's factory): Init
  // then fails.
  explicit Driver(std::shared_ptr<db::Store> store) : store_(std::move(store)) {}

  std::string Name() const override { return "local"; }
  base::Status Init(const base::Context& ctx, const Settings& settings) override;
  auth::Capabilities Capabilities() const override { return {true, true, true, false}; }
  base::Result<model::User> Authenticate(const http::Request& r) override;
  // The session's account and its tenant, in one catalogue read.
  base::Result<Account> AuthenticateAccount(const http::Request& r) override;
  base::Result<LoginResult> Login(const base::Context& ctx, std::string_view login,
                                  std::string_view password) override;
  base::Status Logout(const base::Context& ctx, std::string_view token) override;

  db::Store* Store() const { return store_.get(); }

 private:
  std::shared_ptr<db::Store> store_;
};

// Reads the session tokens every driver issues when password sign-in is
// off.
class SessionAuthenticator final : public auth::Driver, public AccountAuthenticator {
 public:
  explicit SessionAuthenticator(std::shared_ptr<local::Driver> local) : local_(std::move(local)) {}
  std::string Name() const override { return "session"; }
  base::Status Init(const base::Context& ctx, const Settings& settings) override;
  auth::Capabilities Capabilities() const override { return {false, true, false, false}; }
  base::Result<model::User> Authenticate(const http::Request& r) override;
  base::Result<Account> AuthenticateAccount(const http::Request& r) override;

 private:
  std::shared_ptr<local::Driver> local_;
};

std::shared_ptr<Driver> New(std::shared_ptr<db::Store> store);
std::shared_ptr<SessionAuthenticator> NewSessionAuthenticator(std::shared_ptr<Driver> local);
// Registers the "local" factory (a driver without a store); once.
void Register();

// Opens a session for the account; the token the caller hands out.
base::Result<std::string> IssueSession(const base::Context& ctx, db::Store& store, int64_t user_id);
// An outside password check (LDAP, PAM, ...) followed by a session.
using VerifyFunc = std::function<base::Result<model::User>(const base::Context&, std::string_view, std::string_view)>;
base::Result<LoginResult> LoginWith(const base::Context& ctx, db::Store& store, const VerifyFunc& verify,
                                    std::string_view login, std::string_view password);
// Ends the session of token; nothing for "".
base::Status RevokeSession(const base::Context& ctx, db::Store& store, std::string_view token);
// bcrypt at cost 10; passwords over 72 bytes are refused.
base::Result<std::string> HashPassword(std::string_view password);
// ErrPasswordTooShort below 8 characters (code points).
base::Status CheckPassword(std::string_view password);

// --- Recovery sign-in of the bootstrap administrator ----------------------

class RecoveryLogin final : public LoginDriver {
 public:
  explicit RecoveryLogin(std::shared_ptr<db::Store> store);
  std::string Name() const override { return "recovery"; }
  base::Result<LoginResult> Login(const base::Context& ctx, std::string_view login,
                                  std::string_view password) override;
  base::Status Logout(const base::Context& ctx, std::string_view token) override;

 private:
  std::shared_ptr<db::Store> store_;
  std::shared_ptr<Driver> local_;
};

std::shared_ptr<RecoveryLogin> NewRecoveryLogin(std::shared_ptr<db::Store> store);

// The recorded bootstrap administrator's id; 0 when none is recorded.
base::Result<int64_t> BootstrapAdminID(const base::Context& ctx, db::SettingsStore& store);
base::Status RecordBootstrapAdmin(const base::Context& ctx, db::SettingsStore& store, int64_t user_id);
// The bootstrap administrator, recording the first administrator with a
// password when none is recorded; nullopt when there is none (or the
// recorded account is gone).
base::Result<std::optional<model::User>> EnsureBootstrapAdmin(const base::Context& ctx, db::Store& store);

// Marks u's password as the one the first run generated (and wrote to a
// file). Any change of the password, by whatever door, ends it: the mark
// holds a digest of the password's hash as it was, and is dropped once it
// differs.
base::Status RecordFirstRunPassword(const base::Context& ctx, db::SettingsStore& store, const model::User& u);

// Whether an account still signs in with the first run's password. The
// mark is read once per process: it is only ever made before the server
// serves, and once gone it never comes back. Safe from any thread.
class FirstRunMark {
 public:
  bool InUse(const base::Context& ctx, db::SettingsStore& store, const model::User& u);

 private:
  std::mutex mu_;
  bool read_ = false;
  std::string mark_;  // empty: none
};

}  // namespace tavmo::auth::local
