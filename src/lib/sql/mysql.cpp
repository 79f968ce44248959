#include "lib/sql/mysql.h"

#include <mysql.h>
#include <ma_pvio.h>
#include <mysqld_error.h>
#include <errmsg.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <limits>
#include <list>
#include <mutex>
#include <unordered_map>

#include "base/strings.h"
#include "base/time.h"
#include "lib/sql/driver.h"
#include "lib/sql/sql.h"

namespace tavmo::sql::mysql {
namespace {

// ---- errors ------------------------------------------------------------------

base::Error ServerErr(unsigned code, const char* state, const char* msg) {
  std::string s = state ? state : "";
  return base::Error(fmt::format("Error {} ({}): {}", code, s, msg ? msg : ""))
      .WithPayload(EngineError{code, std::move(s)});
}
base::Error ConnErr(MYSQL* m) { return ServerErr(mysql_errno(m), mysql_sqlstate(m), mysql_error(m)); }
base::Error StmtErr(MYSQL_STMT* s) {
  return ServerErr(mysql_stmt_errno(s), mysql_stmt_sqlstate(s), mysql_stmt_error(s));
}

bool Broken(unsigned code) {
  return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST || code == CR_CONNECTION_ERROR ||
         code == CR_CONN_HOST_ERROR || code == CR_COMMANDS_OUT_OF_SYNC;
}

// The codes that say the server is not there to answer (gone, never
// reached, shutting down, out of connections) rather than refusing the
// statement.
bool Unreachable(unsigned code) {
  return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST || code == CR_CONNECTION_ERROR ||
         code == CR_CONN_HOST_ERROR || code == CR_UNKNOWN_HOST || code == CR_SERVER_LOST_EXTENDED ||
         code == ER_SERVER_SHUTDOWN || code == ER_CON_COUNT_ERROR;
}

base::Error MarkUnreachable(base::Error e, unsigned code) {
  return Unreachable(code) ? e.AlsoIs(kErrUnreachable) : e;
}

// ---- times ---------------------------------------------------------------------

// A DATETIME outside what base::Time spans (about 1677 to 2262) reads as
// its first or last instant, never wrapped around; the last instant is
// written as the last DATETIME, so that it comes back unchanged.
base::Time FromMySQLTime(const MYSQL_TIME& t, bool local) {
  if (t.year == 0 && t.month == 0 && t.day == 0) return base::kZeroTime;
  using namespace std::chrono;
  std::chrono::sys_seconds secs;
  if (!local) {
    auto d = sys_days(year_month_day(year(static_cast<int>(t.year)), month(t.month == 0 ? 1 : t.month),
                                     day(t.day == 0 ? 1 : t.day)));
    secs = d + hours(t.hour) + minutes(t.minute) + seconds(t.second);
  } else {
    std::tm tm{};
    tm.tm_year = static_cast<int>(t.year) - 1900;
    tm.tm_mon = static_cast<int>(t.month) - 1;
    tm.tm_mday = static_cast<int>(t.day);
    tm.tm_hour = static_cast<int>(t.hour);
    tm.tm_min = static_cast<int>(t.minute);
    tm.tm_sec = static_cast<int>(t.second);
    tm.tm_isdst = -1;
    secs = sys_seconds(seconds(mktime(&tm)));
  }
  __int128 ns = static_cast<__int128>(secs.time_since_epoch().count()) * 1'000'000'000 +
                static_cast<__int128>(t.second_part) * 1000;
  if (ns > std::numeric_limits<int64_t>::max()) return base::Time::max();
  if (ns < std::numeric_limits<int64_t>::min()) return base::Time::min();
  return base::Time(base::Duration(static_cast<int64_t>(ns)));
}

MYSQL_TIME ToMySQLTime(base::Time t, bool local) {
  using namespace std::chrono;
  if (t == base::Time::max() || t == base::Time::min()) {
    MYSQL_TIME edge{};
    bool last = t == base::Time::max();
    edge.year = last ? 9999 : 1000;
    edge.month = last ? 12 : 1;
    edge.day = last ? 31 : 1;
    edge.hour = last ? 23 : 0;
    edge.minute = edge.second = last ? 59 : 0;
    edge.second_part = last ? 999999 : 0;
    edge.time_type = MYSQL_TIMESTAMP_DATETIME;
    return edge;
  }
  auto since = t.time_since_epoch();
  auto secs = floor<seconds>(since);
  auto micros = duration_cast<microseconds>(since - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  if (local) localtime_r(&tt, &tm);
  else gmtime_r(&tt, &tm);
  MYSQL_TIME out{};
  out.year = static_cast<unsigned>(tm.tm_year + 1900);
  out.month = static_cast<unsigned>(tm.tm_mon + 1);
  out.day = static_cast<unsigned>(tm.tm_mday);
  out.hour = static_cast<unsigned>(tm.tm_hour);
  out.minute = static_cast<unsigned>(tm.tm_min);
  out.second = static_cast<unsigned>(tm.tm_sec);
  out.second_part = static_cast<unsigned long>(micros);
  out.time_type = MYSQL_TIMESTAMP_DATETIME;
  return out;
}

std::string TimeText(const MYSQL_TIME& t, enum_field_types type) {
  if (type == MYSQL_TYPE_DATE)
    return fmt::format("{:04}-{:02}-{:02}", t.year, t.month, t.day);
  std::string s = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour, t.minute,
                              t.second);
  if (t.second_part != 0) s += fmt::format(".{:06}", t.second_part);
  return s;
}

// ---- DSN -----------------------------------------------------------------------

bool NetWord(std::string_view s) {
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// Whether text is "[net[(addr)]]/dbname[?...]" and, if so, its parts.
bool AddressPart(std::string_view text, DSN& out, size_t base_pos) {
  size_t slash;
  auto open = text.find('(');
  auto first_slash = text.find('/');
  if (open != std::string_view::npos && (first_slash == std::string_view::npos || open < first_slash)) {
    auto close = text.find(')', open);
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != '/') return false;
    if (!NetWord(text.substr(0, open))) return false;
    out.net = std::string(text.substr(0, open));
    out.addr = std::string(text.substr(open + 1, close - open - 1));
    slash = close + 1;
  } else {
    if (first_slash == std::string_view::npos || !NetWord(text.substr(0, first_slash))) return false;
    if (first_slash > 0) out.net = std::string(text.substr(0, first_slash));
    slash = first_slash;
  }
  std::string_view rest = text.substr(slash + 1);
  auto q = rest.find('?');
  std::string_view db = rest.substr(0, q);
  if (db.find('/') != std::string_view::npos) return false;
  out.dbname = std::string(db);
  if (q != std::string_view::npos) out.params_pos = base_pos + slash + 1 + q + 1;
  return true;
}

bool VarName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// A session variable's value as SET takes it: a quoted text (quotes inside
// refused) or a plain word or number.
bool VarValue(std::string_view v) {
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') {
    std::string_view in = v.substr(1, v.size() - 2);
    return in.find('\'') == std::string_view::npos && in.find('\\') == std::string_view::npos;
  }
  if (v.empty()) return false;
  for (char c : v)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
          c == '+' || c == '-'))
      return false;
  return true;
}

