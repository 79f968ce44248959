// The live set of sign-in methods: every configured provider, running or
// not, and the drivers the sign-in endpoints, the authentication
// middleware and the file protocol servers use.
//
// Live is built once at start from the environment's drivers, loads the
// providers stored by administrators and tenants, and rebuilds itself on
// Reload. What it offers is a Set, an immutable snapshot swapped in
// atomically; readers take the current one with one atomic load and keep
// using it while a newer one replaces it. Reloads are serialised by one
// lock; drivers whose settings did not change carry over. The proxies
// (Login, OIDC, Dir) are long-lived and read the current set on each call.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "signin/auth/auth.h"
#include "signin/auth/settings.h"
#include "signin/authsetup/provider_instances.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/taskgroup.h"
#include "base/time.h"
#include "catalogue/db/store_fwd.h"
#include "kit/secretbox/secretbox.h"
#include "lib/json/value.h"

namespace tavmo::authsetup {

class Set;
class flowBook;

// One single sign-on a sign-in page offers: "tenant" for the tenant's own
// provider, else the instance slug.
struct SSOChoice {
  std::string Key;
  std::string Label;
  std::shared_ptr<auth::OIDCDriver> drv;
  bool own = false;
};

// The pending-flow refusals the sign-in page tells.
base::Error ErrFlowBusy();
base::Error ErrFlowExpired();
inline const base::Sentinel ErrNoSuchSignIn{"oidc: no such sign-in for this realm"};
inline const base::Sentinel ErrOIDCNotConfigured{"OIDC is not configured"};
inline constexpr std::string_view kFlowCookie = "tavmo_oidc_flow";

// A password check for the file protocols.
class Directory {
 public:
  virtual ~Directory() = default;
  virtual base::Result<model::User> VerifyPassword(const base::Context& ctx, std::string_view identifier,
                                                   std::string_view password) = 0;
};

// Drivers whose directory claims e-mail addresses (LDAP by its domains).
class claimer {
 public:
  virtual ~claimer() = default;
  virtual bool ClaimsEmail(std::string_view address) const = 0;
};

// Proxies that can tell whether their method is on at all.
class Availability {
 public:
  virtual ~Availability() = default;
  virtual bool Available() const = 0;
};

struct Options {
  std::shared_ptr<db::Store> Store;
  std::optional<secretbox::Box> Box;
  bool MultiTenant = false;
  bool RecoveryLogin = true;
  std::string PublicURL;
  std::string LoginEmailToken;
  base::Duration BuildTimeout{};
  std::vector<base::Duration> RetryBackoff;
  std::optional<base::Logger> Log;
  // Makes the API-token request authenticator over the store; absent
  // while this build has none.
  std::function<base::Result<std::shared_ptr<auth::Driver>>(std::shared_ptr<db::Store>)> NewAPIToken;

  const secretbox::Box* box() const { return Box ? &*Box : nullptr; }
};

struct Entry {
  std::string Name;
  std::string Slug;
  int64_t InstanceID = 0;
  std::string Label;
  int64_t Owner = 0;
  std::string Origin;
  std::string From;
  std::shared_ptr<auth::Driver> Driver;
  std::string Err;
  bool Directory = false;
  tavmo::json::Value Display = tavmo::json::Value::Object();
  std::vector<std::string> Secrets;
  std::vector<std::string> SetByUpgrade;

  const nlohmann::json& Config() const { return *config; }
  bool Live() const { return Driver != nullptr; }

  tavmo::json::Value config = tavmo::json::Value::Object();
};

// What one tenant sees of a set.
class View {
 public:
  int64_t Tenant = 0;
  std::vector<Entry> SSO;

  static bool PasswordLogin(const View* v) { return v != nullptr && v->login != nullptr; }
  static bool Recovery(const View* v) { return v != nullptr && v->recovery; }
  static std::vector<std::string> Names(const View* v) { return v == nullptr ? std::vector<std::string>{} : v->names; }
  bool PasswordLogin() const { return login != nullptr; }
  bool Recovery() const { return recovery; }
  std::vector<std::string> Names() const { return names; }
  const std::shared_ptr<auth::LoginDriver>& Login() const { return login; }
  const std::shared_ptr<authsetup::Directory>& Dir() const { return directory; }

 private:
  friend class Set;
  std::shared_ptr<auth::LoginDriver> login;
  std::shared_ptr<authsetup::Directory> directory;
  bool recovery = false;
  std::vector<std::string> names;
};

class Set : public std::enable_shared_from_this<Set> {
 public:
  std::vector<Entry> Entries;

