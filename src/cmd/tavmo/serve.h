// The serve command and the steps the server-side commands share: finding
// and loading the configuration and installing the process-wide logger.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "edge/config/config.h"

namespace tavmo::cmd {

// Loads the configuration named by the --config value (or TAVMO_CONFIG,
// or ~/.tavmo/config.yaml when it exists).
base::Result<config::Config> loadConfig(const std::string& config_path);

// The logger the configuration asks for, writing to sink.
base::Logger loggerFor(const config::Config& cfg, base::LogSink sink);
// Installs loggerFor(cfg, standard error) as the process-wide logger.
void setupLogger(const config::Config& cfg);

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread
// started after it); call before any thread starts.
void BlockShutdownSignals();

// A root context cancelled by the first SIGINT or SIGTERM; a second one
// ends the process at once. Each signal is first shown to look (when set),
// on the thread that takes the signals; it may end the process itself.
base::Context SignalContext(std::function<void(int sig)> look = {});

// Runs the server until the root context ends.
base::Status runServe(const std::string& config_path);

}  // namespace tavmo::cmd
