// The per-app data store: small key-value records every installed app keeps
// apart from the catalogue, in a database the apps own.
//
// Records are addressed by app name, scope ("app" for the app as a whole,
// "t:<tenant key>" for one tenant of it) and key. Every app has a byte
// budget for all its records together (key bytes plus value bytes); a write
// that would grow an app past it is refused, one that does not grow it
// always passes. Counters are records written only by Incr.
//
// Two backends:
//   OpenSQLite    one SQLite file per app ("<app>.db") in one folder on this
//                 node; the default.
//   OpenPostgres  one PostgreSQL database shared by all apps and by every
//                 server replica that points at it; it must not be the
//                 catalogue's own.
//
// Every name, scope, key and value is checked before any database is
// touched, and reaches the database only as a bound parameter. Failures
// that callers tell apart are the sentinels below, compared with base::Is.
// A Store is safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tavmo::appdata {

inline const base::Sentinel ErrConditionFailed{"appdata: the condition does not hold"};
inline const base::Sentinel ErrSizeLimit{"appdata: the app's data is at its size limit"};
inline const base::Sentinel ErrCounterKey{"appdata: a counter key is written by incr only"};
inline const base::Sentinel ErrBadKey{"appdata: a key is 1 to 512 printable ASCII characters"};
inline const base::Sentinel ErrBadScope{"appdata: no such scope"};
inline const base::Sentinel ErrBadValue{"appdata: a value is valid UTF-8, at most 64 KiB"};
inline const base::Sentinel ErrBadApp{"appdata: not an app name"};
inline const base::Sentinel ErrSameDatabase{
    "appdata: TAVMO_APP_DATA_DSN names tavmo's own database; give apps a database of their own"};
// An Incr whose sum would leave the signed 64-bit range; nothing is written.
inline const base::Sentinel ErrCounterRange{"appdata: the counter would leave the 64-bit range"};

inline constexpr size_t kMaxKeyBytes = 512;
inline constexpr size_t kMaxValueBytes = 65536;
inline constexpr int kDefaultPage = 100;
inline constexpr int kMaxPage = 500;
inline constexpr int64_t kDefaultMaxBytes = int64_t{256} << 20;

// One record as callers see it.
struct Entry {
  std::string Key;
  std::string Value;  // a counter's value in decimal
  int64_t Rev = 0;    // 1 when created, one more on every later change
  bool Counter = false;
  bool operator==(const Entry&) const = default;
};

// The precondition of a Put.
struct Cond {
  bool IfAbsent = false;  // only when the key does not exist
  int64_t IfRev = 0;      // not 0: only when the key exists at exactly this revision
};

struct Page {
  std::vector<Entry> Entries;
  std::string Next;  // the key to pass back as after; empty on the last page
};

struct UsageFigures {
  int64_t Keys = 0;
  int64_t Bytes = 0;  // key bytes plus value bytes over every scope
  bool operator==(const UsageFigures&) const = default;
};

class Store {
 public:
  virtual ~Store() = default;

  virtual base::Status Close() = 0;
  // Whether a record was deleted; a missing key is false without error,
  // whatever revision was expected. rev not 0: only at that revision
  // (ErrConditionFailed otherwise).
  virtual base::Result<bool> Delete(const base::Context& ctx, std::string_view app, std::string_view scope,
                                    std::string_view key, int64_t rev) = 0;
  // "sqlite" or "postgres".
  virtual std::string Driver() const = 0;
  // Removes every record and the figures of the app.
  virtual base::Status Drop(const base::Context& ctx, std::string_view app) = 0;
  // The record, or found false (and an empty Entry) when there is none.
  struct Found {
    Entry E;
    bool Found = false;
  };
  virtual base::Result<Found> Get(const base::Context& ctx, std::string_view app, std::string_view scope,
                                  std::string_view key) = 0;
  // The counter's new value; a missing key becomes a counter holding step.
  virtual base::Result<int64_t> Incr(const base::Context& ctx, std::string_view app, std::string_view scope,
                                     std::string_view key, int64_t step) = 0;
  // Keys in byte order: beginning with prefix, after `after` when that sorts
  // after the prefix (else from the prefix on), at most limit (1 to 500,
  // anything else 100) per page.
  virtual base::Result<Page> List(const base::Context& ctx, std::string_view app, std::string_view scope,
                                  std::string_view prefix, std::string_view after, int limit) = 0;
  // True when the data lives on this node only.
  virtual bool NodeLocal() const = 0;
  // The record's new revision.
  virtual base::Result<int64_t> Put(const base::Context& ctx, std::string_view app, std::string_view scope,
                                    std::string_view key, std::string_view value, Cond cond) = 0;
  virtual base::Result<UsageFigures> Usage(const base::Context& ctx, std::string_view app) = 0;
};

// The checks every operation makes before it touches a database, each
// failing with its sentinel.
base::Status CheckApp(std::string_view app);
base::Status CheckScope(std::string_view scope);
base::Status CheckKey(std::string_view key);
base::Status CheckValue(std::string_view value);

// One SQLite file per app in dir, created (with its parents, mode 0700) now;
// no database is opened until an app's first use. maxBytes 0 or less: 256 MiB.
base::Result<std::unique_ptr<Store>> OpenSQLite(const std::string& dir, int64_t maxBytes);

// One PostgreSQL database for every app, named by dsn; catalogueDSN is the
// catalogue's own connection string when the catalogue runs on PostgreSQL
// (else empty): both naming one database fails with ErrSameDatabase before
// any connection is made. Pings the server and makes the tables.
base::Result<std::unique_ptr<Store>> OpenPostgres(const base::Context& ctx, std::string_view dsn,
                                                  std::string_view catalogueDSN, int64_t maxBytes);

// The database a PostgreSQL connection string (URL or key=value form)
// names, as "host:port/dbname" with the host lower-cased; empty when its
// host or database is not given.
std::string PostgresTarget(std::string_view dsn);
// Whether both strings are given and name one database.
bool SameDatabase(std::string_view a, std::string_view b);

// The statement with every "?" replaced, left to right, by "$1", "$2", ...
// (the statements of this package hold no "?" inside a literal).
std::string Numbered(std::string_view stmt);

}  // namespace tavmo::appdata