  std::vector<std::string> Names() const { return names; }
  bool Recovery() const { return recovery; }
  bool PasswordLogin() const { return login != nullptr; }
  bool HasDirectory() const { return directory != nullptr; }
  const Bindings* GetBindings() const { return binds ? &*binds : nullptr; }
  bool MultiTenant() const { return multiTenant; }
  std::pair<Entry, bool> GetEntry(std::string_view name) const;

  const std::vector<std::shared_ptr<auth::Driver>>& Enabled() const { return enabled; }
  const std::shared_ptr<auth::LoginDriver>& Login() const { return login; }
  const std::shared_ptr<auth::OIDCDriver>& OIDC() const { return oidc; }
  const std::shared_ptr<authsetup::Directory>& Dir() const { return directory; }

  std::shared_ptr<const View> For(int64_t tenant) const;
  bool Serves(int64_t tenant, const Entry& e) const;
  std::shared_ptr<const View> viewOf(const base::Context& ctx) const;

  // The tenant a multi-tenant sign-in is for (its row, when it has one,
  // and its number); ErrNoSuchSignIn when the realm names none.
  struct FlowTenant {
    std::optional<model::Provider> Row;
    int64_t ID = 0;
  };
  base::Result<FlowTenant> flowTenant(const base::Context& ctx, const http::Request& r) const;
  // The callback address on the request's tenant host, or "".
  std::string callbackOn(const base::Context& ctx, const http::Request& r) const;

 private:
  friend std::shared_ptr<Set> assemble(const Options& opts, std::shared_ptr<auth::Driver> apiTok,
                                       std::vector<Entry> entries, std::optional<Bindings> binds);
  std::shared_ptr<View> buildView(int64_t tenant) const;

  std::vector<std::shared_ptr<auth::Driver>> enabled;
  std::shared_ptr<auth::LoginDriver> login;
  std::shared_ptr<auth::OIDCDriver> oidc;
  std::shared_ptr<authsetup::Directory> directory;
  bool recovery = false;
  std::vector<std::string> names;
  bool multiTenant = false;
  std::optional<Bindings> binds;
  bool recoveryOn = false;
  std::shared_ptr<db::Store> store;
  mutable std::mutex viewMu;
  mutable std::map<int64_t, std::shared_ptr<const View>> views;
};

std::shared_ptr<Set> assemble(const Options& opts, std::shared_ptr<auth::Driver> apiTok, std::vector<Entry> entries,
                              std::optional<Bindings> binds);

// Asks each directory in order; the first account wins, refusals pass on,
// other errors are kept (the last one) and returned when nobody accepts.
class directoryChain final : public Directory {
 public:
  explicit directoryChain(std::vector<std::shared_ptr<Directory>> dirs) : dirs_(std::move(dirs)) {}
  base::Result<model::User> VerifyPassword(const base::Context& ctx, std::string_view identifier,
                                           std::string_view password) override;

 private:
  std::vector<std::shared_ptr<Directory>> dirs_;
};

inline const base::Sentinel ErrNoDirectorySync{"this provider is not running or has no directory to sync"};
inline const base::Sentinel ErrDirectorySyncRunning{"a directory sync is already running"};

// What one directory sync run left: its report and the driver's error.
struct SyncOutcome {
  auth::DirectorySyncReport Report;
  std::optional<base::Error> Err;
};

class Live {
 public:
  static base::Result<std::shared_ptr<Live>> New(const base::Context& ctx, Options opts, std::vector<Entry> env);
  ~Live();

  void Start(const base::Context& ctx);
  base::Status Reload(const base::Context& ctx);
  std::shared_ptr<const Set> Current() const { return cur_.load(); }
  void OnSwap(std::function<void(const std::shared_ptr<const Set>&)> hook);
  void SetProviderAlarm(std::function<void(const std::string& slug, const std::string& reason)> sink);
  std::vector<Entry> Environment() const { return env_; }
  std::pair<Entry, bool> EnvDefines(std::string_view name) const;
  Options GetOptions() const { return opts_; }

  // The proxies the router and the file protocol servers hold.
  std::shared_ptr<auth::LoginDriver> Login();
  std::shared_ptr<auth::OIDCDriver> OIDC();
  std::shared_ptr<authsetup::Directory> Dir();
  std::string LoginName() const;
  struct DirectoryMatch {
    std::string Slug;
    std::string Label;
    bool Found = false;
  };
  DirectoryMatch DirectoryFor(std::string_view address, int64_t tenant) const;

