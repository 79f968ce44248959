#include "lib/sql/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <list>
#include <mutex>
#include <unordered_map>

#include "base/strings.h"
#include "lib/sql/driver.h"
#include "lib/sql/sql.h"

namespace tavmo::sql::sqlite {
namespace {

// ---- scalar functions --------------------------------------------------------

struct FunctionDef {
  std::string name;
  int nargs;
  std::shared_ptr<ScalarFunction> fn;
  bool deterministic;
};

std::mutex& functions_mu() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}
std::vector<FunctionDef>& functions() {
  static auto* v = new std::vector<FunctionDef>();
  return *v;
}

Value FromSQLite(sqlite3_value* v) {
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER:
      return Value(static_cast<int64_t>(sqlite3_value_int64(v)));
    case SQLITE_FLOAT:
      return Value(sqlite3_value_double(v));
    case SQLITE_TEXT: {
      auto p = reinterpret_cast<const char*>(sqlite3_value_text(v));
      return Value(std::string(p ? p : "", static_cast<size_t>(sqlite3_value_bytes(v))));
    }
    case SQLITE_BLOB: {
      auto p = static_cast<const char*>(sqlite3_value_blob(v));
      return Value(Bytes{std::string(p ? p : "", static_cast<size_t>(sqlite3_value_bytes(v)))});
    }
    default:
      return Value();
  }
}

void CallFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  auto* fn = static_cast<ScalarFunction*>(sqlite3_user_data(ctx));
  std::vector<Value> args;
  args.reserve(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i) args.push_back(FromSQLite(argv[i]));
  base::Result<Value> r = [&]() -> base::Result<Value> {
    try {
      return (*fn)(args);
    } catch (const std::exception& e) {
      return base::Fail(base::Errorf("function threw: {}", e.what()));
    }
  }();
  if (!r) {
    const std::string& m = r.error().message();
    sqlite3_result_error(ctx, m.data(), static_cast<int>(m.size()));
    return;
  }
  const Value& v = *r;
  switch (v.kind()) {
    case Value::Kind::kNull:
      sqlite3_result_null(ctx);
      break;
    case Value::Kind::kInt:
      sqlite3_result_int64(ctx, v.as_int());
      break;
    case Value::Kind::kDouble:
      sqlite3_result_double(ctx, v.as_double());
      break;
    case Value::Kind::kText:
      sqlite3_result_text64(ctx, v.as_text().data(), v.as_text().size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    case Value::Kind::kBytes:
      sqlite3_result_blob64(ctx, v.as_bytes().data(), v.as_bytes().size(), SQLITE_TRANSIENT);
      break;
    case Value::Kind::kBool:
      sqlite3_result_int(ctx, v.as_bool() ? 1 : 0);
      break;
    case Value::Kind::kTime: {
      std::string t = FormatTimeText(v.as_time());
      sqlite3_result_text64(ctx, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    }
  }
}

// ---- errors ------------------------------------------------------------------

base::Error EngineErr(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  int ext = db ? sqlite3_extended_errcode(db) : rc;
  return base::Error(msg ? msg : sqlite3_errstr(rc)).WithPayload(EngineError{rc & 0xff, ext});
}

// ---- DSN ---------------------------------------------------------------------

bool PragmaChar(char c, bool name) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (c >= '0' && c <= '9')) return true;
  return !name && (c == '-' || c == '.' || c == '+');
}

// ---- connection --------------------------------------------------------------

class SQLiteRows;

class SQLiteConn final : public driver::Conn {
 public:
  SQLiteConn(sqlite3* db, DSN dsn, std::vector<std::shared_ptr<ScalarFunction>> fns)
      : db_(db), dsn_(std::move(dsn)), fns_(std::move(fns)), read_only_(sqlite3_db_readonly(db, "main") == 1) {}
  ~SQLiteConn() override {
    for (auto& [_, e] : cache_) sqlite3_finalize(e.stmt);
    for (sqlite3_stmt* st : kept_) sqlite3_finalize(st);
    sqlite3_close_v2(db_);
  }

