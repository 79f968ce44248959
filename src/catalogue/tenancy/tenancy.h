// Multi-tenant mode: the one switch of the whole install. It comes from
// TAVMO_MULTI_TENANT, else the configuration file's multi_tenant key, else
// the stored setting "tenancy.multi_tenant". The first two lock it (the
// stored setting follows them); otherwise the stored setting decides, and
// a new stored value takes effect at the next start.
//
// Resolve runs once at start, before requests; the other functions only
// read and are safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/model/accounts.h"
#include "edge/config/config.h"
#include "edge/dbsetting/dbsetting.h"

namespace tavmo::tenancy {

inline constexpr std::string_view kSettingKey = "tenancy.multi_tenant";
inline constexpr std::string_view kEnvVar = "TAVMO_MULTI_TENANT";

// Lists every tenant, the platform's own included.
class ProviderLister {
 public:
  virtual ~ProviderLister() = default;
  virtual base::Result<std::vector<model::Provider>> ListProviders(const base::Context& ctx) = 0;
};

// Any object with ListProviders of that signature (the catalogue store) as
// a ProviderLister; it refers to the object, which must outlive it.
template <class S>
class ListerOf final : public ProviderLister {
 public:
  explicit ListerOf(S& s) : s_(s) {}
  base::Result<std::vector<model::Provider>> ListProviders(const base::Context& ctx) override {
    return s_.ListProviders(ctx);
  }

 private:
  S& s_;
};

// Whether the provenance (MultiTenantFrom) locks the mode: the environment
// variable's name, or "file:" and the configuration file's path.
bool Locked(std::string_view from);

// Decides cfg->MultiTenant for this process: unlocked, from the stored
// setting (false when absent, blank or no flag word, the last with a warn
// line); locked, the configuration stands and the stored setting is
// rewritten to "true" or "false" unless it already reads so.
void Resolve(const base::Context& ctx, dbsetting::Store* store, config::Config* cfg);

// The stored setting as a flag, and whether a flag word is stored.
std::pair<bool, bool> Saved(const base::Context& ctx, dbsetting::Getter* store);

// The mode the next start runs with: locked, the mode in force; else the
// stored flag (false without one).
bool NextStart(const base::Context& ctx, dbsetting::Getter* store, config::Config cfg);

// The number of tenants besides the platform's own; 0 without a lister.
base::Result<int64_t> CountTenants(const base::Context& ctx, ProviderLister* lister);

}  // namespace tavmo::tenancy
