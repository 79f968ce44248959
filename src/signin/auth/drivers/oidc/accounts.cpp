#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "signin/adopt/adopt.h"
#include "signin/audit/audit.h"
#include "signin/auth/drivers/local/local.h"
#include "signin/auth/drivers/oidc/oidc.h"
#include "signin/auth/drivers/oidc/oidc_internal.h"

namespace tavmo::auth::oidc {

namespace {

base::Logger accountLog() { return base::DefaultLogger(); }

constexpr std::string_view kPending = "pending_approval";

base::Error identityMismatch() {
  return auth::SSORefused(
      "identity_mismatch",
      base::Error("oidc: this address belongs to an account bound to another SSO identity; an administrator can "
                  "remove the account's SSO bind"));
}

}  // namespace

base::Result<Driver::accountOutcome> Driver::account(const base::Context& ctx, const config& c,
                                                     const db::UserTenant& tenant, std::string_view issuer,
                                                     std::string_view subject, std::string_view email, bool verified,
                                                     const firstlogin::FirstLoginRequest& req) {
  auto byID = store_->GetUserByOIDCIdentity(ctx, tenant, issuer, subject);
  if (!byID) return base::Fail(base::Wrap(byID.error(), "oidc: lookup by SSO identity"));
  if (*byID) return accountOutcome{std::move(**byID), false};
  auto byEmail = store_->GetUserInTenantByEmail(ctx, tenant, email);
  if (!byEmail) return base::Fail(base::Wrap(byEmail.error(), "oidc: lookup user"));
  if (*byEmail) {
    auto u = TRY(bindExisting(ctx, std::move(**byEmail), issuer, subject, email, verified));
    return accountOutcome{std::move(u), false};
  }
  auto made = firstlogin::ProvisionFirstLogin(ctx, *store_, req);
  if (!made) {
    if (base::Is(made.error(), auth::ErrFirstLoginRefused)) return base::Fail(made.error());
    return base::Fail(base::Wrap(made.error(), "oidc: this email is registered to another tenant"));
  }
  if (auto st = store_->SetUserOIDCIdentity(ctx, made->ID, issuer, subject); !st)
    return base::Fail(base::Wrapf(st.error(), "oidc: bind the new account {} to its SSO identity", made->ID));
  made->OIDCIssuer = std::string(issuer);
  made->OIDCSubject = std::string(subject);
  return accountOutcome{std::move(*made), true};
}

base::Result<model::User> Driver::bindExisting(const base::Context& ctx, model::User u, std::string_view issuer,
                                               std::string_view subject, std::string_view email, bool verified) {
  if (!u.OIDCIssuer.empty()) {
    accountLog().Warn("oidc: sign-in refused: the address belongs to an account bound to another SSO identity",
                      {{"user_id", u.ID}, {"issuer", std::string(issuer)}, {"bound_issuer", u.OIDCIssuer}});
    return base::Fail(identityMismatch());
  }
  if (!u.OIDCSubject.empty() && u.OIDCSubject != subject) {
    accountLog().Warn("oidc: sign-in refused: the address belongs to an account bound to another SSO subject",
                      {{"user_id", u.ID}, {"issuer", std::string(issuer)}});
    return base::Fail(identityMismatch());
  }
  if (u.OIDCSubject.empty()) {
    // Bound to no identity yet: the address alone never takes over an
    // account that has a way in of its own, nor an administrator.
    if (auto st = adopt::ClaimByAddress(ctx, *store_, "oidc", u, email); !st)
      return base::Fail(auth::SSORefused("account_exists", st.error()));
  }
  if (u.OIDCSubject.empty() && !verified)
    return base::Fail(auth::SSORefused(
        "email_unverified",
        base::Errorf("oidc: the identity provider did not say {} is verified, and account {} is bound to no SSO "
                     "identity yet: it is not signed in to by its address alone (turn on {} for a provider whose "
                     "addresses are all its people's own)",
                     email, u.ID, base::Quote("trust_email"))));
  if (auto st = store_->SetUserOIDCIdentity(ctx, u.ID, issuer, subject); !st)
    return base::Fail(base::Wrapf(st.error(), "oidc: bind account {} to its SSO identity", u.ID));
  u.OIDCIssuer = std::string(issuer);
  u.OIDCSubject = std::string(subject);
  return u;
}

base::Error Driver::holdForApproval(const base::Context& ctx, model::User& u, const std::vector<std::string>& groups) {
  if (auto st = store_->SetUserDisabledReason(ctx, u.ID, kPending); !st) {
    if (auto del = store_->DeleteUser(ctx, u.ID); !del)
      accountLog().Error("oidc: an account opened for an unverified address could not be switched off NOR deleted",
                         {{"user_id", u.ID}, {"err", st.error()}, {"delete_err", del.error()}});
    return base::Wrap(st.error(), "oidc: switch off the account opened for an unverified address");
  }
  u.Enabled = false;
  u.DisabledReason = std::string(kPending);
  (void)firstlogin::RecordSignInGroups(ctx, *store_, "oidc", &u, groups, true);
  accountLog().Warn("oidc: an account was opened switched off: the identity provider did not say its address is "
                    "verified; an administrator switches it on to approve it",
                    {{"user_id", u.ID}, {"email", u.Email}});
  audit::AddAuditDetail(ctx, "account_pending", u.Email);
  nlohmann::json meta{{"provider", "oidc"}, {"email", u.Email}, {"reason", "email_unverified"}};
  meta["tenant"] = u.ProviderID ? nlohmann::json(*u.ProviderID) : nlohmann::json(nullptr);
  model::AuditEntry row;
  row.Action = "auth.account_pending";
  row.TargetType = "user";
  row.TargetID = std::to_string(u.ID);
  row.Metadata = audit::MetadataText(meta);
  row.CreatedAt = base::Now();
  if (auto st = store_->InsertAuditEntry(ctx, row); !st)
    accountLog().Warn("oidc: could not write the audit row of an account opened switched off", {{"err", st.error()}});
  return auth::SSORefused(
      "account_pending",
      base::Errorf("oidc: account {} ({}) was opened switched off, waiting for an administrator: the identity "
                   "provider did not say the address is verified",
                   u.ID, u.Email));
}

void Driver::syncMappedRole(const base::Context& ctx, model::User& u, bool admin) {
  std::string target = u.Role;
  bool kept = false;
  if (admin) {
    target = "admin";
  } else if (u.Role == "admin") {
    if (isProtectedAdmin(ctx, u.ID)) kept = true;
    else target = "user";
  }
  if (target != u.Role) {
    if (auto st = store_->UpdateUserRole(ctx, u.ID, target); st) {
      accountLog().Info("oidc: role changed by the IdP admin mapping",
                        {{"user_id", u.ID}, {"email", u.Email}, {"from", u.Role}, {"to", target}});
      u.Role = target;
    } else {
      accountLog().Warn("oidc: could not apply the mapped role", {{"user_id", u.ID}, {"role", target}, {"err", st.error()}});
    }
  }
  if (kept)
    accountLog().Warn("oidc: account is not in the admin group but keeps its admin role (setup account or last admin)",
                      {{"user_id", u.ID}, {"email", u.Email}});
}

bool Driver::isProtectedAdmin(const base::Context& ctx, int64_t user_id) {
  auto boot = local::BootstrapAdminID(ctx, *store_);
  if (!boot || *boot == user_id) return true;
  auto users = store_->ListUsers(ctx);
  if (!users) return true;
  int admins = 0;
  for (const auto& u : *users)
    if (u.Role == "admin") ++admins;
  return admins < 2;
}

}  // namespace tavmo::auth::oidc