  base::Result<ExecResult> Exec(const base::Context& ctx, std::string_view query,
                                std::span<const Value> args) override;
  base::Result<std::unique_ptr<driver::Rows>> Query(const base::Context& ctx, std::string_view query,
                                                    std::span<const Value> args) override;
  base::Status Begin(const base::Context& ctx, const TxOptions& opts) override;
  base::Status Commit() override {
    base::Status st = Kept(kCommit);
    RestoreSync();
    return st;
  }
  base::Status Rollback() override {
    base::Status st = sqlite3_get_autocommit(db_) ? base::Ok()  // the engine already rolled back
                                                  : Kept(kRollback);
    RestoreSync();
    return st;
  }
  base::Status Ping(const base::Context& ctx) override {
    TRY(ctx.Err());
    return Simple("SELECT 1");
  }
  // A connection handed back inside an open transaction (a caller ran
  // BEGIN by hand) must not be reused.
  bool Healthy() const override { return sqlite3_get_autocommit(db_) != 0; }
  // The pager's counter: it moves on this connection's own commits, and
  // when a read begins after another connection (or process) committed.
  base::Result<uint64_t> DataVersion() override {
    unsigned int v = 0;
    int rc = sqlite3_file_control(db_, "main", SQLITE_FCNTL_DATA_VERSION, &v);
    if (rc != SQLITE_OK) return base::Fail(base::Errorf("sqlite: data version: {}", sqlite3_errstr(rc)));
    return uint64_t{v};
  }
  // A statement kept for it alone: no cache lookup, binding or rows.
  base::Result<uint64_t> ReadDataVersion(const base::Context& ctx) override {
    TRY(ctx.Err());
    // Inside a read already begun (open rows, a transaction) no new read
    // would begin: the version would prove nothing.
    if (sqlite3_txn_state(db_, "main") != SQLITE_TXN_NONE)
      return base::Fail("sqlite: data version: a read or transaction is open on the connection");
    TRY(Kept(kDataVersion));
    return DataVersion();
  }

  sqlite3* db() const { return db_; }

  // Statement cache: one prepared statement per text, reused while free.
  struct CacheEntry {
    sqlite3_stmt* stmt = nullptr;
    bool busy = false;
    std::list<std::string>::iterator lru;
    std::shared_ptr<const std::vector<std::string>> columns;  // filled on first query
    int columns_prepared = -1;  // the statement's re-prepare count when they were read
  };
  void ReleaseStmt(sqlite3_stmt* stmt, CacheEntry* entry);

 private:
  friend class SQLiteRows;
  static constexpr size_t kCacheSize = 64;

