// The co-editing relay as the server builds it from the configuration.
#pragma once

#include <memory>

#include "base/log.h"
#include "catalogue/db/store_fwd.h"
#include "content/coedit/coedit.h"
#include "content/realtime/scheduler.h"
#include "edge/config/config.h"
#include "kit/secretbox/secretbox.h"

namespace tavmo::server {

// The relay when co-editing is on (null when it is off, which is logged):
// its blob folder, limits and retention from the configuration (with the
// instance settings already laid over it), session keys sealed by the
// server's secret box, cursors written on the realtime timers, and each
// departure written to the audit log.
std::shared_ptr<coedit::Relay> NewCoEditRelay(const config::Config& cfg, std::shared_ptr<db::Store> store,
                                              const secretbox::Box& box,
                                              std::shared_ptr<realtime::Scheduler> timers, const base::Logger& log);

// The audit entry of one departure, written under a context the caller's
// end does not cancel.
base::Status AuditCoEditDeparture(const base::Context& ctx, db::Store& store, const coedit::Departure& d);

}  // namespace tavmo::server
