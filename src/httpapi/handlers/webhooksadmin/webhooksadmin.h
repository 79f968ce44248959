// The webhook targets of the notification service: listed with their last
// delivery, created, changed, removed and tested with one sample event.
// Targets hear every tenant's events, so only the platform's own
// administrators reach these endpoints. A target's signing secret is kept
// sealed and never answered: the record says only whether one is set.
//
// The record is built once with the router and only read afterwards; the
// store and the notification service are safe for concurrent use.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "catalogue/db/store_fwd.h"
#include "content/notify/service.h"
#include "httpapi/routes/handler_set.h"
#include "kit/secretbox/secretbox.h"
#include "lib/http/handler.h"

namespace tavmo::handlers::webhooksadmin {

class WebhooksAdmin {
 public:
  std::shared_ptr<db::Store> Store;
  // Absent: the list shows no delivery status and a test answers 503.
  std::shared_ptr<notify::Notifications> Notify;
  // Seals secrets; a disabled box refuses to keep one.
  secretbox::Box Box;

  void List(http::ResponseWriter& w, http::Request& r) const;
  void Create(http::ResponseWriter& w, http::Request& r) const;
  void Update(http::ResponseWriter& w, http::Request& r) const;
  void Delete(http::ResponseWriter& w, http::Request& r) const;
  void Test(http::ResponseWriter& w, http::Request& r) const;
};

// Whether an address may be a target: http:// or https:// (any case), a
// host, no user name or password, and a port of 1 to 65535 when one is
// written. Where it falls short, the refusal's code: "url_required",
// "url_scheme" or "url_invalid"; empty when it passes.
std::string WebhookURLProblem(std::string_view url);

// Registers "WebhooksAdmin.List", ".Create", ".Update", ".Delete" and
// ".Test".
void Register(routes::HandlerSet& set, const std::shared_ptr<WebhooksAdmin>& h);

}  // namespace tavmo::handlers::webhooksadmin
