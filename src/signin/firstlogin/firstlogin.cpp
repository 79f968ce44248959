#include "signin/firstlogin/firstlogin.h"

#include <nlohmann/json.hpp>

#include "signin/audit/audit.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "catalogue/model/apps.h"
#include "access/group/group.h"
#include "access/perm/catalogue.h"
#include "access/perm/loader.h"
#include "access/perm/resolve.h"
#include "catalogue/db/store.h"
#include "kit/tagname/tagname.h"

namespace tavmo::firstlogin {
namespace {

base::Logger firstLoginLog() { return base::DefaultLogger(); }

std::string withDriver(std::string_view driver, std::string_view msg) {
  return std::string(driver) + ": " + std::string(msg);
}

// A boolean setting, or none when absent, blank or of another type.
std::optional<bool> firstLoginBool(const auth::Settings& settings, std::string_view key) {
  if (!settings.is_object()) return std::nullopt;
  auto it = settings.find(std::string(key));
  if (it == settings.end()) return std::nullopt;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_string() && !base::TrimSpace(it->get<std::string>()).empty()) return auth::CfgBool(settings, key);
  return std::nullopt;
}

base::Result<model::User> provision(const base::Context& ctx, db::Store& store, const FirstLoginRequest& req) {
  base::Logger log = firstLoginLog();
  int64_t tenant = req.ProviderID;
  if (tenant == 0 && req.Homing.MultiTenant) {
    auth::StoreRealms<db::Store> lookups(store);
    auto home = req.Homing.Home(ctx, lookups);
    if (!home || !home->Tenant) {
      log.Warn(withDriver(req.Driver, "refusing to provision a directory account with no tenant"),
               {{"email", req.Email},
                {"host", auth::LoginHostFrom(ctx)},
                {"hint", "give the tenant a `host` that matches the login URL, or pin one with the driver's `provider` "
                         "setting"}});
      if (!home) return base::Fail(home.error());
      return base::Fail(auth::ErrTenantUndetermined);
    }
    tenant = home->Tenant->ID;
  }
  model::User u = TRY(store.CreateUser(ctx, req.Email, "", req.Role, "en", ""));
  std::string source = SourceOf(base::ToLower(req.Driver));
  if (source != "local") {
    if (auto st = store.SetUserAuthSource(ctx, u.ID, source); !st) {
      log.Warn(withDriver(req.Driver, "could not record where the new account comes from"),
               {{"user_id", u.ID}, {"err", st.error()}});
    } else {
      u.AuthSource = source;
    }
  }
  if (tenant == 0) return u;
  if (auto st = store.SetUserProvider(ctx, u.ID, tenant, req.Subject); !st) {
    if (auto del = store.DeleteUser(ctx, u.ID); !del) {
      log.Error(withDriver(req.Driver,
                           "could not home a new account in its tenant AND could not delete it; it is stranded in "
                           "the supertenant"),
                {{"user_id", u.ID}, {"email", u.Email}, {"home_err", st.error()}, {"delete_err", del.error()}});
    }
    return base::Fail(base::Wrapf(st.error(), "{}: could not home the new account in its tenant", req.Driver));
  }
  if (auto again = store.GetUser(ctx, u.ID); again) {
    u = std::move(*again);
  } else {
    u.ProviderID = tenant;
    u.OIDCSubject = req.Subject;
  }
  log.Info(withDriver(req.Driver, "provisioned a directory account"), {{"email", u.Email}, {"provider_id", tenant}});
  return u;
}

}  // namespace

std::string FirstLoginPolicy::Decide(const std::vector<std::string>& groups) const {
  if (!AutoCreate) return std::string(kReasonAutoCreateOff);
  if (AllowedGroups.empty() || GroupsIntersect(groups, AllowedGroups)) return "";
  return std::string(kReasonGroupNotAllowed);
}

FirstLoginPolicy FirstLoginPolicyFrom(const auth::Settings& settings) {
  FirstLoginPolicy p;
  std::optional<bool> on = firstLoginBool(settings, "auto_create");
  if (!on) on = firstLoginBool(settings, "auto_provision");
  p.AutoCreate = on.value_or(true);
  p.AllowedGroups = auth::SplitList(auth::CfgString(settings, "allowed_groups"));
  return p;
}

bool GroupsIntersect(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (const auto& x : a) {
    std::string kx = tagname::Key(x);
    if (kx.empty()) continue;
    for (const auto& y : b) {
      if (kx == tagname::Key(y)) return true;
    }
  }
  return false;
}

base::Result<model::User> ProvisionFirstLogin(const base::Context& ctx, db::Store& store,
                                              const FirstLoginRequest& req) {
  std::string reason = req.Policy.Decide(req.Groups);
  if (!reason.empty()) return base::Fail(RefuseFirstLogin(ctx, &store, req.Driver, req.Identifier, reason));
  return provision(ctx, store, req);
}

