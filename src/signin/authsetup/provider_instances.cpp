#include "signin/authsetup/provider_instances.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "signin/authsetup/factory.h"
#include "signin/authsetup/methods_live.h"
#include "base/strings.h"
#include "catalogue/db/store.h"

namespace tavmo::authsetup {

namespace {

struct tenantList {
  int64_t platform = 0;
  std::vector<int64_t> others;
  std::map<std::string, int64_t> bySlug;
};

base::Result<tenantList> readTenants(const base::Context& ctx, db::TenantsStore& store) {
  auto all = TRY(store.ListProviders(ctx));
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  tenantList out;
  for (const auto& p : all) {
    if (p.ID == 0) continue;
    if (p.IsSupertenant && out.platform == 0) {
      out.platform = p.ID;
    } else {
      out.others.push_back(p.ID);
    }
    out.bySlug[p.Slug] = p.ID;
  }
  return out;
}

}  // namespace

bool PrimarySlug(std::string_view slug, std::string_view driver) { return Canonical(slug) == Canonical(driver); }

base::Result<Stored> StoredOfRow(const model::AuthInstance& row) {
  Stored s;
  s.Name = Canonical(row.Driver);
  s.Enabled = row.Enabled;
  s.Legacy = row.Legacy;
  s.Exists = true;
  std::string_view text = base::TrimSpace(row.ConfigJSON);
  if (text.empty()) return s;
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(base::Wrapf(base::Error(e.what()), "instance {}: configuration", base::Quote(row.Slug)));
  }
  if (!doc.is_object()) {
    return base::Fail(
        base::Wrapf(base::Error("not a JSON object"), "instance {}: configuration", base::Quote(row.Slug)));
  }
  for (const auto& [k, v] : doc.items())
    if (FieldOf(s.Name, k) != nullptr) s.Values[k] = stringify(v);
  return s;
}

std::string RowConfigJSON(const Stored& s) {
  nlohmann::json obj = nlohmann::json::object();  // std::map keys: ascending byte order
  for (const auto& [k, v] : s.Values) obj[k] = v;
  return obj.dump();
}

std::vector<anchorWant> wantedAnchors(const std::vector<Entry>& env, const std::map<std::string, Stored>& stored) {
  std::vector<anchorWant> out;
  std::set<std::string> taken;
  for (const auto& e : env) {
    if (e.Name.empty() || e.Name == "local" || taken.contains(e.Name)) continue;
    taken.insert(e.Name);
    std::string pin;
    if (auto it = e.Config().find("provider"); it != e.Config().end() && it->is_string()) {
      pin = std::string(base::TrimSpace(it->get<std::string>()));
    }
    out.push_back({e.Name, e.Name, "environment", pin, false});
  }
  for (const auto& kind : PageKinds()) {
    auto it = stored.find(kind);
    if (taken.contains(kind) || it == stored.end() || !it->second.Exists) continue;
    taken.insert(kind);
    out.push_back({kind, kind, "page", "", it->second.Enabled && (kind == "windows" || kind == "pam")});
  }
  return out;
}

base::Status EnsureAnchors(const base::Context& ctx, db::Store& store, const std::vector<Entry>& env,
                           const base::Logger* log) {
  base::Logger logger = log != nullptr ? *log : base::DefaultLogger();
  auto stored = TRY(LoadStored(ctx, store));
  auto tenants = TRY(readTenants(ctx, store));
  auto mark = store.GetSetting(ctx, kInstancesUpgraded);
  bool upgraded = mark && *mark == "1";
  for (const auto& want : wantedAnchors(env, stored)) {
    auto existing = TRY(store.GetAuthInstanceBySlug(ctx, want.slug));
    int64_t id = 0;
    if (existing) {
      id = existing->ID;
    } else {
      model::AuthInstance row;
      row.Slug = want.slug;
      row.Driver = want.driver;
      row.Origin = want.origin;
      row.ConfigJSON = "{}";
      if (want.wasOn) row.Promoted = {0};
      auto made = store.CreateAuthInstance(ctx, row);
      if (!made) return base::Fail(base::Wrapf(made.error(), "auth: the row of provider {}", base::Quote(want.slug)));
      id = made->ID;
      if (upgraded) {
        if (tenants.platform != 0) TRY(store.BindAuthInstance(ctx, tenants.platform, id, "explicit"));
      } else {
        if (tenants.platform != 0) TRY(store.BindAuthInstance(ctx, tenants.platform, id, "upgrade"));
        for (int64_t t : tenants.others) TRY(store.BindAuthInstance(ctx, t, id, "upgrade"));
      }
    }
    if (!want.pin.empty()) {
      if (auto it = tenants.bySlug.find(want.pin); it != tenants.bySlug.end()) {
        TRY(store.BindAuthInstance(ctx, it->second, id, "pin"));
      } else {
        logger.Warn("auth: a provider pin names no tenant; nothing is bound by it",
                    {{"provider", want.slug}, {"pin", want.pin}});
      }
    }
  }
  if (!upgraded) {
    if (!tenants.others.empty()) {
      TRY(store.UpsertSetting(ctx, kInstancesReviewPending, "1"));
      logger.Warn(
          "auth: sign-in providers are now bound to tenants; every provider that existed was bound to every tenant "
          "that existed, as it served them before - review the bindings on Admin → Identity providers and remove "
          "the tenants a provider should not serve",
          {{"tenants", static_cast<int64_t>(tenants.others.size())}});
    }
    TRY(store.UpsertSetting(ctx, kInstancesUpgraded, "1"));
  }
  return base::Ok();
}

base::Result<Bindings> ReadBindings(const base::Context& ctx, db::TenantsStore& store) {
  auto all = TRY(store.ListProviders(ctx));
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  Bindings b;
  for (const auto& p : all) {
    if (p.IsSupertenant && b.Main == 0) b.Main = p.ID;
    b.tenants.push_back(p.ID);
    if (p.AllowInsecureAuth) b.insecure.insert(p.ID);
  }
  for (const auto& bind : TRY(store.ListAuthBindings(ctx))) b.byInstance[bind.InstanceID].insert(bind.ProviderID);
  return b;
}

bool Bindings::Bound(const Bindings* b, int64_t instance, int64_t tenant) {
  if (b == nullptr || instance == 0) return true;
  auto it = b->byInstance.find(instance);
  return it != b->byInstance.end() && it->second.contains(tenant);
}

std::vector<int64_t> Bindings::TenantsOf(const Bindings* b, int64_t instance) {
  if (b == nullptr) return {};
  auto it = b->byInstance.find(instance);
  if (it == b->byInstance.end()) return {};
  return {it->second.begin(), it->second.end()};
}

std::vector<int64_t> Bindings::Tenants(const Bindings* b) { return b == nullptr ? std::vector<int64_t>{} : b->tenants; }

bool Bindings::Insecure(const Bindings* b, int64_t tenant) { return b != nullptr && b->insecure.contains(tenant); }

std::vector<Field> TenantFields(std::string_view kind) {
  std::vector<Field> out;
  for (const auto& f : FieldsOf(kind))
    if (f.Key != "ca_file") out.push_back(f);
  return out;
}

Adjust TenantGuard(bool insecure) {
  return [insecure](nlohmann::json& cfg) {
    if (cfg.is_object()) cfg.erase("ca_file");
    if (!insecure) cfg["guarded"] = true;
  };
}

}  // namespace tavmo::authsetup
