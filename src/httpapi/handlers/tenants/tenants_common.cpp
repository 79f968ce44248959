#include "httpapi/handlers/tenants/tenants_common.h"
#include "catalogue/db/store.h"

#include <algorithm>
#include <string>

#include "catalogue/model/json.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/tenants/tenants.h"

namespace tavmo::handlers::tenants {

void writeFailure(http::ResponseWriter& w, const base::Error& err) { kit::WriteErrorText(w, 500, err.message()); }

nlohmann::ordered_json providerJSON(const base::Context& ctx, db::Store& store, model::Provider p,
                                    const std::vector<int64_t>& upgraded) {
  p.OIDCTrustEmailByUpgrade =
      p.OIDCTrustEmail && std::find(upgraded.begin(), upgraded.end(), p.ID) != upgraded.end();
  nlohmann::ordered_json out = p;
  std::vector<int64_t> storages = store.ListProviderStorageIDs(ctx, p.ID).value_or(std::vector<int64_t>{});
  std::sort(storages.begin(), storages.end());
  out["storage_ids"] = storages;
  auto accounts = store.ListUsersByProvider(ctx, p.ID);
  out["user_count"] = accounts ? accounts->size() : 0;
  bool secret = !p.OIDCClientSecret.empty();
  out["oidc_client_secret_set"] = secret;
  if (secret) out["oidc_client_secret"] = "***";
  return out;
}

}  // namespace tavmo::handlers::tenants
