#include "signin/authsetup/oidc_trust.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "signin/authsetup/factory.h"
#include "signin/authsetup/provider_fields.h"
#include "signin/authsetup/provider_instances.h"
#include "base/strings.h"
#include "catalogue/db/store.h"

namespace tavmo::authsetup {

namespace {

constexpr std::string_view kTrustUpgradeKey = "auth.oidc_trust.upgrade";
constexpr std::string_view kTrustEnvKey = "auth.oidc_trust.environment";
constexpr std::string_view kTrustRecordKey = "auth.oidc_trust.by_upgrade";

std::string trustRecordText(const std::vector<std::string>& instances, const std::vector<int64_t>& tenants) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!instances.empty()) j["instances"] = instances;
  if (!tenants.empty()) j["tenants"] = tenants;
  return j.dump();
}

}  // namespace

bool TrustUpgrade::Instance(std::string_view slug) const {
  return std::find(Instances.begin(), Instances.end(), slug) != Instances.end();
}
bool TrustUpgrade::Tenant(int64_t id) const { return std::find(Tenants.begin(), Tenants.end(), id) != Tenants.end(); }

TrustUpgrade ReadTrustUpgrade(const base::Context& ctx, dbsetting::Store* store) {
  TrustUpgrade t;
  if (store == nullptr) return t;
  auto text = store->GetSetting(ctx, kTrustRecordKey);
  if (!text || text->empty()) return t;
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return t;
  if (auto it = j.find("instances"); it != j.end() && it->is_array()) {
    for (const auto& e : *it)
      if (e.is_string()) t.Instances.push_back(e.get<std::string>());
  }
  if (auto it = j.find("tenants"); it != j.end() && it->is_array()) {
    for (const auto& e : *it)
      if (e.is_number_integer()) t.Tenants.push_back(e.get<int64_t>());
  }
  return t;
}

base::Status writeTrustUpgrade(const base::Context& ctx, dbsetting::Store* store, const std::vector<std::string>& instances,
                               const std::vector<int64_t>& tenants) {
  if (store == nullptr) return base::Ok();
  return store->UpsertSetting(ctx, kTrustRecordKey, trustRecordText(instances, tenants));
}

void ForgetTrustUpgradeInstance(const base::Context& ctx, dbsetting::Store* store, std::string_view slug) {
  TrustUpgrade t = ReadTrustUpgrade(ctx, store);
  if (!t.Instance(slug)) return;
  std::erase(t.Instances, std::string(slug));
  if (auto st = writeTrustUpgrade(ctx, store, t.Instances, t.Tenants); !st)
    base::DefaultLogger().Warn("auth: could not record that a provider's trust setting was saved",
                               {{"provider", slug}, {"err", st.error()}});
}

void ForgetTrustUpgradeTenant(const base::Context& ctx, dbsetting::Store* store, int64_t tenant) {
  TrustUpgrade t = ReadTrustUpgrade(ctx, store);
  if (!t.Tenant(tenant)) return;
  std::erase(t.Tenants, tenant);
  if (auto st = writeTrustUpgrade(ctx, store, t.Instances, t.Tenants); !st)
    base::DefaultLogger().Warn("auth: could not record that a tenant's trust setting was saved",
                               {{"tenant", tenant}, {"err", st.error()}});
}

std::pair<bool, bool> EnvTrustEmail(const base::Context& ctx, dbsetting::Store* store, std::optional<bool> configured) {
  if (configured) return {*configured, false};
  if (store == nullptr) return {false, false};
  auto v = store->GetSetting(ctx, kTrustEnvKey);
  if (v && *v == "true") return {true, true};
  return {false, false};
}

base::Status UpgradeOIDCTrust(const base::Context& ctx, db::Store& store, const base::Logger* log) {
  base::Logger l = log != nullptr ? *log : base::DefaultLogger();
  dbsetting::StoreOf<db::SettingsStore> settings(store);
  auto pending = store.GetSetting(ctx, kTrustUpgradeKey);
  if (!pending || *pending != "pending") return base::Ok();

  std::vector<std::string> instances;
  auto page = TRY(LoadStored(ctx, store));
  if (auto it = page.find("oidc"); it != page.end() && it->second.Exists) {
    auto v = it->second.Values.find("trust_email");
    if (v == it->second.Values.end() || v->second.empty()) {
      TRY(store.UpsertSetting(ctx, "auth.oidc.trust_email", "true"));
      instances.push_back("oidc");
    }
  }
  auto rows = TRY(store.ListAuthInstances(ctx));
  for (auto& row : rows) {
    if (Canonical(row.Driver) != "oidc" || PrimarySlug(row.Slug, "oidc")) continue;
    auto st = StoredOfRow(row);
    if (!st) continue;
    if (auto v = st->Values.find("trust_email"); v != st->Values.end() && !v->second.empty()) continue;
    st->Values["trust_email"] = "true";
    row.ConfigJSON = RowConfigJSON(*st);
    TRY(store.UpdateAuthInstance(ctx, row));
    instances.push_back(row.Slug);
  }
  std::vector<int64_t> tenants;
  for (const auto& p : TRY(store.ListProviders(ctx))) {
    if (p.AuthType != "oidc" || p.OIDCIssuer.empty() || p.OIDCClientID.empty() || p.OIDCTrustEmail) continue;
    TRY(store.SetProviderOIDCTrustEmail(ctx, p.ID, true));
    tenants.push_back(p.ID);
  }
  bool environment = false;
  for (const auto& u : TRY(store.ListUsers(ctx))) {
    if (!u.OIDCSubject.empty() || base::TrimSpace(u.PasswordHash).empty()) {
      environment = true;
      break;
    }
  }
  TRY(store.UpsertSetting(ctx, kTrustEnvKey, environment ? "true" : "false"));
  TRY(writeTrustUpgrade(ctx, &settings, instances, tenants));
  TRY(store.UpsertSetting(ctx, kTrustUpgradeKey, "done"));
  nlohmann::json tenantList = tenants;
  l.Info("auth: upgrade to 0.50 - the OIDC providers that existed keep trusting the email addresses they send; switch "
         "it off on a provider that sends email_verified (docs/SSO.md)",
         {{"instances", base::Join(instances, ",")}, {"tenants", tenantList.dump()}, {"environment", environment}});
  return base::Ok();
}

}  // namespace tavmo::authsetup
