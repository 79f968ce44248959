#include "lib/sql/postgres.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <limits>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/time.h"
#include "lib/sql/driver.h"
#include "lib/sql/sql.h"

namespace tavmo::sql::postgres {
namespace {

// Type oids of the built-in types results are typed by (pg_type.dat).
constexpr Oid kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26, kFloat4 = 700,
              kFloat8 = 701, kBpchar = 1042, kTimestamp = 1114, kTimestamptz = 1184, kNumeric = 1700;

// ---- marks -----------------------------------------------------------------------

bool IdentChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         u >= 0x80;
}
bool TagStart(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || u >= 0x80;
}

// ---- errors --------------------------------------------------------------------

std::string OneLine(std::string_view s) {
  std::string out;
  bool space = false;
  for (char c : base::TrimSpace(s)) {
    if (c == '\n' || c == '\t' || c == '\r' || c == ' ') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// The server's error of a result: severity, message and SQLSTATE. The
// detail is left out: it quotes row values (hashes of secrets among them).
base::Error ResultErr(const PGresult* res, PGconn* conn) {
  const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  const char* primary = res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  if (state == nullptr || primary == nullptr) {
    // The client's own failure (connection lost, out of memory).
    std::string msg = OneLine(res ? PQresultErrorMessage(res) : "");
    if (msg.empty()) msg = OneLine(PQerrorMessage(conn));
    if (msg.empty()) msg = "unknown failure";
    base::Error e("postgres: " + msg);
    if (conn != nullptr && PQstatus(conn) == CONNECTION_BAD) e = e.AlsoIs(kErrUnreachable);
    return e;
  }
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  base::Error e = base::Error(fmt::format("{}: {} (SQLSTATE {})", severity ? severity : "ERROR", primary, state))
                      .WithPayload(EngineError{state});
  // Class 08 (the connection failed) and the server going down or not
  // taking connections yet (57P01 to 57P03) are outages, not refusals.
  std::string_view st(state);
  if (st.starts_with("08") || st == "57P01" || st == "57P02" || st == "57P03") e = e.AlsoIs(kErrUnreachable);
  return e;
}

std::string_view StateOf(const base::Error& err) {
  const EngineError* e = base::As<EngineError>(err);
  return e == nullptr ? std::string_view() : std::string_view(e->state);
}

// ---- values out ----------------------------------------------------------------

// A time as timestamptz input, appended to out: UTC, microseconds, cut
// rather than rounded; the first and last instants base::Time holds as
// -infinity and infinity, which read back as those instants.
void AppendTimeArg(std::string& out, base::Time t) {
  using namespace std::chrono;
  if (t == base::Time::max()) {
    out += "infinity";
    return;
  }
  if (t == base::Time::min()) {
    out += "-infinity";
    return;
  }
  auto us = floor<microseconds>(t.time_since_epoch());
  auto day = floor<days>(sys_time<microseconds>(us));
  year_month_day ymd{day};
  auto tod = sys_time<microseconds>(us) - day;
  auto h = duration_cast<hours>(tod);
  auto m = duration_cast<minutes>(tod - h);
  auto s = duration_cast<seconds>(tod - h - m);
  auto frac = (tod - h - m - s).count();
  fmt::format_to(std::back_inserter(out), "{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:06d}+00",
                 static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                 h.count(), m.count(), s.count(), frac);
}

void AppendDoubleArg(std::string& out, double d) {
  if (std::isnan(d)) out += "NaN";
  else if (std::isinf(d)) out += d > 0 ? "Infinity" : "-Infinity";
  else fmt::format_to(std::back_inserter(out), "{}", d);
}

// The arguments of one statement as libpq takes them. The connection keeps
// one and reuses it, so a statement allocates nothing for its arguments once
// the buffers have grown: numbers, booleans and times are written one after
// another into one text buffer; text and bytes are pointed at where the
// caller's values hold them (those outlive the statement).
class ArgBuffer {
 public:
  base::Status Build(std::span<const Value> args);
  int size() const { return static_cast<int>(values_.size()); }
  const char* const* values() const { return values_.data(); }
  const int* lengths() const { return lengths_.data(); }
  const int* formats() const { return formats_.data(); }

 private:
  static constexpr size_t kInCaller = static_cast<size_t>(-1);

  std::string text_;
  std::vector<size_t> offsets_;  // into text_, or kInCaller
  std::vector<const char*> values_;
  std::vector<int> lengths_;
  std::vector<int> formats_;
};

base::Status ArgBuffer::Build(std::span<const Value> args) {
  size_t n = args.size();
  text_.clear();
  offsets_.assign(n, kInCaller);
  values_.assign(n, nullptr);
  lengths_.assign(n, 0);
  formats_.assign(n, 0);
  for (size_t i = 0; i < n; ++i) {
    const Value& v = args[i];
    size_t len = 0;
    switch (v.kind()) {
      case Value::Kind::kNull:
        continue;
      case Value::Kind::kText:
        if (v.as_text().find('\0') != std::string::npos)
          return base::Fail(base::Errorf("postgres: argument {} holds a NUL byte, which text cannot hold", i + 1));
        values_[i] = v.as_text().c_str();
        len = v.as_text().size();
        break;
      case Value::Kind::kBytes:
        values_[i] = v.as_bytes().data();
        len = v.as_bytes().size();
        formats_[i] = 1;
        break;
      default: {
        // Text format: each value ends with a NUL, as libpq reads it.
        size_t at = text_.size();
        switch (v.kind()) {
          case Value::Kind::kInt:
            fmt::format_to(std::back_inserter(text_), "{}", v.as_int());
            break;
          case Value::Kind::kDouble:
            AppendDoubleArg(text_, v.as_double());
            break;
          case Value::Kind::kBool:
            text_ += v.as_bool() ? '1' : '0';
            break;
          default:
            AppendTimeArg(text_, v.as_time());
            break;
        }
        len = text_.size() - at;
        text_ += '\0';
        offsets_[i] = at;
        break;
      }
    }
    if (len > static_cast<size_t>(std::numeric_limits<int>::max()))
      return base::Fail(base::Errorf("postgres: argument {} is too long", i + 1));
    lengths_[i] = static_cast<int>(len);
  }
  // Pointers into the text only once it has stopped growing.
  for (size_t i = 0; i < n; ++i)
    if (offsets_[i] != kInCaller) values_[i] = text_.data() + offsets_[i];
  return base::Ok();
}

// ---- values in -----------------------------------------------------------------

bool ParseInt64(std::string_view s, int64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

bool Digits(std::string_view s, size_t& pos, size_t n, int64_t& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  pos += n;
  return true;
}

// A timestamp or timestamptz in the ISO output style: "2006-01-02
// 15:04:05[.999999][+hh[:mm[:ss]]][ BC]", or "infinity" / "-infinity".
// Instants base::Time cannot hold read as its first or last instant.
std::optional<base::Time> ParseTimestamp(std::string_view s) {
  using namespace std::chrono;
  if (s == "infinity") return base::Time::max();
  if (s == "-infinity") return base::Time::min();
  bool bc = false;
  if (s.ends_with(" BC")) {
    bc = true;
    s.remove_suffix(3);
  }
  size_t dash = s.find('-');
  if (dash == std::string_view::npos || dash < 4) return std::nullopt;
  int64_t y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  size_t pos = 0;
  if (!Digits(s, pos, dash, y)) return std::nullopt;
  pos = dash + 1;
  if (!Digits(s, pos, 2, mo) || pos >= s.size() || s[pos++] != '-' || !Digits(s, pos, 2, d)) return std::nullopt;
  if (pos >= s.size() || s[pos++] != ' ') return std::nullopt;
  if (!Digits(s, pos, 2, h) || pos >= s.size() || s[pos++] != ':' || !Digits(s, pos, 2, mi) || pos >= s.size() ||
      s[pos++] != ':' || !Digits(s, pos, 2, sec))
    return std::nullopt;
  int64_t micros = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    size_t n = pos - start;
    if (n == 0 || n > 6) return std::nullopt;
    size_t p = start;
    Digits(s, p, n, micros);
    for (size_t i = n; i < 6; ++i) micros *= 10;
  }
  int64_t offset = 0;
  if (pos < s.size()) {
    char sign = s[pos++];
    if (sign != '+' && sign != '-') return std::nullopt;
    int64_t oh = 0, om = 0, os = 0;
    if (!Digits(s, pos, 2, oh)) return std::nullopt;
    if (pos < s.size() && (s[pos++] != ':' || !Digits(s, pos, 2, om))) return std::nullopt;
    if (pos < s.size() && (s[pos++] != ':' || !Digits(s, pos, 2, os))) return std::nullopt;
    if (pos != s.size()) return std::nullopt;
    offset = (oh * 3600 + om * 60 + os) * (sign == '-' ? -1 : 1);
  }
  if (bc) y = 1 - y;  // 1 BC is year 0
  year_month_day ymd{year(static_cast<int>(y)), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 24 || mi > 59 || sec > 60) return std::nullopt;
  __int128 ns = (static_cast<__int128>(sys_days(ymd).time_since_epoch().count()) * 86400 + h * 3600 + mi * 60 +
                 sec - offset) *
                    1'000'000'000 +
                static_cast<__int128>(micros) * 1000;
  if (ns > std::numeric_limits<int64_t>::max()) return base::Time::max();
  if (ns < std::numeric_limits<int64_t>::min()) return base::Time::min();
  return base::Time(base::Duration(static_cast<int64_t>(ns)));
}

std::optional<std::string> DecodeHexBytea(std::string_view s) {
  if (!s.starts_with("\\x") || s.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve((s.size() - 2) / 2);
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 2; i < s.size(); i += 2) {
    int a = nib(s[i]), b = nib(s[i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    out += static_cast<char>(a << 4 | b);
  }
  return out;
}

// ---- connection ----------------------------------------------------------------

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

struct Prepared {
  std::string name;
  std::list<std::string>::iterator lru;
};

class PGRows final : public driver::Rows {
 public:
  explicit PGRows(Result res) : res_(std::move(res)) {
    int n = PQnfields(res_.get());
    cols_.reserve(n);
    types_.reserve(n);
    for (int i = 0; i < n; ++i) {
      cols_.emplace_back(PQfname(res_.get(), i));
      types_.push_back(PQftype(res_.get(), i));
    }
    rows_ = PQntuples(res_.get());
  }
  const std::vector<std::string>& Columns() const override { return cols_; }
  std::optional<size_t> Size() const override { return static_cast<size_t>(rows_); }
  base::Result<bool> Next() override {
    if (!res_ || row_ + 1 >= rows_) {
      row_ = rows_;
      return false;
    }
    ++row_;
    return true;
  }
  base::Status Column(size_t i, Value& out) override;
  void Close() override { res_.reset(); }

 private:
  Result res_;
  std::vector<std::string> cols_;
  std::vector<Oid> types_;
  int rows_ = 0;
  int row_ = -1;
};

base::Status PGRows::Column(size_t i, Value& out) {
  if (!res_ || row_ < 0 || row_ >= rows_) return base::Fail("postgres: no current row");
  if (i >= cols_.size()) return base::Fail(base::Errorf("postgres: no column {}", i));
  int c = static_cast<int>(i);
  if (PQgetisnull(res_.get(), row_, c)) {
    out = Value();
    return base::Ok();
  }
  std::string_view s(PQgetvalue(res_.get(), row_, c), static_cast<size_t>(PQgetlength(res_.get(), row_, c)));
  auto bad = [&]() {
    return base::Fail(base::Errorf("postgres: column {} ({}): cannot read {}", cols_[i], types_[i], base::Quote(s)));
  };
  switch (types_[i]) {
    case kBool:
      out = Value(s == "t");
      return base::Ok();
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid: {
      int64_t v = 0;
      if (!ParseInt64(s, v)) return bad();
      out = Value(v);
      return base::Ok();
    }
    case kNumeric: {
      int64_t v = 0;
      if (ParseInt64(s, v)) {
        out = Value(v);
        return base::Ok();
      }
      [[fallthrough]];
    }
    case kFloat4:
    case kFloat8: {
      std::string tmp(s);
      char* end = nullptr;
      double d = std::strtod(tmp.c_str(), &end);
      if (end != tmp.c_str() + tmp.size()) return bad();
      out = Value(d);
      return base::Ok();
    }
    case kTimestamp:
    case kTimestamptz: {
      auto t = ParseTimestamp(s);
      if (!t) return bad();
      out = Value(*t);
      return base::Ok();
    }
    case kBytea: {
      auto b = DecodeHexBytea(s);
      if (!b) return bad();
      out = Value(Bytes{std::move(*b)});
      return base::Ok();
    }
    case kBpchar:
      // CHAR(n) pads with spaces that PostgreSQL itself holds insignificant
      // (its cast to text drops them).
      out = Value(std::string(base::TrimRight(s, " ")));
      return base::Ok();
    default:
      out = Value(std::string(s));
      return base::Ok();
  }
}

// ---- deadlines ------------------------------------------------------------------

// Cancel requests sent while a statement's deadline passed, each on a
// thread of its own: PQcancel waits until the server closes the cancel
// connection, which a stopped server never does. A few at a time; past
// that the dropped connection is left to end the statement.
std::atomic<int> g_cancels{0};
constexpr int kMaxCancels = 8;

void CancelAside(PGconn* c) {
  if (g_cancels.fetch_add(1) >= kMaxCancels) {
    g_cancels.fetch_sub(1);
    return;
  }
  PGcancel* cancel = PQgetCancel(c);
  if (cancel == nullptr) {
    g_cancels.fetch_sub(1);
    return;
  }
  try {
    std::thread([cancel] {
      char why[256];
      (void)PQcancel(cancel, why, sizeof why);
      PQfreeCancel(cancel);
      g_cancels.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    PQfreeCancel(cancel);
    g_cancels.fetch_sub(1);
  }
}

using Clock = std::chrono::steady_clock;

// Waits for the connection's socket to be ready for events until the
// deadline (Clock::time_point::max(): no deadline); false when it passed.
bool WaitSocket(PGconn* c, short events, Clock::time_point deadline) {
  for (;;) {
    int ms = -1;
    if (deadline != Clock::time_point::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      ms = static_cast<int>(std::min<int64_t>(left, std::numeric_limits<int>::max()));
    }
    pollfd p{PQsocket(c), events, 0};
    if (p.fd < 0) return true;  // libpq reports the lost connection
    int n = ::poll(&p, 1, ms);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;
  }
}

class PGConn final : public driver::Conn {
 public:
  explicit PGConn(PGconn* c) : c_(c) {}
  ~PGConn() override { PQfinish(c_); }

  base::Result<ExecResult> Exec(const base::Context& ctx, std::string_view query,
                                std::span<const Value> args) override;
  base::Result<std::unique_ptr<driver::Rows>> Query(const base::Context& ctx, std::string_view query,
                                                    std::span<const Value> args) override;
  base::Status Begin(const base::Context& ctx, const TxOptions& opts) override;
  base::Status Commit() override;
  base::Status Rollback() override {
    TRY(Simple("ROLLBACK"));
    return base::Ok();
  }
  base::Status Ping(const base::Context& ctx) override {
    TRY(ctx.Err());
    timeout_ = StatementTimeout(ctx);
    Result r = TRY(Finish(PQsendQuery(c_, "")));
    if (PQresultStatus(r.get()) != PGRES_EMPTY_QUERY) return base::Fail(ResultErr(r.get(), c_));
    return base::Ok();
  }
  bool Healthy() const override {
    return !expired_ && PQstatus(c_) == CONNECTION_OK && PQtransactionStatus(c_) == PQTRANS_IDLE;
  }
  bool Lost() const override { return expired_ || PQstatus(c_) == CONNECTION_BAD; }

  // A statement without arguments as a simple query.
  base::Result<Result> Simple(std::string_view q);
  // The deadline of the statements that follow (Commit and Rollback run
  // under the one their transaction began with).
  void SetTimeout(base::Duration d) { timeout_ = d; }

 private:
  static constexpr size_t kCacheSize = 256;

  // Sends what libpq holds of the statement sent (sent: what the PQsend
  // call said) and waits for its results within the deadline: the last
  // one, as PQexec gives it. Past the deadline the statement is cancelled
  // and the connection will not be reused.
  base::Result<Result> Finish(int sent);
  base::Error Expired();
  // Runs a statement through its prepared form; retried once when the
  // server dropped the form or its result shape changed under it (a schema
  // change by another connection) and no transaction is open.
  base::Result<Result> Run(std::string_view query, std::span<const Value> args);
  base::Result<Result> RunOnce(std::string_view query, bool& retry);
  void Forget(std::string_view query);

  PGconn* c_;
  base::Duration timeout_ = DefaultStatementTimeout();
  bool expired_ = false;
  ArgBuffer args_;
  uint64_t next_name_ = 0;
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::unordered_map<std::string, Prepared, Hash, std::equal_to<>> cache_;
  std::list<std::string> lru_;
};

bool Succeeded(const PGresult* r) {
  auto st = PQresultStatus(r);
  return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY;
}

base::Error PGConn::Expired() {
  expired_ = true;
  CancelAside(c_);
  return base::Error("postgres: the database gave no answer within " + base::FormatDuration(timeout_))
      .AlsoIs(kErrStatementTimeout)
      .AlsoIs(kErrUnreachable);
}

base::Result<Result> PGConn::Finish(int sent) {
  if (expired_) return base::Fail(base::Error("postgres: the connection was given up").AlsoIs(kErrUnreachable));
  if (sent == 0) return base::Fail(ResultErr(nullptr, c_));
  Clock::time_point deadline = Clock::time_point::max();
  if (timeout_ > base::Duration::zero()) deadline = Clock::now() + timeout_;
  for (;;) {
    int left = PQflush(c_);
    if (left == 0) break;
    if (left < 0) return base::Fail(ResultErr(nullptr, c_));
    // The server may answer (an error) before it read everything.
    if (!WaitSocket(c_, POLLOUT | POLLIN, deadline)) return base::Fail(Expired());
    if (PQconsumeInput(c_) == 0) break;
  }
  Result last;
  for (;;) {
    while (PQisBusy(c_) != 0) {
      if (!WaitSocket(c_, POLLIN, deadline)) return base::Fail(Expired());
      if (PQconsumeInput(c_) == 0) break;  // PQgetResult tells of it
    }
    PGresult* r = PQgetResult(c_);
    if (r == nullptr) break;
    last.reset(r);
    if (PQstatus(c_) == CONNECTION_BAD) break;
  }
  if (!last) return base::Fail(ResultErr(nullptr, c_));
  return last;
}

base::Result<Result> PGConn::Simple(std::string_view q) {
  std::string text(q);
  Result r = TRY(Finish(PQsendQuery(c_, text.c_str())));
  if (!Succeeded(r.get())) return base::Fail(ResultErr(r.get(), c_));
  return r;
}

void PGConn::Forget(std::string_view query) {
  auto it = cache_.find(query);
  if (it == cache_.end()) return;
  std::string q = "DEALLOCATE " + it->second.name;
  (void)Finish(PQsendQuery(c_, q.c_str()));
  lru_.erase(it->second.lru);
  cache_.erase(it);
}

base::Result<Result> PGConn::RunOnce(std::string_view query, bool& retry) {
  retry = false;
  auto it = cache_.find(query);
  if (it == cache_.end()) {
    if (cache_.size() >= kCacheSize) {
      std::string oldest = lru_.back();
      Forget(oldest);
    }
    std::string name = fmt::format("tavmo_{}", ++next_name_);
    std::string numbered = NumberMarks(query);
    Result prep = TRY(Finish(PQsendPrepare(c_, name.c_str(), numbered.c_str(), 0, nullptr)));
    if (PQresultStatus(prep.get()) != PGRES_COMMAND_OK) return base::Fail(ResultErr(prep.get(), c_));
    lru_.emplace_front(query);
    it = cache_.emplace(lru_.front(), Prepared{std::move(name), lru_.begin()}).first;
  } else {
    lru_.splice(lru_.begin(), lru_, it->second.lru);
  }
  Result r = TRY(Finish(PQsendQueryPrepared(c_, it->second.name.c_str(), args_.size(), args_.values(),
                                            args_.lengths(), args_.formats(), 0)));
  if (Succeeded(r.get())) return r;
  base::Error err = ResultErr(r.get(), c_);
  std::string_view state = StateOf(err);
  // 26000: the prepared statement is gone; 0A000 "cached plan must not
  // change result type": a column it reads was changed.
  if (state == "26000" || (state == "0A000" && err.message().find("cached plan") != std::string::npos)) {
    Forget(query);
    retry = PQtransactionStatus(c_) == PQTRANS_IDLE;
  }
  return base::Fail(err);
}

base::Result<Result> PGConn::Run(std::string_view query, std::span<const Value> args) {
  TRY(args_.Build(args));
  bool retry = false;
  auto r = RunOnce(query, retry);
  if (!r && retry) r = RunOnce(query, retry);
  return r;
}

base::Result<ExecResult> PGConn::Exec(const base::Context& ctx, std::string_view query,
                                      std::span<const Value> args) {
  TRY(ctx.Err());
  timeout_ = StatementTimeout(ctx);
  Result r = args.empty() ? TRY(Simple(QuotedNames(query))) : TRY(Run(query, args));
  ExecResult out;
  int64_t n = 0;
  const char* tuples = PQcmdTuples(r.get());
  out.rows_affected = (tuples && *tuples && ParseInt64(tuples, n)) ? n : 0;
  return out;
}

base::Result<std::unique_ptr<driver::Rows>> PGConn::Query(const base::Context& ctx, std::string_view query,
                                                          std::span<const Value> args) {
  TRY(ctx.Err());
  timeout_ = StatementTimeout(ctx);
  Result r = TRY(Run(query, args));
  return std::unique_ptr<driver::Rows>(std::make_unique<PGRows>(std::move(r)));
}

base::Status PGConn::Begin(const base::Context& ctx, const TxOptions& opts) {
  TRY(ctx.Err());
  timeout_ = StatementTimeout(ctx);
  std::string q = "BEGIN";
  switch (opts.isolation) {
    case IsolationLevel::kDefault:
      break;
    case IsolationLevel::kReadCommitted:
      q += " ISOLATION LEVEL READ COMMITTED";
      break;
    case IsolationLevel::kRepeatableRead:
      q += " ISOLATION LEVEL REPEATABLE READ";
      break;
    case IsolationLevel::kSerializable:
      q += " ISOLATION LEVEL SERIALIZABLE";
      break;
  }
  if (opts.read_only) q += " READ ONLY";
  TRY(Simple(q));
  if (!opts.wait_for_disk && !opts.read_only) {
    if (auto lazy = Simple("SET LOCAL synchronous_commit = off"); !lazy) {
      (void)Simple("ROLLBACK");
      return base::Fail(lazy.error());
    }
  }
  return base::Ok();
}

base::Status PGConn::Commit() {
  Result r = TRY(Simple("COMMIT"));
  // COMMIT of a transaction that an earlier error aborted ends it with a
  // rollback and reports no error of its own.
  if (std::string_view(PQcmdStatus(r.get())) == "ROLLBACK")
    return base::Fail("postgres: commit: the transaction was rolled back after an earlier error in it");
  return base::Ok();
}

// ---- driver --------------------------------------------------------------------

void DropNotice(void*, const char*) {}

// Why a DSN does not parse, without quoting any of it: libpq's messages
// quote the text around the fault, which may be a password.
base::Error DSNError(const char* libpq_msg) {
  std::string_view m = libpq_msg ? libpq_msg : "";
  if (m.starts_with("invalid connection option"))
    return base::Error("postgres: DSN: " + OneLine(m));  // names an option, never a value
  return base::Error(
      "postgres: DSN: not a connection string libpq reads (key=value pairs or a postgres:// URL)");
}

struct ConnInfoDeleter {
  void operator()(PQconninfoOption* o) const { PQconninfoFree(o); }
};

class PGDriver final : public driver::Driver {
 public:
  base::Status CheckDSN(std::string_view dsn) override {
    TRY(ParseDSN(dsn));
    return base::Ok();
  }

  base::Result<std::unique_ptr<driver::Conn>> Open(const base::Context& ctx, std::string_view dsn) override {
    TRY(ctx.Err());
    std::string conninfo(dsn);
    // A server that takes the connection and never answers (stopped, or a
    // dead route) costs at most the statement's deadline, and ten seconds,
    // a try (libpq counts whole seconds, two at least); a DSN's own
    // connect_timeout comes after this one and wins.
    base::Duration limit = StatementTimeout(ctx);
    int64_t secs = 10;
    if (limit > base::Duration::zero())
      secs = std::clamp<int64_t>(std::chrono::ceil<std::chrono::seconds>(limit).count(), 2, 10);
    std::string connect_timeout = std::to_string(secs);
    const char* keys[] = {"connect_timeout", "dbname", "client_encoding", "fallback_application_name", nullptr};
    const char* values[] = {connect_timeout.c_str(), conninfo.c_str(), "UTF8", "tavmo", nullptr};
    PGconn* c = PQconnectdbParams(keys, values, 1);
    if (c == nullptr) return base::Fail("postgres: connect: out of memory");
    auto conn = std::make_unique<PGConn>(c);
    if (PQstatus(c) != CONNECTION_OK)
      return base::Fail(base::Error("postgres: connect: " + OneLine(PQerrorMessage(c))).AlsoIs(kErrUnreachable));
    // Statements are sent and waited for under their deadline (PGConn::Finish).
    if (PQsetnonblocking(c, 1) != 0)
      return base::Fail(base::Error("postgres: connect: " + OneLine(PQerrorMessage(c))));
    conn->SetTimeout(limit);
    PQsetNoticeProcessor(c, DropNotice, nullptr);
    const char* enc = PQparameterStatus(c, "server_encoding");
    if (enc == nullptr || std::string_view(enc) != "UTF8")
      return base::Fail(base::Errorf("postgres: the database's encoding is {}; only UTF8 databases are supported",
                                     enc ? enc : "unknown"));
    const char* tz = PQparameterStatus(c, "TimeZone");
    const char* style = PQparameterStatus(c, "DateStyle");
    bool utc = tz && (std::string_view(tz) == "UTC" || std::string_view(tz) == "Etc/UTC");
    bool iso = style && std::string_view(style).starts_with("ISO");
    if (!utc || !iso) {
      if (auto r = conn->Simple("SET TimeZone = 'UTC'; SET DateStyle = 'ISO, YMD'"); !r)
        return base::Fail(base::Wrap(r.error(), "postgres: connect: set the session's time zone"));
    }
    return std::unique_ptr<driver::Conn>(std::move(conn));
  }
};

}  // namespace

bool IsConstraintError(const base::Error& err) { return StateOf(err).starts_with("23"); }

bool IsDuplicateKey(const base::Error& err) { return StateOf(err) == "23505"; }

namespace {

// One pass of NumberMarks; number false leaves "?" alone. Sets numbered
// when it meets a "$n" mark.
std::string ForPostgres(std::string_view s, bool number, bool& numbered) {
  std::string out;
  out.reserve(s.size() + 16);
  int n = 0;
  size_t i = 0;
  auto copyTo = [&](size_t end) {
    out.append(s.substr(i, end - i));
    i = end;
  };
  while (i < s.size()) {
    char c = s[i];
    if (c == '\'') {
      bool escapes = i > 0 && (s[i - 1] == 'E' || s[i - 1] == 'e') && (i < 2 || !IdentChar(s[i - 2]));
      size_t j = i + 1;
      while (j < s.size()) {
        if (escapes && s[j] == '\\') {
          j += 2;
          continue;
        }
        if (s[j] == '\'') {
          if (j + 1 < s.size() && s[j + 1] == '\'') {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      copyTo(std::min(j + 1, s.size()));
    } else if (c == '"') {
      size_t j = s.find('"', i + 1);
      copyTo(j == std::string_view::npos ? s.size() : j + 1);
    } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
      size_t j = s.find('\n', i);
      copyTo(j == std::string_view::npos ? s.size() : j + 1);
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      size_t j = i + 2;
      int depth = 1;
      while (j < s.size() && depth > 0) {
        if (s[j] == '/' && j + 1 < s.size() && s[j + 1] == '*') {
          ++depth;
          j += 2;
        } else if (s[j] == '*' && j + 1 < s.size() && s[j + 1] == '/') {
          --depth;
          j += 2;
        } else {
          ++j;
        }
      }
      copyTo(j);
    } else if (c == '$' && (i == 0 || !IdentChar(s[i - 1]))) {
      if (i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9') {
        numbered = true;
        if (number) return std::string();
      }
      size_t j = i + 1;
      while (j < s.size() && (TagStart(s[j]) || (j > i + 1 && s[j] >= '0' && s[j] <= '9'))) ++j;
      if (j < s.size() && s[j] == '$') {
        std::string_view tag = s.substr(i, j - i + 1);
        size_t close = s.find(tag, j + 1);
        copyTo(close == std::string_view::npos ? s.size() : close + tag.size());
      } else {
        copyTo(i + 1);
      }
    } else if (c == '`') {
      // A name quoted as MySQL and SQLite take it, quoted as PostgreSQL does.
      size_t j = s.find('`', i + 1);
      if (j == std::string_view::npos) {
        copyTo(s.size());
        continue;
      }
      out += '"';
      for (char ch : s.substr(i + 1, j - i - 1)) {
        if (ch == '"') out += '"';
        out += ch;
      }
      out += '"';
      i = j + 1;
    } else if (c == '?' && number) {
      out += '$';
      out += std::to_string(++n);
      ++i;
    } else {
      // Plain text up to the next character that may start something.
      size_t j = s.find_first_of("'\"-/$?`", i + 1);
      copyTo(j == std::string_view::npos ? s.size() : j);
    }
  }
  return out;
}

}  // namespace

std::string QuotedNames(std::string_view s) {
  bool numbered = false;
  return ForPostgres(s, false, numbered);
}

std::string NumberMarks(std::string_view s) {
  bool numbered = false;
  std::string out = ForPostgres(s, true, numbered);
  if (!numbered) return out;
  return ForPostgres(s, false, numbered);
}

base::Result<Target> ParseDSN(std::string_view dsn) {
  std::string text(dsn);
  char* err = nullptr;
  std::unique_ptr<PQconninfoOption, ConnInfoDeleter> opts(PQconninfoParse(text.c_str(), &err));
  if (!opts) {
    base::Error e = DSNError(err);
    PQfreemem(err);
    return base::Fail(e);
  }
  Target t;
  std::string host, hostaddr;
  for (PQconninfoOption* o = opts.get(); o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    std::string_view k = o->keyword;
    if (k == "host") host = o->val;
    else if (k == "hostaddr") hostaddr = o->val;
    else if (k == "sslmode") t.sslmode = o->val;
  }
  if (host.empty()) {
    if (const char* env = std::getenv("PGHOST")) host = env;
  }
  if (t.sslmode.empty()) {
    if (const char* env = std::getenv("PGSSLMODE")) t.sslmode = env;
  }
  // hostaddr, when given, is where the connection goes.
  const std::string& where = hostaddr.empty() ? host : hostaddr;
  if (!where.empty())
    for (const std::string& h : base::Split(where, ",")) t.hosts.push_back(std::string(base::TrimSpace(h)));
  return t;
}

bool IsLocal(const Target& t) {
  for (const std::string& h : t.hosts) {
    if (h.empty() || h.starts_with('/') || h.starts_with('@') || h == "localhost" || h == "::1" ||
        h.starts_with("127."))
      continue;
    return false;
  }
  return true;
}

bool VerifiesServer(const Target& t) { return t.sslmode == "verify-ca" || t.sslmode == "verify-full"; }

void Register() {
  static std::once_flag once;
  std::call_once(once, [] { (void)driver::Register("postgres", std::make_shared<PGDriver>()); });
}

// ---- listener -----------------------------------------------------------------

struct Listener::Impl {
  std::string dsn;
  std::string channel;
  std::string application_name;
  Handlers handlers;
  int wake = -1;  // an eventfd written once to stop the thread
  std::atomic<bool> stopping{false};
  std::thread thread;

  static constexpr auto kFirstRetry = std::chrono::milliseconds(100);
  static constexpr auto kLastRetry = std::chrono::seconds(2);
  static constexpr auto kQuietFor = std::chrono::seconds(2);
  static constexpr auto kAnswerWithin = std::chrono::seconds(3);

  ~Impl() {
    if (wake >= 0) ::close(wake);
  }

  PGconn* connect() const {
    // Keywords after dbname win over the DSN's own; connect_timeout before
    // it lets a DSN's own value win, as the pool's connections do.
    const char* keys[] = {"connect_timeout", "dbname",        "client_encoding",   "application_name",
                          "keepalives",      "keepalives_idle", "keepalives_interval", "keepalives_count",
                          nullptr};
    const char* values[] = {"10", dsn.c_str(), "UTF8", application_name.c_str(), "1", "5", "2", "2", nullptr};
    PGconn* c = PQconnectdbParams(keys, values, 1);
    if (c != nullptr && PQstatus(c) != CONNECTION_OK) {
      PQfinish(c);
      return nullptr;
    }
    if (c != nullptr) PQsetNoticeProcessor(c, DropNotice, nullptr);
    return c;
  }

  bool listen(PGconn* c) const {
    char* quoted = PQescapeIdentifier(c, channel.data(), channel.size());
    if (quoted == nullptr) return false;
    std::string stmt = std::string("LISTEN ") + quoted;
    PQfreemem(quoted);
    Result r(PQexec(c, stmt.c_str()));
    return PQresultStatus(r.get()) == PGRES_COMMAND_OK;
  }

  // Sleeps for d unless the listener stops first.
  void pause(std::chrono::milliseconds d) const {
    pollfd p{wake, POLLIN, 0};
    (void)::poll(&p, 1, static_cast<int>(d.count()));
  }

  // Hands on the notifications of c until it is lost or the listener stops.
  void serve(PGconn* c) const {
    using Clock = std::chrono::steady_clock;
    const int fd = PQsocket(c);
    if (fd < 0) return;
    Clock::time_point heard = Clock::now(), asked{};
    bool asking = false;
    for (;;) {
      pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      int n = ::poll(p, 2, 500);
      if (stopping.load()) return;
      if (n < 0 && errno != EINTR) return;
      if (n > 0 && (p[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
        if (PQconsumeInput(c) == 0) return;
        while (asking && PQisBusy(c) == 0) {
          PGresult* res = PQgetResult(c);
          if (res == nullptr) {
            asking = false;
            break;
          }
          const ExecStatusType st = PQresultStatus(res);
          PQclear(res);
          if (st == PGRES_FATAL_ERROR) return;
        }
        while (PGnotify* note = PQnotifies(c)) {
          std::string_view payload = note->extra != nullptr ? note->extra : "";
          if (handlers.note) handlers.note(payload);
          PQfreemem(note);
        }
        if (PQstatus(c) != CONNECTION_OK) return;
        heard = Clock::now();
      }
      const auto now = Clock::now();
      if (asking && now - asked > kAnswerWithin) return;
      if (!asking && now - heard > kQuietFor) {
        if (PQsendQuery(c, "SELECT 1") == 0) return;
        asking = true;
        asked = now;
      }
    }
  }

  void run() {
    std::chrono::milliseconds retry = kFirstRetry;
    while (!stopping.load()) {
      PGconn* c = connect();
      if (c != nullptr && listen(c)) {
        retry = kFirstRetry;
        if (handlers.state) handlers.state(true);
        serve(c);
        if (handlers.state) handlers.state(false);
      }
      if (c != nullptr) PQfinish(c);
      if (stopping.load()) return;
      pause(retry);
      retry = std::min<std::chrono::milliseconds>(retry * 2, kLastRetry);
    }
  }
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Listener::~Listener() {
  impl_->stopping.store(true);
  const uint64_t one = 1;
  ssize_t w = ::write(impl_->wake, &one, sizeof one);
  (void)w;
  if (impl_->thread.joinable()) impl_->thread.join();
}

base::Result<std::unique_ptr<Listener>> Listener::Start(const DB& db, std::string channel,
                                                        std::string application_name, Handlers handlers) {
  if (db.DriverName() != "postgres") return base::Fail("postgres: listener: the handle is not a PostgreSQL one");
  if (channel.empty()) return base::Fail("postgres: listener: no channel");
  auto impl = std::make_unique<Impl>();
  impl->dsn = db.ConnectionString();
  impl->channel = std::move(channel);
  impl->application_name = std::move(application_name);
  impl->handlers = std::move(handlers);
  impl->wake = ::eventfd(0, EFD_CLOEXEC);
  if (impl->wake < 0) return base::Fail(base::Errorf("postgres: listener: eventfd: {}", std::strerror(errno)));
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<Listener>(new Listener(std::move(impl)));
}

}  // namespace tavmo::sql::postgres
