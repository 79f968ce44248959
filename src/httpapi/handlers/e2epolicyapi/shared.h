// What the administration's and the file side's endpoints share: the wire
// record of a request, who may decide it, and the answer for a refusal of
// the request service.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/store_fwd.h"
#include "catalogue/model/sharing.h"
#include "lib/http/handler.h"

namespace tavmo::handlers::e2epolicyapi {

// One request as the endpoints answer it.
nlohmann::ordered_json RequestWire(const model::E2ERequest& q, std::string_view storage, bool decidable);

using RequestFilter = std::function<bool(const std::string& storage, const model::E2ERequest&)>;
using DecidableRule = std::function<bool(const model::E2ERequest&)>;
// The wire records of requests in order, each storage's name read once;
// requests filter refuses are left out; decidable by rule (false without).
nlohmann::ordered_json RequestViews(const base::Context& ctx, db::Store& store,
                                    const std::vector<model::E2ERequest>& requests, const RequestFilter& filter,
                                    const DecidableRule& rule);

// The tenant id of a request of the platform's own tenant (id above 0).
std::optional<int64_t> PlatformTenant(const base::Context& ctx);
// The tenant of an administrator confined to one (a scope that is not the
// platform's own).
std::optional<int64_t> ConfinedTenant(const base::Context& ctx);
// A request is decidable unless the caller is of the platform's tenant and
// the request is another tenant's.
DecidableRule Decidable(const base::Context& ctx);

// A failure of the request service: its status, code and sentence (the
// catalogue's, in the caller's language, where there is one); any other
// error 500 "failed". With a store, a refusal that comes with its request
// carries it as "request".
void WriteRequestError(http::ResponseWriter& w, const http::Request& r, const base::Error& err,
                       db::Store* store = nullptr);

// The string member key of doc, or "".
std::string MemberText(const nlohmann::json& doc, const char* key);

// "<storage>://<path>" split at "://"; no "://" gives an empty storage.
std::pair<std::string, std::string> SplitStoragePath(std::string_view text);

}  // namespace tavmo::handlers::e2epolicyapi