base::Result<bool> BoolParam(std::string_view key, std::string_view v) {
  if (v == "true" || v == "1") return true;
  if (v == "false" || v == "0") return false;
  return base::Fail(base::Errorf("mysql: DSN: {} takes true or false, not {}", key, base::Quote(v)));
}

// ---- statements ----------------------------------------------------------------

// Result buffers of one prepared statement's columns.
struct ColumnBuf {
  enum_field_types type;
  bool is_unsigned = false;
  bool binary = false;
  int64_t i = 0;
  double d = 0;
  MYSQL_TIME t{};
  std::string s;
  unsigned long length = 0;
  my_bool is_null = 0;
  my_bool error = 0;
};

class MySQLConn;

struct CachedStmt {
  MYSQL_STMT* stmt = nullptr;
  bool busy = false;
  std::list<std::string>::iterator lru;
};

class MySQLRows final : public driver::Rows {
 public:
  MySQLRows(MySQLConn* conn, MYSQL_STMT* stmt, CachedStmt* cached, bool parse_time, bool local)
      : conn_(conn), stmt_(stmt), cached_(cached), parse_time_(parse_time), local_(local) {}
  ~MySQLRows() override { Close(); }

  base::Status Init();
  const std::vector<std::string>& Columns() const override { return cols_; }
  base::Result<bool> Next() override;
  base::Status Column(size_t i, Value& out) override;
  void Close() override;

