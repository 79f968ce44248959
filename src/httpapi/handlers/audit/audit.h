// The audit log at GET /api/admin/audit: recorded actions newest first,
// filtered by user, action family and time, paged, each row with its
// actor's name and its action and target in readable words, and the
// families the filter offers. A tenant's administrator reads the rows of
// the tenant's users only. On a public demo addresses and strangers'
// sign-in names are hidden.
//
// The record is built once at start and only read afterwards; requests
// run concurrently, each with its own names.
#pragma once

#include <memory>

#include "catalogue/db/store_fwd.h"
#include "httpapi/routes/handler_set.h"
#include "lib/http/handler.h"

namespace tavmo::handlers::audit {

class Audit {
 public:
  std::shared_ptr<db::Store> Store;
  bool DemoMode = false;

  void List(http::ResponseWriter& w, http::Request& r) const;
};

// Registers "Audit.List".
void RegisterAudit(routes::HandlerSet& set, std::shared_ptr<const Audit> a);

}  // namespace tavmo::handlers::audit
