#include <charconv>
#include <string>

#include "backends/appdata/appdata.h"
#include "backends/appdata/backend.h"
#include "base/strings.h"

namespace tavmo::appdata {

namespace {

bool KeyByte(char c) { return c >= 0x21 && c <= 0x7E; }

bool KeyBytes(std::string_view s) {
  for (char c : s) {
    if (!KeyByte(c)) return false;
  }
  return true;
}

bool Digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

base::Status CheckApp(std::string_view app) {
  if (app.empty() || app.size() > 32) return base::Fail(ErrBadApp);
  auto lowerOrDigit = [](char c) { return (c >= 'a' && c <= 'z') || Digit(c); };
  if (!lowerOrDigit(app[0])) return base::Fail(ErrBadApp);
  for (char c : app.substr(1)) {
    if (!lowerOrDigit(c) && c != '_' && c != '-') return base::Fail(ErrBadApp);
  }
  return base::Ok();
}

base::Status CheckScope(std::string_view scope) {
  if (scope == "app") return base::Ok();
  if (!scope.starts_with("t:")) return base::Fail(ErrBadScope);
  std::string_view digits = scope.substr(2);
  if (digits.empty() || digits.size() > 19) return base::Fail(ErrBadScope);
  for (char c : digits) {
    if (!Digit(c)) return base::Fail(ErrBadScope);
  }
  return base::Ok();
}

base::Status CheckKey(std::string_view key) {
  if (key.empty() || key.size() > kMaxKeyBytes || !KeyBytes(key)) return base::Fail(ErrBadKey);
  return base::Ok();
}

base::Status CheckValue(std::string_view value) {
  // A NUL is valid UTF-8 but PostgreSQL text cannot hold it: refused on both
  // backends alike, so that an app does not work on one and fail on the other.
  if (value.size() > kMaxValueBytes || !base::ValidUTF8(value) || value.find('\0') != std::string_view::npos) {
    return base::Fail(ErrBadValue);
  }
  return base::Ok();
}

std::string Numbered(std::string_view stmt) {
  std::string out;
  out.reserve(stmt.size() + 16);
  int n = 0;
  for (char c : stmt) {
    if (c == '?') {
      out += '$';
      out += std::to_string(++n);
    } else {
      out += c;
    }
  }
  return out;
}

namespace detail {

Statements Statements::For(bool pg) {
  const std::string rec = pg ? "tavmo_app_data" : "kv";
  const std::string recCond = pg ? "app = ? AND scope = ? AND k = ?" : "scope = ? AND k = ?";
  const std::string use = pg ? "tavmo_app_usage" : "usage";
  const std::string useCond = pg ? "app = ?" : "id = 1";
  const std::string lock = pg ? " FOR UPDATE" : "";
  auto n = [pg](std::string s) { return pg ? Numbered(s) : s; };
  Statements s;
  s.pg = pg;
  if (pg) s.usage_ensure = n("INSERT INTO tavmo_app_usage (app, keys, bytes) VALUES (?, 0, 0) ON CONFLICT (app) DO NOTHING");
  s.usage_lock = n("SELECT keys, bytes FROM " + use + " WHERE " + useCond + lock);
  s.record_lock = n("SELECT v, rev, counter FROM " + rec + " WHERE " + recCond + lock);
  s.update = n("UPDATE " + rec + " SET v = ?, rev = ?, counter = ? WHERE " + recCond);
  s.insert = n("INSERT INTO " + rec + " (" + (pg ? "app, " : "") + "scope, k, v, rev, counter) VALUES (" +
               (pg ? "?, " : "") + "?, ?, ?, ?, ?) ON CONFLICT DO NOTHING");
  s.usage_add = n("UPDATE " + use + " SET keys = keys + ?, bytes = bytes + ? WHERE " + useCond);
  s.delete_read = n("SELECT v, rev FROM " + rec + " WHERE " + recCond + lock);
  s.remove = n("DELETE FROM " + rec + " WHERE " + recCond);
  s.usage_sub = n("UPDATE " + use + " SET keys = keys - 1, bytes = bytes - ? WHERE " + useCond);
  s.get = n("SELECT v, rev, counter FROM " + rec + " WHERE " + recCond);
  for (int gt = 0; gt < 2; ++gt) {
    for (int upper = 0; upper < 2; ++upper) {
      s.list[gt][upper] = n("SELECT k, v, rev, counter FROM " + rec + " WHERE " + (pg ? "app = ? AND " : "") +
                            "scope = ? AND k " + (gt ? ">" : ">=") + " ?" + (upper ? " AND k < ?" : "") +
                            " ORDER BY k LIMIT ?");
    }
  }
  s.usage_read = n("SELECT keys, bytes FROM " + use + " WHERE " + useCond);
  return s;
}

namespace {

// Rolls an unfinished transaction back on every way out.
struct Rollback {
  const sql::Tx& tx;
  ~Rollback() {
    if (tx && !tx.Done()) (void)tx.Rollback();
  }
};

}  // namespace

base::Result<int64_t> Write(const base::Context& ctx, const sql::DB& db, const Statements& s, int64_t maxBytes,
                            std::string_view app, std::string_view scope, std::string_view key, Rule rule,
                            void* arg) {
  sql::Tx tx = TRY(db.Begin(ctx));
  Rollback guard{tx};
  if (s.pg) TRY(tx.Exec(ctx, s.usage_ensure, Args{s}.Figures(app).v));
  int64_t keys = 0, bytes = 0;
  TRY(tx.QueryRow(ctx, s.usage_lock, Args{s}.Figures(app).v).Scan(keys, bytes));
  Current cur;
  bool exists = true;
  if (auto st = tx.QueryRow(ctx, s.record_lock, Args{s}.Record(app, scope, key).v).Scan(cur.Value, cur.Rev, cur.Counter);
      !st) {
    if (!base::Is(st.error(), sql::kErrNoRows)) return base::Fail(st.error());
    exists = false;
  }
  Next next = TRY(rule(exists ? &cur : nullptr, arg));
  const int64_t newValue = static_cast<int64_t>(next.Value.size());
  const int64_t change = exists ? newValue - static_cast<int64_t>(cur.Value.size())
                                : static_cast<int64_t>(key.size()) + newValue;
  const int64_t rev = exists ? cur.Rev + 1 : 1;
  if (change > 0 && bytes + change > Budget(maxBytes)) return base::Fail(ErrSizeLimit);
  if (exists) {
    TRY(tx.Exec(ctx, s.update,
                Args{s}.Add(std::move(next.Value)).Add(rev).Add(next.Counter).Record(app, scope, key).v));
  } else {
    Args a{s};
    if (s.pg) a.Add(std::string(app));
    a.Add(std::string(scope)).Add(std::string(key)).Add(std::move(next.Value)).Add(rev).Add(next.Counter);
    sql::ExecResult r = TRY(tx.Exec(ctx, s.insert, a.v));
    auto n = r.RowsAffected();
    if (!n || *n == 0) return base::Fail(ErrConditionFailed);
  }
  TRY(tx.Exec(ctx, s.usage_add, Args{s}.Add(int64_t{exists ? 0 : 1}).Add(change).Figures(app).v));
  TRY(tx.Commit());
  return rev;
}

base::Result<bool> Delete(const base::Context& ctx, const sql::DB& db, const Statements& s, std::string_view app,
                          std::string_view scope, std::string_view key, int64_t rev) {
  sql::Tx tx = TRY(db.Begin(ctx));
  Rollback guard{tx};
  std::string v;
  int64_t have = 0;
  if (auto st = tx.QueryRow(ctx, s.delete_read, Args{s}.Record(app, scope, key).v).Scan(v, have); !st) {
    if (base::Is(st.error(), sql::kErrNoRows)) return false;
    return base::Fail(st.error());
  }
  if (rev != 0 && rev != have) return base::Fail(ErrConditionFailed);
  TRY(tx.Exec(ctx, s.remove, Args{s}.Record(app, scope, key).v));
  TRY(tx.Exec(ctx, s.usage_sub, Args{s}.Add(static_cast<int64_t>(key.size() + v.size())).Figures(app).v));
  TRY(tx.Commit());
  return true;
}

base::Result<Store::Found> Get(const base::Context& ctx, const sql::DB& db, const Statements& s,
                               std::string_view app, std::string_view scope, std::string_view key) {
  Store::Found out;
  if (auto st = db.QueryRow(ctx, s.get, Args{s}.Record(app, scope, key).v).Scan(out.E.Value, out.E.Rev, out.E.Counter);
      !st) {
    if (base::Is(st.error(), sql::kErrNoRows)) return Store::Found{};
    return base::Fail(st.error());
  }
  out.E.Key = std::string(key);
  out.Found = true;
  return out;
}

base::Result<Page> List(const base::Context& ctx, const sql::DB& db, const Statements& s, std::string_view app,
                        std::string_view scope, std::string_view prefix, std::string_view after, int limit) {
  const int page = limit >= 1 && limit <= kMaxPage ? limit : kDefaultPage;
  const bool gt = after > prefix;
  const bool upper = !prefix.empty();
  Args a{s};
  a.Figures(app).Add(std::string(scope)).Add(std::string(gt ? after : prefix));
  if (upper) a.Add(std::string(prefix) + '\x7F');
  a.Add(int64_t{page} + 1);
  sql::Rows rows = TRY(db.Query(ctx, s.list[gt][upper], a.v));
  Page out;
  out.Entries.reserve(static_cast<size_t>(page) + 1);
  while (rows.Next()) {
    Entry e;
    TRY(rows.Scan(e.Key, e.Value, e.Rev, e.Counter));
    out.Entries.push_back(std::move(e));
  }
  TRY(rows.Err());
  if (out.Entries.size() > static_cast<size_t>(page)) {
    out.Entries.resize(static_cast<size_t>(page));
    out.Next = out.Entries.back().Key;
  }
  return out;
}

base::Result<UsageFigures> ReadUsage(const base::Context& ctx, const sql::DB& db, const Statements& s,
                                     std::string_view app) {
  UsageFigures u;
  if (auto st = db.QueryRow(ctx, s.usage_read, Args{s}.Figures(app).v).Scan(u.Keys, u.Bytes); !st) {
    if (base::Is(st.error(), sql::kErrNoRows)) return UsageFigures{};
    return base::Fail(st.error());
  }
  return u;
}

base::Result<Next> PutRule(const Current* cur, void* arg) {
  auto* p = static_cast<PutArg*>(arg);
  if (cur != nullptr && cur->Counter) return base::Fail(ErrCounterKey);
  if (p->cond.IfAbsent && cur != nullptr) return base::Fail(ErrConditionFailed);
  if (p->cond.IfRev != 0 && (cur == nullptr || cur->Rev != p->cond.IfRev)) return base::Fail(ErrConditionFailed);
  return Next{std::string(p->value), false};
}

base::Result<Next> IncrRule(const Current* cur, void* arg) {
  auto* p = static_cast<IncrArg*>(arg);
  int64_t base = 0;
  if (cur != nullptr) {
    if (!cur->Counter) return base::Fail(ErrCounterKey);
    // A counter is only ever written as a decimal by this store; text that
    // does not read as one counts as 0.
    const char* first = cur->Value.data();
    const char* last = first + cur->Value.size();
    auto [ptr, ec] = std::from_chars(first, last, base);
    if (ec != std::errc() || ptr != last) base = 0;
  }
  int64_t sum = 0;
  if (__builtin_add_overflow(base, p->step, &sum)) return base::Fail(ErrCounterRange);
  p->result = sum;
  return Next{std::to_string(sum), true};
}

base::Status CheckRecord(std::string_view app, std::string_view scope, std::string_view key) {
  TRY(CheckApp(app));
  TRY(CheckScope(scope));
  return CheckKey(key);
}

base::Status CheckList(std::string_view app, std::string_view scope, std::string_view prefix,
                       std::string_view after) {
  TRY(CheckApp(app));
  TRY(CheckScope(scope));
  if (!prefix.empty()) TRY(CheckKey(prefix));
  if (!after.empty()) TRY(CheckKey(after));
  return base::Ok();
}

}  // namespace detail

}  // namespace tavmo::appdata
