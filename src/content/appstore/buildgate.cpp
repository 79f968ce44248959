#include "content/appstore/buildgate.h"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"
#include "content/appstore/buildkeys.h"
#include "content/appstore/service.h"

namespace tavmo::appstore {

StorageGate StorageBuildGate(std::shared_ptr<StateStore> state, std::shared_ptr<Service> svc) {
  return [state = std::move(state), svc = std::move(svc)](const base::Context& ctx, std::string_view origin,
                                                           const plugsig::BuildClaim& given,
                                                           const plugsig::PublicKey& key, bool legacy) -> base::Status {
    plugsig::BuildClaim claim = given.Normal();
    auto stores = BuildKeyStores(ctx, state.get(), key);
    if (!stores) return base::Fail(base::Wrap(stores.error(), "could not tell whether the signing key is a store's"));
    if (stores->empty()) return base::Ok();
    const std::string& first = stores->front();
    if (legacy) {
      return base::Fail(fmt::format(
          "{} {} is signed by the store {} over its sha256 alone; a store's signature names the build's name, "
          "version and platform - install it from the store",
          claim.Name, claim.Version, first));
    }
    for (const std::string& s : *stores)
      if (s == origin) return base::Ok();
    if (!svc) {
      return base::Fail(fmt::format(
          "{} {} is signed by the store {}, and with the app store off this server cannot ask it whether that "
          "version is still listed - install it from the store",
          claim.Name, claim.Version, first));
    }
    std::vector<std::string> reasons;
    for (const std::string& s : *stores) {
      auto listed = svc->storageListed(ctx, s, claim.Name, claim.Version);
      if (listed) return base::Ok();
      reasons.push_back(listed.error().message());
    }
    return base::Fail(base::Join(reasons, "; "));
  };
}

}  // namespace tavmo::appstore
