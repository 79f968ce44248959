// A plug-in install request as the API answers it, and who acts on one:
// shared by the requests administration and the store screen, where a
// person asks for an app.
//
// Pure functions over the request and the record; safe from any thread.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "apps/pluginreq/pluginreq.h"
#include "catalogue/model/apps.h"
#include "lib/http/handler.h"

namespace tavmo::handlers::kit {

// Who acts: the signed-in user, the API token and the client's address.
pluginreq::Actor actorOf(const http::Request& r);
// A request as answered in lang; the full view adds its manifest and
// review.
nlohmann::ordered_json pluginRequestView(const model::PluginRequest& q, std::string_view lang, bool full);

}  // namespace tavmo::handlers::kit
