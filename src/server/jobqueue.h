// The job queue's driver at start: the configured driver, else (also for
// an unknown name) the one of the catalogue's dialect, initialised over the
// catalogue's handle (or the queue's own address), with the jobs an earlier
// process left running put back; and the general worker pool over it.
#pragma once

#include <memory>
#include <string_view>

#include "backends/queue/driver.h"
#include "backends/queue/worker.h"
#include "base/context.h"
#include "base/log.h"
#include "catalogue/db/database.h"
#include "edge/config/config.h"

namespace tavmo::server {

// None when the queue is switched off or cannot be initialised (logged);
// persistent jobs are then unavailable. The driver claims in the name of
// server_id, so the start takes back this server's own running jobs at
// once and another live server's never.
std::shared_ptr<queue::Driver> OpenJobQueue(const base::Context& root, const config::Config& cfg, const db::Database& catalogue,
                                            std::string_view server_id, const base::Logger& log);

// The general pool: the configured workers (4 when below 1); not started.
// None without a driver.
std::unique_ptr<queue::Pool> NewGeneralPool(const config::Config& cfg, std::shared_ptr<queue::Driver> driver);

}  // namespace tavmo::server
