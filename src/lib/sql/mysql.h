// The MySQL / MariaDB driver over the MariaDB client library, registered as
// "mysql".
//
// DSN: [user[:password]@][net[(addr)]]/dbname[?param=value&...], net "tcp"
// (addr host:port, default 127.0.0.1:3306) or "unix" (addr a socket path).
// The password may hold any character; parameters are read only after the
// "?" that follows the database name. Values are URL-escaped.
//   parseTime=true|false   DATETIME/TIMESTAMP/DATE columns read as times
//                          (default false: as "2006-01-02 15:04:05" text)
//   loc=UTC|Local          the zone of times read and bound (default UTC)
//   timeout, readTimeout, writeTimeout   durations ("5s"); timeout (the
//                          connection and greeting) is 10 s when not given
//   charset=name           the connection character set (default utf8mb4)
//   tls=true|false         TLS with peer and host name verification
// Any other parameter is a session variable set on every new connection
// ("time_zone=%27%2B00%3A00%27" runs SET time_zone='+00:00'); its value is
// a quoted text or a plain word or number.
// Statements run as prepared statements (one statement per call, no
// multi-statement queries), cached per connection; results are read in the
// binary protocol with their column types: integers as INTEGER, floating
// point as REAL, binary strings as BLOB, other strings as TEXT.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace tavmo::sql::mysql {

// Payload of errors the server reports (base::As<EngineError>(err)).
struct EngineError {
  unsigned code = 0;   // 1062 (duplicate entry), 1452 (foreign key), ...
  std::string state;   // SQLSTATE, "23000"
};

// Whether err carries a constraint violation (duplicate key, foreign key,
// NOT NULL, CHECK).
bool IsConstraintError(const base::Error& err);
// Whether err carries a duplicate-key violation.
bool IsDuplicateKey(const base::Error& err);

struct DSN {
  std::string user;
  std::string password;
  std::string net = "tcp";
  std::string addr;  // host:port or socket path
  std::string dbname;
  // Offset of the parameter text (just after its "?") in the DSN, or npos.
  size_t params_pos = std::string::npos;
  bool parse_time = false;
  bool local_time = false;  // loc=Local
  base::Duration timeout{};
  base::Duration read_timeout{};
  base::Duration write_timeout{};
  std::string charset = "utf8mb4";
  bool tls = false;
  // Session variables, in DSN order: name and the value as SET takes it.
  std::vector<std::pair<std::string, std::string>> vars;
};
// Parses a DSN; errors begin with "mysql: DSN: ".
base::Result<DSN> ParseDSN(std::string_view dsn);

// Makes sure the driver is registered (it is on the first sql::Open too).
void Register();

}  // namespace tavmo::sql::mysql
