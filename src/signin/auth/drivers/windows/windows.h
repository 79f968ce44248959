// The Windows sign-in driver: accounts of the Windows machine that runs
// the server, or of its domain, sign in through the operating system's
// logon service. Service, built-in and system accounts are refused by
// their domain and name, by the first-login name rules and by the SID the
// logon returns; the address is derived from the account name and domain.
//
// The logon operation exists only on Windows. This build runs on Linux,
// where there is none: Init fails, every password sign-in is refused with
// the Windows-only error and the probe reports unsupported_os. A logon
// operation can be given (tests script one) to exercise the parsing and
// the answers. Read-only after Init; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "signin/auth/auth.h"
#include "signin/auth/realm.h"
#include "signin/auth/settings.h"
#include "signin/auth/test_account_note.h"
#include "signin/authsetup/methods_live.h"
#include "signin/firstlogin/firstlogin.h"
#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/store_fwd.h"
#include "catalogue/identity/identity.h"

namespace tavmo::auth::windows {

inline const base::Sentinel ErrWindowsOnly{
    "windows: this sign-in provider works only on Windows (it signs accounts in with the operating system); it "
    "cannot run on this machine"};

struct Logon {
  std::string SID;
  std::vector<std::string> Groups;
};

// A refusal of the operating system, with its Win32 code.
struct LogonError {
  uint32_t Code = 0;
};
base::Error NewLogonError(uint32_t code);

using logonFunc = std::function<base::Result<Logon>(std::string_view user, std::string_view domain,
                                                    std::string_view password)>;
// The platform's logon operation; none on this platform.
logonFunc PlatformLogon();

// A parsed login.
struct account {
  std::string Name;
  std::string LogonUser;
  std::string LogonDomain;
  std::string Domain;
  std::string Email;
};
std::optional<account> parseAccount(std::string_view login, std::string_view domain, std::string_view realm,
                                    std::string_view token);
bool sidIsSystem(std::string_view sid);

class Driver final : public auth::Driver,
                     public auth::LoginDriver,
                     public auth::StrictProber,
                     public authsetup::Directory,
                     public identity::SystemAccountChecker {
 public:
  explicit Driver(std::shared_ptr<db::Store> store, logonFunc logon = nullptr)
      : store_(std::move(store)), logon_(std::move(logon)) {}

  std::string Name() const override { return "windows"; }
  auth::Capabilities Capabilities() const override { return {true, true, false, false}; }
  base::Status Init(const base::Context& ctx, const auth::Settings& settings) override;
  base::Result<model::User> Authenticate(const http::Request& r) override;
  base::Result<auth::LoginResult> Login(const base::Context& ctx, std::string_view login,
                                        std::string_view password) override;
  base::Status Logout(const base::Context& ctx, std::string_view token) override;
  base::Result<model::User> VerifyPassword(const base::Context& ctx, std::string_view login,
                                           std::string_view password) override;
  base::Result<bool> IsSystemAccount(const base::Context& ctx, std::string_view name) override;
  bool StrictProbe() const override { return true; }
  std::vector<auth::ProbeCheck> Probe(const base::Context& ctx, const auth::Settings& settings,
                                      const http::Request& r) override;

  base::Status load(const auth::Settings& s);
  // The name check: a refusal reason, or "".
  std::string checkName(const base::Context& ctx, const account& a);

 private:
  base::Result<Logon> signIn(const base::Context& ctx, const account& a, std::string_view password) const;
  base::Error answer(const base::Context& ctx, std::string_view login, const base::Error& err) const;

  std::shared_ptr<db::Store> store_;
  std::string domain_;
  std::string emailToken_;
  firstlogin::FirstLoginPolicy firstLogin_;
  bool tellRefusal_ = false;
  auth::TenantHoming homing_;
  logonFunc logon_;
};

base::Result<std::shared_ptr<auth::Driver>> New(const base::Context& ctx, std::shared_ptr<db::Store> store,
                                               const auth::Settings& settings);
void Register();

}  // namespace tavmo::auth::windows
