// Adoption of older directory accounts and administrator promotion.
//
// Older installs gave directory accounts the bare login name as e-mail.
// When a directory or single sign-on sign-in knows the real address, the
// older account is adopted (its e-mail rewritten) instead of a second one
// being made; only an account of the same sign-in source without a local
// password is adopted, never an administrator (unless that source made
// it), and never across tenants, where the platform operator is told once
// instead. The same rule decides whether a sign-in that finds an existing
// account at its address may sign in to it (ClaimByAddress). The package
// also checks and grants the administrator role of a tenant or of the
// platform to an e-mail address.
//
// The alarm is one process-wide callback read atomically; the telling-once
// check runs under one lock, and so does the memory of refusals told.
// Everything else keeps no state.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/store_fwd.h"
#include "catalogue/model/accounts.h"

namespace tavmo::adopt {

// What the operator is told when an older account lives in another tenant.
struct LegacyAccountElsewhere {
  std::string Driver;
  std::string Account;  // the older account's e-mail field (a login name)
  int64_t UserID = 0;
  std::string AccountTenant;
  std::string LoginTenant;
};

using LegacyAccountAlarm = std::function<void(const base::Context&, const LegacyAccountElsewhere&)>;
// Sets the alarm; an empty function clears it.
void SetLegacyAccountAlarm(LegacyAccountAlarm alarm);

// The older account now known at email, or none (the first-login rules
// decide). pin: the slug of the tenant the driver is pinned to.
base::Result<std::optional<model::User>> AdoptAccount(const base::Context& ctx, db::Store& store,
                                                      std::string_view driver, std::string_view login,
                                                      std::string_view email, bool multi_tenant,
                                                      std::string_view pin);

// Why a sign-in through driver may not take over account, found at the
// address the sign-in brings; empty when it may. "local_password": the
// account signs in with a password of its own; "other_source": another
// sign-in source opened it; "administrator": an administrator, unless the
// driver's own source opened it.
std::string TakeOverRefusal(std::string_view driver, const model::User& account);

// What a sign-in refused by TakeOverRefusal fails with.
inline const base::Sentinel ErrNotTakenOver{"auth: the address belongs to an account this sign-in may not take over"};

// Ok when a sign-in through driver that found account at email may sign in
// to it; else the refusal, logged and audited ("auth.account_not_adopted"
// with the reason) at most once per driver and account in ten minutes.
base::Status ClaimByAddress(const base::Context& ctx, db::Store& store, std::string_view driver,
                            const model::User& account, std::string_view email);

// Errors (auth::ErrAccountDisabled, ErrAccountOfTenant,
// ErrAccountOfOtherTenant) when the account at email may not become an
// administrator of the platform, or of tenant.
base::Status CheckSuperAdminCandidate(const base::Context& ctx, db::Store& store, std::string_view email);
base::Status CheckAdminCandidate(const base::Context& ctx, db::Store& store, std::string_view email,
                                 const model::Provider* tenant);

// Makes the account at email (created when missing) an administrator of
// the platform, or of tenant; whether anything changed.
base::Result<bool> GrantSuperAdmin(const base::Context& ctx, db::Store& store, std::string_view email);
base::Result<bool> GrantTenantAdmin(const base::Context& ctx, db::Store& store, std::string_view email,
                                    const model::Provider* tenant);

}  // namespace tavmo::adopt