  // The statements every transaction runs (and the data version's),
  // prepared once per connection: a text parsed again at each BEGIN and
  // COMMIT is most of their cost.
  enum keptStmt : size_t {
    kBegin,
    kBeginImmediate,
    kBeginExclusive,
    kCommit,
    kRollback,
    kJournalMode,
    kSynchronous,
    kSyncNormal,
    kSyncFull,
    kSyncExtra,
    kDataVersion,  // see ReadDataVersion
    kKeptCount
  };
  static constexpr const char* kKeptText[kKeptCount] = {
      "BEGIN",          "BEGIN IMMEDIATE",    "BEGIN EXCLUSIVE",         "COMMIT",
      "ROLLBACK",       "PRAGMA journal_mode", "PRAGMA synchronous",     "PRAGMA synchronous=NORMAL",
      "PRAGMA synchronous=FULL", "PRAGMA synchronous=EXTRA", "PRAGMA data_version"};
  // The kept statement k, prepared on first use (nullptr when it cannot
  // be: *rc holds why).
  sqlite3_stmt* keptHandle(keptStmt k, int* rc) {
    *rc = SQLITE_OK;
    if (kept_[k] == nullptr) *rc = sqlite3_prepare_v3(db_, kKeptText[k], -1, SQLITE_PREPARE_PERSISTENT, &kept_[k], nullptr);
    return kept_[k];
  }
  // Runs kept statement k to its end, as Simple runs a text.
  base::Status Kept(keptStmt k) {
    int rc = SQLITE_OK;
    sqlite3_stmt* st = keptHandle(k, &rc);
    if (st == nullptr) return base::Fail(EngineErr(db_, rc));
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) {
      base::Error e = EngineErr(db_, rc);
      sqlite3_reset(st);
      return base::Fail(e);
    }
    sqlite3_reset(st);
    return base::Ok();
  }
  // The first column of the first row kept statement k answers, as text
  // ("" when it answers none).
  std::string keptText(keptStmt k) {
    int rc = SQLITE_OK;
    sqlite3_stmt* st = keptHandle(k, &rc);
    if (st == nullptr) return "";
    std::string v;
    if (sqlite3_step(st) == SQLITE_ROW) {
      if (const unsigned char* t = sqlite3_column_text(st, 0)) v = reinterpret_cast<const char*>(t);
    }
    sqlite3_reset(st);
    return v;
  }
  // Lowers synchronous to NORMAL for the transaction about to begin, in
  // WAL mode only (there its commit writes the log without syncing it and
  // the next synced commit covers it; in the other journal modes NORMAL
  // would not keep the database whole across a power loss).
  void LowerSync() {
    if (sqlite3_get_autocommit(db_) == 0) return;  // inside a transaction the pragma does nothing
    if (sqlite3_stricmp(keptText(kJournalMode).c_str(), "wal") != 0) return;
    std::string level = keptText(kSynchronous);
    if (level.empty()) return;
    int n = std::atoi(level.c_str());
    if (n <= 1) return;  // OFF or NORMAL already
    if (Kept(kSyncNormal)) restore_sync_ = n;
  }
  void RestoreSync() {
    if (restore_sync_ < 0) return;
    int level = restore_sync_;
    restore_sync_ = -1;
    (void)Kept(level >= 3 ? kSyncExtra : kSyncFull);
  }

  base::Status Simple(const char* sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
      base::Error e = EngineErr(db_, rc);
      sqlite3_free(err);
      return base::Fail(e);
    }
    return base::Ok();
  }
  // Prepares the first statement of text; *tail receives the rest.
  base::Result<sqlite3_stmt*> Prepare(std::string_view text, std::string_view* tail, CacheEntry** entry);
  // Binds the statement's parameters from args. copy: the engine keeps its
  // own copies of text and blobs (for statements stepped after the call
  // returns); otherwise it reads the caller's, which must live until the
  // statement is released.
  base::Status Bind(sqlite3_stmt* stmt, std::span<const Value> args, size_t* used, bool copy);

  sqlite3* db_;
  DSN dsn_;
  std::vector<std::shared_ptr<ScalarFunction>> fns_;
  bool read_only_;  // opened read-only ("mode=ro")
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::unordered_map<std::string, CacheEntry, Hash, std::equal_to<>> cache_;
  std::list<std::string> lru_;  // front: most recent
  // The entry used last: a statement run again and again skips the hash.
  std::pair<const std::string, CacheEntry>* last_ = nullptr;
  std::array<sqlite3_stmt*, kKeptCount> kept_{};  // see Kept
  int restore_sync_ = -1;          // the synchronous level a transaction that does not wait for the disk lowered
};

bool OnlySpace(std::string_view s) {
  // Blank text and comments only.
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ';') {
      ++i;
    } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
      while (i < s.size() && s[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      auto end = s.find("*/", i + 2);
      if (end == std::string_view::npos) return true;
      i = end + 2;
    } else {
      return false;
    }
  }
  return true;
}

