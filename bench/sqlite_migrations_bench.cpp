// The whole SQLite migration set applied to an empty catalogue file (one
// transaction per file, split at the runner's annotations), beside its
// reference: the final schema that the set produces, created directly in
// one transaction on an empty file. Both files use write-ahead logging and
// foreign keys, as the catalogue does. Prints the best time of each and the
// ratio; the goal for the whole set is under 2 seconds.
//
// bench-deps: tavmo_lib_sql

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr int kRounds = 5;

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// The up section of one file as statements.
std::vector<std::string> upStatements(const std::filesystem::path& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  std::string line, buf;
  bool up = false, block = false;
  while (std::getline(in, line)) {
    const std::string t = trim(line);
    if (t == "-- +tavmo Up") { up = true; continue; }
    if (t == "-- +tavmo Down") break;
    if (!up) continue;
    if (t == "-- +tavmo StatementBegin") { block = true; buf.clear(); continue; }
    if (t == "-- +tavmo StatementEnd") { block = false; out.push_back(buf); buf.clear(); continue; }
    if (buf.empty() && (t.empty() || t.starts_with("--"))) continue;
    buf += line + "\n";
    if (!block && t.ends_with(";")) { out.push_back(buf); buf.clear(); }
  }
  return out;
}

void check(sqlite3* db, int rc, const std::string& what) {
  if (rc != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", what.c_str(), sqlite3_errmsg(db));
    std::exit(1);
  }
}

void exec(sqlite3* db, const std::string& sql) { check(db, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), sql); }

sqlite3* openFresh(const std::filesystem::path& file) {
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);
  sqlite3* db = nullptr;
  check(db, sqlite3_open(file.c_str(), &db), "open");
  exec(db, "PRAGMA journal_mode = WAL; PRAGMA busy_timeout = 5000; PRAGMA foreign_keys = ON;");
  return db;
}

double best(const std::function<void()>& f) {
  double b = 1e100;
  for (int r = 0; r < kRounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    b = std::min(b, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return b;
}

}  // namespace

int main() {
  const auto dir = std::filesystem::path(__FILE__).parent_path().parent_path() / "src/db/drivers/sqlite/migrations";
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() == ".sql") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::vector<std::string>> set;
  for (const auto& f : files) set.push_back(upStatements(f));

  const auto tmp = std::filesystem::temp_directory_path() / ("tavmo-bench-migrations-" + std::to_string(getpid()));
  std::filesystem::create_directories(tmp);
  const auto file = tmp / "catalogue.db";

  const double ours = best([&] {
    sqlite3* db = openFresh(file);
    for (const auto& stmts : set) {
      exec(db, "BEGIN");
      for (const auto& s : stmts) exec(db, s);
      exec(db, "COMMIT");
    }
    sqlite3_close(db);
  });

  // The final schema as the set left it.
  std::string schema;
  {
    sqlite3* db = nullptr;
    check(db, sqlite3_open(file.c_str(), &db), "open");
    sqlite3_stmt* st = nullptr;
    check(db,
          sqlite3_prepare_v2(db,
                             "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL AND name NOT LIKE 'sqlite\\_%' "
                             "ESCAPE '\\' ORDER BY type = 'index', rowid",
                             -1, &st, nullptr),
          "schema");
    while (sqlite3_step(st) == SQLITE_ROW) {
      schema += reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      schema += ";\n";
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
  const double ref = best([&] {
    sqlite3* db = openFresh(file);
    exec(db, "BEGIN");
    exec(db, schema);
    exec(db, "COMMIT");
    sqlite3_close(db);
  });
  std::filesystem::remove_all(tmp);

  std::printf("%-44s ours %8.1f ms   reference %8.1f ms   ratio %.2f   (goal: under 2000 ms)\n",
              ("migration set (" + std::to_string(set.size()) + " files) on an empty file").c_str(), ours * 1e3,
              ref * 1e3, ours / ref);
  benchmark::DoNotOptimize(schema);
  return ours < 2.0 ? 0 : 1;
}