 private:
  MySQLConn* conn_;
  MYSQL_STMT* stmt_;
  CachedStmt* cached_;
  bool parse_time_;
  bool local_;
  std::vector<std::string> cols_;
  std::vector<ColumnBuf> bufs_;
  std::vector<MYSQL_BIND> binds_;
  bool done_ = false;
};

class MySQLConn final : public driver::Conn {
 public:
  MySQLConn(MYSQL* m, DSN dsn) : m_(m), dsn_(std::move(dsn)) {}
  ~MySQLConn() override {
    for (auto& [_, e] : cache_) mysql_stmt_close(e.stmt);
    mysql_close(m_);
  }

  base::Result<ExecResult> Exec(const base::Context& ctx, std::string_view query,
                                std::span<const Value> args) override;
  base::Result<std::unique_ptr<driver::Rows>> Query(const base::Context& ctx, std::string_view query,
                                                    std::span<const Value> args) override;
  base::Status Begin(const base::Context& ctx, const TxOptions& opts) override;
  base::Status Commit() override {
    Deadline();
    return Simple("COMMIT");
  }
  base::Status Rollback() override {
    Deadline();
    return Simple("ROLLBACK");
  }
  base::Status Ping(const base::Context& ctx) override {
    TRY(ctx.Err());
    Deadline(ctx);
    if (mysql_ping(m_) != 0) return base::Fail(Fail(ConnErr(m_), mysql_errno(m_)));
    return base::Ok();
  }
  // The deadline of the statements that follow, ctx's (see
  // StatementTimeout), unless the DSN sets the connection's own timeouts:
  // the client library's read and write timeouts of the connection, which
  // end a wait for the server and break the connection.
  void Deadline(const base::Context& ctx) {
    timeout_ = StatementTimeout(ctx);
    Deadline();
  }
  void Deadline() {
    started_ = std::chrono::steady_clock::now();
    if (dsn_.read_timeout > base::Duration::zero() || m_->net.pvio == nullptr) return;
    int ms = -1;
    if (timeout_ > base::Duration::zero())
      ms = static_cast<int>(std::clamp<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(timeout_).count(), 1,
                                                std::numeric_limits<int>::max()));
    m_->net.pvio->timeout[PVIO_READ_TIMEOUT] = ms;
    if (dsn_.write_timeout <= base::Duration::zero()) m_->net.pvio->timeout[PVIO_WRITE_TIMEOUT] = ms;
  }
  bool Healthy() const override { return !broken_ && (m_->server_status & SERVER_STATUS_IN_TRANS) == 0; }
  bool Lost() const override { return broken_; }

  void Release(MYSQL_STMT* stmt, CachedStmt* cached) {
    mysql_stmt_free_result(stmt);
    if (cached == nullptr) {
      mysql_stmt_close(stmt);
      return;
    }
    cached->busy = false;
  }
  base::Error Fail(base::Error e, unsigned code) {
    if (!Broken(code)) return MarkUnreachable(std::move(e), code);
    broken_ = true;
    // The connection broke when the deadline had passed: the server left
    // the statement unanswered.
    if (timeout_ > base::Duration::zero() && std::chrono::steady_clock::now() - started_ >= timeout_) {
      e = base::Wrap(std::move(e), "mysql: the database gave no answer within " + base::FormatDuration(timeout_))
              .AlsoIs(kErrStatementTimeout)
              .AlsoIs(kErrUnreachable);
    }
    return MarkUnreachable(std::move(e), code);
  }

 private:
  static constexpr size_t kCacheSize = 64;

  base::Status Simple(const char* q) {
    if (mysql_real_query(m_, q, std::strlen(q)) != 0) return base::Fail(Fail(ConnErr(m_), mysql_errno(m_)));
    return base::Ok();
  }
  base::Result<std::pair<MYSQL_STMT*, CachedStmt*>> Prepare(std::string_view query);
  base::Status BindAndRun(MYSQL_STMT* stmt, std::span<const Value> args);

  MYSQL* m_;
  DSN dsn_;
  bool broken_ = false;
  base::Duration timeout_ = DefaultStatementTimeout();
  std::chrono::steady_clock::time_point started_;
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::unordered_map<std::string, CachedStmt, Hash, std::equal_to<>> cache_;
  std::list<std::string> lru_;
  friend class MySQLRows;
};

