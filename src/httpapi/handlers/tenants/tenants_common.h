// What the tenant handlers share inside their package.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/store_fwd.h"
#include "catalogue/model/accounts.h"
#include "lib/http/handler.h"

namespace tavmo::handlers::tenants {

// 500 {"error": the failure's text}.
void writeFailure(http::ResponseWriter& w, const base::Error& err);
// The tenant as answered: its record, then "storage_ids", "user_count"
// and whether a client secret is stored; upgraded lists the tenants whose
// trust flag the one-time upgrade switched on.
nlohmann::ordered_json providerJSON(const base::Context& ctx, db::Store& store, model::Provider p,
                                    const std::vector<int64_t>& upgraded);

}  // namespace tavmo::handlers::tenants
