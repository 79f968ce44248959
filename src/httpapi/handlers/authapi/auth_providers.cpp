// GET /api/admin/auth-providers and the views every provider answer shares.
#include "httpapi/handlers/authapi/auth_providers.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "catalogue/db/store.h"
#include "edge/dbsetting/dbsetting.h"
#include "signin/auth/auth.h"
#include "signin/auth/user.h"
#include "signin/authsetup/factory.h"
#include "signin/authsetup/oidc_trust.h"
#include "signin/authsetup/provider_fields.h"
#include "signin/authsetup/provider_instances.h"
#include "httpapi/handlers/authapi/auth_common.h"
#include "httpapi/handlers/kit/tenant_gates.h"

namespace tavmo::handlers::authapi {

namespace {

// One provider as the list shows it.
struct providerView {
  std::string name;
  std::string driver;
  auth::Capabilities capabilities;
  int64_t instanceID = 0;
  std::string label;
  std::optional<int64_t> owner;
  std::vector<int64_t> tenants;
  bool managed = false;
  std::string origin;
  std::string from;
  bool enabled = false;
  std::string state = "off";
  std::string error;
  bool legacy = false;
  bool shadowed = false;
  nlohmann::ordered_json configRedacted = nlohmann::ordered_json::object();
  nlohmann::ordered_json secretsSet = nlohmann::ordered_json::object();
  std::vector<authsetup::Field> fields;
  bool testable = false;
  bool testAccountRequired = false;
  std::vector<std::string> setByUpgrade;

