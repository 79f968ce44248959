#include "catalogue/db/login_marks.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "catalogue/db/store_codecs.h"
#include "catalogue/db/tx.h"

namespace tavmo::db {
namespace {

constexpr std::string_view kThrottleColumns =
    "id, scope, subject, fails, lock_level, window_start, locked_until, last_fail_at, last_ip, last_protocol, "
    "updated_at";
constexpr std::string_view kThrottleOrder = " ORDER BY last_fail_at DESC, id DESC";

base::Result<model::LoginThrottle> scanLoginThrottle(sql::RowScanner& row) {
  model::LoginThrottle t;
  TRY(row.Scan(t.ID, t.Scope, t.Subject, t.Fails, t.LockLevel, t.WindowStart, t.LockedUntil, t.LastFailAt,
               t.LastIP, t.LastProtocol, t.UpdatedAt));
  return t;
}

bool blankKey(std::string_view key) { return base::TrimSpace(key).empty(); }

}  // namespace

// ---- login throttle ------------------------------------------------------------

std::string LoginThrottleSQL::q(std::string_view stmt) const {
  return Placeholders ? Placeholders(stmt) : std::string(stmt);
}

sql::Value LoginThrottleSQL::t(std::optional<base::Time> v) const { return Time ? Time(v) : CatalogueTime(v); }

base::Result<std::optional<model::LoginThrottle>> LoginThrottleSQL::GetLoginThrottle(const base::Context& ctx,
                                                                                     std::string_view scope,
                                                                                     std::string_view subject) const {
  std::string stmt = q(fmt::format("SELECT {} FROM login_throttle WHERE scope=? AND subject=?", kThrottleColumns));
  sql::Row row = Conn(ctx, Pool).QueryRow(ctx, stmt, scope, subject);
  return RowOrNone(scanLoginThrottle(row));
}

base::Status LoginThrottleSQL::SaveLoginThrottle(const base::Context& ctx, const model::LoginThrottle& r) const {
  if (r.Scope.empty() || r.Subject.empty()) return base::Fail("login throttle: missing scope or subject");
  const base::Time now = base::Now();
  const base::Time window = base::IsZero(r.WindowStart) ? now : r.WindowStart;
  const base::Time last_fail = base::IsZero(r.LastFailAt) ? now : r.LastFailAt;
  const Querier& c = Conn(ctx, Pool);
  auto up = c.Exec(ctx,
                   q("UPDATE login_throttle SET fails=?, lock_level=?, window_start=?, locked_until=?, "
                     "last_fail_at=?, last_ip=?, last_protocol=?, updated_at=? WHERE scope=? AND subject=?"),
                   r.Fails, r.LockLevel, t(window), t(r.LockedUntil), t(last_fail), r.LastIP, r.LastProtocol, t(now),
                   r.Scope, r.Subject);
  if (!up) return base::Fail(base::Wrap(up.error(), "update login throttle"));
  auto n = up->RowsAffected();
  if (n && *n >= 1) return base::Ok();
  auto ins = c.Exec(ctx,
                    q("INSERT INTO login_throttle (scope, subject, fails, lock_level, window_start, locked_until, "
                      "last_fail_at, last_ip, last_protocol, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
                    r.Scope, r.Subject, r.Fails, r.LockLevel, t(window), t(r.LockedUntil), t(last_fail), r.LastIP,
                    r.LastProtocol, t(now));
  if (ins) return base::Ok();
  // Another writer created the row (or, on MySQL, the update rewrote
  // identical values): its row stands.
  auto existing = GetLoginThrottle(ctx, r.Scope, r.Subject);
  if (existing && *existing) return base::Ok();
  return base::Fail(base::Wrap(ins.error(), "insert login throttle"));
}

base::Result<bool> LoginThrottleSQL::SwapLoginThrottle(const base::Context& ctx,
                                                       const std::optional<model::LoginThrottle>& seen,
                                                       const model::LoginThrottle& r) const {
  if (r.Scope.empty() || r.Subject.empty()) return base::Fail("login throttle: missing scope or subject");
  const base::Time now = base::Now();
  const base::Time window = base::IsZero(r.WindowStart) ? now : r.WindowStart;
  const base::Time last_fail = base::IsZero(r.LastFailAt) ? now : r.LastFailAt;
  const Querier& c = Conn(ctx, Pool);
  if (!seen) {
    auto ins = c.Exec(ctx,
                      q("INSERT INTO login_throttle (scope, subject, fails, lock_level, window_start, locked_until, "
                        "last_fail_at, last_ip, last_protocol, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
                      r.Scope, r.Subject, r.Fails, r.LockLevel, t(window), t(r.LockedUntil), t(last_fail), r.LastIP,
                      r.LastProtocol, t(now));
    if (ins) return true;
    // Another writer made the row first.
    auto existing = GetLoginThrottle(ctx, r.Scope, r.Subject);
    if (existing && *existing) return false;
    return base::Fail(base::Wrap(ins.error(), "insert login throttle"));
  }
  std::vector<sql::Value> args{sql::Value(r.Fails),    sql::Value(r.LockLevel), t(window),
                               t(r.LockedUntil),      t(last_fail),            sql::Value(r.LastIP),
                               sql::Value(r.LastProtocol), t(now),             sql::Value(r.Scope),
                               sql::Value(r.Subject), sql::Value(seen->Fails), sql::Value(seen->LockLevel),
                               t(seen->WindowStart)};
  std::string stmt =
      "UPDATE login_throttle SET fails=?, lock_level=?, window_start=?, locked_until=?, last_fail_at=?, last_ip=?, "
      "last_protocol=?, updated_at=? WHERE scope=? AND subject=? AND fails=? AND lock_level=? AND window_start=? AND ";
  if (seen->LockedUntil) {
    stmt += "locked_until=?";
    args.push_back(t(seen->LockedUntil));
  } else {
    stmt += "locked_until IS NULL";
  }
  auto up = c.Exec(ctx, q(stmt), args);
  if (!up) return base::Fail(base::Wrap(up.error(), "update login throttle"));
  auto n = up->RowsAffected();
  if (!n) return base::Fail(base::Wrap(n.error(), "update login throttle"));
  return *n >= 1;
}

base::Result<bool> LoginThrottleSQL::DeleteLoginThrottle(const base::Context& ctx, std::string_view scope,
                                                         std::string_view subject) const {
  auto res = Conn(ctx, Pool).Exec(ctx, q("DELETE FROM login_throttle WHERE scope=? AND subject=?"), scope, subject);
  if (!res) return base::Fail(base::Wrap(res.error(), "delete login throttle"));
  auto n = res->RowsAffected();
  if (!n) return base::Fail(base::Wrap(n.error(), "delete login throttle"));
  return *n > 0;
}

base::Result<std::vector<model::LoginThrottle>> LoginThrottleSQL::ListLoginThrottles(
    const base::Context& ctx, std::string_view scope, std::optional<base::Time> locked_after, int64_t limit) const {
  if (limit <= 0) limit = 200;
  if (limit > 1000) limit = 1000;
  std::string stmt = fmt::format("SELECT {} FROM login_throttle WHERE 1=1", kThrottleColumns);
  std::vector<sql::Value> args;
  if (!scope.empty()) {
    stmt += " AND scope=?";
    args.emplace_back(std::string(scope));
  }
  if (locked_after) {
    stmt += " AND locked_until IS NOT NULL AND locked_until>?";
    args.push_back(t(*locked_after));
  }
  stmt += kThrottleOrder;
  stmt += " LIMIT ?";
  args.emplace_back(limit);
  return CollectScanned(Conn(ctx, Pool).Query(ctx, q(stmt), args), &scanLoginThrottle);
}

base::Result<std::vector<model::LoginThrottle>> LoginThrottleSQL::LoadLoginThrottles(const base::Context& ctx,
                                                                                     base::Time since,
                                                                                     int64_t limit) const {
  std::string stmt = fmt::format(
      "SELECT {} FROM login_throttle WHERE last_fail_at>=? OR (locked_until IS NOT NULL AND locked_until>=?){}",
      kThrottleColumns, kThrottleOrder);
  std::vector<sql::Value> args{t(since), t(since)};
  if (limit > 0) {
    stmt += " LIMIT ?";
    args.emplace_back(limit);
  }
  return CollectScanned(Conn(ctx, Pool).Query(ctx, q(stmt), args), &scanLoginThrottle);
}

base::Result<int64_t> LoginThrottleSQL::PruneLoginThrottles(const base::Context& ctx, base::Time before) const {
  auto res = Conn(ctx, Pool).Exec(
      ctx, q("DELETE FROM login_throttle WHERE last_fail_at<? AND (locked_until IS NULL OR locked_until<?)"),
      t(before), t(before));
  if (!res) return base::Fail(base::Wrap(res.error(), "prune login throttle"));
  return res->RowsAffected();
}

// ---- captcha marks -------------------------------------------------------------

std::string CaptchaMarkSQL::q(std::string_view stmt) const {
  return Placeholders ? Placeholders(stmt) : std::string(stmt);
}

base::Result<std::optional<int64_t>> CaptchaMarkSQL::CaptchaMarkUntil(const base::Context& ctx,
                                                                      std::string_view key) const {
  int64_t until = 0;
  auto st = Conn(ctx, Pool).QueryRow(ctx, q("SELECT expires_at FROM captcha_marks WHERE mark_key=?"), key).Scan(until);
  if (!st) {
    if (base::Is(st.error(), sql::kErrNoRows)) return std::optional<int64_t>();
    return base::Fail(base::Wrap(st.error(), "get captcha mark"));
  }
  return std::optional<int64_t>(until);
}

base::Result<bool> CaptchaMarkSQL::AddCaptchaMark(const base::Context& ctx, std::string_view key, int64_t expires,
                                                  int64_t now) const {
  if (blankKey(key)) return base::Fail("captcha mark: empty key");
  const Querier& c = Conn(ctx, Pool);
  if (auto r = c.Exec(ctx, q("DELETE FROM captcha_marks WHERE mark_key=? AND expires_at<=?"), key, now); !r)
    return base::Fail(base::Wrap(r.error(), "clear ended captcha mark"));
  auto ins = c.Exec(ctx, q("INSERT INTO captcha_marks (mark_key, expires_at) VALUES (?, ?)"), key, expires);
  if (ins) return true;
  auto until = CaptchaMarkUntil(ctx, key);
  if (until && *until && **until > now) return false;
  return base::Fail(base::Wrap(ins.error(), "add captcha mark"));
}

base::Status CaptchaMarkSQL::PutCaptchaMark(const base::Context& ctx, std::string_view key, int64_t expires) const {
  if (blankKey(key)) return base::Fail("captcha mark: empty key");
  const Querier& c = Conn(ctx, Pool);
  const std::string update = q("UPDATE captcha_marks SET expires_at=? WHERE mark_key=?");
  auto up = c.Exec(ctx, update, expires, key);
  if (!up) return base::Fail(base::Wrap(up.error(), "update captcha mark"));
  auto n = up->RowsAffected();
  if (n && *n >= 1) return base::Ok();
  auto ins = c.Exec(ctx, q("INSERT INTO captcha_marks (mark_key, expires_at) VALUES (?, ?)"), key, expires);
  if (ins) return base::Ok();
  auto until = CaptchaMarkUntil(ctx, key);
  if (until && *until) {
    auto again = c.Exec(ctx, update, expires, key);
    if (!again) return base::Fail(base::Wrap(again.error(), "update captcha mark"));
    return base::Ok();
  }
  return base::Fail(base::Wrap(ins.error(), "insert captcha mark"));
}

base::Result<int64_t> CaptchaMarkSQL::PruneCaptchaMarks(const base::Context& ctx, int64_t now) const {
  auto res = Conn(ctx, Pool).Exec(ctx, q("DELETE FROM captcha_marks WHERE expires_at<=?"), now);
  if (!res) return base::Fail(base::Wrap(res.error(), "prune captcha marks"));
  return res->RowsAffected();
}

}  // namespace tavmo::db
