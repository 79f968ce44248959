#include "signin/adopt/adopt.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "signin/audit/audit.h"
#include "signin/auth/auth.h"
#include "signin/auth/realm.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "catalogue/db/store.h"
#include "catalogue/db/store_records.h"
#include "catalogue/model/apps.h"
#include "signin/firstlogin/firstlogin.h"
#include "catalogue/identity/identity.h"

namespace tavmo::adopt {
namespace {

std::atomic<std::shared_ptr<const LegacyAccountAlarm>> gLegacyAlarm;
std::mutex gTellOnce;

constexpr int64_t kAuditPage = 200;

base::Logger adoptLog() { return base::DefaultLogger(); }

std::string adoptMsg(std::string_view driver, std::string_view msg) {
  return std::string(driver) + ": " + std::string(msg);
}

std::string tenantLabel(const std::optional<model::Provider>& p) {
  if (!p) return "-";
  if (!base::TrimSpace(p->Slug).empty()) return p->Slug;
  if (!base::TrimSpace(p->Name).empty()) return p->Name;
  return "#" + std::to_string(p->ID);
}

nlohmann::json adoptMeta(const base::Context& ctx, std::string_view driver, std::string_view old_email,
                         std::string_view new_email, const nlohmann::json& extras) {
  nlohmann::json m{{"provider", std::string(driver)},
                   {"old_email", std::string(old_email)},
                   {"new_email", std::string(new_email)}};
  if (std::string host = auth::LoginHostFrom(ctx); !host.empty()) m["host"] = host;
  for (const auto& [k, v] : extras.items()) m[k] = v;
  return m;
}

void writeAudit(const base::Context& ctx, db::Store& store, std::string_view driver, std::string_view action,
                std::optional<int64_t> user, int64_t target, const nlohmann::json& meta) {
  model::AuditEntry row;
  row.UserID = user;
  row.Action = std::string(action);
  row.TargetType = "user";
  row.TargetID = std::to_string(target);
  row.Metadata = audit::MetadataText(meta);
  row.CreatedAt = base::Now();
  if (auto st = store.InsertAuditEntry(ctx, row); !st) {
    adoptLog().Warn(adoptMsg(driver, "could not write an audit row"), {{"action", action}, {"err", st.error()}});
  }
}

// Whether a row of action (for target, when given) exists, optionally of
// one account.
bool audited(const base::Context& ctx, db::Store& store, std::optional<int64_t> user, std::string_view action,
             std::string_view target) {
  for (int64_t offset = 0;;) {
    auto page = store.ListAuditFiltered(ctx, user, action, std::nullopt, std::nullopt, kAuditPage, offset, std::nullopt);
    if (!page) return false;
    for (const auto& row : page->Items) {
      if (row.Entry.Action == action && (target.empty() || row.Entry.TargetID == target)) return true;
    }
    offset += static_cast<int64_t>(page->Items.size());
    if (static_cast<int64_t>(page->Items.size()) < kAuditPage || offset >= page->Total) return false;
  }
}

void notAdopted(const base::Context& ctx, db::Store& store, std::string_view driver, const model::User& account,
                std::string_view new_email, std::string_view reason) {
  adoptLog().Warn(adoptMsg(driver, "an older account with this login name was left alone; the first sign-in rule decides"),
                  {{"reason", reason}, {"user_id", account.ID}, {"old_email", account.Email}, {"new_email", new_email}});
  writeAudit(ctx, store, driver, "auth.account_not_adopted", std::nullopt, account.ID,
             adoptMeta(ctx, driver, account.Email, new_email, {{"reason", std::string(reason)}}));
}

void tellOperatorOnce(const base::Context& ctx, db::Store& store, std::string_view driver, const model::User& account,
                      const std::optional<model::Provider>& login_tenant) {
  std::lock_guard lock(gTellOnce);
  std::string id = std::to_string(account.ID);
  if (audited(ctx, store, std::nullopt, "auth.legacy_account_elsewhere", id)) return;
  std::optional<model::Provider> own;
  if (account.ProviderID) {
    if (auto p = store.GetProvider(ctx, *account.ProviderID); p) own = *p;
  }
  LegacyAccountElsewhere msg{std::string(driver), account.Email, account.ID, tenantLabel(own), tenantLabel(login_tenant)};
  adoptLog().Warn(adoptMsg(driver, "an older account with this login name belongs to another tenant; it was left alone "
                                   "and the platform operator is told"),
                  {{"user_id", account.ID},
                   {"account", msg.Account},
                   {"account_tenant", msg.AccountTenant},
                   {"login_tenant", msg.LoginTenant}});
  nlohmann::json meta{{"provider", msg.Driver},
                      {"account", msg.Account},
                      {"account_tenant", msg.AccountTenant},
                      {"login_tenant", msg.LoginTenant}};
  if (std::string host = auth::LoginHostFrom(ctx); !host.empty()) meta["host"] = host;
  writeAudit(ctx, store, driver, "auth.legacy_account_elsewhere", std::nullopt, account.ID, meta);
  if (auto alarm = gLegacyAlarm.load(); alarm && *alarm) (*alarm)(ctx, msg);
}

// Refusals already told, by driver and account: the identity headers of a
// proxy come with every request, the log and the audit hear of each
// account once in a while.
std::mutex gToldMu;
std::map<std::pair<std::string, int64_t>, base::Time> gTold;
constexpr base::Duration kTellAgainAfter = std::chrono::minutes(10);
constexpr size_t kToldCap = 10000;

bool tellNow(std::string_view driver, int64_t account) {
  base::Time now = base::Now();
  std::lock_guard lock(gToldMu);
  if (gTold.size() >= kToldCap) gTold.clear();
  auto [it, fresh] = gTold.try_emplace({std::string(driver), account}, now);
  if (fresh) return true;
  if (now - it->second < kTellAgainAfter) return false;
  it->second = now;
  return true;
}

std::string_view takeOverWhy(std::string_view reason) {
  if (reason == "local_password") return "signs in with a password of its own";
  if (reason == "administrator") return "is an administrator";
  return "belongs to another sign-in source";
}

std::optional<model::Provider> providerOf(const base::Context& ctx, db::Store& store, const model::User& u) {
  if (!u.ProviderID) return std::nullopt;
  auto p = store.GetProvider(ctx, *u.ProviderID);
  if (!p) return std::nullopt;
  return *p;
}

// The account at email, or none when there is none or it cannot be read.
std::optional<model::User> accountAt(const base::Context& ctx, db::Store& store, std::string_view email) {
  auto u = store.GetUserByEmail(ctx, email);
  if (!u) return std::nullopt;
  return *u;
}

base::Result<bool> grantAdmin(const base::Context& ctx, db::Store& store, std::string_view email,
                              const model::Provider* tenant) {
  std::string e = identity::Normalize(email);
  if (e.empty()) return base::Fail("auth: no account to promote");
  TRY(tenant ? CheckAdminCandidate(ctx, store, e, tenant) : CheckSuperAdminCandidate(ctx, store, e));
  std::optional<model::User> u = accountAt(ctx, store, e);
  if (!u) {
    model::User made = TRY(store.CreateUser(ctx, e, "", "admin", "en", ""));
    if (tenant) {
      if (auto st = store.SetUserProvider(ctx, made.ID, tenant->ID, ""); !st) {
        (void)store.DeleteUser(ctx, made.ID);
        return base::Fail(st.error());
      }
    }
    return true;
  }
  if (u->Role == "admin") return false;
  TRY(store.UpdateUserRole(ctx, u->ID, "admin"));
  return true;
}

}  // namespace

void SetLegacyAccountAlarm(LegacyAccountAlarm alarm) {
  if (!alarm) {
    gLegacyAlarm.store(nullptr);
    return;
  }
  gLegacyAlarm.store(std::make_shared<const LegacyAccountAlarm>(std::move(alarm)));
}

base::Result<std::optional<model::User>> AdoptAccount(const base::Context& ctx, db::Store& store,
                                                      std::string_view driver, std::string_view login,
                                                      std::string_view email, bool multi_tenant,
                                                      std::string_view pin) {
  std::string name = identity::Normalize(login);
  std::string address = identity::Normalize(email);
  if (name.empty() || address.empty() || name == address || name.find('@') != std::string::npos) {
    return std::optional<model::User>();
  }
  std::optional<model::User> older = accountAt(ctx, store, name);
  if (!older) return std::optional<model::User>();
  model::User account = std::move(*older);

  if (multi_tenant) {
    auth::StoreRealms<db::Store> lookups(store);
    auth::TenantHoming homing{true, std::string(pin)};
    auto home = homing.Home(ctx, lookups);
    if (!home || !home->Tenant) {
      notAdopted(ctx, store, driver, account, address, "no_tenant");
      return std::optional<model::User>();
    }
    if (!account.ProviderID || *account.ProviderID != home->Tenant->ID) {
      notAdopted(ctx, store, driver, account, address, "other_tenant");
      tellOperatorOnce(ctx, store, driver, account, home->Tenant);
      return std::optional<model::User>();
    }
  }
  if (std::string reason = TakeOverRefusal(driver, account); !reason.empty()) {
    notAdopted(ctx, store, driver, account, address, reason);
    return std::optional<model::User>();
  }

  std::string id = std::to_string(account.ID);
  if (!account.OIDCSubject.empty()) {
    if (!audited(ctx, store, account.ID, "auth.account_adopted", id)) {
      adoptLog().Info(adoptMsg(driver, "signed in to an older SSO-bound account as it is"),
                      {{"user_id", account.ID}, {"old_email", account.Email}});
      writeAudit(ctx, store, driver, "auth.account_adopted", account.ID, account.ID,
                 adoptMeta(ctx, driver, account.Email, address, {{"renamed", false}, {"reason", "sso_account"}}));
    }
    return std::optional<model::User>(std::move(account));
  }

  std::string oldEmail = account.Email;
  if (auto st = store.UpdateUserEmail(ctx, account.ID, address); !st) {
    if (std::optional<model::User> now = accountAt(ctx, store, address)) return now;  // adopted concurrently
    return base::Fail(base::Wrapf(st.error(), "{}: adopt account {} as {}", driver, account.ID, address));
  }
  if (auto again = store.GetUser(ctx, account.ID); again) {
    account = std::move(*again);
  } else {
    account.Email = address;
  }
  adoptLog().Info(adoptMsg(driver, "adopted an older account at its new address"),
                  {{"user_id", account.ID}, {"old_email", oldEmail}, {"new_email", address}, {"had_local_password", false}});
  audit::AddAuditDetail(ctx, "account_adopted", account.ID);
  writeAudit(ctx, store, driver, "auth.account_adopted", account.ID, account.ID,
             adoptMeta(ctx, driver, oldEmail, address, {{"renamed", true}}));
  return std::optional<model::User>(std::move(account));
}

std::string TakeOverRefusal(std::string_view driver, const model::User& account) {
  if (!account.PasswordHash.empty()) return "local_password";
  std::string source = firstlogin::SourceOf(driver);
  bool recorded = !account.AuthSource.empty() && account.AuthSource != "local";
  if (recorded && account.AuthSource != source) return "other_source";
  if (account.Role == "admin" && !(recorded && account.AuthSource == source)) return "administrator";
  return "";
}

base::Status ClaimByAddress(const base::Context& ctx, db::Store& store, std::string_view driver,
                            const model::User& account, std::string_view email) {
  std::string reason = TakeOverRefusal(driver, account);
  if (reason.empty()) return base::Ok();
  if (tellNow(driver, account.ID)) {
    adoptLog().Warn(adoptMsg(driver, "sign-in refused: the address belongs to an existing account that this sign-in "
                                     "may not take over"),
                    {{"reason", reason}, {"user_id", account.ID}, {"email", std::string(email)}});
    writeAudit(ctx, store, driver, "auth.account_not_adopted", std::nullopt, account.ID,
               adoptMeta(ctx, driver, account.Email, email, {{"reason", reason}}));
  }
  audit::AddAuditDetail(ctx, "account_not_adopted", reason);
  return base::Fail(base::Error(base::Errorf("{}: the address {} belongs to account {}, which {}: a sign-in through "
                                             "{} does not take it over",
                                             driver, email, account.ID, takeOverWhy(reason), driver))
                        .WithSentinel(ErrNotTakenOver));
}

base::Status CheckSuperAdminCandidate(const base::Context& ctx, db::Store& store, std::string_view email) {
  std::optional<model::User> u = accountAt(ctx, store, email);
  if (!u) return base::Ok();
  if (!u->Enabled) return base::Fail(auth::ErrAccountDisabled);
  if (auto p = providerOf(ctx, store, *u); p && !p->IsSupertenant) return base::Fail(auth::ErrAccountOfTenant);
  return base::Ok();
}

base::Status CheckAdminCandidate(const base::Context& ctx, db::Store& store, std::string_view email,
                                 const model::Provider* tenant) {
  if (tenant == nullptr || tenant->IsSupertenant) return CheckSuperAdminCandidate(ctx, store, email);
  std::optional<model::User> u = accountAt(ctx, store, identity::Normalize(email));
  if (!u) return base::Ok();
  if (!u->Enabled) return base::Fail(auth::ErrAccountDisabled);
  if (!u->ProviderID || *u->ProviderID != tenant->ID) return base::Fail(auth::ErrAccountOfOtherTenant);
  return base::Ok();
}

base::Result<bool> GrantSuperAdmin(const base::Context& ctx, db::Store& store, std::string_view email) {
  return grantAdmin(ctx, store, email, nullptr);
}

base::Result<bool> GrantTenantAdmin(const base::Context& ctx, db::Store& store, std::string_view email,
                                    const model::Provider* tenant) {
  if (tenant == nullptr || tenant->IsSupertenant) return GrantSuperAdmin(ctx, store, email);
  return grantAdmin(ctx, store, email, tenant);
}

}  // namespace tavmo::adopt
