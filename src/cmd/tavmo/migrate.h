// The catalogue maintenance commands without a running server: the
// migrations (migrate up, down, status) and the administrator's password
// (admin reset-password, admin random-password).
#pragma once

#include <iosfwd>
#include <memory>
#include <string>

#include "base/error.h"
#include "cmd/tavmo/client_common.h"

namespace CLI {
class App;
}

namespace tavmo::cmd {

// The "migrate" group; config_path is the root's --config value.
std::shared_ptr<CLI::App> migrateCmd(CommandRun& run, const std::string& config_path);
// The "admin" group.
std::shared_ptr<CLI::App> adminCmd(CommandRun& run, const std::string& config_path);

// op is "up", "down" or "status"; status lists every migration on out.
base::Status runMigrate(const std::string& config_path, const std::string& op, std::ostream& out, std::ostream& err);
// Sets the password of the account with email (lower-cased), or creates an
// administrator with it; prints "<prefix>created <email>" or "<prefix>reset
// password for <email>".
base::Status resetPassword(const std::string& config_path, const std::string& email, const std::string& password,
                           const std::string& prefix, std::ostream& out);

}  // namespace tavmo::cmd
