// The plug-in validator an app store runs in its validator container: it
// watches a spool folder the store shares with it, copies each storage
// plug-in build the store leaves in in/ into a private run folder while
// hashing it, runs it as an unprivileged user of its own through the
// conformance check, and writes one result per job into out/ and a
// heartbeat into status.json. It needs no configuration or catalogue.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "cmd/tavmo/client_common.h"

namespace CLI {
class App;
}

namespace tavmo::cmd {

struct pvOptions {
  std::string Spool;
  std::string WorkRoot;
  int64_t PluginUID = -1;
  int64_t PluginGID = -1;
  int64_t StoreUID = -1;
  int64_t MaxBinary = int64_t(512) << 20;
  base::Duration JobTimeout = std::chrono::minutes(3);
  bool Once = false;
  bool InsecureDev = false;
  base::Logger Log;
};

// The "plugin-validator" command; run is set when the command line names it.
std::shared_ptr<CLI::App> pluginValidatorCmd(CommandRun& run);

// Checks the options (filling in the group); a failure says which is wrong.
base::Status pvCheckOptions(pvOptions& o);
base::Status runPluginValidator(const base::Context& ctx, pvOptions o);

// The pieces, for tests.
base::Status pvPrepareWorkRoot(const std::string& root);
// The lower-case hex SHA-256 of what was copied (at most largest bytes).
base::Result<std::string> pvCopyHashed(const std::string& src, const std::string& dst, int64_t largest);
base::Result<std::string> pvReadSmall(const std::string& path, int64_t largest);
// Written to path.partial, then renamed over path.
base::Status pvWriteJSON(const std::string& path, const nlohmann::ordered_json& value);

}  // namespace tavmo::cmd
