#include "server/security_start.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "signin/auth/drivers/local/local.h"
#include "signin/auth/drivers/oidc/oidc.h"
#include "signin/auth/realm.h"
#include "signin/authsetup/factory.h"
#include "signin/authsetup/oidc_trust.h"
#include "base/log.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "edge/clientip/auto.h"
#include "edge/clientip/clientip.h"
#include "catalogue/identity/identity.h"

namespace tavmo::server {

namespace {

base::Logger securityLog() { return base::DefaultLogger(); }

}  // namespace

Security::~Security() {
  if (cancel_) cancel_();
  tasks_.Wait();
  if (restoreSource_) restoreSource_();
}

base::Result<std::unique_ptr<Security>> StartSecurity(const base::Context& root, const config::Config& cfg,
                                                      std::shared_ptr<db::Store> store) {
  std::string token;
  if (!base::TrimSpace(cfg.Auth.LoginEmailToken).empty()) {
    auto t = identity::EmailToken(cfg.Auth.LoginEmailToken);
    if (!t) return base::Fail(base::Wrap(t.error(), "TAVMO_OS_LOGIN_EMAIL_TOKEN"));
    token = *t;
  } else {
    token = identity::EmailToken("").value_or("local");
  }

  std::unique_ptr<Security> s(new Security());
  if (store) {
    dbsetting::StoreOf<db::SettingsStore> settings(*store);
    if (auto seeded = loginguard::SeedTrustedProxies(root, &settings, cfg.TrustedProxies); !seeded) {
      securityLog().Warn("loginguard: could not seed the trusted proxies; the configuration's list applies this start",
                         {{"err", seeded.error()}});
    }
  }
  s->Guard = std::make_shared<loginguard::Guard>();
  s->Guard->Store = loginguard::CatalogueStore(store);
  if (store) {
    s->Guard->AccountName = [store](const base::Context& ctx,
                                    std::string_view typed) -> std::optional<std::string> {
      identity::ClaimerOf<db::UsersStore> lookup(*store);
      auto u = auth::ResolveAccount(ctx, lookup, identity::Normalize(typed));
      if (!u || u->ID == 0) return std::nullopt;
      if (!u->Email.empty()) return u->Email;
      if (!u->Username.empty()) return u->Username;
      return std::nullopt;
    };
  }
  if (cfg.Demo.Mode) {
    std::string demo(base::TrimSpace(cfg.Demo.User));
    s->Guard->ExemptAccounts(
        loginguard::DemoAccount(demo.empty() ? std::string(config::kDemoUser) : demo, store, token));
  }
  if (auto st = s->Guard->Load(root); !st) {
    securityLog().Warn("loginguard: started without the table's settings or counters", {{"err", st.error()}});
  }
  s->restoreSource_ = clientip::SetSource(s->Guard->TrustedProxySource(cfg.TrustedProxies));
  clientip::RefreshAuto();

  Security* self = s.get();
  s->Guard->OnTick = [self](const base::Context& ctx) {
    clientip::RefreshAuto();
    if (auto prune = self->OfficePruner.load()) (*prune)(ctx);
  };
  auto [ctx, cancel] = base::WithCancel(root);
  s->cancel_ = cancel;
  s->tasks_.Go("loginguard", [g = s->Guard, ctx] { g->Run(ctx); });
  return s;
}

void ReportSignIn(const authsetup::Live& live) {
  auto set = live.Current();
  if (!set) return;
  if (set->Recovery()) {
    securityLog().Info("auth: password sign-in is off; the bootstrap administrator can still use it, for recovery",
                       {{"disable_with", "TAVMO_AUTH_RECOVERY_LOGIN=false"}});
  }
  if (!set->PasswordLogin()) securityLog().Warn("auth: no password login driver is enabled; sign-in is SSO/token only");
  if (set->HasDirectory())
    securityLog().Info("auth: directory passwords accepted on the file protocols", {{"driver", "ldap"}});
  securityLog().Info("auth: sign-in",
                     {{"methods", base::Join(set->Names(), ",")}, {"password_chain", live.LoginName()}});
}


// ---- sign-in methods from the environment ----------------------------------------

std::string normalizeDriverName(std::string_view name) {
  std::string n = base::ToLower(base::TrimSpace(name));
  std::replace(n.begin(), n.end(), '_', '-');
  return n;
}

namespace {

nlohmann::json ldapTable(const config::Config& cfg, std::string_view token) {
  const auto& l = cfg.Auth.LDAP;
  nlohmann::json t = {{"url", l.URL},
                      {"bind_dn", l.BindDN},
                      {"bind_password", l.BindPassword},
                      {"base_dn", l.BaseDN},
                      {"user_filter", l.UserFilter},
                      {"email_attr", l.EmailAttr},
                      {"start_tls", l.StartTLS},
                      {"ca_file", l.CAFile},
                      {"group_filter", l.GroupFilter},
                      {"group_base_dn", l.GroupBaseDN},
                      {"sync_interval", l.SyncInterval},
                      {"sync_filter", l.SyncFilter},
                      {"sync_disable_missing", l.SyncDisableMissing},
                      {"sync_groups", l.SyncGroups},
                      {"sync_group_filter", l.SyncGroupFilter},
                      {"email_domains", l.EmailDomains},
                      {"multi_tenant", cfg.MultiTenant},
                      {"provider", l.Provider}};
  if (l.AutoCreate) t["auto_create"] = *l.AutoCreate;
  if (!l.AllowedGroups.empty()) t["allowed_groups"] = l.AllowedGroups;
  if (!l.GroupAttr.empty()) t["group_attr"] = l.GroupAttr;
  if (l.ShowRefusalReason) t["show_refusal_reason"] = true;
  if (!token.empty()) t["email_token"] = std::string(token);
  return t;
}

nlohmann::json oidcTable(const config::Config& cfg, bool trust) {
  const auto& o = cfg.Auth.OIDC;
  nlohmann::json t = {{"issuer", o.Issuer},         {"client_id", o.ClientID},   {"client_secret", o.ClientSecret},
                      {"redirect_url", o.RedirectURL}, {"role_claim", o.RoleClaim}, {"admin_group", o.AdminGroup},
                      {"trust_email", trust}};
  if (auto scopes = authsetup::ExtraScopes(o.ExtraScopes); !scopes.empty()) t["scopes"] = scopes;
  if (o.AutoCreate) t["auto_create"] = *o.AutoCreate;
  if (!o.AllowedGroups.empty()) t["allowed_groups"] = o.AllowedGroups;
  return t;
}

nlohmann::json headerTable(const config::Config& cfg) {
  const auto& h = cfg.Auth.Header;
  nlohmann::json t = {{"header_user", "X-Auth-User"},
                      {"header_email", h.EmailHeader},
                      {"header_roles", h.GroupHeader},
                      {"trusted_proxies", h.TrustedIPs},
                      {"admin_role", h.AdminGroup},
                      {"multi_tenant", cfg.MultiTenant},
                      {"provider", h.Provider}};
  if (h.AutoCreate) t["auto_create"] = *h.AutoCreate;
  if (!h.AllowedGroups.empty()) t["allowed_groups"] = h.AllowedGroups;
  return t;
}

// Six attempts after waits of 0, 2, 5, 10, 15 and 30 seconds; a driver
// kind this build lacks and settings the driver refuses (no issuer, an
// issuer that is no https address) are the same on every attempt and end
// the tries at once, so a start does not wait a minute for them.
base::Result<std::shared_ptr<auth::Driver>> initWithBackoff(
    const base::Context& ctx, const std::function<base::Result<std::shared_ptr<auth::Driver>>()>& build) {
  static constexpr int kWaits[] = {0, 2, 5, 10, 15, 30};
  base::Result<std::shared_ptr<auth::Driver>> last = base::Fail(base::Error("not attempted"));
  for (int wait : kWaits) {
    if (wait > 0 && ctx.WaitFor(base::seconds(wait))) break;
    last = build();
    if (last) return last;
    if (last.error().message().find("this build has no") != std::string::npos ||
        base::Is(last.error(), auth::oidc::ErrSettingsRefused))
      break;
  }
  return last;
}

}  // namespace

base::Result<std::vector<authsetup::Entry>> envAuthEntries(const base::Context& ctx, std::shared_ptr<db::Store> store,
                                                           std::string_view email_token, const config::Config& cfg) {
  if (store) {
    if (auto st = authsetup::UpgradeOIDCTrust(ctx, *store); !st)
      securityLog().Warn("auth: the OIDC trust upgrade could not run; it is tried again at the next start",
                         {{"err", st.error()}});
  }
  std::vector<std::string> names = cfg.Auth.Drivers;
  if (names.empty()) names = {"local"};
  const std::string& from = cfg.Auth.DriversFrom;
  std::vector<authsetup::Entry> out;
  for (const auto& raw : names) {
    std::string name = normalizeDriverName(raw);
    if (name.empty()) continue;
    std::string kind = authsetup::Canonical(name);
    if (kind == "windows" || kind == "pam") {
      securityLog().Warn(
          "windows/pam is switched on from Admin → Identity providers, where its setup is checked; it cannot be set "
          "from the environment",
          {{"name", name}, {"from", from}});
      continue;
    }
    nlohmann::json table = nlohmann::json::object();
    bool directory = false;
    std::vector<std::string> byUpgrade;
    base::Result<std::shared_ptr<auth::Driver>> built = base::Fail(base::Error("not built"));
    if (name == "local") {
      built = authsetup::Build(ctx, store, "local", nlohmann::json::object());
      if (!built) return base::Fail(base::Wrap(built.error(), "auth init local"));
    } else if (name == "ldap") {
      table = ldapTable(cfg, email_token);
      directory = cfg.Auth.LDAP.ProtocolLogin;
      built = authsetup::Build(ctx, store, "ldap", table);
      if (!built) securityLog().Warn("ldap driver init failed", {{"err", built.error()}});
    } else if (name == "oidc") {
      std::optional<dbsetting::StoreOf<db::SettingsStore>> settings;
      if (store) settings.emplace(*store);
      auto [trust, upgraded] =
          authsetup::EnvTrustEmail(ctx, settings ? &*settings : nullptr, cfg.Auth.OIDC.TrustEmail);
      table = oidcTable(cfg, trust);
      if (upgraded) byUpgrade = {"trust_email"};
      built = initWithBackoff(ctx, [&] { return authsetup::Build(ctx, store, "oidc", table); });
      if (!built)
        securityLog().Warn("oidc: SSO disabled until restart", {{"driver", "oidc"}, {"reason", built.error()}});
    } else if (kind == "proxy-header") {
      kind = "proxy-header";
      table = headerTable(cfg);
      built = authsetup::Build(ctx, store, "proxy-header", table);
      if (!built) securityLog().Warn("proxy-header driver init failed", {{"err", built.error()}});
    } else {
      securityLog().Warn("unknown auth driver", {{"name", raw}});
      continue;
    }
    std::optional<base::Error> err;
    std::shared_ptr<auth::Driver> driver;
    if (built) driver = *built;
    else err = built.error();
    auto entry = authsetup::NewEnvEntry(kind, from, table, driver, err, directory);
    entry.SetByUpgrade = byUpgrade;
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace tavmo::server
