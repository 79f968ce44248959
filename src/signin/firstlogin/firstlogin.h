// First sign-ins through directory and single sign-on drivers: whether an
// unknown person may get an account (the first-login policy), creating it
// in its tenant with the right source word, its starting role from the
// sign-in's groups, and on every such sign-in keeping the account's linked
// groups and level in step.
//
// Nothing here keeps state; two first sign-ins of one person race on the
// catalogue's unique e-mail addresses and the loser gets the error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "signin/auth/auth.h"
#include "signin/auth/realm.h"
#include "signin/auth/settings.h"
#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/areas/audit.h"
#include "catalogue/db/store_fwd.h"
#include "catalogue/model/accounts.h"

namespace tavmo::firstlogin {

inline constexpr std::string_view kReasonAutoCreateOff = "auto_create_off";
inline constexpr std::string_view kReasonGroupNotAllowed = "group_not_allowed";

// A driver's rule for unknown people.
struct FirstLoginPolicy {
  bool AutoCreate = true;
  std::vector<std::string> AllowedGroups;  // empty: no group restriction

  // "" when the groups may get an account, else the refusal reason.
  std::string Decide(const std::vector<std::string>& groups) const;
};

// From the driver settings "auto_create" (else the older "auto_provision",
// else on) and "allowed_groups".
FirstLoginPolicy FirstLoginPolicyFrom(const auth::Settings& settings);

// Whether the lists share a group, compared by tag key.
bool GroupsIntersect(const std::vector<std::string>& a, const std::vector<std::string>& b);

// What a driver hands over for a first sign-in.
struct FirstLoginRequest {
  std::string Driver;
  std::string Identifier;  // the login name as typed
  std::string Email;
  std::string Role;
  std::vector<std::string> Groups;
  FirstLoginPolicy Policy;
  auth::TenantHoming Homing;
  int64_t ProviderID = 0;  // a tenant the driver already chose
  std::string Subject;     // single sign-on subject stored with a homed account
};

// Decides with the policy and creates the account, or returns the refusal
// (RefuseFirstLogin).
base::Result<model::User> ProvisionFirstLogin(const base::Context& ctx, db::Store& store,
                                              const FirstLoginRequest& req);

// Logs and audits a refused first sign-in and returns its error (a
// FirstLoginRefusal). audit may be null.
base::Error RefuseFirstLogin(const base::Context& ctx, db::AuditStore* audit, std::string_view driver,
                             std::string_view identifier, std::string_view reason);

// The source word of the accounts a driver creates: "ldap", "sso", "proxy"
// or "local".
std::string SourceOf(std::string_view driver);

// Records where an account without a local password comes from, once.
void ClaimSource(const base::Context& ctx, db::Store& store, model::User* account, std::string_view source);

// Gives a new account the first enabled role whose "sso_group" target is
// one of groups.
void ApplyStartingRole(const base::Context& ctx, db::Store& store, std::string_view driver, model::User* account,
                       const std::vector<std::string>& groups);

// Records the sign-in's groups and brings linked groups and level in step;
// the account as it now stands (nothing for no account). fresh: the
// account was created by this sign-in.
std::optional<model::User> RecordSignInGroups(const base::Context& ctx, db::Store& store, std::string_view driver,
                                              const model::User* account, const std::vector<std::string>& groups,
                                              bool fresh);

// The self-test line that describes the driver's first-login policy.
auth::ProbeCheck FirstLoginCheck(const auth::Settings& settings, std::string_view group_source);

}  // namespace tavmo::firstlogin
