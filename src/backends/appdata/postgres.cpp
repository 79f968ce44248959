#include <cctype>
#include <string>

#include "backends/appdata/appdata.h"
#include "backends/appdata/backend.h"
#include "lib/sql/sql.h"

namespace tavmo::appdata {

namespace {

constexpr int kPoolConns = 16;

constexpr std::string_view kSharedTables[] = {
    "CREATE TABLE IF NOT EXISTS tavmo_app_data (app TEXT NOT NULL, scope TEXT NOT NULL, "
    "k TEXT COLLATE \"C\" NOT NULL, v TEXT NOT NULL, rev BIGINT NOT NULL, counter BOOLEAN NOT NULL DEFAULT FALSE, "
    "PRIMARY KEY (app, scope, k))",
    "CREATE TABLE IF NOT EXISTS tavmo_app_usage (app TEXT PRIMARY KEY, keys BIGINT NOT NULL, bytes BIGINT NOT NULL)",
};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes decoded; a malformed one stays as written.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = Hex(s[i + 1]), lo = Hex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

struct Target {
  std::string host, port = "5432", db;
};

// A postgres:// or postgresql:// URL: its host name (without the port or
// the user), its port, and its path without one leading "/".
bool FromURL(std::string_view dsn, Target& t) {
  auto colon = dsn.find("://");
  if (colon == std::string_view::npos) return false;
  std::string scheme = Lower(dsn.substr(0, colon));
  if (scheme != "postgres" && scheme != "postgresql") return false;
  std::string_view rest = dsn.substr(colon + 3);
  if (auto end = rest.find_first_of("?#"); end != std::string_view::npos) rest = rest.substr(0, end);
  std::string_view authority = rest, path;
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    authority = rest.substr(0, slash);
    path = rest.substr(slash + 1);
  }
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (after.starts_with(':')) port = after.substr(1);
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  t.host = Unescape(host);
  if (!port.empty()) t.port = std::string(port);
  t.db = Unescape(path);
  return true;
}

// White-space separated name=value fields, a later one overriding an
// earlier one; values as they stand.
void FromFields(std::string_view dsn, Target& t) {
  size_t i = 0;
  while (i < dsn.size()) {
    while (i < dsn.size() && std::isspace(static_cast<unsigned char>(dsn[i]))) ++i;
    size_t start = i;
    while (i < dsn.size() && !std::isspace(static_cast<unsigned char>(dsn[i]))) ++i;
    std::string_view field = dsn.substr(start, i - start);
    auto eq = field.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = field.substr(0, eq), value = field.substr(eq + 1);
    if (name == "host") t.host = std::string(value);
    else if (name == "port") t.port = std::string(value);
    else if (name == "dbname") t.db = std::string(value);
  }
}

class PostgresStore final : public Store {
 public:
  PostgresStore(sql::DB db, int64_t maxBytes)
      : db_(std::move(db)), maxBytes_(maxBytes), stmts_(detail::Statements::For(true)) {}
  ~PostgresStore() override { (void)db_.Close(); }

  base::Status Close() override { return db_.Close(); }

  base::Result<bool> Delete(const base::Context& ctx, std::string_view app, std::string_view scope,
                            std::string_view key, int64_t rev) override {
    TRY(detail::CheckRecord(app, scope, key));
    return detail::Delete(ctx, db_, stmts_, app, scope, key, rev);
  }

  std::string Driver() const override { return "postgres"; }

  base::Status Drop(const base::Context& ctx, std::string_view app) override {
    TRY(CheckApp(app));
    sql::Tx tx = TRY(db_.Begin(ctx));
    auto rollback = [&](base::Error e) -> base::Status {
      (void)tx.Rollback();
      return base::Fail(std::move(e));
    };
    if (auto r = tx.Exec(ctx, "DELETE FROM tavmo_app_data WHERE app = $1", std::string(app)); !r) {
      return rollback(r.error());
    }
    if (auto r = tx.Exec(ctx, "DELETE FROM tavmo_app_usage WHERE app = $1", std::string(app)); !r) {
      return rollback(r.error());
    }
    return tx.Commit();
  }

  base::Result<Found> Get(const base::Context& ctx, std::string_view app, std::string_view scope,
                          std::string_view key) override {
    TRY(detail::CheckRecord(app, scope, key));
    return detail::Get(ctx, db_, stmts_, app, scope, key);
  }

  base::Result<int64_t> Incr(const base::Context& ctx, std::string_view app, std::string_view scope,
                             std::string_view key, int64_t step) override {
    TRY(detail::CheckRecord(app, scope, key));
    detail::IncrArg arg{step};
    TRY(detail::Write(ctx, db_, stmts_, maxBytes_, app, scope, key, &detail::IncrRule, &arg));
    return arg.result;
  }

  base::Result<Page> List(const base::Context& ctx, std::string_view app, std::string_view scope,
                          std::string_view prefix, std::string_view after, int limit) override {
    TRY(detail::CheckList(app, scope, prefix, after));
    return detail::List(ctx, db_, stmts_, app, scope, prefix, after, limit);
  }

  bool NodeLocal() const override { return false; }

  base::Result<int64_t> Put(const base::Context& ctx, std::string_view app, std::string_view scope,
                            std::string_view key, std::string_view value, Cond cond) override {
    TRY(detail::CheckRecord(app, scope, key));
    TRY(CheckValue(value));
    detail::PutArg arg{value, cond};
    return detail::Write(ctx, db_, stmts_, maxBytes_, app, scope, key, &detail::PutRule, &arg);
  }

  base::Result<UsageFigures> Usage(const base::Context& ctx, std::string_view app) override {
    TRY(CheckApp(app));
    return detail::ReadUsage(ctx, db_, stmts_, app);
  }

 private:
  sql::DB db_;
  const int64_t maxBytes_;
  const detail::Statements stmts_;
};

}  // namespace

std::string PostgresTarget(std::string_view dsn) {
  dsn = Trim(dsn);
  Target t;
  if (!FromURL(dsn, t)) {
    t = Target{};
    FromFields(dsn, t);
  }
  if (t.host.empty() || t.db.empty()) return "";
  return Lower(t.host) + ":" + t.port + "/" + t.db;
}

bool SameDatabase(std::string_view a, std::string_view b) {
  if (Trim(a).empty() || Trim(b).empty()) return false;
  std::string ta = PostgresTarget(a);
  return !ta.empty() && ta == PostgresTarget(b);
}

base::Result<std::unique_ptr<Store>> OpenPostgres(const base::Context& ctx, std::string_view dsn,
                                                  std::string_view catalogueDSN, int64_t maxBytes) {
  if (SameDatabase(dsn, catalogueDSN)) return base::Fail(ErrSameDatabase);
  auto opened = sql::Open("postgres", Trim(dsn));
  if (!opened) return base::Fail(base::Wrap(opened.error(), "appdata"));
  sql::DB db = std::move(*opened);
  db.SetMaxOpenConns(kPoolConns);
  auto fail = [&](const base::Error& e) {
    (void)db.Close();
    return base::Fail(base::Wrap(e, "appdata"));
  };
  if (auto st = db.Ping(ctx); !st) return fail(st.error());
  for (std::string_view stmt : kSharedTables) {
    if (auto r = db.Exec(ctx, stmt); !r) return fail(r.error());
  }
  return std::unique_ptr<Store>(new PostgresStore(std::move(db), maxBytes));
}

}  // namespace tavmo::appdata