base::Result<std::pair<MYSQL_STMT*, CachedStmt*>> MySQLConn::Prepare(std::string_view query) {
  auto it = cache_.find(query);
  if (it != cache_.end() && !it->second.busy) {
    it->second.busy = true;
    lru_.splice(lru_.begin(), lru_, it->second.lru);
    return std::pair{it->second.stmt, &it->second};
  }
  MYSQL_STMT* stmt = mysql_stmt_init(m_);
  if (stmt == nullptr) return base::Fail(Fail(ConnErr(m_), mysql_errno(m_)));
  if (mysql_stmt_prepare(stmt, query.data(), query.size()) != 0) {
    unsigned code = mysql_stmt_errno(stmt);
    base::Error e = StmtErr(stmt);
    mysql_stmt_close(stmt);
    return base::Fail(Fail(e, code));
  }
  my_bool update_max = 1;
  mysql_stmt_attr_set(stmt, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max);
  if (it != cache_.end()) return std::pair{stmt, static_cast<CachedStmt*>(nullptr)};
  if (cache_.size() >= kCacheSize) {
    for (auto l = lru_.rbegin(); l != lru_.rend(); ++l) {
      auto e = cache_.find(*l);
      if (!e->second.busy) {
        mysql_stmt_close(e->second.stmt);
        cache_.erase(e);
        lru_.erase(std::next(l).base());
        break;
      }
    }
  }
  if (cache_.size() >= kCacheSize) return std::pair{stmt, static_cast<CachedStmt*>(nullptr)};
  lru_.push_front(std::string(query));
  auto [ins, _] = cache_.emplace(lru_.front(), CachedStmt{stmt, true, lru_.begin()});
  return std::pair{stmt, &ins->second};
}

base::Status MySQLConn::BindAndRun(MYSQL_STMT* stmt, std::span<const Value> args) {
  unsigned long n = mysql_stmt_param_count(stmt);
  if (n != args.size())
    return base::Fail(base::Errorf("mysql: statement takes {} arguments, got {}", n, args.size()));
  std::vector<MYSQL_BIND> binds(n);
  std::vector<int64_t> ints(n);
  std::vector<double> doubles(n);
  std::vector<signed char> bools(n);
  std::vector<MYSQL_TIME> times(n);
  std::vector<unsigned long> lengths(n);
  for (size_t i = 0; i < n; ++i) {
    const Value& v = args[i];
    MYSQL_BIND& b = binds[i];
    switch (v.kind()) {
      case Value::Kind::kNull:
        b.buffer_type = MYSQL_TYPE_NULL;
        break;
      case Value::Kind::kInt:
        ints[i] = v.as_int();
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
        break;
      case Value::Kind::kDouble:
        doubles[i] = v.as_double();
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &doubles[i];
        break;
      case Value::Kind::kText:
      case Value::Kind::kBytes: {
        const std::string& s = v.kind() == Value::Kind::kText ? v.as_text() : v.as_bytes();
        b.buffer_type = v.kind() == Value::Kind::kText ? MYSQL_TYPE_STRING : MYSQL_TYPE_BLOB;
        b.buffer = const_cast<char*>(s.data());
        lengths[i] = s.size();
        b.buffer_length = s.size();
        b.length = &lengths[i];
        break;
      }
      case Value::Kind::kBool:
        bools[i] = v.as_bool() ? 1 : 0;
        b.buffer_type = MYSQL_TYPE_TINY;
        b.buffer = &bools[i];
        break;
      case Value::Kind::kTime:
        times[i] = ToMySQLTime(v.as_time(), dsn_.local_time);
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &times[i];
        break;
    }
  }
  if (n > 0 && mysql_stmt_bind_param(stmt, binds.data()) != 0)
    return base::Fail(Fail(StmtErr(stmt), mysql_stmt_errno(stmt)));
  if (mysql_stmt_execute(stmt) != 0) return base::Fail(Fail(StmtErr(stmt), mysql_stmt_errno(stmt)));
  return base::Ok();
}

