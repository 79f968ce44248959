// The login guard's failure counters (table login_throttle) and the
// captcha verifier's once-only marks (table captcha_marks), kept in the
// catalogue so they survive restarts and are shared by every process on
// one database.
//
// LoginThrottleSQL stores rows the guard computed whole; it counts
// nothing itself. CaptchaMarkSQL keeps marks with an opaque ordered expiry
// (callers pass Unix seconds); a mark is live while its expiry is greater
// than now. Writers of one key are resolved by the tables' unique keys and
// the fallbacks of each operation, which also hold on MySQL, where an
// update that rewrites identical values reports no affected row. Neither
// holds state; both are safe for concurrent use and run on Conn.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "lib/sql/sql.h"
#include "catalogue/model/accounts.h"

namespace tavmo::db {

struct LoginThrottleSQL {
  sql::DB Pool;
  std::function<std::string(std::string_view)> Placeholders;
  // The value bound for a time (absent: CatalogueTime).
  std::function<sql::Value(std::optional<base::Time>)> Time;

  base::Result<std::optional<model::LoginThrottle>> GetLoginThrottle(const base::Context& ctx,
                                                                     std::string_view scope,
                                                                     std::string_view subject) const;
  // Writes the row of its scope and subject, creating it when missing; a
  // zero window start or last failure is saved as now.
  base::Status SaveLoginThrottle(const base::Context& ctx, const model::LoginThrottle& t) const;
  // Writes next only while the stored row still holds what seen holds
  // (failures, lock level, window start, lock end), or, seen being none,
  // while there is no row: one conditional statement. False when another
  // writer came first (the caller reads the row again and recounts). A
  // zero window start or last failure is saved as now.
  base::Result<bool> SwapLoginThrottle(const base::Context& ctx, const std::optional<model::LoginThrottle>& seen,
                                       const model::LoginThrottle& next) const;
  base::Result<bool> DeleteLoginThrottle(const base::Context& ctx, std::string_view scope,
                                         std::string_view subject) const;
  // Newest failure first; an empty scope lists every scope; with
  // locked_after only rows locked strictly later. limit: 200 when 0 or
  // less, at most 1000.
  base::Result<std::vector<model::LoginThrottle>> ListLoginThrottles(const base::Context& ctx,
                                                                     std::string_view scope,
                                                                     std::optional<base::Time> locked_after,
                                                                     int64_t limit) const;
  // Rows that failed or stay locked at or after since; no limit when 0 or
  // less.
  base::Result<std::vector<model::LoginThrottle>> LoadLoginThrottles(const base::Context& ctx, base::Time since,
                                                                     int64_t limit) const;
  // Removes rows whose last failure and lock both lie before the time.
  base::Result<int64_t> PruneLoginThrottles(const base::Context& ctx, base::Time before) const;

 private:
  std::string q(std::string_view stmt) const;
  sql::Value t(std::optional<base::Time> v) const;
};

struct CaptchaMarkSQL {
  sql::DB Pool;
  std::function<std::string(std::string_view)> Placeholders;

  // The stored expiry, also of an ended mark; none when there is no mark.
  base::Result<std::optional<int64_t>> CaptchaMarkUntil(const base::Context& ctx, std::string_view key) const;
  // True when this call made the mark; false when a live mark was there.
  base::Result<bool> AddCaptchaMark(const base::Context& ctx, std::string_view key, int64_t expires,
                                    int64_t now) const;
  // Sets the mark's expiry, creating the mark when missing.
  base::Status PutCaptchaMark(const base::Context& ctx, std::string_view key, int64_t expires) const;
  // Removes marks whose expiry is at or before now.
  base::Result<int64_t> PruneCaptchaMarks(const base::Context& ctx, int64_t now) const;

 private:
  std::string q(std::string_view stmt) const;
};

}  // namespace tavmo::db
