#include "catalogue/db/migrate.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "base/strings.h"

namespace tavmo::db {
namespace {

// Version statements per dialect.
struct DialectSQL {
  const char* create;
  const char* insert;
  const char* remove;
};
const DialectSQL& SQLFor(std::string_view dialect) {
  static const DialectSQL kSQLite{
      "CREATE TABLE IF NOT EXISTS tavmo_db_version (version INTEGER PRIMARY KEY, "
      "applied_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP)",
      "INSERT INTO tavmo_db_version (version) VALUES (?)", "DELETE FROM tavmo_db_version WHERE version = ?"};
  static const DialectSQL kMySQL{
      "CREATE TABLE IF NOT EXISTS tavmo_db_version (version BIGINT NOT NULL PRIMARY KEY, "
      "applied_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP)",
      "INSERT INTO tavmo_db_version (version) VALUES (?)", "DELETE FROM tavmo_db_version WHERE version = ?"};
  static const DialectSQL kPostgres{
      "CREATE TABLE IF NOT EXISTS tavmo_db_version (version BIGINT PRIMARY KEY, "
      "applied_at TIMESTAMP NOT NULL DEFAULT (now() AT TIME ZONE 'utc'))",
      "INSERT INTO tavmo_db_version (version) VALUES ($1)", "DELETE FROM tavmo_db_version WHERE version = $1"};
  if (dialect == "mysql") return kMySQL;
  if (dialect == "postgres") return kPostgres;
  return kSQLite;
}

// The files of a folder, owned.
struct Loaded {
  std::vector<std::pair<std::string, std::string>> files;  // name, text
};

base::Result<Loaded> Load(const MigrationFS* fs, std::string_view dir) {
  Loaded out;
  if (fs != nullptr) {
    if (dir != "." && !dir.empty())
      return base::Fail(base::Errorf("migrate: folder {} is not in the migration set", base::Quote(dir)));
    for (const auto& f : fs->Files()) out.files.emplace_back(std::string(f.name), std::string(f.text));
    return out;
  }
  std::error_code ec;
  std::filesystem::directory_iterator it(std::filesystem::path(std::string(dir.empty() ? "." : dir)), ec);
  if (ec) return base::Fail(base::Errorf("migrate: read folder {}: {}", base::Quote(dir), ec.message()));
  for (const auto& e : it) {
    if (!e.is_regular_file()) continue;
    std::string name = e.path().filename().string();
    if (!name.ends_with(".sql")) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    if (!in && !in.eof()) return base::Fail(base::Errorf("migrate: read {}", name));
    out.files.emplace_back(name, ss.str());
  }
  return out;
}

// "00012_words.sql" -> 12; nothing for names that are not migrations.
base::Result<std::optional<int64_t>> VersionOf(std::string_view name) {
  if (!name.ends_with(".sql")) return std::optional<int64_t>();
  size_t i = 0;
  int64_t v = 0;
  while (i < name.size() && name[i] >= '0' && name[i] <= '9') {
    if (v > (kMaxVersion - 9) / 10) return base::Fail(base::Errorf("migrate: {}: version too large", name));
    v = v * 10 + (name[i] - '0');
    ++i;
  }
  if (i == 0 || i >= name.size() || name[i] != '_' || v <= 0)
    return base::Fail(base::Errorf("migrate: {}: a migration file is named by its version, an underscore and words",
                                   name));
  return std::optional<int64_t>(v);
}

// The line with a trailing "-- comment" (outside quotes) removed.
std::string_view CodePart(std::string_view line) {
  bool single = false, dbl = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\'' && !dbl) single = !single;
    else if (c == '"' && !single) dbl = !dbl;
    else if (c == '-' && !single && !dbl && i + 1 < line.size() && line[i + 1] == '-') return line.substr(0, i);
  }
  return line;
}

std::string TrimStatement(std::string s) {
  std::string_view v = base::TrimSpace(s);
  return std::string(v);
}

