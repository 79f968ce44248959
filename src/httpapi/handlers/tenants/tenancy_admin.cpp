// GET and PUT /api/admin/tenancy: the multi-tenant switch for the next
// start. Nothing here changes the mode of the running process.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "catalogue/db/store.h"
#include "catalogue/tenancy/tenancy.h"
#include "edge/dbsetting/dbsetting.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "httpapi/handlers/tenants/tenants.h"
#include "httpapi/handlers/tenants/tenants_common.h"
#include "signin/audit/audit.h"

namespace tavmo::handlers::tenants {

namespace {

constexpr std::string_view kWholeInstance =
    "multi-tenant mode applies to the whole instance and is switched by the platform operator";

struct lockInfo {
  std::string by;        // "environment", "config_file" or empty
  std::string variable;  // what sets it
};

lockInfo lockOf(const config::Config& cfg) {
  if (cfg.MultiTenantFrom == tenancy::kEnvVar) return {"environment", std::string(tenancy::kEnvVar)};
  if (tenancy::Locked(cfg.MultiTenantFrom)) return {"config_file", "multi_tenant"};
  return {};
}

nlohmann::ordered_json tenancyView(const base::Context& ctx, db::Store& store, const config::Config& cfg) {
  lockInfo lock = lockOf(cfg);
  dbsetting::StoreOf<db::Store> settings(store);
  auto [saved, stored] = tenancy::Saved(ctx, &settings);
  bool next = tenancy::NextStart(ctx, &settings, cfg);
  tenancy::ListerOf<db::Store> lister(store);
  int64_t tenants = tenancy::CountTenants(ctx, &lister).value_or(0);
  nlohmann::ordered_json out{{"in_force", cfg.MultiTenant}, {"next_start", next}};
  out["saved"] = stored ? nlohmann::ordered_json(saved) : nlohmann::ordered_json(nullptr);
  out["locked"] = !lock.by.empty();
  if (!lock.by.empty()) {
    out["locked_by"] = lock.by;
    out["variable"] = lock.variable;
  }
  out["restart_required"] = cfg.MultiTenant != next;
  out["tenants"] = tenants;
  return out;
}

}  // namespace

void TenancyAdmin::Get(http::ResponseWriter& w, http::Request& r) const {
  if (!kit::RequireSupertenant(w, r, kWholeInstance)) return;
  kit::WriteJSON(w, 200, tenancyView(r.Context(), *Store, Cfg));
}

void TenancyAdmin::Put(http::ResponseWriter& w, http::Request& r) const {
  const base::Context& ctx = r.Context();
  if (!kit::RequireSupertenant(w, r, kWholeInstance)) return;
  if (!kit::SessionOnly(w, r,
                        "Switching multi-tenant mode needs an administrator signed in to the admin panel; an API key "
                        "cannot do it.")) {
    return;
  }
  auto doc = kit::ReadJSONObject(r, 1 << 20);
  std::optional<bool> enabled;
  std::string confirm;
  bool ok = doc.has_value();
  if (ok) {
    if (auto it = doc->find("enabled"); it != doc->end() && !it->is_null()) {
      if (it->is_boolean()) {
        enabled = it->get<bool>();
      } else {
        ok = false;
      }
    }
    if (auto it = doc->find("confirm"); it != doc->end() && !it->is_null()) {
      if (it->is_string()) {
        confirm = it->get<std::string>();
      } else {
        ok = false;
      }
    }
  }
  if (!ok) return kit::WriteBadJSON(w, r);
  if (!enabled) {
    return kit::WriteJSON(
        w, 400, nlohmann::ordered_json{{"error", "enabled_required"}, {"message", "say \"enabled\": true or false"}});
  }
  if (lockInfo lock = lockOf(Cfg); !lock.by.empty()) {
    std::string source = lock.by == "environment" ? std::string(tenancy::kEnvVar) : "multi_tenant in the config file";
    return kit::WriteJSON(w, 409,
                          nlohmann::ordered_json{
                              {"error", "tenancy_locked"},
                              {"locked_by", lock.by},
                              {"message", source + " sets multi-tenant mode; change it there and restart tavmo"}});
  }
  tenancy::ListerOf<db::Store> lister(*Store);
  auto count = tenancy::CountTenants(ctx, &lister);
  if (!count) return kit::WriteErrorText(w, 500, "tenants: " + count.error().message());
  dbsetting::StoreOf<db::Store> settings(*Store);
  if (*enabled == tenancy::NextStart(ctx, &settings, Cfg)) {
    audit::SkipAuditRow(ctx);
    return kit::WriteJSON(w, 200, tenancyView(ctx, *Store, Cfg));
  }
  if (!*enabled && *count > 0 && std::string(base::TrimSpace(confirm)) != std::to_string(*count)) {
    std::string n = std::to_string(*count);
    return kit::WriteJSON(
        w, 409,
        nlohmann::ordered_json{
            {"error", "confirm_required"},
            {"tenants", *count},
            {"message", "the install has " + n +
                            " tenant(s) besides the platform's own; turning multi-tenant mode off puts them in "
                            "maintenance mode (nothing is deleted). Send \"confirm\": \"" +
                            n + "\" to go on"}});
  }
  if (auto st = Store->UpsertSetting(ctx, tenancy::kSettingKey, *enabled ? "true" : "false"); !st) {
    return writeFailure(w, st.error());
  }
  audit::SetAuditAction(ctx, *enabled ? "tenancy.enable" : "tenancy.disable", "tenancy");
  audit::AddAuditDetail(ctx, "tenants", *count);
  audit::AddAuditDetail(ctx, "in_force", Cfg.MultiTenant);
  audit::AddAuditDetail(ctx, "restart_required", Cfg.MultiTenant != *enabled);
  kit::WriteJSON(w, 200, tenancyView(ctx, *Store, Cfg));
}

void RegisterTenants(routes::HandlerSet& set, std::shared_ptr<const Providers> providers,
                     std::shared_ptr<const TenancyAdmin> tenancy) {
  using ProviderOp = void (Providers::*)(http::ResponseWriter&, http::Request&) const;
  const std::pair<const char*, ProviderOp> ops[] = {{"Providers.List", &Providers::List},
                                                    {"Providers.RealmSuggestion", &Providers::RealmSuggestion},
                                                    {"Providers.Get", &Providers::Get},
                                                    {"Providers.Create", &Providers::Create},
                                                    {"Providers.Update", &Providers::Update},
                                                    {"Providers.Delete", &Providers::Delete},
                                                    {"Providers.LinkStorage", &Providers::LinkStorage},
                                                    {"Providers.UnlinkStorage", &Providers::UnlinkStorage}};
  for (const auto& [action, op] : ops) {
    set.Set(action, [providers, op](http::ResponseWriter& w, http::Request& r) { ((*providers).*op)(w, r); });
  }
  set.Set("TenancyAdmin.Get", [tenancy](http::ResponseWriter& w, http::Request& r) { tenancy->Get(w, r); });
  set.Set("TenancyAdmin.Put", [tenancy](http::ResponseWriter& w, http::Request& r) { tenancy->Put(w, r); });
}

}  // namespace tavmo::handlers::tenants