base::Result<sqlite3_stmt*> SQLiteConn::Prepare(std::string_view text, std::string_view* tail,
                                                CacheEntry** entry) {
  *entry = nullptr;
  if (last_ != nullptr && !last_->second.busy && last_->first == text) {
    last_->second.busy = true;
    *entry = &last_->second;
    *tail = {};
    return last_->second.stmt;
  }
  auto it = cache_.find(text);
  if (it != cache_.end() && !it->second.busy) {
    it->second.busy = true;
    lru_.splice(lru_.begin(), lru_, it->second.lru);
    *entry = &it->second;
    last_ = &*it;
    *tail = {};
    return it->second.stmt;
  }
  sqlite3_stmt* stmt = nullptr;
  const char* rest = nullptr;
  int rc = sqlite3_prepare_v3(db_, text.data(), static_cast<int>(text.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                              &rest);
  if (rc != SQLITE_OK) return base::Fail(EngineErr(db_, rc));
  *tail = std::string_view(rest, static_cast<size_t>(text.data() + text.size() - rest));
  if (stmt != nullptr && OnlySpace(*tail) && it == cache_.end()) {
    if (cache_.size() >= kCacheSize) {
      // Evict the least recent free statement.
      for (auto l = lru_.rbegin(); l != lru_.rend(); ++l) {
        auto e = cache_.find(*l);
        if (!e->second.busy) {
          sqlite3_finalize(e->second.stmt);
          if (last_ == &*e) last_ = nullptr;
          cache_.erase(e);
          lru_.erase(std::next(l).base());
          break;
        }
      }
    }
    if (cache_.size() < kCacheSize) {
      lru_.push_front(std::string(text));
      auto [ins, _] = cache_.emplace(lru_.front(), CacheEntry{stmt, true, lru_.begin(), nullptr});
      *entry = &ins->second;
      last_ = &*ins;
    }
  }
  return stmt;
}

void SQLiteConn::ReleaseStmt(sqlite3_stmt* stmt, CacheEntry* entry) {
  if (entry == nullptr) {
    sqlite3_finalize(stmt);
    return;
  }
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  entry->busy = false;
}

base::Status SQLiteConn::Bind(sqlite3_stmt* stmt, std::span<const Value> args, size_t* used, bool copy) {
  auto keep = copy ? SQLITE_TRANSIENT : SQLITE_STATIC;
  int n = sqlite3_bind_parameter_count(stmt);
  if (static_cast<size_t>(n) > args.size())
    return base::Fail(base::Errorf("sqlite: statement needs {} arguments, got {}", n, args.size()));
  for (int i = 0; i < n; ++i) {
    const Value& v = args[static_cast<size_t>(i)];
    int rc = SQLITE_OK;
    switch (v.kind()) {
      case Value::Kind::kNull:
        rc = sqlite3_bind_null(stmt, i + 1);
        break;
      case Value::Kind::kInt:
        rc = sqlite3_bind_int64(stmt, i + 1, v.as_int());
        break;
      case Value::Kind::kDouble:
        rc = sqlite3_bind_double(stmt, i + 1, v.as_double());
        break;
      case Value::Kind::kText:
        rc = sqlite3_bind_text64(stmt, i + 1, v.as_text().data(), v.as_text().size(), keep, SQLITE_UTF8);
        break;
      case Value::Kind::kBytes:
        rc = sqlite3_bind_blob64(stmt, i + 1, v.as_bytes().data(), v.as_bytes().size(), keep);
        break;
      case Value::Kind::kBool:
        rc = sqlite3_bind_int(stmt, i + 1, v.as_bool() ? 1 : 0);
        break;
      case Value::Kind::kTime: {
        std::string t = FormatTimeText(v.as_time());
        rc = sqlite3_bind_text64(stmt, i + 1, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      }
    }
    if (rc != SQLITE_OK) return base::Fail(EngineErr(db_, rc));
  }
  *used = static_cast<size_t>(n);
  return base::Ok();
}

base::Result<ExecResult> SQLiteConn::Exec(const base::Context& ctx, std::string_view query,
                                          std::span<const Value> args) {
  TRY(ctx.Err());
  ExecResult res;
  std::string_view rest = query;
  size_t consumed = 0;
  int64_t changes = 0;
  while (!OnlySpace(rest)) {
    std::string_view tail;
    CacheEntry* cached = nullptr;
    sqlite3_stmt* stmt = TRY(Prepare(rest, &tail, &cached));
    if (stmt == nullptr) {  // only a comment
      rest = tail;
      continue;
    }
    size_t used = 0;
    // Every step runs before this call returns: the arguments are read in
    // place, not copied (ReleaseStmt clears the bindings).
    if (auto st = Bind(stmt, args.subspan(consumed), &used, false); !st) {
      ReleaseStmt(stmt, cached);
      return base::Fail(st.error());
    }
    consumed += used;
    if (OnlySpace(tail) && consumed != args.size()) {
      ReleaseStmt(stmt, cached);
      return base::Fail(base::Errorf("sqlite: statement takes {} arguments, got {}", consumed, args.size()));
    }
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) {
      base::Error e = EngineErr(db_, rc);
      ReleaseStmt(stmt, cached);
      return base::Fail(e);
    }
    if (sqlite3_stmt_readonly(stmt) == 0) changes = sqlite3_changes64(db_);
    ReleaseStmt(stmt, cached);
    rest = tail;
  }
  if (consumed != args.size())
    return base::Fail(base::Errorf("sqlite: statement takes {} arguments, got {}", consumed, args.size()));
  res.rows_affected = changes;
  res.last_insert_id = sqlite3_last_insert_rowid(db_);
  return res;
}

class SQLiteRows final : public driver::Rows {
 public:
  SQLiteRows(SQLiteConn* conn, sqlite3_stmt* stmt, SQLiteConn::CacheEntry* cached)
      : conn_(conn), stmt_(stmt), cached_(cached) {
    // Only a step prepares a statement again, and the names read after the
    // first step go back to the cache: until then the cached names are the
    // statement's.
    if (cached != nullptr) {
      cols_ = cached->columns;
      cols_prepared_ = cached->columns_prepared;
    }
    if (!cols_) RefreshColumns();
  }

  const std::vector<std::string>& Columns() const override { return *cols_; }

  base::Result<bool> Next() override {
    if (stmt_ == nullptr || done_) return false;
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) {
      // The first step may have prepared the statement again after a
      // schema change ("SELECT *" gaining a column).
      if (!stepped_) RefreshColumns();
      stepped_ = true;
      return true;
    }
    done_ = true;
    if (rc == SQLITE_DONE) return false;
    return base::Fail(EngineErr(conn_->db(), rc));
  }

  base::Status Column(size_t i, Value& out) override {
    int c = static_cast<int>(i);
    switch (sqlite3_column_type(stmt_, c)) {
      case SQLITE_INTEGER:
        out = Value(static_cast<int64_t>(sqlite3_column_int64(stmt_, c)));
        break;
      case SQLITE_FLOAT:
        out = Value(sqlite3_column_double(stmt_, c));
        break;
      case SQLITE_TEXT: {
        auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, c));
        out = Value(std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt_, c))));
        break;
      }
      case SQLITE_BLOB: {
        auto p = static_cast<const char*>(sqlite3_column_blob(stmt_, c));
        out = Value(Bytes{std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt_, c)))});
        break;
      }
      default:
        out = Value();
    }
    return base::Ok();
  }

  void Close() override {
    if (stmt_ == nullptr) return;
    conn_->ReleaseStmt(stmt_, cached_);
    stmt_ = nullptr;
  }

 private:
  SQLiteConn* conn_;
  sqlite3_stmt* stmt_;
  // Makes cols_ the statement's current column names (reusing the cached
  // list while it still matches). Names change only when SQLite prepares
  // the statement again, which its re-prepare count tells.
  void RefreshColumns() {
    const int prepared = sqlite3_stmt_status(stmt_, SQLITE_STMTSTATUS_REPREPARE, 0);
    if (cols_ && cols_prepared_ == prepared) return;
    cols_prepared_ = prepared;
    if (cached_ != nullptr) cached_->columns_prepared = prepared;
    int n = sqlite3_column_count(stmt_);
    bool same = cols_ && cols_->size() == static_cast<size_t>(n);
    for (int i = 0; same && i < n; ++i) {
      const char* name = sqlite3_column_name(stmt_, i);
      same = (*cols_)[static_cast<size_t>(i)] == (name ? name : "");
    }
    if (same) return;
    auto cols = std::make_shared<std::vector<std::string>>();
    cols->reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(stmt_, i);
      cols->emplace_back(name ? name : "");
    }
    cols_ = std::move(cols);
    if (cached_ != nullptr) cached_->columns = cols_;
  }

  SQLiteConn::CacheEntry* cached_;
  bool done_ = false;
  bool stepped_ = false;
  std::shared_ptr<const std::vector<std::string>> cols_;
  int cols_prepared_ = -1;
};