base::Result<std::vector<Migration>> ParseAll(const Loaded& loaded) {
  std::map<int64_t, Migration> byVersion;
  for (const auto& [name, text] : loaded.files) {
    auto v = TRY(VersionOf(name));
    if (!v) continue;
    if (auto it = byVersion.find(*v); it != byVersion.end()) {
      std::string a = it->second.file, b = name;
      if (b < a) std::swap(a, b);
      return base::Fail(base::Errorf("migrate: duplicate version {}: {} and {}", *v, a, b));
    }
    Migration m;
    m.version = *v;
    m.file = name;
    byVersion.emplace(*v, std::move(m));
  }
  std::vector<Migration> out;
  for (auto& [v, m] : byVersion) {
    // Parse only after the duplicate check, so a duplicate is reported
    // even when the other file is malformed.
    auto it = std::find_if(loaded.files.begin(), loaded.files.end(),
                           [&](const auto& f) { return f.first == m.file; });
    Migration parsed = TRY(ParseMigration(m.file, it->second));
    out.push_back(std::move(parsed));
  }
  return out;
}

struct Applied {
  int64_t version;
  std::optional<base::Time> at;
};

base::Result<std::vector<Applied>> ReadApplied(const base::Context& ctx, const sql::DB& db,
                                               const DialectSQL& sqls) {
  if (auto r = db.Exec(ctx, sqls.create); !r) return base::Fail(base::Wrap(r.error(), "migrate: version table"));
  auto rows = db.Query(ctx, "SELECT version, applied_at FROM tavmo_db_version ORDER BY version");
  if (!rows) return base::Fail(base::Wrap(rows.error(), "migrate: read versions"));
  std::vector<Applied> out;
  while (rows->Next()) {
    Applied a{};
    std::optional<base::Time> at;
    if (auto st = rows->Scan(a.version, at); !st) return base::Fail(base::Wrap(st.error(), "migrate: read versions"));
    a.at = at;
    out.push_back(a);
  }
  if (auto st = rows->Err(); !st) return base::Fail(base::Wrap(st.error(), "migrate: read versions"));
  return out;
}

std::string Abbrev(std::string_view stmt) {
  std::string s;
  for (char c : stmt.substr(0, 60)) s += (c == '\n' || c == '\t') ? ' ' : c;
  if (stmt.size() > 60) s += "...";
  return s;
}

base::Status RunFile(const base::Context& ctx, const sql::DB& db, const Migration& m,
                     const std::vector<std::string>& stmts, const std::string& record) {
  auto tx = db.Begin(ctx);
  if (!tx) return base::Fail(base::Wrapf(tx.error(), "migrate: {}: begin", m.file));
  for (size_t i = 0; i < stmts.size(); ++i) {
    if (auto r = tx->Exec(ctx, stmts[i]); !r) {
      (void)tx->Rollback();
      return base::Fail(base::Wrapf(r.error(), "migrate: {}: statement {} ({})", m.file, i + 1, Abbrev(stmts[i])));
    }
  }
  if (auto r = tx->Exec(ctx, record, m.version); !r) {
    (void)tx->Rollback();
    return base::Fail(base::Wrapf(r.error(), "migrate: {}: record version", m.file));
  }
  if (auto st = tx->Commit(); !st) return base::Fail(base::Wrapf(st.error(), "migrate: {}: commit", m.file));
  return base::Ok();
}

// Runners of one PostgreSQL database take turns: each holds a session
// advisory lock, on a connection of its own, from before it reads the
// applied versions until it is done, so that two servers starting at once
// on an empty database apply every file once (the second one finds them
// applied). Other dialects need no lock here.
constexpr int64_t kPostgresMigrationLock = 0x7461766d6f6d6967;  // "tavmomig"

class runLock {
 public:
  static base::Result<runLock> Take(const base::Context& ctx, const sql::DB& db, std::string_view dialect) {
    runLock l;
    if (dialect != "postgres") return l;
    l.conn_ = TRY(db.Pin(ctx));
    for (;;) {
      bool got = false;
      if (auto st = l.conn_.QueryRow(ctx, "SELECT pg_try_advisory_lock($1)", kPostgresMigrationLock).Scan(got); !st)
        return base::Fail(base::Wrap(st.error(), "migrate: lock"));
      if (got) return l;
      if (auto st = base::Sleep(ctx, std::chrono::milliseconds(50)); !st)
        return base::Fail(base::Wrap(st.error(), "migrate: wait for another server's migration"));
    }
  }
  runLock() = default;
  runLock(runLock&&) = default;
  runLock& operator=(runLock&&) = default;
  ~runLock() {
    if (!conn_) return;
    (void)conn_.Exec(base::Background(), "SELECT pg_advisory_unlock($1)", kPostgresMigrationLock);
    conn_.Close();
  }