  nlohmann::ordered_json json() const {
    nlohmann::ordered_json j;
    j["name"] = name;
    j["driver"] = driver;
    j["capabilities"] = {{"sign_in", capabilities.SignIn},
                         {"logout", capabilities.Logout},
                         {"change_password", capabilities.ChangePassword},
                         {"register", capabilities.Register}};
    if (instanceID != 0) j["instance_id"] = instanceID;
    if (!label.empty()) j["label"] = label;
    if (owner) j["owner_provider_id"] = *owner;
    if (!tenants.empty()) j["tenants"] = tenants;
    j["managed"] = managed;
    j["origin"] = origin;
    if (!from.empty()) j["from"] = from;
    j["enabled"] = enabled;
    j["state"] = state;
    if (!error.empty()) j["error"] = error;
    if (legacy) j["legacy"] = true;
    if (shadowed) j["shadowed"] = true;
    j["config_redacted"] = configRedacted;
    j["secrets_set"] = secretsSet;
    if (!fields.empty()) {
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      for (const auto& f : fields) list.push_back(f);
      j["fields"] = list;
    }
    j["testable"] = testable;
    if (testAccountRequired) j["test_account_required"] = true;
    if (!setByUpgrade.empty()) j["set_by_upgrade"] = setByUpgrade;
    return j;
  }
};

void providersTraits(providerView& v, std::string_view kind) {
  auto d = auth::Get(kind);
  if (!d || !*d) return;
  v.capabilities = (*d)->Capabilities();
  v.testable = dynamic_cast<auth::Prober*>(d->get()) != nullptr;
  auto* strict = dynamic_cast<auth::StrictProber*>(d->get());
  v.testAccountRequired = strict != nullptr && strict->StrictProbe();
}

void providersRedact(providerView& v, const authsetup::Stored& s) {
  for (const auto& [key, value] : s.Values) {
    const authsetup::Field* f = authsetup::FieldOf(s.Name, key);
    if (f != nullptr && f->Kind == "bool") {
      v.configRedacted[key] = value == "true";
    } else if (f != nullptr && f->Kind == "secret") {
      if (!value.empty()) v.secretsSet[key] = true;
    } else {
      v.configRedacted[key] = value;
    }
  }
}

// set_by_upgrade when the trust upgrade, not an administrator, set
// trust_email of an OpenID Connect provider.
void providersUpgradeMark(providerView& v, const authsetup::TrustUpgrade& up, std::string_view slug) {
  auto it = v.configRedacted.find("trust_email");
  if (it != v.configRedacted.end() && it->is_boolean() && it->get<bool>() && v.driver == "oidc" &&
      up.Instance(slug))
    v.setByUpgrade = {"trust_email"};
}

}  // namespace

bool isPageKind(std::string_view name) {
  const auto& kinds = authsetup::PageKinds();
  return std::find(kinds.begin(), kinds.end(), name) != kinds.end();
}

std::string AuthProviders::stateOf(const authsetup::Set* set, std::string_view name) {
  if (set == nullptr) return "off";
  auto [e, ok] = set->GetEntry(name);
  if (!ok) return "off";
  return e.Driver ? "running" : "failed";
}

std::optional<authsetup::Entry> AuthProviders::envEntry(std::string_view name) const {
  if (!Live) return std::nullopt;
  auto [e, ok] = Live->EnvDefines(name);
  if (!ok) return std::nullopt;
  return e;
}

base::Result<nlohmann::ordered_json> AuthProviders::views(const http::Request& r) const {
  const base::Context& ctx = r.Context();
  std::string lang = kit::RequestLang(r);
  std::vector<std::string> names = auth::Names();
  std::sort(names.begin(), names.end());

  std::map<std::string, authsetup::Stored> stored;
  std::vector<model::AuthInstance> rows;
  authsetup::TrustUpgrade upgrade;
  if (Store) {
    stored = TRY(authsetup::LoadStored(ctx, *Store));
    rows = TRY(Store->ListAuthInstances(ctx));
    dbsetting::StoreOf<db::Store> settings(*Store);
    upgrade = authsetup::ReadTrustUpgrade(ctx, &settings);
  }
  std::map<std::string, const model::AuthInstance*> bySlug;
  for (const auto& row : rows) bySlug[row.Slug] = &row;
  std::shared_ptr<const authsetup::Set> cur = Live ? Live->Current() : nullptr;
  bool multi = Live && Live->GetOptions().MultiTenant;

  auto fromCurrent = [&](providerView& v, std::string_view slug) {
    v.state = stateOf(cur.get(), slug);
    if (cur) {
      if (auto [e, ok] = cur->GetEntry(slug); ok) v.error = e.Err;
    }
  };
  auto instanceTraits = [&](providerView& v, const model::AuthInstance* row) {
    if (row == nullptr) return;
    v.instanceID = row->ID;
    v.label = row->Label;
    if (!multi) return;
    v.owner = row->OwnerProviderID;
    if (cur) {
      v.tenants = authsetup::Bindings::TenantsOf(cur->GetBindings(), row->ID);
      std::sort(v.tenants.begin(), v.tenants.end());
    }
  };

  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& name : names) {
    providerView v;
    v.name = v.driver = name;
    providersTraits(v, name);
    if (name == "api-token") {
      v.origin = "builtin";
      v.enabled = true;
      v.state = "running";
    } else if (auto env = envEntry(name)) {
      v.origin = "environment";
      v.from = authsetup::FromWords(env->From, lang);
      v.enabled = true;
      fromCurrent(v, name);
      for (const auto& [k, val] : env->Display->items()) v.configRedacted[k] = val;
      for (const auto& k : env->Secrets) v.secretsSet[k] = true;
      v.setByUpgrade = env->SetByUpgrade;
      v.fields = authsetup::FieldsOf(name);
      auto st = stored.find(name);
      v.shadowed = st != stored.end() && st->second.Exists;
    } else if (isPageKind(name)) {
      v.origin = "page";
      v.managed = Live != nullptr;
      v.fields = authsetup::FieldsOf(name);
      if (auto st = stored.find(name); st != stored.end()) {
        v.enabled = st->second.Enabled;
        v.legacy = st->second.Legacy;
        providersRedact(v, st->second);
      }
      providersUpgradeMark(v, upgrade, name);
      if (v.enabled) fromCurrent(v, name);
    } else {
      v.origin = "environment";
      v.from = "TAVMO_AUTH_DRIVERS";
    }
    auto row = bySlug.find(name);
    instanceTraits(v, row == bySlug.end() ? nullptr : row->second);
    out.push_back(v.json());
  }

