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
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "apps/pluginreq/pluginreq.h"
#include "base/error.h"
#include "catalogue/model/apps.h"
#include "httpapi/handlers/kit/plugin_request_view.h"
#include "httpapi/routes/handler_set.h"
#include "lib/http/handler.h"

namespace tavmo::appstore {
class Service;
}
namespace tavmo::assoc {
class Service;
}
namespace tavmo::runtime {
class Registry;
}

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
  // The file associations; none while they are off.
  std::shared_ptr<assoc::Service> Assoc;
  // The app registry; none while apps are off.
  std::shared_ptr<runtime::Registry> Apps;
  // The app store client; none while it is off. StoreFail answers its
  // failures as the store administration words them.
  std::shared_ptr<appstore::Service> Store;
  std::function<void(http::ResponseWriter&, const http::Request&, const base::Error&)> StoreFail;

  void List(http::ResponseWriter& w, http::Request& r) const;
  void Create(http::ResponseWriter& w, http::Request& r) const;
  void Get(http::ResponseWriter& w, http::Request& r) const;
  void Approve(http::ResponseWriter& w, http::Request& r) const;
  void Reject(http::ResponseWriter& w, http::Request& r) const;

  // A request from a store's catalogue: the store issues a fresh install
  // link, remembered as this request's, which the operator then reviews
  // and installs through the store's install flow.
  void approveFromStore(http::ResponseWriter& w, http::Request& r, const model::PluginRequest& q,
                        std::string_view lang) const;
  // The file kinds a pending app request's version would handle, with
  // their handlers today and the default place; an upgrade leaves out
  // what the installed version handles. None when there are none.
  std::optional<nlohmann::ordered_json> fileTypesOf(const base::Context& ctx, const model::PluginRequest& q) const;
  // The kinds the installed app handles ("open .txt"); none when there is
  // no such app.
  std::optional<std::set<std::string>> handledBy(std::optional<int64_t> id, std::string_view name) const;

  // The platform operator; false when it answered.
  bool gate(http::ResponseWriter& w, const http::Request& r) const;
  // A failure of the service, with the view of the request it is about
  // when there is one.
  void fail(http::ResponseWriter& w, const http::Request& r, const base::Error& err,
            const std::optional<model::PluginRequest>& req, std::string_view lang) const;
};

// The path's id, a base-10 number above 0; none when it answered 400.
std::optional<int64_t> requestID(http::ResponseWriter& w, const http::Request& r);
using kit::actorOf;
using kit::pluginRequestView;
// The sentence of a refusal in lang: its catalogue word, else its code,
// when the catalogue has one; else empty.
std::string pluginRequestSaid(std::string_view lang, const pluginreq::Error& e);

// Registers "PluginRequests.List", ".Create", ".Get", ".Approve" and
// ".Reject".
void Register(routes::HandlerSet& set, const std::shared_ptr<const PluginRequests>& h);

}  // namespace tavmo::handlers::plugins