base::Result<std::unique_ptr<driver::Rows>> SQLiteConn::Query(const base::Context& ctx, std::string_view query,
                                                              std::span<const Value> args) {
  TRY(ctx.Err());
  std::string_view tail;
  CacheEntry* cached = nullptr;
  sqlite3_stmt* stmt = TRY(Prepare(query, &tail, &cached));
  if (stmt == nullptr) return base::Fail("sqlite: query holds no statement");
  if (!OnlySpace(tail)) {
    ReleaseStmt(stmt, cached);
    return base::Fail("sqlite: a query takes one statement");
  }
  // Told before the first step, so the caller can take it elsewhere.
  if (read_only_ && sqlite3_stmt_readonly(stmt) == 0) {
    ReleaseStmt(stmt, cached);
    return base::Fail(kErrNotReadOnly);
  }
  size_t used = 0;
  if (auto st = Bind(stmt, args, &used, true); !st) {
    ReleaseStmt(stmt, cached);
    return base::Fail(st.error());
  }
  if (used != args.size()) {
    ReleaseStmt(stmt, cached);
    return base::Fail(base::Errorf("sqlite: statement takes {} arguments, got {}", used, args.size()));
  }
  return std::unique_ptr<driver::Rows>(std::make_unique<SQLiteRows>(this, stmt, cached));
}

