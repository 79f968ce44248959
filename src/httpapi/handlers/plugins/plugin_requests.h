// /api/admin/plugin-requests: the requests people and API clients leave
// for a plug-in install or upgrade, and the platform operator's decision.
// The request service plans, stores, expires and carries them out; these
// handlers check the caller, read the request and shape the answer.
// Approving and rejecting need a signed-in session: an API token may ask,
// never decide.
//
// The record is built once with the router and only read afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "apps/pluginreq/pluginreq.h"
#include "base/error.h"
#include "catalogue/model/apps.h"
#include "httpapi/routes/handler_set.h"
#include "lib/http/handler.h"

namespace tavmo::handlers::plugins {

// The waiting message of every request answered while it is pending.
inline constexpr std::string_view kRequestWaiting =
    "The request is waiting for an administrator's approval in the admin panel (Plugins → Install requests). An "
    "API key cannot approve or reject it; nothing is installed until an administrator does. Follow it with GET "
    "/api/admin/plugin-requests/{id}.";
// The largest reject body read.
inline constexpr int64_t kMaxRejectJSON = 16384;

class PluginRequests {
 public:
  std::shared_ptr<pluginreq::Service> Svc;  // required

  void List(http::ResponseWriter& w, http::Request& r) const;
  void Create(http::ResponseWriter& w, http::Request& r) const;
  void Get(http::ResponseWriter& w, http::Request& r) const;
  void Approve(http::ResponseWriter& w, http::Request& r) const;
  void Reject(http::ResponseWriter& w, http::Request& r) const;

  // The platform operator; false when it answered.
  bool gate(http::ResponseWriter& w, const http::Request& r) const;
  // A failure of the service, with the view of the request it is about
  // when there is one.
  void fail(http::ResponseWriter& w, const http::Request& r, const base::Error& err,
            const std::optional<model::PluginRequest>& req, std::string_view lang) const;
};

// The path's id, a base-10 number above 0; none when it answered 400.
std::optional<int64_t> requestID(http::ResponseWriter& w, const http::Request& r);
// Who acts: the signed-in user, the API token and the client's address.
pluginreq::Actor actorOf(const http::Request& r);
// A request as answered in lang; the full view adds its manifest and
// review.
nlohmann::ordered_json pluginRequestView(const model::PluginRequest& q, std::string_view lang, bool full);
// The sentence of a refusal in lang: its catalogue word, else its code,
// when the catalogue has one; else empty.
std::string pluginRequestSaid(std::string_view lang, const pluginreq::Error& e);

// Registers "PluginRequests.List", ".Create", ".Get", ".Approve" and
// ".Reject".
void Register(routes::HandlerSet& set, const std::shared_ptr<const PluginRequests>& h);

}  // namespace tavmo::handlers::plugins
