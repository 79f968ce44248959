// The notification endpoints: each person's bell under /api/notifications
// (the page, the unread count, read marks) and notification settings, and
// the administrators' history, test event and legacy webhook under
// /api/admin/notifications.
//
// Above all this is the bell's visibility judge: which broadcast events
// reach which kind of caller, which rows lie in a storage and folder the
// caller may see, and which lie inside the caller's confinement root. The
// same judge serves the notification service, through DigestViewer, when it
// decides what a person may see outside any request.
//
// A Notifications record is built once at start and only read afterwards;
// each request makes its own judge, whose caches die with it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/store_fwd.h"
#include "catalogue/db/store_types.h"
#include "catalogue/model/accounts.h"
#include "content/notify/digests.h"
#include "content/notify/service.h"
#include "httpapi/handlers/kit/access.h"
#include "httpapi/routes/handler_set.h"
#include "lib/http/handler.h"

namespace tavmo::handlers::notifications {

class Notifications {
 public:
  // Null when notifications are off: every endpoint answers 503.
  std::shared_ptr<notify::Notifications> Service;
  // The service's Web Push; null when it offers none ("disabled").
  std::shared_ptr<notify::Pushes> Pushes;
  // The service's digests; null while none are mailed.
  std::shared_ptr<notify::Digests> Digests;
  std::shared_ptr<db::Store> Store;
  std::shared_ptr<kit::ACLResolver> ACL;
  // The context of a user's own tenant scope (multi-tenant servers only).
  std::function<base::Context(const base::Context&, const model::User&)> UserScope;

  // The bell.
  void List(http::ResponseWriter& w, http::Request& r) const;
  void UnreadCount(http::ResponseWriter& w, http::Request& r) const;
  void MarkRead(http::ResponseWriter& w, http::Request& r) const;
  void MarkAllRead(http::ResponseWriter& w, http::Request& r) const;
  // The person's settings.
  void GetSettings(http::ResponseWriter& w, http::Request& r) const;
  void UpdateSettings(http::ResponseWriter& w, http::Request& r) const;
  // The person's push devices (browser sessions only).
  void PushStatus(http::ResponseWriter& w, http::Request& r) const;
  void PushSubscribe(http::ResponseWriter& w, http::Request& r) const;
  void PushRemove(http::ResponseWriter& w, http::Request& r) const;
  void PushForget(http::ResponseWriter& w, http::Request& r) const;
  void PushTest(http::ResponseWriter& w, http::Request& r) const;
  // Administrators.
  void AdminList(http::ResponseWriter& w, http::Request& r) const;
  void AdminTest(http::ResponseWriter& w, http::Request& r) const;
  void AdminWebhookConfig(http::ResponseWriter& w, http::Request& r) const;
  void AdminUpdateWebhookConfig(http::ResponseWriter& w, http::Request& r) const;
  // The digest policy of the request's tenant, or of the instance.
  void AdminDigest(http::ResponseWriter& w, http::Request& r) const;
  void AdminUpdateDigest(http::ResponseWriter& w, http::Request& r) const;
  // The instance's push key.
  void AdminPush(http::ResponseWriter& w, http::Request& r) const;
  void AdminPushRotate(http::ResponseWriter& w, http::Request& r) const;

  // The view of one person outside any request: the bell, and the test of
  // broadcast rows (none for the unconfined bells). Never a request's
  // confinement root.
  notify::ReaderView PersonView(const base::Context& ctx, const model::User& user) const;
  // PersonView of a user id, judged in that user's own tenant scope.
  base::Result<notify::ReaderView> DigestViewer(const base::Context& ctx, int64_t user_id) const;

  // The gates of the push endpoints; false or nullptr once the refusal is
  // written.
  const model::User* pushCaller(http::ResponseWriter& w, const http::Request& r) const;
  bool adminPushes(http::ResponseWriter& w, const http::Request& r) const;

  // The policy of a scope (0: the instance) as the administrators read it.
  base::Result<nlohmann::json> digestPolicyAnswer(const base::Context& ctx, int64_t scope) const;

  // The caller's bell page.
  base::Result<db::Page<model::Notification>> bellRead(const base::Context& ctx, const model::User& user,
                                                        bool unread_only, int64_t limit, int64_t offset) const;
};

// The bell a caller reads: tenant administrators 1, the platform operator
// 3, other administrators 0, everybody else 2.
notify::Bell BellFor(const base::Context& ctx, const model::User* user);
// Whether the request acts in the platform's own tenant.
bool PlatformOperator(const base::Context& ctx);

// Registers Notifications.List, .UnreadCount, .MarkRead, .MarkAllRead,
// .GetSettings, .UpdateSettings, .AdminList, .AdminTest,
// .AdminWebhookConfig, .AdminUpdateWebhookConfig, .AdminDigest,
// .AdminUpdateDigest, the five person's push actions and .AdminPush and
// .AdminPushRotate.
void RegisterNotifications(routes::HandlerSet& set, const std::shared_ptr<Notifications>& h);

}  // namespace tavmo::handlers::notifications