base::Result<ExecResult> MySQLConn::Exec(const base::Context& ctx, std::string_view query,
                                         std::span<const Value> args) {
  TRY(ctx.Err());
  Deadline(ctx);
  ExecResult res;
  if (args.empty()) {
    // No arguments: the text protocol, which also takes statements that
    // cannot be prepared.
    if (mysql_real_query(m_, query.data(), query.size()) != 0) return base::Fail(Fail(ConnErr(m_), mysql_errno(m_)));
    if (mysql_field_count(m_) > 0) {
      MYSQL_RES* r = mysql_store_result(m_);
      if (r == nullptr) return base::Fail(Fail(ConnErr(m_), mysql_errno(m_)));
      mysql_free_result(r);
      res.rows_affected = 0;
    } else {
      res.rows_affected = static_cast<int64_t>(mysql_affected_rows(m_));
    }
    res.last_insert_id = static_cast<int64_t>(mysql_insert_id(m_));
    return res;
  }
  auto [stmt, cached] = TRY(Prepare(query));
  if (auto st = BindAndRun(stmt, args); !st) {
    Release(stmt, cached);
    return base::Fail(st.error());
  }
  if (mysql_stmt_field_count(stmt) > 0) {
    if (mysql_stmt_store_result(stmt) != 0) {
      base::Error e = Fail(StmtErr(stmt), mysql_stmt_errno(stmt));
      Release(stmt, cached);
      return base::Fail(e);
    }
    res.rows_affected = 0;
  } else {
    res.rows_affected = static_cast<int64_t>(mysql_stmt_affected_rows(stmt));
  }
  res.last_insert_id = static_cast<int64_t>(mysql_stmt_insert_id(stmt));
  Release(stmt, cached);
  return res;
}

base::Result<std::unique_ptr<driver::Rows>> MySQLConn::Query(const base::Context& ctx, std::string_view query,
                                                             std::span<const Value> args) {
  TRY(ctx.Err());
  Deadline(ctx);
  auto [stmt, cached] = TRY(Prepare(query));
  if (auto st = BindAndRun(stmt, args); !st) {
    Release(stmt, cached);
    return base::Fail(st.error());
  }
  auto rows = std::make_unique<MySQLRows>(this, stmt, cached, dsn_.parse_time, dsn_.local_time);
  TRY(rows->Init());
  return std::unique_ptr<driver::Rows>(std::move(rows));
}

base::Status MySQLConn::Begin(const base::Context& ctx, const TxOptions& opts) {
  TRY(ctx.Err());
  Deadline(ctx);
  switch (opts.isolation) {
    case IsolationLevel::kDefault:
      break;
    case IsolationLevel::kReadCommitted:
      TRY(Simple("SET TRANSACTION ISOLATION LEVEL READ COMMITTED"));
      break;
    case IsolationLevel::kRepeatableRead:
      TRY(Simple("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ"));
      break;
    case IsolationLevel::kSerializable:
      TRY(Simple("SET TRANSACTION ISOLATION LEVEL SERIALIZABLE"));
      break;
  }
  return Simple(opts.read_only ? "START TRANSACTION READ ONLY" : "START TRANSACTION");
}

// ---- rows ----------------------------------------------------------------------

