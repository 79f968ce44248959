// The commands of the client group for work the server does on files or an
// administrator decides: the app actions one may run and running one,
// archives packed and extracted on the server, and plug-in requests. Each
// is a thin layer over the client library; `run` and `archive` wait for
// the server's operation with a turning line on standard error when it is
// a terminal.
#pragma once

#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/cliclient/apps.h"
#include "cmd/tavmo/client_common.h"

namespace CLI {
class App;
}

namespace tavmo::cmd {

std::shared_ptr<CLI::App> clientActionsCmd(const clientOpts& opts, CommandRun& run);
std::shared_ptr<CLI::App> clientRunCmd(const clientOpts& opts, CommandRun& run);
std::shared_ptr<CLI::App> clientArchiveCmd(const clientOpts& opts, CommandRun& run);
std::shared_ptr<CLI::App> clientArchiveCreateCmd(const clientOpts& opts, CommandRun& run);
std::shared_ptr<CLI::App> clientArchiveExtractCmd(const clientOpts& opts, CommandRun& run);
std::shared_ptr<CLI::App> clientPluginsCmd(const clientOpts& opts, CommandRun& run);
std::shared_ptr<CLI::App> clientPluginRequestCmd(const clientOpts& opts, CommandRun& run);
std::shared_ptr<CLI::App> clientPluginRequestsCmd(const clientOpts& opts, CommandRun& run);

// The parameters of `run`: none when neither flag was given; each value cut
// at its first "=", the --param values as text first, then the
// --param-json values as JSON (so a JSON value wins over a text one of the
// same name).
base::Result<std::optional<cliclient::ActionParams>> parseParams(const std::vector<std::string>& text,
                                                                 const std::vector<std::string>& json);

// The FILES column of `actions`: "file .csv .tsv".
std::string actionFiles(const cliclient::AppAction& a);

// The lines `plugins request` prints for an answer.
std::string pluginAnswerText(const cliclient::PluginRequestAnswer& a);

}  // namespace tavmo::cmd
