// The LDAP sign-in driver: people sign in with the password their
// directory holds for them; their accounts are found by a lasting
// directory id or by e-mail, adopted, made and followed when the address
// changes; their directory groups decide linked group memberships; a
// directory sync keeps accounts and imported groups in step without
// waiting for sign-ins; and a probe tries draft settings check by check.
//
// A Driver is loaded once and then only read, so any number of sign-ins,
// syncs and probes may use it at once; every operation opens and closes
// its own directory connection. Values put into filters are escaped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "signin/auth/auth.h"
#include "signin/auth/realm.h"
#include "signin/auth/settings.h"
#include "signin/authsetup/methods_live.h"
#include "signin/firstlogin/firstlogin.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "catalogue/db/store_fwd.h"
#include "catalogue/model/accounts.h"
#include "edge/outage/outage.h"
#include "lib/ldap/ldap.h"

namespace tavmo::auth::ldap {

using Conn = ::tavmo::ldap::Conn;
using Entry = ::tavmo::ldap::Entry;
using DialFunc = std::function<base::Result<std::unique_ptr<Conn>>(const base::Context&)>;

// The filter of the group import when none is set.
inline constexpr std::string_view kDefaultGroupFilter =
    "(|(objectClass=groupOfNames)(objectClass=groupOfUniqueNames)(objectClass=group)(objectClass=posixGroup))";

// How long a connection may take to open, and an operation (a bind, a
// search) to be answered, unless the settings "connect_timeout" and
// "timeout" (seconds) say otherwise. A directory that takes longer is
// unreachable for that sign-in.
inline constexpr base::Duration kDefaultConnectTimeout = std::chrono::seconds(5);
inline constexpr base::Duration kDefaultOperationTimeout = std::chrono::seconds(5);

// The shortest schedule of directory syncs.
inline constexpr auto kMinSyncInterval = std::chrono::minutes(5);

// The person has no account and none may be made here.
inline const base::Sentinel kErrNoAccount{"no account"};
// The payload of a refusal to take an account: why (its whole text).
struct notMineReason {
  std::string Reason;
};
base::Error errNotMine(std::string reason);
// A store failure while looking an account up ("look the account up: ...").
inline const base::Sentinel kErrLookup{"look the account up"};
base::Error errLookup(const base::Error& cause);

// A directory group found by the group import.
struct directoryGroup {
  std::string id;
  std::string dn;
  std::string name;
  std::string legacy;
};

class Driver final : public auth::Driver,
                     public auth::LoginDriver,
                     public auth::Prober,
                     public auth::DirectorySyncer,
                     public authsetup::Directory,
                     public authsetup::claimer {
 public:
  explicit Driver(std::shared_ptr<db::Store> store) : store_(std::move(store)) {}

  std::string Name() const override { return "ldap"; }
  // The directory name: the instance slug, else "ldap".
  std::string Directory() const { return directory_.empty() ? "ldap" : directory_; }
  auth::Capabilities Capabilities() const override { return {true, true, false, false}; }
  base::Status Init(const base::Context& ctx, const auth::Settings& settings) override;
  base::Result<model::User> Authenticate(const http::Request& r) override;

  base::Result<auth::LoginResult> Login(const base::Context& ctx, std::string_view login,
                                        std::string_view password) override;
  base::Status Logout(const base::Context& ctx, std::string_view token) override;
  // The password check without group linking and without a session.
  base::Result<model::User> VerifyPassword(const base::Context& ctx, std::string_view login,
                                           std::string_view password) override;
  bool ClaimsEmail(std::string_view address) const override;

  std::chrono::nanoseconds SyncInterval() const override { return syncInterval_; }
  base::Result<auth::DirectorySyncReport> SyncDirectory(const base::Context& ctx) override;

  std::vector<auth::ProbeCheck> Probe(const base::Context& ctx, const auth::Settings& settings,
                                      const http::Request& r) override;

  // Every connection comes from dial instead of the URL (tests, probes).
  void SetDial(DialFunc dial) { dial_ = std::move(dial); }
  base::Status load(const auth::Settings& settings);

  // ---- people and accounts (people.cpp) -----------------------------------
  struct found {
    model::User account;
    bool made = false;
  };
  base::Result<found> account(const base::Context& ctx, const Entry& e, std::string_view name,
                              std::string_view email, const std::vector<std::string>& groups, bool mayCreate,
                              auth::DirectorySyncReport* report) const;
  bool domainAllowed(std::string_view email) const;
  void claimDirectory(const base::Context& ctx, model::User& u) const;
  std::string notMine(const model::User& u) const;
  std::string outOfReach(const base::Context& ctx, const model::User& u, const auth::DirectorySyncReport* r) const;
  int64_t syncTenant(const base::Context& ctx) const;
  void recordID(const base::Context& ctx, model::User& u, std::string_view id, std::string_view email,
                auth::DirectorySyncReport* r) const;
  void followEmail(const base::Context& ctx, model::User& u, std::string_view email,
                   auth::DirectorySyncReport* r) const;
  void problem(auth::DirectorySyncReport* r, std::string_view subject, const base::Error& err) const;
  bool thisDirectorys(const model::User& u) const;

  // ---- groups (groups.cpp) ------------------------------------------------
  base::Result<std::vector<std::string>> linkGroupsOf(const base::Context& ctx, Conn& c, const Entry& e,
                                                      std::string_view name) const;
  base::Result<bool> applyGroups(const base::Context& ctx, const model::User& u,
                                 const std::vector<std::string>& values) const;
  model::User syncLinkGroups(const base::Context& ctx, Conn& c, const model::User& u, const Entry& e,
                             std::string_view name) const;
  base::Result<std::vector<directoryGroup>> listGroups(const base::Context& ctx, Conn& c) const;
  base::Status importGroups(const base::Context& ctx, const std::vector<directoryGroup>& groups,
                            auth::DirectorySyncReport& r) const;
  base::Result<std::optional<int64_t>> groupTenant(const base::Context& ctx) const;
  bool linksGroups() const { return !groupAttr_.empty() || !groupFilter_.empty(); }

  // ---- directory sync (sync.cpp) ------------------------------------------
  // What one directory sync has seen of the people listed.
  struct syncSeen {
    std::set<int64_t> listed;  // accounts of listed people
    int64_t lookupFailures = 0;
  };
  // One listed person's account brought in line with the directory.
  void syncPerson(const base::Context& ctx, Conn& c, const Entry& e, bool linking, syncSeen& seen,
                  auth::DirectorySyncReport& r) const;
  // The account switched off or back on as the directory says (off: why
  // the directory has it off, empty when on).
  void switchAccount(const base::Context& ctx, const model::User& u, const std::string& off,
                     const std::string& email, auth::DirectorySyncReport& r) const;
  // The accounts of this directory that it no longer lists.
  base::Status settleUnlisted(const base::Context& ctx, const std::set<int64_t>& listed,
                              auth::DirectorySyncReport& r) const;

  // ---- what the probe and sync read ----------------------------------------
  base::Result<std::unique_ptr<Conn>> openDirectory(const base::Context& ctx) const;
  std::string syncFilter() const;
  std::vector<std::string> personAttrs(bool withGroups = true) const;
  const std::string& emailAttr() const { return emailAttr_; }
  const std::string& groupAttr() const { return groupAttr_; }

 private:
  base::Result<std::unique_ptr<Conn>> connect(const base::Context& ctx) const;
  // The probe's steps over a connection (probe.cpp), each adding its
  // checks; false when the probe stops there. People include their groups.
  bool probeSignIn(const base::Context& ctx, Conn& c, const std::string& host,
                   std::vector<auth::ProbeCheck>& checks) const;
  bool probeBase(const base::Context& ctx, Conn& c, std::vector<auth::ProbeCheck>& checks) const;
  bool probePeople(const base::Context& ctx, Conn& c, std::vector<auth::ProbeCheck>& checks) const;
  void probeSyncGroups(const base::Context& ctx, Conn& c, std::vector<auth::ProbeCheck>& checks) const;
  base::Result<::tavmo::ldap::TLSConfig> tlsConfig(bool forStartTLS) const;
  base::Result<std::optional<Entry>> personSearch(const base::Context& ctx, Conn& c, std::string_view name) const;
  base::Result<model::User> verifyWith(const base::Context& ctx, std::string_view login, std::string_view password,
                                       bool linkGroups);
  // A check's result as callers see it: a directory that could not be
  // reached is auth::ErrDirectoryUnreachable and starts an outage; an
  // answer (asked: the directory was asked at all) ends one.
  static base::Result<model::User> reached(base::Result<model::User> r, bool asked);
  base::Status refreshGroup(const base::Context& ctx, model::Group& g, const directoryGroup& dg,
                            const std::string& normDN, std::vector<std::string>& names,
                            auth::DirectorySyncReport& r) const;

  std::shared_ptr<db::Store> store_;
  std::string directory_;
  std::vector<std::string> emailDomains_;
  int64_t ownerTenant_ = 0;
  std::string url_;
  std::string bindDN_;
  std::string bindPass_;
  std::string baseDN_;
  std::string userFilter_ = "(mail=%s)";
  std::string emailAttr_ = "mail";
  bool startTLS_ = false;
  std::string caFile_;
  std::string caPEM_;
  bool guarded_ = false;
  auth::TenantHoming homing_;
  firstlogin::FirstLoginPolicy firstLogin_;
  bool tellRefusal_ = false;
  std::string groupAttr_;
  std::string emailToken_ = "local";
  std::string groupFilter_;
  std::string groupBaseDN_;
  std::chrono::nanoseconds syncInterval_{0};
  base::Duration connectTimeout_ = kDefaultConnectTimeout;
  base::Duration opTimeout_ = kDefaultOperationTimeout;
  std::string syncFilterRaw_;
  bool syncDisableMissing_ = false;
  bool importGroupsOn_ = true;
  std::string syncGroupFilterRaw_;
  DialFunc dial_;
};

// Why the entry says the directory switched the person off, or "".
std::string switchedOff(const Entry& e);
// The person's lasting id ("<directory>:<uuid or guid>"), or "".
std::string personID(std::string_view prefix, const Entry& e);
// A person's groups as the sign-in records them (values, then their names).
std::vector<std::string> groupsOf(const Entry& e, std::string_view attr);
// Normalised values of raw group values: each value, then its DN's first name.
std::vector<std::string> groupValues(const std::vector<std::string>& raw);
std::string groupID(std::string_view prefix, const Entry& e);
std::string legacyGroupID(std::string_view prefix, const Entry& e);
std::string groupName(const Entry& e);
// A free group name among names (cut to 90 characters first).
std::string freeName(std::string_view want, const std::vector<std::string>& names);
// userFilter with every "%s" replaced by the escaped, lower-cased name.
std::string personFilter(std::string_view filter, std::string_view name);

// A fresh driver on store, loaded with settings (the live set's builder).
base::Result<std::shared_ptr<auth::Driver>> New(const base::Context& ctx, std::shared_ptr<db::Store> store,
                                               const auth::Settings& settings);
// Registers the "ldap" factory (a driver without a store); once.
void Register();

}  // namespace tavmo::auth::ldap
