// The server's step before an update changes anything on disk: the
// operator's own command (TAVMO_UPDATE_PRE_COMMAND, a dump of an external
// database), or a copy of the SQLite catalogue next to its file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "edge/config/config.h"

namespace tavmo::server {

// Runs TAVMO_UPDATE_PRE_COMMAND (read now) when it is set, else snapshots a
// SQLite catalogue to "<db>.pre-<version without v>-<UTC>Z"; other
// catalogues go on without a snapshot (a warning says so).
base::Status snapshotBeforeUpgrade(const base::Context& ctx, std::string_view target, const config::Config& cfg);

// The database file of a SQLite DSN ("file:" and a query dropped, the path
// cleaned); none for an empty one or ":memory:".
std::optional<std::string> sqlitePathFromDSN(std::string_view dsn);

// The snapshot's name for the database at path, target and now.
std::string snapshotPath(std::string_view path, std::string_view target, base::Time now);

// Text with the passwords of connection strings masked (password=...,
// scheme://user:password@).
std::string maskPasswords(std::string_view text);

}  // namespace tavmo::server