base::Error RefuseFirstLogin(const base::Context& ctx, db::AuditStore* audit, std::string_view driver,
                             std::string_view identifier, std::string_view reason) {
  std::string host = auth::LoginHostFrom(ctx);
  firstLoginLog().Warn(withDriver(driver, "first sign-in refused"),
                       {{"reason", reason}, {"identifier", identifier}, {"host", host}});
  audit::AddAuditDetail(ctx, "first_login_refused", std::string(reason));
  if (audit != nullptr) {
    nlohmann::json meta{{"provider", std::string(driver)}, {"reason", std::string(reason)},
                        {"identifier", std::string(identifier)}};
    if (!host.empty()) meta["host"] = host;
    model::AuditEntry row;
    row.Action = "auth.first_login_refused";
    row.TargetType = "login";
    row.TargetID = std::string(driver);
    row.Metadata = audit::MetadataText(meta);
    row.CreatedAt = base::Now();
    if (auto st = audit->InsertAuditEntry(ctx, row); !st) {
      firstLoginLog().Warn(withDriver(driver, "could not write the audit row of a refused first sign-in"),
                           {{"err", st.error()}});
    }
  }
  return auth::FirstLoginRefused(reason);
}

std::string SourceOf(std::string_view driver) {
  std::string d = base::ToLower(driver);
  if (d == "ldap") return "ldap";
  if (d == "oidc" || d == "multioidc") return "sso";
  if (d == "proxyheader" || d == "header-proxy" || d == "proxy-header" || d == "proxy_header") return "proxy";
  return "local";
}

void ClaimSource(const base::Context& ctx, db::Store& store, model::User* account, std::string_view source) {
  if (account == nullptr || !account->PasswordHash.empty() || source == "local") return;
  if (!account->AuthSource.empty() && account->AuthSource != "local") return;
  if (auto st = store.SetUserAuthSource(ctx, account->ID, source); !st) {
    firstLoginLog().Warn("auth: could not record where an account comes from",
                         {{"user_id", account->ID}, {"err", st.error()}});
    return;
  }
  account->AuthSource = std::string(source);
}

void ApplyStartingRole(const base::Context& ctx, db::Store& store, std::string_view driver, model::User* account,
                       const std::vector<std::string>& groups) {
  if (account == nullptr || groups.empty()) return;
  base::Logger log = firstLoginLog();
  auto rules = store.ListPermissionRules(ctx);
  if (!rules) {
    log.Warn(withDriver(driver, "starting role: list roles"), {{"user_id", account->ID}, {"err", rules.error()}});
    return;
  }
  const model::PermissionRule* rule = perm::StartingRole(*rules, account->ProviderID, groups);
  if (rule == nullptr) return;
  std::string role = perm::RoleHolder(rule);
  if (role != account->Role) {
    if (auto st = store.UpdateUserRole(ctx, account->ID, role); !st) {
      log.Warn(withDriver(driver, "starting role: set built-in role"), {{"user_id", account->ID}, {"err", st.error()}});
      return;
    }
    account->Role = role;
  }
  if (auto st = store.SetUserCustomRole(ctx, account->ID, rule->ID); !st) {
    log.Warn(withDriver(driver, "starting role: give role"), {{"user_id", account->ID}, {"err", st.error()}});
    return;
  }
  perm::InvalidateFor(ctx, {account->ID});
}

std::optional<model::User> RecordSignInGroups(const base::Context& ctx, db::Store& store, std::string_view driver,
                                              const model::User* account, const std::vector<std::string>& groups,
                                              bool fresh) {
  if (account == nullptr) return std::nullopt;
  base::Logger log = firstLoginLog();
  model::User u = *account;
  if (auto st = store.SetUserSSOGroups(ctx, u.ID, groups); !st) {
    log.Warn(withDriver(driver, "could not record the sign-in's groups"), {{"user_id", u.ID}, {"err", st.error()}});
  }
  if (fresh && u.Role != "admin" && !groups.empty()) ApplyStartingRole(ctx, store, driver, &u, groups);
  if (auto st = group::SyncLinked(ctx, store, &u, group::kSourceSSO, groups, driver); !st) {
    log.Warn(withDriver(driver, "could not update the account's linked groups"),
             {{"user_id", u.ID}, {"err", st.error()}});
  }
  if (auto st = group::SyncLevels(ctx, store, {u.ID}); !st) {
    log.Warn(withDriver(driver, "could not bring the account's level in step with its groups"),
             {{"user_id", u.ID}, {"err", st.error()}});
  }
  if (auto again = store.GetUser(ctx, u.ID); again) return std::move(*again);
  return u;
}

auth::ProbeCheck FirstLoginCheck(const auth::Settings& settings, std::string_view group_source) {
  FirstLoginPolicy p = FirstLoginPolicyFrom(settings);
  auth::ProbeCheck c;
  c.Status = "ok";
  if (!p.AutoCreate) {
    c.ID = "first_login_closed";
  } else if (!p.AllowedGroups.empty() && group_source.empty()) {
    c.ID = "first_login";
    c.Status = "fail";
    c.Params["reason"] = "no_group_source";
  } else if (!p.AllowedGroups.empty()) {
    c.ID = "first_login_groups";
    c.Params["groups"] = base::Join(p.AllowedGroups, ", ");
    c.Params["from"] = std::string(group_source);
  } else {
    c.ID = "first_login_open";
  }
  return c;
}

}  // namespace tavmo::firstlogin
