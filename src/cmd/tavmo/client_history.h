// The commands of the client group about a file's past and labels: the
// trash (list, restore), a file's versions (list, restore one) and tags
// (read, add, remove, the files carrying one). Each is a thin layer over the
// client library: what can be checked without the server (ids, flags) is
// checked before the client is built.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/cliclient/history.h"
#include "cmd/tavmo/client_common.h"

namespace CLI {
class App;
}

namespace tavmo::cmd {

std::shared_ptr<CLI::App> clientTrashCmd(const clientOpts& opts, CommandRun& run);
std::shared_ptr<CLI::App> clientTrashLsCmd(const clientOpts& opts, CommandRun& run);
std::shared_ptr<CLI::App> clientVersionsCmd(const clientOpts& opts, CommandRun& run);
std::shared_ptr<CLI::App> clientVersionsLsCmd(const clientOpts& opts, CommandRun& run);
std::shared_ptr<CLI::App> clientVersionsRestoreCmd(const clientOpts& opts, CommandRun& run);
std::shared_ptr<CLI::App> clientTagCmd(const clientOpts& opts, CommandRun& run);
std::shared_ptr<CLI::App> clientTagLsCmd(const clientOpts& opts, CommandRun& run);
std::shared_ptr<CLI::App> clientTagAddCmd(const clientOpts& opts, CommandRun& run);
std::shared_ptr<CLI::App> clientTagRmCmd(const clientOpts& opts, CommandRun& run);
std::shared_ptr<CLI::App> clientTagFilesCmd(const clientOpts& opts, CommandRun& run);

// A group of the client group that does nothing itself: alone, it prints
// its help. The group's options pass through it to its commands.
std::shared_ptr<CLI::App> newClientGroup(std::string_view name, std::string_view short_help,
                                         std::string_view long_help, CommandRun& run);

// The version id of `versions restore`: a decimal number above 0 as typed.
base::Result<int64_t> parseVersionID(std::string_view text);
// The tag kind of --team / --personal: "" for both kinds.
base::Result<std::string> tagKind(bool team, bool personal);
// Tags as TAG and KIND, or "No tags.".
void renderTags(std::ostream& out, const std::vector<cliclient::TagItem>& tags);
// The rows of a trash page and the note on the next page.
void renderTrash(std::ostream& out, const cliclient::TrashPage& page);

}  // namespace tavmo::cmd
