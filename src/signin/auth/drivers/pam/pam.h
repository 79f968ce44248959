// The PAM sign-in driver: operating-system accounts of a Linux server sign
// in through `pamtester` (by default through `sudo -n`), whose answer is
// classified into accepted, refused or undecided. System and service
// accounts are refused (their passwd entry read with getent), the groups
// come from `id -Gn`, the catalogue account is found by a derived address
// or made at the first sign-in. The driver checks its own setup before it
// starts, and its probe explains each failure with a hint.
//
// Every child runs through the shared runner with exactly the environment
// PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin,
// LC_ALL=C, LANG=C; the password goes only to pamtester's standard input.
// The settings are read-only after Init; at most max_concurrent sign-ins
// run at once (a slot is taken without waiting).
#pragma once

#include <atomic>
#include <cstdint>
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
#include "base/time.h"
#include "catalogue/db/store_fwd.h"
#include "catalogue/identity/identity.h"
#include "catalogue/model/accounts.h"

namespace tavmo::auth::pam {

// What a child program left.
struct result {
  int ExitCode = 0;  // -1 when it ended by a signal
  std::string Stdout, Stderr;
};

// Runs a child program (a scripted runner may stand in).
class runner {
 public:
  virtual ~runner() = default;
  virtual base::Result<result> Run(const base::Context& ctx, const std::vector<std::string>& args,
                                   std::string_view stdin_text) = 0;
};
// The runner of real child processes (the shared process runner, 8 KiB of
// each stream kept).
std::shared_ptr<runner> ExecRunner();

// 0 accepted, 1 refused, 2 undecided.
struct outcome {
  int Class = 2;
  std::string Reason;
  std::string Detail;
};
outcome classify(int exit_code, std::string_view stdout_text, std::string_view stderr_text,
                 const std::optional<base::Error>& run_err);
struct sudoSpoken {
  std::vector<std::string> Speech;
  std::vector<std::string> Diagnostics;
};
sudoSpoken sudoSpeech(std::string_view stderr_text);

// Whether name is a plain login name ("^[a-z][a-z0-9._-]{0,63}$").
bool plainLogin(std::string_view name);

struct settings {
  std::string pamtester = "/usr/bin/pamtester";
  std::string service = "tavmo";
  bool useSudo = true;
  std::string sudo = "/usr/bin/sudo";
  base::Duration timeout = std::chrono::seconds(10);
  int maxConc = 4;

  // pamtester's command line for a password test of name.
  base::Result<std::vector<std::string>> authArgv(std::string_view name) const;
};

// Whether a passwd entry (getent's line) is a system account.
base::Result<bool> isSystemEntry(std::string_view entry);

class Driver;

// The system-account checker of one sign-in.
class systemChecker final : public identity::SystemAccountChecker {
 public:
  explicit systemChecker(const Driver* d) : d_(d) {}
  base::Result<bool> IsSystemAccount(const base::Context& ctx, std::string_view name) override;
  std::optional<base::Error> err;

 private:
  const Driver* d_;
};

class Driver final : public auth::Driver,
                     public auth::LoginDriver,
                     public auth::StrictProber,
                     public auth::TestAccountGranter,
                     public authsetup::Directory {
 public:
  explicit Driver(std::shared_ptr<db::Store> store, std::shared_ptr<runner> run = nullptr);

  std::string Name() const override { return "pam"; }
  auth::Capabilities Capabilities() const override { return {true, true, false, false}; }
  base::Status Init(const base::Context& ctx, const auth::Settings& settings) override;
  base::Result<model::User> Authenticate(const http::Request& r) override;
  base::Result<auth::LoginResult> Login(const base::Context& ctx, std::string_view login,
                                        std::string_view password) override;
  base::Status Logout(const base::Context& ctx, std::string_view token) override;
  base::Result<model::User> VerifyPassword(const base::Context& ctx, std::string_view login,
                                           std::string_view password) override;
  bool StrictProbe() const override { return true; }
  std::vector<auth::ProbeCheck> Probe(const base::Context& ctx, const auth::Settings& settings,
                                      const http::Request& r) override;
  // Makes the operating-system account the platform's administrator.
  base::Status GrantTestAccount(const base::Context& ctx, db::Store& store, const auth::Settings& settings,
                                std::string_view account) override;

  base::Status load(const auth::Settings& s);
  std::vector<auth::ProbeCheck> setupChecks(const base::Context& ctx) const;
  // The account name a login means, or nothing.
  std::optional<std::string> osName(std::string_view login, std::string_view realm) const;
  base::Result<std::vector<std::string>> groupsOf(const base::Context& ctx, std::string_view name) const;
  // The program names of getent and id (tests point them elsewhere).
  void SetTools(std::string getent, std::string id) {
    getent_ = std::move(getent);
    idTool_ = std::move(id);
  }
  const settings& Settings() const { return set_; }

 private:
  friend class systemChecker;
  std::string hint(const base::Context& ctx, std::string_view name) const;
  auth::ProbeCheck fail(const base::Context& ctx, std::string id, std::string reason, std::string_view hint_name,
                        std::string detail, std::map<std::string, std::string> more = {}) const;
  auth::ProbeCheck testAccountCheck(const base::Context& ctx) const;
  std::string derivedEmail(std::string_view name, std::string_view realm) const;
  // The operating-system account name once the system took the password
  // for name (login as typed, for the refusal's record).
  base::Result<std::string> systemAccepts(const base::Context& ctx, std::string_view login, const std::string& name,
                                          std::string_view password) const;
  // The account of the system account name: found by its address in the
  // realm's tenant, or provisioned at first sign-in (made then set).
  base::Result<model::User> accountOf(const base::Context& ctx, const std::string& name,
                                      const auth::TenantHoming::DirRealm& home,
                                      const std::vector<std::string>& groups, bool& made) const;

  std::shared_ptr<db::Store> store_;
  settings set_;
  firstlogin::FirstLoginPolicy firstLogin_;
  bool tellRefusal_ = false;
  auth::TenantHoming homing_;
  std::string emailToken_ = "local";
  std::string emailDomain_;
  std::shared_ptr<runner> run_;
  std::shared_ptr<std::atomic<int>> slots_;  // free slots; absent until loaded
  std::string getent_ = "getent";
  std::string idTool_ = "id";
};

// The environment of every child.
const std::vector<std::string>& childEnvironment();
// Two times n random bytes as lower-case hex.
std::string randHex(size_t n);
// The account the server runs as (a plain login name), else "tavmo".
std::string runAs();

base::Result<std::shared_ptr<auth::Driver>> New(const base::Context& ctx, std::shared_ptr<db::Store> store,
                                               const auth::Settings& settings);
void Register();

}  // namespace tavmo::auth::pam