 private:
  sql::Conn conn_;
};

}  // namespace

base::Result<Migration> ParseMigration(std::string_view file_name, std::string_view text) {
  Migration m;
  m.file = std::string(file_name);
  if (auto v = VersionOf(file_name); v && *v) m.version = **v;
  enum class Section { kNone, kUp, kDown } section = Section::kNone;
  bool seenUp = false, seenDown = false, inBlock = false;
  std::string buf;
  int lineNo = 0;
  auto fail = [&](std::string_view why) {
    return base::Fail(base::Errorf("migrate: {}: line {}: {}", file_name, lineNo, why));
  };
  auto target = [&]() -> std::vector<std::string>& { return section == Section::kUp ? m.up : m.down; };
  auto endSection = [&]() -> base::Status {
    if (inBlock) return fail("StatementBegin without StatementEnd");
    if (!base::TrimSpace(buf).empty()) return fail("statement not ended by \";\"");
    buf.clear();
    return base::Ok();
  };

  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    ++lineNo;
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string_view trimmed = base::TrimSpace(line);

    if (trimmed.starts_with("--")) {
      std::string_view rest = base::TrimSpace(trimmed.substr(2));
      if (rest.starts_with("+tavmo")) {
        std::string word = base::ToLower(base::TrimSpace(rest.substr(6)));
        if (word == "up" || word == "down") {
          TRY(endSection());
          if (word == "up") {
            if (seenUp) return fail("second \"-- +tavmo Up\"");
            seenUp = true;
            section = Section::kUp;
          } else {
            if (seenDown) return fail("second \"-- +tavmo Down\"");
            seenDown = true;
            section = Section::kDown;
          }
        } else if (word == "statementbegin") {
          if (section == Section::kNone) return fail("statement before \"-- +tavmo Up\"");
          if (inBlock) return fail("StatementBegin inside StatementBegin");
          if (!base::TrimSpace(buf).empty()) return fail("StatementBegin inside an unfinished statement");
          buf.clear();
          inBlock = true;
        } else if (word == "statementend") {
          if (!inBlock) return fail("StatementEnd without StatementBegin");
          inBlock = false;
          std::string stmt = TrimStatement(std::move(buf));
          buf.clear();
          if (!stmt.empty()) target().push_back(std::move(stmt));
        } else {
          return fail(fmt::format("unknown annotation {}", base::Quote(trimmed)));
        }
        continue;
      }
      if (!inBlock) continue;  // a plain comment line
    }
    if (section == Section::kNone) {
      if (trimmed.empty()) continue;
      return fail("statement before \"-- +tavmo Up\"");
    }
    if (trimmed.empty() && buf.empty()) continue;
    buf.append(line);
    buf.push_back('\n');
    if (!inBlock && base::TrimSpace(CodePart(line)).ends_with(';')) {
      std::string stmt = TrimStatement(std::move(buf));
      buf.clear();
      target().push_back(std::move(stmt));
    }
  }
  TRY(endSection());
  if (!seenUp) return base::Fail(base::Errorf("migrate: {}: no \"-- +tavmo Up\" annotation", file_name));
  return m;
}

base::Result<MigrationRunner> MigrationRunner::New(const MigrationFS* fs, std::string_view dialect,
                                                   base::Logger logger) {
  std::string d;
  if (dialect == "sqlite3" || dialect == "sqlite") d = "sqlite3";
  else if (dialect == "mysql") d = "mysql";
  else if (dialect == "postgres") d = "postgres";
  else return base::Fail(base::Errorf("migrate: unknown dialect {}", base::Quote(dialect)));
  return MigrationRunner(fs, std::move(d), std::move(logger));
}

