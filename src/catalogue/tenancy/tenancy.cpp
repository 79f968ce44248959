#include "catalogue/tenancy/tenancy.h"

#include <string>

#include "base/log.h"
#include "base/strings.h"

namespace tavmo::tenancy {

namespace {

const dbsetting::BoolSpec& modeSpec() {
  static const dbsetting::BoolSpec s{std::string(kSettingKey), "", false};
  return s;
}

}  // namespace

bool Locked(std::string_view from) { return from == kEnvVar || (from.size() >= 5 && from.starts_with("file:")); }

void Resolve(const base::Context& ctx, dbsetting::Store* store, config::Config* cfg) {
  if (cfg == nullptr) return;
  if (!Locked(cfg->MultiTenantFrom)) {
    cfg->MultiTenant = store != nullptr && modeSpec().Resolve(ctx, store);
    return;
  }
  if (store == nullptr) return;
  const std::string_view want = cfg->MultiTenant ? "true" : "false";
  auto stored = store->GetSetting(ctx, kSettingKey);
  if (stored && base::TrimSpace(*stored) == want) return;
  if (auto st = store->UpsertSetting(ctx, kSettingKey, want); !st) {
    base::DefaultLogger().Warn("tenancy: could not keep the multi-tenant setting in line with " + cfg->MultiTenantFrom,
                               {{"err", st.error().message()}});
  }
}

std::pair<bool, bool> Saved(const base::Context& ctx, dbsetting::Getter* store) {
  if (store == nullptr) return {false, false};
  auto stored = store->GetSetting(ctx, kSettingKey);
  if (!stored) return {false, false};
  auto [v, ok] = dbsetting::ParseBool(*stored);
  if (!ok) return {false, false};
  return {v, true};
}

bool NextStart(const base::Context& ctx, dbsetting::Getter* store, config::Config cfg) {
  if (Locked(cfg.MultiTenantFrom)) return cfg.MultiTenant;
  return Saved(ctx, store).first;
}

base::Result<int64_t> CountTenants(const base::Context& ctx, ProviderLister* lister) {
  if (lister == nullptr) return int64_t{0};
  auto list = lister->ListProviders(ctx);
  if (!list) return base::Fail(list.error());
  int64_t n = 0;
  for (const auto& p : *list)
    if (!p.IsSupertenant) ++n;
  return n;
}

}  // namespace tavmo::tenancy
