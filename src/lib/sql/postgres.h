// The PostgreSQL driver over libpq, registered as "postgres".
//
// DSN: a libpq connection string, "host=h port=5432 user=u password=p
// dbname=d ..." or a "postgres://u:p@h:5432/d?sslmode=verify-full" URL,
// read by libpq itself. No connection is made until the first statement.
// Every connection speaks UTF8, reads times in UTC with ISO dates and drops
// the server's notices; a database whose encoding is not UTF8 is refused
// when a connection to it opens, with a message naming the encoding.
//
// Marks: "$1", "$2", ... as PostgreSQL writes them, or "?" marks, which
// the driver numbers in order (NumberMarks); one statement uses one kind.
// Arguments go as untyped text, so the server gives each the type of the
// place it stands in (a BOOLEAN column takes a bound bool or 1, a
// TIMESTAMPTZ column a bound time, a JSONB column its text): integers in
// decimal, booleans as 1 or 0, times as UTC text with microseconds (finer
// parts are cut, never rounded up; the first and last instants of
// base::Time as -infinity and infinity, which read back as those instants),
// byte strings in binary. Text holding a
// NUL byte is refused (PostgreSQL text cannot hold one). Results are typed
// by their column's type: integer types as INTEGER, real and numeric types
// as REAL (a whole numeric as INTEGER), boolean as BOOLEAN, timestamp and
// timestamptz as TIME, bytea as BLOB, everything else (json, jsonb, date,
// text) as TEXT; CHAR(n) without the spaces that pad it.
//
// A statement with arguments, or a query, is prepared on its connection the
// first time that connection runs it and kept (a few hundred per
// connection); a statement without arguments run through Exec goes as a
// simple query and may hold several statements (migration blocks).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavmo::sql {
class DB;
}

namespace tavmo::sql::postgres {

// Payload of errors the server reports (base::As<EngineError>(err)).
struct EngineError {
  std::string state;  // SQLSTATE: "23505" (unique violation), "40001", ...
};

// Whether err carries an integrity constraint violation (SQLSTATE class 23:
// unique, foreign key, not null, check).
bool IsConstraintError(const base::Error& err);
// Whether err carries a unique violation (23505).
bool IsDuplicateKey(const base::Error& err);

// The statement with its "?" marks numbered "$1", "$2", ... in order of
// appearance, and its names quoted with backticks as MySQL and SQLite take
// them (`key`) quoted as PostgreSQL does ("key"): so the statements the
// engines share run here as written. Marks inside quoted texts ('it''s?',
// E'\'?'), quoted names ("a?"), dollar-quoted bodies ($$?$$, $x$?$x$) and
// comments (-- ?, /* ? */) are left alone. A statement that already holds
// "$n" marks keeps its "?" as written: it may use the "?" operators of
// jsonb, which a statement with "?" marks must spell as functions
// (jsonb_exists).
std::string NumberMarks(std::string_view stmt);
// The statement with only its backtick-quoted names turned (statements run
// without arguments, which may hold several statements).
std::string QuotedNames(std::string_view stmt);

// What a DSN says about where it connects, without connecting.
struct Target {
  // The hosts (or socket folders) it names, in order; empty: the default
  // socket of this machine.
  std::vector<std::string> hosts;
  std::string sslmode;  // as set in the DSN or PGSSLMODE; "" = libpq's default (prefer)
};
// Reads a DSN. Errors never quote the DSN, which may hold a password.
base::Result<Target> ParseDSN(std::string_view dsn);
// Whether every host of the target is this machine (a socket folder,
// localhost or a loopback address).
bool IsLocal(const Target& t);
// Whether the target's sslmode checks the server's certificate (verify-ca,
// verify-full).
bool VerifiesServer(const Target& t);

// Makes sure the driver is registered (it is on the first sql::Open too).
void Register();

// The notifications of one channel (NOTIFY), received on a connection of
// its own beside the handle's pool, under a thread of its own. The
// connection is opened again after it is lost, after 0.1 s and then up to
// 2 s between tries. A connection that stays silent is asked a trivial
// query every 2 s and counts as lost when no answer comes within 3 s
// (TCP keepalives also run on it), so a dead route is noticed in seconds.
class Listener {
 public:
  struct Handlers {
    // Each notification's payload, in the order the server sent them.
    std::function<void(std::string_view payload)> note;
    // true once LISTEN took effect on a new connection (anything sent
    // before may have been missed); false as soon as that connection is
    // lost, and when the listener stops.
    std::function<void(bool listening)> state;
  };
  // Starts listening on the database of db (a "postgres" handle) under
  // application_name (seen in pg_stat_activity). The handlers run on the
  // listener's thread.
  static base::Result<std::unique_ptr<Listener>> Start(const DB& db, std::string channel,
                                                       std::string application_name, Handlers handlers);
  // Stops the thread and closes the connection; no handler runs once it
  // returns.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  struct Impl;

 private:
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavmo::sql::postgres
