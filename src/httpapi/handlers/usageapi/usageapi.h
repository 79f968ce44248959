// GET /api/admin/usage: the object store's usage, trend and cost estimate
// for a range of days, for the platform operator.
//
// The record is filled at start and only read afterwards; its operation
// runs on many request threads at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/time.h"
#include "content/usage/usage.h"
#include "httpapi/routes/handler_set.h"
#include "lib/http/handler.h"

namespace tavmo::handlers::usageapi {

class Usage {
 public:
  std::shared_ptr<usage::Service> Service;  // may be absent: 503
  std::function<base::Time()> Now;          // absent: the system clock

  void Report(http::ResponseWriter& w, http::Request& r) const;
};

// The range of a request's from, to and days: (from, to) or the message
// of a refusal.
struct usageSpan {
  base::Time from, to;
  std::string error;
};
usageSpan usageRange(const http::Request& r, base::Time now);

void RegisterUsage(routes::HandlerSet& set, std::shared_ptr<const Usage> u);

}  // namespace tavmo::handlers::usageapi