base::Status MySQLRows::Init() {
  if (mysql_stmt_store_result(stmt_) != 0) {
    base::Error e = conn_->Fail(StmtErr(stmt_), mysql_stmt_errno(stmt_));
    Close();
    return base::Fail(e);
  }
  MYSQL_RES* meta = mysql_stmt_result_metadata(stmt_);
  if (meta == nullptr) {
    done_ = true;  // a statement without a result set
    return base::Ok();
  }
  unsigned n = mysql_num_fields(meta);
  MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  cols_.reserve(n);
  bufs_.resize(n);
  binds_.assign(n, MYSQL_BIND{});
  for (unsigned i = 0; i < n; ++i) {
    const MYSQL_FIELD& f = fields[i];
    cols_.emplace_back(f.name ? f.name : "");
    ColumnBuf& c = bufs_[i];
    MYSQL_BIND& b = binds_[i];
    c.type = f.type;
    c.is_unsigned = (f.flags & UNSIGNED_FLAG) != 0;
    b.is_null = &c.is_null;
    b.length = &c.length;
    b.error = &c.error;
    switch (f.type) {
      case MYSQL_TYPE_TINY:
      case MYSQL_TYPE_SHORT:
      case MYSQL_TYPE_INT24:
      case MYSQL_TYPE_LONG:
      case MYSQL_TYPE_LONGLONG:
      case MYSQL_TYPE_YEAR:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &c.i;
        b.is_unsigned = c.is_unsigned;
        break;
      case MYSQL_TYPE_FLOAT:
      case MYSQL_TYPE_DOUBLE:
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &c.d;
        break;
      case MYSQL_TYPE_DATETIME:
      case MYSQL_TYPE_TIMESTAMP:
      case MYSQL_TYPE_DATE:
        b.buffer_type = f.type;
        b.buffer = &c.t;
        break;
      case MYSQL_TYPE_NULL:
        b.buffer_type = MYSQL_TYPE_NULL;
        break;
      default:
        c.binary = f.charsetnr == 63 &&
                   (f.type == MYSQL_TYPE_BLOB || f.type == MYSQL_TYPE_TINY_BLOB || f.type == MYSQL_TYPE_MEDIUM_BLOB ||
                    f.type == MYSQL_TYPE_LONG_BLOB || f.type == MYSQL_TYPE_VAR_STRING ||
                    f.type == MYSQL_TYPE_STRING || f.type == MYSQL_TYPE_BIT);
        c.s.resize(f.max_length > 0 ? f.max_length : 1);
        b.buffer_type = c.binary ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
        b.buffer = c.s.data();
        b.buffer_length = c.s.size();
        break;
    }
  }
  mysql_free_result(meta);
  if (n > 0 && mysql_stmt_bind_result(stmt_, binds_.data()) != 0) {
    base::Error e = StmtErr(stmt_);
    Close();
    return base::Fail(e);
  }
  return base::Ok();
}

base::Result<bool> MySQLRows::Next() {
  if (stmt_ == nullptr || done_) return false;
  int rc = mysql_stmt_fetch(stmt_);
  if (rc == MYSQL_NO_DATA) {
    done_ = true;
    return false;
  }
  if (rc == MYSQL_DATA_TRUNCATED) {
    // max_length covers every stored row; refetch any column that grew.
    for (size_t i = 0; i < bufs_.size(); ++i) {
      ColumnBuf& c = bufs_[i];
      if (!c.error || c.is_null) continue;
      if (binds_[i].buffer_type != MYSQL_TYPE_STRING && binds_[i].buffer_type != MYSQL_TYPE_BLOB)
        return base::Fail(base::Errorf("mysql: column {} does not fit its buffer", cols_[i]));
      c.s.resize(c.length);
      MYSQL_BIND b = binds_[i];
      b.buffer = c.s.data();
      b.buffer_length = c.s.size();
      if (mysql_stmt_fetch_column(stmt_, &b, static_cast<unsigned>(i), 0) != 0)
        return base::Fail(StmtErr(stmt_));
      binds_[i].buffer = c.s.data();
      binds_[i].buffer_length = c.s.size();
      if (mysql_stmt_bind_result(stmt_, binds_.data()) != 0) return base::Fail(StmtErr(stmt_));
    }
    return true;
  }
  if (rc != 0) {
    done_ = true;
    return base::Fail(conn_->Fail(StmtErr(stmt_), mysql_stmt_errno(stmt_)));
  }
  return true;
}

base::Status MySQLRows::Column(size_t i, Value& out) {
  if (i >= bufs_.size()) return base::Fail(base::Errorf("mysql: no column {}", i));
  const ColumnBuf& c = bufs_[i];
  if (c.is_null || binds_[i].buffer_type == MYSQL_TYPE_NULL) {
    out = Value();
    return base::Ok();
  }
  switch (binds_[i].buffer_type) {
    case MYSQL_TYPE_LONGLONG:
      out = Value(c.i);
      break;
    case MYSQL_TYPE_DOUBLE:
      out = Value(c.d);
      break;
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_DATE:
      if (parse_time_) out = Value(FromMySQLTime(c.t, local_));
      else out = Value(TimeText(c.t, c.type));
      break;
    case MYSQL_TYPE_BLOB:
      out = Value(Bytes{std::string(c.s.data(), std::min<size_t>(c.length, c.s.size()))});
      break;
    default:
      out = Value(std::string(c.s.data(), std::min<size_t>(c.length, c.s.size())));
      break;
  }
  return base::Ok();
}

