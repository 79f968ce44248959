#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "backends/appdata/appdata.h"
#include "backends/appdata/backend.h"
#include "lib/sql/sql.h"

namespace tavmo::appdata {

namespace {

// Journal WAL, a busy file waited for up to 5 s, commits that do not wait
// for the disk on every write, and write transactions that take the file's
// write lock when they begin.
constexpr std::string_view kSettings =
    "?_pragma=journal_mode(WAL)&_pragma=busy_timeout(5000)&_pragma=synchronous(NORMAL)&_txlock=immediate";
constexpr int kConnsPerFile = 4;

constexpr std::string_view kFileTables[] = {
    "CREATE TABLE IF NOT EXISTS kv (scope TEXT NOT NULL, k TEXT NOT NULL, v TEXT NOT NULL, "
    "rev INTEGER NOT NULL, counter INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (scope, k)) WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS usage (id INTEGER PRIMARY KEY CHECK (id = 1), keys INTEGER NOT NULL, "
    "bytes INTEGER NOT NULL)",
    "INSERT OR IGNORE INTO usage (id, keys, bytes) VALUES (1, 0, 0)",
};

// A file path as a "file:" URI, so that the folder's name may hold any
// character the driver's own parameters would take for theirs.
std::string FileURI(const std::string& path) {
  std::string uri = "file:";
  for (char c : path) {
    if (c == '%') uri += "%25";
    else if (c == '?') uri += "%3f";
    else if (c == '#') uri += "%23";
    else uri += c;
  }
  return uri;
}

class SQLiteStore final : public Store {
 public:
  SQLiteStore(std::string dir, int64_t maxBytes)
      : dir_(std::move(dir)), maxBytes_(maxBytes), stmts_(detail::Statements::For(false)) {}
  ~SQLiteStore() override { (void)Close(); }

  base::Status Close() override {
    std::lock_guard lock(mu_);
    for (auto& [app, db] : dbs_) (void)db.Close();
    dbs_.clear();
    return base::Ok();
  }

  base::Result<bool> Delete(const base::Context& ctx, std::string_view app, std::string_view scope,
                            std::string_view key, int64_t rev) override {
    TRY(detail::CheckRecord(app, scope, key));
    sql::DB db = TRY(Handle(app));
    return detail::Delete(ctx, db, stmts_, app, scope, key, rev);
  }

  std::string Driver() const override { return "sqlite"; }

  base::Status Drop(const base::Context&, std::string_view app) override {
    TRY(CheckApp(app));
    {
      std::lock_guard lock(mu_);
      if (auto it = dbs_.find(app); it != dbs_.end()) {
        (void)it->second.Close();
        dbs_.erase(it);
      }
    }
    const std::string file = Path(app);
    std::optional<base::Error> first;
    for (const std::string& p : {file, file + "-wal", file + "-shm"}) {
      if (::unlink(p.c_str()) != 0 && errno != ENOENT && !first) {
        first = base::Errorf("appdata: remove {}: {}", p, std::strerror(errno));
      }
    }
    if (first) return base::Fail(*first);
    return base::Ok();
  }

  base::Result<Found> Get(const base::Context& ctx, std::string_view app, std::string_view scope,
                          std::string_view key) override {
    TRY(detail::CheckRecord(app, scope, key));
    sql::DB db = TRY(Handle(app));
    return detail::Get(ctx, db, stmts_, app, scope, key);
  }

  base::Result<int64_t> Incr(const base::Context& ctx, std::string_view app, std::string_view scope,
                             std::string_view key, int64_t step) override {
    TRY(detail::CheckRecord(app, scope, key));
    sql::DB db = TRY(Handle(app));
    detail::IncrArg arg{step};
    TRY(detail::Write(ctx, db, stmts_, maxBytes_, app, scope, key, &detail::IncrRule, &arg));
    return arg.result;
  }

  base::Result<Page> List(const base::Context& ctx, std::string_view app, std::string_view scope,
                          std::string_view prefix, std::string_view after, int limit) override {
    TRY(detail::CheckList(app, scope, prefix, after));
    sql::DB db = TRY(Handle(app));
    return detail::List(ctx, db, stmts_, app, scope, prefix, after, limit);
  }

  bool NodeLocal() const override { return true; }

  base::Result<int64_t> Put(const base::Context& ctx, std::string_view app, std::string_view scope,
                            std::string_view key, std::string_view value, Cond cond) override {
    TRY(detail::CheckRecord(app, scope, key));
    TRY(CheckValue(value));
    sql::DB db = TRY(Handle(app));
    detail::PutArg arg{value, cond};
    return detail::Write(ctx, db, stmts_, maxBytes_, app, scope, key, &detail::PutRule, &arg);
  }

  base::Result<UsageFigures> Usage(const base::Context& ctx, std::string_view app) override {
    TRY(CheckApp(app));
    sql::DB db;
    {
      std::lock_guard lock(mu_);
      if (auto it = dbs_.find(app); it != dbs_.end()) db = it->second;
    }
    if (!db) {
      // An app that never kept data has no file, and asking does not make one.
      struct stat st {};
      if (::stat(Path(app).c_str(), &st) != 0) {
        if (errno == ENOENT) return UsageFigures{};
        return base::Fail(base::Errorf("appdata: {}: {}", Path(app), std::strerror(errno)));
      }
      db = TRY(Handle(app));
    }
    return detail::ReadUsage(ctx, db, stmts_, app);
  }

 private:
  std::string Path(std::string_view app) const { return dir_ + "/" + std::string(app) + ".db"; }

  // The app's handle, opened and its tables made on first use. The name is
  // checked again here: it becomes a file name.
  base::Result<sql::DB> Handle(std::string_view app) {
    TRY(CheckApp(app));
    std::lock_guard lock(mu_);
    if (auto it = dbs_.find(app); it != dbs_.end()) return it->second;
    auto opened = sql::Open("sqlite3", FileURI(Path(app)) + std::string(kSettings));
    if (!opened) return base::Fail(base::Wrapf(opened.error(), "appdata: {}", app));
    sql::DB db = std::move(*opened);
    db.SetMaxOpenConns(kConnsPerFile);
    db.SetMaxIdleConns(kConnsPerFile);
    for (std::string_view stmt : kFileTables) {
      if (auto r = db.Exec(base::Background(), stmt); !r) {
        (void)db.Close();
        return base::Fail(base::Wrapf(r.error(), "appdata: {}", app));
      }
    }
    dbs_.emplace(std::string(app), db);
    return db;
  }

  const std::string dir_;
  const int64_t maxBytes_;
  const detail::Statements stmts_;
  std::mutex mu_;
  std::map<std::string, sql::DB, std::less<>> dbs_;
};

}  // namespace

base::Result<std::unique_ptr<Store>> OpenSQLite(const std::string& dir, int64_t maxBytes) {
  if (dir.empty()) return base::Fail("appdata: no directory");
  std::error_code ec;
  const bool made = std::filesystem::create_directories(dir, ec);
  if (ec) return base::Fail(base::Errorf("appdata: {}: {}", dir, ec.message()));
  // The apps' records are for the server alone.
  if (made && ::chmod(dir.c_str(), 0700) != 0) {
    return base::Fail(base::Errorf("appdata: {}: {}", dir, std::strerror(errno)));
  }
  return std::unique_ptr<Store>(new SQLiteStore(dir, maxBytes));
}

}  // namespace tavmo::appdata