base::Status SQLiteConn::Begin(const base::Context& ctx, const TxOptions& opts) {
  TRY(ctx.Err());
  if (opts.isolation != IsolationLevel::kDefault && opts.isolation != IsolationLevel::kSerializable)
    return base::Fail("sqlite: isolation level not supported");
  if (!opts.wait_for_disk) LowerSync();
  base::Status st = dsn_.txlock == "immediate"   ? Kept(kBeginImmediate)
                    : dsn_.txlock == "exclusive" ? Kept(kBeginExclusive)
                                                 : Kept(kBegin);
  if (!st) RestoreSync();
  return st;
}

// ---- driver ------------------------------------------------------------------

class SQLiteDriver final : public driver::Driver {
 public:
  base::Status CheckDSN(std::string_view dsn) override {
    TRY(ParseDSN(dsn));
    return base::Ok();
  }

  base::Result<std::unique_ptr<driver::Conn>> Open(const base::Context& ctx, std::string_view dsn) override {
    TRY(ctx.Err());
    DSN parsed = TRY(ParseDSN(dsn));
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(parsed.uri.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
      base::Error e = EngineErr(db, rc);
      sqlite3_close_v2(db);
      return base::Fail(e);
    }
    sqlite3_extended_result_codes(db, 1);
    std::vector<std::shared_ptr<ScalarFunction>> fns;
    {
      std::lock_guard lock(functions_mu());
      for (const auto& f : functions()) {
        int flags = SQLITE_UTF8 | (f.deterministic ? SQLITE_DETERMINISTIC : 0);
        rc = sqlite3_create_function_v2(db, f.name.c_str(), f.nargs, flags, f.fn.get(), &CallFunction, nullptr,
                                        nullptr, nullptr);
        if (rc != SQLITE_OK) {
          base::Error e = base::Wrapf(EngineErr(db, rc), "sqlite: register function {}", f.name);
          sqlite3_close_v2(db);
          return base::Fail(e);
        }
        fns.push_back(f.fn);
      }
    }
    auto conn = std::make_unique<SQLiteConn>(db, parsed, std::move(fns));
    for (const auto& p : parsed.pragmas) {
      std::string stmt = "PRAGMA " + p;
      char* err = nullptr;
      rc = sqlite3_exec(db, stmt.c_str(), nullptr, nullptr, &err);
      if (rc != SQLITE_OK) {
        base::Error e = base::Wrapf(EngineErr(db, rc), "sqlite: {}", stmt);
        sqlite3_free(err);
        return base::Fail(e);
      }
    }
    return std::unique_ptr<driver::Conn>(std::move(conn));
  }
};

}  // namespace