base::Status MigrationRunner::Up(const base::Context& ctx, const sql::DB& db, std::string_view dir,
                                 int64_t version) const {
  Loaded loaded = TRY(Load(fs_, dir));
  std::vector<Migration> all = TRY(ParseAll(loaded));
  const DialectSQL& sqls = SQLFor(dialect_);
  runLock lock = TRY(runLock::Take(ctx, db, dialect_));
  std::vector<Applied> applied = TRY(ReadApplied(ctx, db, sqls));
  int64_t highest = applied.empty() ? 0 : applied.back().version;
  std::vector<std::string> missing;
  for (const auto& m : all) {
    if (m.version >= highest) break;
    bool done = std::any_of(applied.begin(), applied.end(), [&](const Applied& a) { return a.version == m.version; });
    if (!done) missing.push_back(m.file);
  }
  if (!missing.empty())
    return base::Fail(base::Errorf(
        "migrate: {} below the highest applied version {} and never applied: {}; refusing to run",
        missing.size() == 1 ? "a file is" : "files are", highest, base::Join(missing, ", ")));
  // Each file at DEBUG, the run as one line.
  auto began = std::chrono::steady_clock::now();
  int64_t count = 0;
  for (const auto& m : all) {
    if (m.version <= highest) continue;
    if (m.version > version) break;
    TRY(ctx.Err());
    auto start = std::chrono::steady_clock::now();
    TRY(RunFile(ctx, db, m, m.up, sqls.insert));
    ++count;
    logger_.Debug("migrate: applied",
                  {{"file", m.file},
                   {"duration", std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - start)}});
  }
  if (count > 0) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
    logger_.Info(fmt::format("catalogue: {} migration{} applied in {} ms", count, count == 1 ? "" : "s", ms),
                 {{"count", count}});
  }
  return base::Ok();
}

base::Status MigrationRunner::Down(const base::Context& ctx, const sql::DB& db, std::string_view dir) const {
  Loaded loaded = TRY(Load(fs_, dir));
  std::vector<Migration> all = TRY(ParseAll(loaded));
  const DialectSQL& sqls = SQLFor(dialect_);
  runLock lock = TRY(runLock::Take(ctx, db, dialect_));
  std::vector<Applied> applied = TRY(ReadApplied(ctx, db, sqls));
  if (applied.empty()) return base::Fail("migrate: no migration to roll back");
  int64_t highest = applied.back().version;
  auto it = std::find_if(all.begin(), all.end(), [&](const Migration& m) { return m.version == highest; });
  if (it == all.end()) return base::Fail(base::Errorf("migrate: no file for applied version {}", highest));
  TRY(RunFile(ctx, db, *it, it->down, sqls.remove));
  logger_.Info("migrate: rolled back", {{"file", it->file}});
  return base::Ok();
}

base::Result<std::vector<MigrationState>> MigrationRunner::Status(const base::Context& ctx, const sql::DB& db,
                                                                  std::string_view dir) const {
  Loaded loaded = TRY(Load(fs_, dir));
  std::vector<Migration> all = TRY(ParseAll(loaded));
  std::vector<Applied> applied = TRY(ReadApplied(ctx, db, SQLFor(dialect_)));
  std::vector<MigrationState> out;
  for (const auto& m : all) {
    MigrationState s{m.version, m.file, std::nullopt};
    for (const auto& a : applied)
      if (a.version == m.version) s.applied_at = a.at ? a.at : std::optional<base::Time>(base::kZeroTime);
    out.push_back(std::move(s));
  }
  return out;
}

base::Status MigrationRunner::ReportStatus(const base::Context& ctx, const sql::DB& db, std::string_view dir) const {
  auto states = TRY(Status(ctx, db, dir));
  const base::Logger& log = logger_;
  for (const auto& s : states) {
    if (s.applied_at) log.Info("migrate: status", {{"file", s.file}, {"applied_at", *s.applied_at}});
    else log.Info("migrate: status", {{"file", s.file}, {"applied_at", "pending"}});
  }
  return base::Ok();
}

base::Result<int64_t> CurrentVersion(const base::Context& ctx, const sql::DB& db, std::string_view dialect) {
  auto applied = TRY(ReadApplied(ctx, db, SQLFor(dialect)));
  return applied.empty() ? int64_t{0} : applied.back().version;
}

}  // namespace tavmo::db
