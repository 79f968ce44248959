#include <map>
#include <set>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "signin/auth/drivers/local/local.h"
#include "signin/authsetup/factory.h"
#include "signin/authsetup/methods_live.h"
#include "signin/authsetup/provider_fields.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "edge/srvtext/srvtext.h"

namespace tavmo::authsetup {

namespace {

struct builderTable {
  std::shared_mutex mu;
  std::map<std::string, Builder, std::less<>> byKind;
};

builderTable& builders() {
  static auto* t = new builderTable();
  return *t;
}

// What each kind's driver starts from before its settings are read.
nlohmann::json kindDefaults(std::string_view kind) {
  if (kind == "pam") {
    return {{"pamtester_path", "/usr/bin/pamtester"},
            {"service", "tavmo"},
            {"use_sudo", true},
            {"sudo_path", "/usr/bin/sudo"},
            {"timeout_seconds", 10},
            {"max_concurrent", 4},
            {"account_tools", {"getent", "id"}}};
  }
  if (kind == "ldap") return {{"email_attr", "mail"}, {"user_filter", "(mail=%s)"}};
  if (kind == "oidc") return {{"default_role", "user"}, {"main_tenant", true}};
  return nlohmann::json::object();
}

bool known(std::string_view kind) {
  return kind == "local" || kind == "ldap" || kind == "oidc" || kind == "pam" || kind == "windows" ||
         kind == "proxy-header";
}

std::string driverWord(std::string_view kind) { return kind == "proxy-header" ? "proxyheader" : std::string(kind); }

template <class T>
std::string nameOf(const std::shared_ptr<T>& d) {
  return d ? d->Name() : std::string();
}

}  // namespace

std::string Canonical(std::string_view name) {
  std::string s = base::ReplaceAll(base::ToLower(base::TrimSpace(name)), "_", "-");
  if (s == "proxyheader" || s == "header-proxy") return "proxy-header";
  return s;
}

void RegisterBuilder(std::string_view kind, Builder b) {
  auto& t = builders();
  std::unique_lock lock(t.mu);
  t.byKind[Canonical(kind)] = std::move(b);
}

base::Result<std::shared_ptr<auth::Driver>> Build(const base::Context& ctx, std::shared_ptr<db::Store> store,
                                                  std::string_view name, const nlohmann::json& settings) {
  std::string kind = Canonical(name);
  if (!known(kind)) return base::Fail(base::Errorf("unknown sign-in provider {}", base::Quote(name)));
  if (store == nullptr && (kind == "ldap" || kind == "local" || kind == "proxy-header")) {
    return base::Fail(base::Errorf("{}: nil store", driverWord(kind)));
  }
  if (kind == "local") return std::shared_ptr<auth::Driver>(auth::local::New(std::move(store)));
  Builder b;
  {
    auto& t = builders();
    std::shared_lock lock(t.mu);
    if (auto it = t.byKind.find(kind); it != t.byKind.end()) b = it->second;
  }
  if (!b) return base::Fail(base::Errorf("{}: this build has no {} sign-in driver", driverWord(kind), kind));
  nlohmann::json merged = kindDefaults(kind);
  if (settings.is_object()) {
    for (const auto& [k, v] : settings.items()) merged[k] = v;
  }
  return b(ctx, std::move(store), merged);
}

Entry NewEnvEntry(std::string_view name, std::string_view from, const nlohmann::json& settings,
                  std::shared_ptr<auth::Driver> driver, std::optional<base::Error> build_err, bool directory) {
  Entry e;
  e.Name = e.Slug = Canonical(name);
  e.Origin = "environment";
  e.From = std::string(from);
  e.Directory = directory;
  e.config = settings.is_object() ? settings : nlohmann::json::object();
  if (build_err) {
    e.Err = build_err->message();
  } else {
    e.Driver = std::move(driver);
  }
  for (const auto& [k, v] : e.config->items()) {
    const Field* f = FieldOf(e.Name, k);
    if (f == nullptr) continue;
    if (f->Kind == "secret") {
      if (v.is_string() && !v.get<std::string>().empty()) e.Secrets.push_back(k);
      continue;
    }
    if (v.is_array()) {
      std::vector<std::string> parts;
      for (const auto& p : v) parts.push_back(p.is_string() ? p.get<std::string>() : p.dump());
      e.Display[k] = base::Join(parts, " ");
    } else {
      e.Display[k] = v;
    }
  }
  return e;
}

std::string FromWords(std::string_view from, std::string_view lang) {
  if (from == "default") return srvtext::Text(lang, "server.auth_provider.from_default");
  if (from.starts_with("file:")) {
    return srvtext::Text(lang, "server.auth_provider.from_file", {{"path", std::string(from.substr(5))}});
  }
  return std::string(from);
}

std::vector<std::string> ExtraScopes(std::string_view text) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (auto& s : base::FieldsAny(text, "\t\n\r ,")) {
    if (s == "openid" || s == "profile" || s == "email" || seen.contains(s)) continue;
    seen.insert(s);
    out.push_back(std::move(s));
  }
  return out;
}

