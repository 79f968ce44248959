// The SQLite driver, registered as "sqlite3".
//
// DSN: a file path or a "file:" URI, optionally followed by "?" and
// parameters. Parameters beginning with "_" are the driver's own, the rest
// go to SQLite as URI parameters ("mode=ro", "cache=shared", ...):
//   _pragma=name(value)   run "PRAGMA name=value" on every new connection,
//                         in order (repeatable): journal_mode(WAL),
//                         busy_timeout(5000), foreign_keys(1), ...
//   _txlock=deferred|immediate|exclusive   how Begin starts a transaction
// Times are bound as FormatTimeText (UTC, sortable text); booleans as 0/1.
// Column text reads back as text; Scan into base::Time parses the forms of
// ParseTimeText. Every connection carries the scalar functions registered
// with RegisterFunction before it was opened.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "lib/sql/value.h"

namespace tavmo::sql::sqlite {

// Payload of errors the engine reports, for callers that must tell a
// constraint violation from other failures (base::As<EngineError>(err)).
struct EngineError {
  int code = 0;           // primary result code (SQLITE_CONSTRAINT = 19, ...)
  int extended_code = 0;  // extended result code (SQLITE_CONSTRAINT_UNIQUE = 2067, ...)
};

// Whether err carries a SQLite constraint violation (unique, foreign key,
// not null, check).
bool IsConstraintError(const base::Error& err);

// A scalar SQL function: receives the arguments as Values and returns the
// result (an error becomes the statement's error).
using ScalarFunction = std::function<base::Result<Value>(std::span<const Value> args)>;

// Registers a scalar function for every connection opened from now on.
// nargs -1 accepts any number of arguments. Deterministic functions (same
// arguments, same result) may be used in indexes and are cached by the
// planner. Registering a name and arity again replaces the function for
// later connections. Thread-safe.
void RegisterFunction(std::string name, int nargs, ScalarFunction fn, bool deterministic = true);

// The DSN parsed into its parts (exposed for tests and for callers that
// inspect a configured DSN).
struct DSN {
  std::string uri;                   // "file:..." handed to sqlite3_open_v2
  std::vector<std::string> pragmas;  // "journal_mode=WAL", in order
  std::string txlock = "deferred";
};
base::Result<DSN> ParseDSN(std::string_view dsn);

// Makes sure the driver is registered (it is on the first sql::Open too).
void Register();

}  // namespace tavmo::sql::sqlite