  for (const auto& row : rows) {
    std::string origin = row.Origin.empty() ? "page" : row.Origin;
    if (origin == "environment" || authsetup::PrimarySlug(row.Slug, row.Driver)) continue;
    if (origin == "tenant" && !multi) continue;
    providerView v;
    v.name = row.Slug;
    v.driver = authsetup::Canonical(row.Driver);
    v.origin = "page";
    v.managed = Live != nullptr;
    v.fields = authsetup::FieldsOf(v.driver);
    v.enabled = row.Enabled;
    v.legacy = row.Legacy;
    if (origin == "tenant") {
      v.origin = "tenant";
      v.fields = authsetup::TenantFields(v.driver);
    }
    providersTraits(v, v.driver);
    if (auto st = authsetup::StoredOfRow(row)) providersRedact(v, *st);
    if (origin == "tenant") v.configRedacted.erase("ca_file");
    providersUpgradeMark(v, upgrade, row.Slug);
    if (v.enabled) fromCurrent(v, row.Slug);
    instanceTraits(v, &row);
    out.push_back(v.json());
  }
  return out;
}

nlohmann::ordered_json AuthProviders::viewOf(const http::Request& r, std::string_view name) const {
  auto all = views(r);
  if (!all) return nullptr;
  for (const auto& v : *all)
    if (v["name"] == name) return v;
  return nullptr;
}

void AuthProviders::List(http::ResponseWriter& w, http::Request& r) const {
  if (!kit::RequireSupertenant(w, r, kProvidersOperatorDetail)) return;
  auto list = views(r);
  if (!list) return writeError(w, 500, "settings: " + list.error().message());
  const base::Context& ctx = r.Context();
  nlohmann::ordered_json out;
  out["providers"] = *list;
  bool multi = Live && Live->GetOptions().MultiTenant;
  out["multi_tenant"] = multi;
  if (Live) {
    auto cur = Live->Current();
    out["password_sign_in"] = cur->PasswordLogin();
    out["recovery_login"] = cur->Recovery();
    authsetup::Options opts = Live->GetOptions();
    out["secret_key"] = opts.box() != nullptr && opts.box()->Enabled();
  }
  if (multi) {
    bool pending = false;
    if (Store) {
      auto flag = Store->GetSetting(ctx, authsetup::kInstancesReviewPending);
      pending = flag && *flag == "1";
    }
    out["review_pending"] = pending;
    nlohmann::ordered_json tenants = nlohmann::ordered_json::array();
    if (Store) {
      if (auto list = Store->ListProviders(ctx)) {
        for (const auto& p : *list) {
          tenants.push_back({{"id", p.ID},
                             {"name", p.Name},
                             {"realm", p.IsSupertenant ? std::string() : p.Realm},
                             {"is_supertenant", p.IsSupertenant}});
        }
      }
    }
    out["tenants"] = tenants;
  }
  writeJSON(w, 200, out);
}

void writeProviderRefusal(http::ResponseWriter& w, const http::Request& r, int status, std::string_view code,
                          const nlohmann::ordered_json& extra, std::string_view key, const srvtext::Vars& vars) {
  nlohmann::ordered_json out{{"error", code}, {"message", srvtext::Text(kit::RequestLang(r), key, vars)}};
  if (extra.is_object()) {
    for (const auto& [k, v] : extra.items()) out[k] = v;
  }
  writeJSON(w, status, out);
}

base::Result<std::string> stringifyValue(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(base::Error(e.what()));
  }
}

std::optional<int64_t> callerRef(const http::Request& r) {
  const model::User* u = auth::UserFrom(r.Context());
  if (u == nullptr || u->ID < 1) return std::nullopt;
  return u->ID;
}

void RegisterAuthProviders(routes::HandlerSet& set, std::shared_ptr<const AuthProviders> p) {
  using Op = void (AuthProviders::*)(http::ResponseWriter&, http::Request&) const;
  auto bind = [&](std::string action, Op op) {
    set.Set(std::move(action), [p, op](http::ResponseWriter& w, http::Request& r) { ((*p).*op)(w, r); });
  };
  bind("AuthProviders.List", &AuthProviders::List);
  bind("AuthProviders.Create", &AuthProviders::Create);
  bind("AuthProviders.Update", &AuthProviders::Update);
  bind("AuthProviders.Delete", &AuthProviders::Delete);
  bind("AuthProviders.SetTenants", &AuthProviders::SetTenants);
  bind("AuthProviders.Test", &AuthProviders::Test);
  bind("AuthProviders.SyncStatus", &AuthProviders::SyncStatus);
  bind("AuthProviders.SyncStart", &AuthProviders::SyncStart);
}

}  // namespace tavmo::handlers::authapi