void MySQLRows::Close() {
  if (stmt_ == nullptr) return;
  conn_->Release(stmt_, cached_);
  stmt_ = nullptr;
}

// ---- driver --------------------------------------------------------------------

std::once_flag g_library_once;

class MySQLDriver final : public driver::Driver {
 public:
  base::Status CheckDSN(std::string_view dsn) override {
    TRY(ParseDSN(dsn));
    return base::Ok();
  }

  base::Result<std::unique_ptr<driver::Conn>> Open(const base::Context& ctx, std::string_view dsn_text) override {
    TRY(ctx.Err());
    DSN dsn = TRY(ParseDSN(dsn_text));
    std::call_once(g_library_once, [] { mysql_library_init(0, nullptr, nullptr); });
    MYSQL* m = mysql_init(nullptr);
    if (m == nullptr) return base::Fail("mysql: out of memory");
    auto secs = [](base::Duration d) {
      return static_cast<unsigned>(std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(d).count()));
    };
    // A server that takes the connection and never answers (stopped, or a
    // dead route) costs at most the statement's deadline, and ten seconds,
    // a try, as on PostgreSQL; the DSN's own timeout wins.
    const base::Duration limit = StatementTimeout(ctx);
    {
      unsigned t = limit > base::Duration::zero() ? std::min(10u, secs(limit)) : 10;
      if (dsn.timeout > base::Duration::zero()) t = secs(dsn.timeout);
      mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &t);
    }
    // Read and write timeouts from the start, so that the connection
    // waits for the server under one; each statement then sets its own
    // deadline (MySQLConn::Deadline) unless the DSN gives these.
    {
      unsigned t = dsn.read_timeout > base::Duration::zero()
                       ? secs(dsn.read_timeout)
                       : secs(limit > base::Duration::zero() ? limit : kLongStatementTimeout);
      mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &t);
    }
    {
      unsigned t = dsn.write_timeout > base::Duration::zero()
                       ? secs(dsn.write_timeout)
                       : secs(limit > base::Duration::zero() ? limit : kLongStatementTimeout);
      mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &t);
    }
    mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, dsn.charset.c_str());
    if (dsn.tls) {
      my_bool on = 1;
      mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &on);
      mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
    } else {
      my_bool off = 0;
      mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &off);
    }
    std::string host = "127.0.0.1", socket;
    unsigned port = 3306;
    if (dsn.net == "unix") {
      socket = dsn.addr;
      host = "localhost";
    } else if (!dsn.addr.empty()) {
      std::string_view a = dsn.addr;
      auto colon = a.rfind(':');
      if (colon != std::string_view::npos && a.find(']') != std::string_view::npos && colon < a.find(']'))
        colon = std::string_view::npos;
      host = std::string(a.substr(0, colon));
      if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
      if (colon != std::string_view::npos) {
        std::string_view ps = a.substr(colon + 1);
        unsigned p = 0;
        auto [end, ec] = std::from_chars(ps.data(), ps.data() + ps.size(), p);
        if (ec != std::errc() || end != ps.data() + ps.size() || p == 0 || p > 65535) {
          mysql_close(m);
          return base::Fail(base::Errorf("mysql: DSN: bad port in {}", base::Quote(dsn.addr)));
        }
        port = p;
      }
    }
    if (mysql_real_connect(m, host.c_str(), dsn.user.c_str(), dsn.password.c_str(),
                           dsn.dbname.empty() ? nullptr : dsn.dbname.c_str(), port,
                           socket.empty() ? nullptr : socket.c_str(), 0) == nullptr) {
      base::Error e = MarkUnreachable(ConnErr(m), mysql_errno(m));
      mysql_close(m);
      return base::Fail(e);
    }
    auto conn = std::make_unique<MySQLConn>(m, dsn);
    conn->Deadline(ctx);
    for (const auto& [name, value] : dsn.vars) {
      std::string q = "SET " + name + " = " + value;
      if (mysql_real_query(m, q.data(), q.size()) != 0)
        return base::Fail(base::Wrapf(ConnErr(m), "mysql: SET {}", name));
    }
    return std::unique_ptr<driver::Conn>(std::move(conn));
  }
};

}  // namespace

