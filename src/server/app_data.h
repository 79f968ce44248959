// The apps' own data store, opened at the start when app plug-ins are on:
// a PostgreSQL database of the apps' own when the configuration names one,
// else one SQLite file per app in the data folder.
#pragma once

#include <memory>

#include "backends/appdata/appdata.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "edge/config/config.h"

namespace tavmo::server {

// The store the configuration asks for. A PostgreSQL store that cannot be
// opened, or that names the catalogue's own database, is an error the start
// stops on.
base::Result<std::shared_ptr<appdata::Store>> OpenAppData(const base::Context& root, const config::Config& cfg,
                                                          const base::Logger& log);

}  // namespace tavmo::server
