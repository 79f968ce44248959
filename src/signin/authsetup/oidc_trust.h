// The one-time upgrade that keeps OpenID Connect providers of older
// installations trusting the e-mail addresses they send, and the trust
// decided for the environment's provider.
//
// The upgrade runs once at start, before sign-in serves requests; the
// record of what it switched on only shrinks afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "catalogue/db/store_fwd.h"
#include "edge/dbsetting/dbsetting.h"

namespace tavmo::authsetup {

// Which providers and tenants the upgrade switched on.
struct TrustUpgrade {
  std::vector<std::string> Instances;
  std::vector<int64_t> Tenants;
  bool Instance(std::string_view slug) const;
  bool Tenant(int64_t id) const;
};

base::Status UpgradeOIDCTrust(const base::Context& ctx, db::Store& store, const base::Logger* log = nullptr);
TrustUpgrade ReadTrustUpgrade(const base::Context& ctx, dbsetting::Store* store);
base::Status writeTrustUpgrade(const base::Context& ctx, dbsetting::Store* store, const std::vector<std::string>& instances,
                               const std::vector<int64_t>& tenants);
void ForgetTrustUpgradeInstance(const base::Context& ctx, dbsetting::Store* store, std::string_view slug);
void ForgetTrustUpgradeTenant(const base::Context& ctx, dbsetting::Store* store, int64_t tenant);
// The trust of the environment's provider and whether the upgrade decided it.
std::pair<bool, bool> EnvTrustEmail(const base::Context& ctx, dbsetting::Store* store, std::optional<bool> configured);

}  // namespace tavmo::authsetup
