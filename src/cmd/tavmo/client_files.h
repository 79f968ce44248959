// The file commands of the client group: list, upload (a file or a whole
// folder), download, make a folder, trash, move, copy, search, and the
// public links (create, list, revoke). Each is a thin layer over the
// client library: it builds the client from the group's options, makes the
// calls and prints their result as a message, a table or JSON.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/tavmo/client_common.h"

namespace CLI {
class App;
}

namespace tavmo::cmd {

// The commands built by clientCmd itself, added to group.
void addClientFileCmds(CLI::App& group, const clientOpts& opts, CommandRun& run);

std::shared_ptr<CLI::App> clientUploadCmd(const clientOpts& opts, CommandRun& run);
std::shared_ptr<CLI::App> clientSearchCmd(const clientOpts& opts, CommandRun& run);
// "share", with "share ls" and "share rm" below it.
std::shared_ptr<CLI::App> clientShareCmd(const clientOpts& opts, CommandRun& run);
std::shared_ptr<CLI::App> clientShareLsCmd(const clientOpts& opts, CommandRun& run);

// The local file a download writes: target as given ("" for none), the
// remote path's base name in the current folder without one, inside target
// when it is a folder. explicit_target: the file itself was named.
struct downloadTarget {
  std::string path;
  bool named = false;
};
downloadTarget chooseDownloadTarget(const std::string& target, const std::string& remote_base);

}  // namespace tavmo::cmd