bool IsConstraintError(const base::Error& err) {
  const EngineError* e = base::As<EngineError>(err);
  if (e == nullptr) return false;
  switch (e->code) {
    case ER_DUP_ENTRY:
    case ER_DUP_ENTRY_WITH_KEY_NAME:
    case ER_NO_REFERENCED_ROW:
    case ER_ROW_IS_REFERENCED:
    case ER_NO_REFERENCED_ROW_2:
    case ER_ROW_IS_REFERENCED_2:
    case ER_BAD_NULL_ERROR:
    case ER_CONSTRAINT_FAILED:
      return true;
    default:
      return false;
  }
}

bool IsDuplicateKey(const base::Error& err) {
  const EngineError* e = base::As<EngineError>(err);
  return e != nullptr && (e->code == ER_DUP_ENTRY || e->code == ER_DUP_ENTRY_WITH_KEY_NAME);
}

base::Result<DSN> ParseDSN(std::string_view dsn) {
  if (dsn.empty()) return base::Fail("mysql: DSN: empty");
  DSN out;
  // The user part ends at the last "@" after which the address part
  // follows, so a password may hold "@", "/", "?" and "=".
  bool found = false;
  for (size_t at = dsn.rfind('@'); at != std::string_view::npos; at = at == 0 ? std::string_view::npos
                                                                              : dsn.rfind('@', at - 1)) {
    DSN probe;
    if (AddressPart(dsn.substr(at + 1), probe, at + 1)) {
      std::string_view userinfo = dsn.substr(0, at);
      auto colon = userinfo.find(':');
      probe.user = std::string(userinfo.substr(0, colon));
      if (colon != std::string_view::npos) probe.password = std::string(userinfo.substr(colon + 1));
      out = std::move(probe);
      found = true;
      break;
    }
  }
  if (!found) {
    if (!AddressPart(dsn, out, 0))
      return base::Fail("mysql: DSN: not of the form [user[:password]@][net[(addr)]]/dbname[?params]");
  }
  if (out.net != "tcp" && out.net != "unix")
    return base::Fail(base::Errorf("mysql: DSN: unknown network {}", base::Quote(out.net)));
  if (out.params_pos == std::string::npos) return out;
  std::string_view params = dsn.substr(out.params_pos);
  size_t start = 0;
  while (start < params.size()) {
    size_t amp = params.find('&', start);
    std::string_view item = params.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    start = amp == std::string_view::npos ? params.size() : amp + 1;
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos)
      return base::Fail(base::Errorf("mysql: DSN: parameter {} has no value", base::Quote(item)));
    std::string_view key = item.substr(0, eq);
    auto value = base::QueryUnescape(item.substr(eq + 1));
    if (!value) return base::Fail(base::Errorf("mysql: DSN: bad escape in {}", key));
    const std::string& v = *value;
    if (key == "parseTime") {
      out.parse_time = TRY(BoolParam(key, v));
    } else if (key == "loc") {
      if (v == "UTC") out.local_time = false;
      else if (v == "Local") out.local_time = true;
      else return base::Fail(base::Errorf("mysql: DSN: loc takes UTC or Local, not {}", base::Quote(v)));
    } else if (key == "timeout" || key == "readTimeout" || key == "writeTimeout") {
      auto d = base::ParseDuration(v);
      if (!d) return base::Fail(base::Errorf("mysql: DSN: {}: {}", key, d.error().message()));
      (key == "timeout" ? out.timeout : key == "readTimeout" ? out.read_timeout : out.write_timeout) = *d;
    } else if (key == "charset") {
      if (!VarName(v)) return base::Fail(base::Errorf("mysql: DSN: bad charset {}", base::Quote(v)));
      out.charset = v;
    } else if (key == "tls") {
      out.tls = TRY(BoolParam(key, v));
    } else {
      if (!VarName(key)) return base::Fail(base::Errorf("mysql: DSN: bad parameter name {}", base::Quote(key)));
      if (!VarValue(v))
        return base::Fail(base::Errorf("mysql: DSN: {}: a value is a quoted text or a plain word", key));
      out.vars.emplace_back(std::string(key), v);
    }
  }
  return out;
}

void Register() {
  static std::once_flag once;
  std::call_once(once, [] { (void)driver::Register("mysql", std::make_shared<MySQLDriver>()); });
}

}  // namespace tavmo::sql::mysql