std::pair<std::vector<std::shared_ptr<auth::LoginDriver>>, bool> WithRecoveryLogin(
    std::vector<std::shared_ptr<auth::LoginDriver>> drivers, bool on, std::shared_ptr<db::Store> store) {
  if (!on) return {std::move(drivers), false};
  for (const auto& d : drivers) {
    std::string n = nameOf(d);
    if (n == "local" || n == "recovery") return {std::move(drivers), false};
  }
  drivers.push_back(auth::local::NewRecoveryLogin(std::move(store)));
  return {std::move(drivers), true};
}

std::vector<std::shared_ptr<auth::Driver>> WithSessionAuthenticator(std::vector<std::shared_ptr<auth::Driver>> drivers,
                                                                    std::shared_ptr<db::Store> store) {
  for (const auto& d : drivers) {
    std::string n = nameOf(d);
    if (n == "local" || n == "session") return drivers;
  }
  drivers.push_back(auth::local::NewSessionAuthenticator(auth::local::New(std::move(store))));
  return drivers;
}

std::pair<nlohmann::json, bool> EnvSettings(const config::Config& cfg, std::string_view kind) {
  nlohmann::json s = nlohmann::json::object();
  auto text = [&](std::string_view key, const std::string& v) {
    if (!v.empty()) s[std::string(key)] = v;
  };
  const auto& a = cfg.Auth;
  if (kind == "oidc") {
    text("issuer", a.OIDC.Issuer);
    text("client_id", a.OIDC.ClientID);
    text("client_secret", a.OIDC.ClientSecret);
    text("redirect_url", a.OIDC.RedirectURL);
    text("role_claim", a.OIDC.RoleClaim);
    text("admin_group", a.OIDC.AdminGroup);
    text("allowed_groups", a.OIDC.AllowedGroups);
    if (!a.OIDC.ExtraScopes.empty()) s["scopes"] = ExtraScopes(a.OIDC.ExtraScopes);
    if (a.OIDC.AutoCreate) s["auto_create"] = *a.OIDC.AutoCreate;
    if (a.OIDC.TrustEmail) s["trust_email"] = *a.OIDC.TrustEmail;
    s["multi_tenant"] = cfg.MultiTenant;
    return {s, false};
  }
  if (kind == "ldap") {
    const auto& l = a.LDAP;
    text("url", l.URL);
    text("bind_dn", l.BindDN);
    text("bind_password", l.BindPassword);
    text("base_dn", l.BaseDN);
    text("user_filter", l.UserFilter);
    text("email_attr", l.EmailAttr);
    text("email_domains", l.EmailDomains);
    text("ca_file", l.CAFile);
    text("allowed_groups", l.AllowedGroups);
    text("group_attr", l.GroupAttr);
    text("group_filter", l.GroupFilter);
    text("group_base_dn", l.GroupBaseDN);
    text("sync_interval", l.SyncInterval);
    text("sync_filter", l.SyncFilter);
    text("sync_group_filter", l.SyncGroupFilter);
    text("provider", l.Provider);
    s["start_tls"] = l.StartTLS;
    s["protocol_login"] = l.ProtocolLogin;
    if (l.AutoCreate) s["auto_create"] = *l.AutoCreate;
    s["show_refusal_reason"] = l.ShowRefusalReason;
    s["sync_disable_missing"] = l.SyncDisableMissing;
    s["sync_groups"] = l.SyncGroups;
    if (l.ConnectTimeout > 0) s["connect_timeout"] = l.ConnectTimeout;
    if (l.Timeout > 0) s["timeout"] = l.Timeout;
    s["multi_tenant"] = cfg.MultiTenant;
    if (!a.LoginEmailToken.empty()) s["email_token"] = a.LoginEmailToken;
    return {s, l.ProtocolLogin};
  }
  if (kind == "proxy-header") {
    const auto& h = a.Header;
    text("header_email", h.EmailHeader);
    text("header_roles", h.GroupHeader);
    text("admin_role", h.AdminGroup);
    text("allowed_groups", h.AllowedGroups);
    text("provider", h.Provider);
    if (!h.TrustedIPs.empty()) s["trusted_proxies"] = base::Join(h.TrustedIPs, ",");
    if (h.AutoCreate) s["auto_create"] = *h.AutoCreate;
    s["multi_tenant"] = cfg.MultiTenant;
    return {s, false};
  }
  return {s, false};
}

std::vector<Entry> EnvEntries(const base::Context& ctx, const config::Config& cfg, std::shared_ptr<db::Store> store) {
  std::vector<std::string> names = cfg.Auth.Drivers;
  std::string from = cfg.Auth.DriversFrom.empty() ? "default" : cfg.Auth.DriversFrom;
  if (names.empty()) {
    names = {"local"};
    from = "default";
  }
  std::vector<Entry> out;
  for (const auto& raw : names) {
    std::string kind = Canonical(raw);
    if (kind.empty() || kind == "pam" || kind == "windows") continue;
    auto [settings, directory] = EnvSettings(cfg, kind);
    auto built = Build(ctx, store, raw, settings);
    std::optional<base::Error> err;
    std::shared_ptr<auth::Driver> driver;
    if (built) {
      driver = *built;
    } else {
      err = built.error();
    }
    out.push_back(NewEnvEntry(kind, from, settings, driver, err, directory));
  }
  return out;
}

}  // namespace tavmo::authsetup