  // The ways in an administrator of a tenant still has over the current
  // set: provider slugs in entry order, then "tenant", "password",
  // "recovery". AdminPaths is for the main tenant without the provider
  // named; AdminPathsIn leaves out the entries excluded (none when empty).
  std::vector<std::string> AdminPaths(const base::Context& ctx, std::string_view provider) const;
  std::vector<std::string> AdminPathsIn(const base::Context& ctx, int64_t tenant,
                                        const std::function<bool(const Entry&)>& excluded) const;

  // The single sign-ons offered to a tenant (its row may be null), in
  // order: the tenant's own provider, then the instances serving it.
  std::vector<SSOChoice> SSOChoices(const base::Context& ctx, const model::Provider* tenant, int64_t tenant_id,
                                    std::string_view host) const;
  // Starts a sign-in with the chosen provider, parking the flow between
  // start and callback; the driver answers the request.
  base::Status startFlow(http::ResponseWriter& w, const http::Request& r);
  // The account the callback signs in and its new session, checked
  // against the tenant the flow was started for.
  base::Result<auth::LoginResult> handleCallback(http::ResponseWriter& w, const http::Request& r);

  // Directory sync of the providers whose driver can sync (one run of a
  // provider at a time, each at most 30 minutes, its report kept in the
  // setting "authsync.<name>.last"). Names are put in canonical form.
  bool CanSync(std::string_view name) const;
  std::chrono::nanoseconds SyncInterval(std::string_view name) const;
  bool Syncing(std::string_view name) const;
  std::optional<auth::DirectorySyncReport> LastSync(const base::Context& ctx, std::string_view name) const;
  // Runs a sync in the caller's task; a refusal (ErrNoDirectorySync,
  // ErrDirectorySyncRunning) is the error.
  base::Result<SyncOutcome> SyncNow(const base::Context& ctx, std::string_view name, std::string_view trigger);
  // Starts a sync in a task of its own.
  base::Status StartSync(const base::Context& ctx, std::string_view name, std::string_view trigger);
  // Every 60 seconds, syncs the providers whose interval has passed since
  // their last run; returns when ctx ends.
  void RunDirectorySync(const base::Context& ctx);
  // RunDirectorySync in a task of the live set.
  void StartDirectorySync(const base::Context& ctx);

  // Ends the scheduling loop and waits for the retry and sync tasks (the
  // context given to Start ends the retry task).
  void Stop();

 private:
  struct builtRec {
    std::string fingerprint;
    Entry entry;
  };
  Live() = default;
  void swap(std::shared_ptr<const Set> s);
  void raiseAlarms(const std::vector<Entry>& entries);
  Entry buildOne(Entry e, const Stored& st, const Adjust& adjust, std::map<std::string, bool>& seen);
  Entry rowEntry(const model::AuthInstance& row, const std::string& origin, const Bindings& binds,
                 std::map<std::string, bool>& seen);
  void retry(const base::Context& ctx);
  base::Logger log() const { return *opts_.Log; }
  std::shared_ptr<auth::DirectorySyncer> syncerOf(const std::string& name) const;
  base::Result<std::shared_ptr<auth::DirectorySyncer>> claim(const std::string& name);
  void release(const std::string& name);
  SyncOutcome runSync(const base::Context& ctx, const std::string& name, std::string_view trigger,
                      const std::shared_ptr<auth::DirectorySyncer>& syncer);

  Options opts_;
  std::vector<Entry> env_;
  std::shared_ptr<auth::Driver> apiTok_;
  std::mutex mu_;
  std::map<std::string, builtRec> built_;
  std::atomic<std::shared_ptr<const Set>> cur_;
  std::vector<std::function<void(const std::shared_ptr<const Set>&)>> onSwap_;
  std::function<void(const std::string&, const std::string&)> alarm_;
  std::map<std::string, std::string> alarmed_;
  std::shared_ptr<auth::LoginDriver> loginProxy_;
  std::shared_ptr<auth::OIDCDriver> oidcProxy_;
  std::shared_ptr<authsetup::Directory> dirProxy_;
  std::shared_ptr<flowBook> flows_;
  mutable std::mutex syncMu_;
  std::set<std::string> syncing_;
  // Ends the scheduling loop (set by StartDirectorySync).
  std::function<void()> stopSync_;
  base::TaskGroup tasks_;
};

// The fingerprint of a driver configuration: hex SHA-256 of its JSON with
// keys in sorted order.
std::string fingerprint(const nlohmann::json& cfg);

}  // namespace tavmo::authsetup
