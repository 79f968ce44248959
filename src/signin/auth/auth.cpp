#include "signin/auth/auth.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "signin/auth/settings.h"
#include "base/log.h"
#include "base/registry.h"
#include "base/strings.h"
#include "catalogue/db/not_found.h"
#include "catalogue/db/store.h"

namespace tavmo::auth {
namespace {

base::Registry<Factory>& drivers() {
  static auto* r = new base::Registry<Factory>("auth");
  return *r;
}

// The drivers in force, replaced as a whole by SetEnabled.
struct EnabledDrivers {
  std::shared_mutex mu;
  DriverList list = std::make_shared<const std::vector<std::shared_ptr<Driver>>>();
};
EnabledDrivers& enabled() {
  static auto* e = new EnabledDrivers();
  return *e;
}

}  // namespace

void to_json(nlohmann::json& j, const Capabilities& c) {
  j = nlohmann::json{{"sign_in", c.SignIn}, {"logout", c.Logout}, {"change_password", c.ChangePassword},
                     {"register", c.Register}};
}

void from_json(const nlohmann::json& j, Capabilities& c) {
  auto flag = [&](const char* key) { return j.contains(key) && j[key].is_boolean() && j[key].get<bool>(); };
  c.SignIn = flag("sign_in");
  c.Logout = flag("logout");
  c.ChangePassword = flag("change_password");
  c.Register = flag("register");
}

void Register(std::string_view name, Factory factory) { drivers().Add(std::string(name), std::move(factory)); }

base::Result<std::shared_ptr<Driver>> Get(std::string_view name) {
  auto f = drivers().Find(name);
  if (!f) return base::Fail(base::Errorf("auth: unknown driver {}", base::Quote(name)));
  return (*f)();
}

std::vector<std::string> Names() { return drivers().Names(); }

void SetEnabled(std::vector<std::shared_ptr<Driver>> list) {
  EnabledDrivers& e = enabled();
  std::unique_lock lock(e.mu);
  e.list = std::make_shared<const std::vector<std::shared_ptr<Driver>>>(std::move(list));
}

std::vector<std::shared_ptr<Driver>> Enabled() { return *EnabledList(); }

DriverList EnabledList() {
  EnabledDrivers& e = enabled();
  std::shared_lock lock(e.mu);
  return e.list;
}

// --- Login chain -------------------------------------------------------------

LoginChain::LoginChain(std::vector<std::shared_ptr<LoginDriver>> drivers) {
  for (auto& d : drivers) {
    if (!d) continue;
    names_.push_back(d->Name());
    drivers_.push_back(std::move(d));
  }
}

std::string LoginChain::Name() const { return "login-chain(" + base::Join(names_, ",") + ")"; }

base::Result<LoginResult> LoginChain::Login(const base::Context& ctx, std::string_view login,
                                            std::string_view password) {
  base::Error last(ErrUnauthorized);
  std::optional<base::Error> shown;
  for (size_t i = 0; i < drivers_.size(); ++i) {
    auto r = drivers_[i]->Login(ctx, login, password);
    if (r) {
      if (r->User.ID != 0) return r;
      continue;
    }
    if (base::Is(r.error(), ErrUnauthorized)) {
      if (!shown && !SSOReason(r.error()).empty()) shown = r.error();
      continue;
    }
    // An outage is logged once by whoever met it, not per sign-in.
    if (!OutageOf(r.error())) {
      base::DefaultLogger().Warn("auth: login driver could not judge the credentials",
                                 {{"driver", names_[i]}, {"err", r.error()}});
    }
    last = r.error();
  }
  if (shown) return base::Fail(*shown);
  return base::Fail(last);
}

base::Status LoginChain::Logout(const base::Context& ctx, std::string_view token) {
  std::optional<base::Error> first;
  for (auto& d : drivers_) {
    auto st = d->Logout(ctx, token);
    if (!st && !first) first = st.error();
  }
  if (first) return base::Fail(*first);
  return base::Ok();
}

// --- Account blocks ----------------------------------------------------------

namespace {

// The account's own tenant, when it has one that is not the platform's.
std::optional<model::Provider> ownTenant(const base::Context& ctx, db::TenantsStore* store,
                                         const model::User& account) {
  if (store == nullptr || account.ProviderID.value_or(0) == 0) return std::nullopt;
  auto p = store->GetProvider(ctx, *account.ProviderID);
  if (!p || p->ID == 0 || p->IsSupertenant) return std::nullopt;
  return *p;
}

}  // namespace

std::string LoginBlockReason(const base::Context& ctx, db::TenantsStore* store, bool multi_tenant,
                             const model::User* account) {
  if (account == nullptr) return "";
  if (!account->Enabled) return account->DisabledReason == "pending_approval" ? "account_pending" : "account_disabled";
  if (auto t = ownTenant(ctx, store, *account)) {
    if (!t->Enabled) return "tenant_suspended";
    if (!multi_tenant) return "maintenance";
  }
  return "";
}

bool LoginAllowed(const base::Context& ctx, db::TenantsStore* store, bool multi_tenant, const model::User* account) {
  return LoginBlockReason(ctx, store, multi_tenant, account).empty();
}

std::string AccountBlock(const base::Context& ctx, db::TenantsStore* store, const model::User* account) {
  if (account == nullptr) return "";
  if (!account->Enabled) return "account_disabled";
  if (auto t = ownTenant(ctx, store, *account); t && !t->Enabled) return "tenant_suspended";
  return "";
}

std::string AccountBlockWith(const model::User* account, const std::optional<db::AccountTenant>& tenant) {
  if (account == nullptr) return "";
  if (!account->Enabled) return "account_disabled";
  if (tenant && tenant->ID != 0 && !tenant->IsSupertenant && !tenant->Enabled) return "tenant_suspended";
  return "";
}

// --- Refusals ----------------------------------------------------------------

base::Error FirstLoginRefused(std::string_view reason) {
  return base::Error(fmt::format("{} ({})", ErrFirstLoginRefused.message(), reason))
      .WithSentinel(ErrFirstLoginRefused)
      .WithPayload(FirstLoginRefusal{std::string(reason)});
}

base::Error SSORefused(std::string_view reason, const base::Error& err) {
  return err.WithPayload(SSORefusal{std::string(reason)});
}

base::Error RefusalToTell(const base::Error& err) {
  if (const auto* r = base::As<FirstLoginRefusal>(err)) {
    if (r->Reason == "forbidden_account" || r->Reason == "group_not_allowed" || r->Reason == "auto_create_off")
      return SSORefused(r->Reason, base::Error(ErrUnauthorized));
  }
  return base::Error(ErrUnauthorized);
}

std::string SSOReason(const base::Error& err) {
  if (const auto* s = base::As<SSORefusal>(err)) return s->Reason;
  if (const auto* r = base::As<FirstLoginRefusal>(err)) {
    if (r->Reason == "group_not_allowed" || r->Reason == "auto_create_off") return r->Reason;
  }
  return "";
}

bool TellsRefusal(const Settings& settings) { return CfgBool(settings, "show_refusal_reason"); }

std::optional<outage::Service> OutageOf(const base::Error& err) {
  if (db::IsUnreachable(err)) return outage::Service::kCatalogue;
  if (base::Is(err, ErrDirectoryUnreachable)) return outage::Service::kDirectory;
  if (base::Is(err, ErrProviderUnreachable)) return outage::Service::kProvider;
  return std::nullopt;
}

base::Error RefusedAfterPassword(const base::Error& err, bool tell) {
  if (!base::Is(err, ErrFirstLoginRefused)) return err;
  return tell ? RefusalToTell(err) : base::Error(ErrUnauthorized);
}

}  // namespace tavmo::auth