bool IsConstraintError(const base::Error& err) {
  const EngineError* e = base::As<EngineError>(err);
  return e != nullptr && e->code == SQLITE_CONSTRAINT;
}

void RegisterFunction(std::string name, int nargs, ScalarFunction fn, bool deterministic) {
  std::lock_guard lock(functions_mu());
  auto& v = functions();
  auto shared = std::make_shared<ScalarFunction>(std::move(fn));
  for (auto& f : v) {
    if (f.name == name && f.nargs == nargs) {
      f.fn = std::move(shared);
      f.deterministic = deterministic;
      return;
    }
  }
  v.push_back(FunctionDef{std::move(name), nargs, std::move(shared), deterministic});
}

base::Result<DSN> ParseDSN(std::string_view dsn) {
  if (dsn.empty()) return base::Fail("sqlite: empty DSN");
  DSN out;
  std::string_view path = dsn, query;
  if (auto q = dsn.find('?'); q != std::string_view::npos) {
    path = dsn.substr(0, q);
    query = dsn.substr(q + 1);
  }
  std::string uri;
  if (path.starts_with("file:")) {
    uri = std::string(path);
  } else {
    uri = "file:";
    for (char c : path) {
      if (c == '%') uri += "%25";
      else if (c == '?') uri += "%3f";
      else if (c == '#') uri += "%23";
      else uri += c;
    }
  }
  std::string passthrough;
  size_t start = 0;
  while (start <= query.size() && !query.empty()) {
    size_t amp = query.find('&', start);
    std::string_view item = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    start = amp == std::string_view::npos ? query.size() + 1 : amp + 1;
    if (item.empty()) continue;
    auto eq = item.find('=');
    std::string_view key = item.substr(0, eq);
    std::string_view raw = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
    if (!key.starts_with("_")) {
      if (!passthrough.empty()) passthrough += '&';
      passthrough += item;
      continue;
    }
    auto value = base::QueryUnescape(raw);
    if (!value) return base::Fail(base::Errorf("sqlite: DSN: bad escape in {}", key));
    if (key == "_pragma") {
      // name(value) or name
      std::string_view v = *value;
      std::string name, arg;
      auto open = v.find('(');
      if (open == std::string_view::npos) {
        name = std::string(v);
      } else {
        if (!v.ends_with(')')) return base::Fail(base::Errorf("sqlite: DSN: malformed _pragma \"{}\"", v));
        name = std::string(v.substr(0, open));
        arg = std::string(v.substr(open + 1, v.size() - open - 2));
      }
      bool ok = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return PragmaChar(c, true); }) &&
                std::all_of(arg.begin(), arg.end(), [](char c) { return PragmaChar(c, false); });
      if (!ok) return base::Fail(base::Errorf("sqlite: DSN: malformed _pragma \"{}\"", v));
      out.pragmas.push_back(arg.empty() ? name : name + "=" + arg);
    } else if (key == "_txlock") {
      if (*value != "deferred" && *value != "immediate" && *value != "exclusive")
        return base::Fail(base::Errorf("sqlite: DSN: unknown _txlock \"{}\"", *value));
      out.txlock = *value;
    } else {
      return base::Fail(base::Errorf("sqlite: DSN: unknown parameter {}", key));
    }
  }
  if (!passthrough.empty()) uri += "?" + passthrough;
  out.uri = std::move(uri);
  return out;
}

void Register() {
  static std::once_flag once;
  std::call_once(once, [] {
    // No allocation statistics (nothing reads them): each of SQLite's
    // allocations then skips a process-wide mutex. Only possible before
    // SQLite initialises; later it changes nothing.
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    (void)driver::Register("sqlite3", std::make_shared<SQLiteDriver>());
  });
}

}  // namespace tavmo::sql::sqlite
