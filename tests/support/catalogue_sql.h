// Statements on the catalogue of a test's server, straight through SQLite.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tavmo::testproc {

// One statement with text arguments bound in order; answers the first
// column of the first row as text, or "" (and "error: ..." on failure).
inline std::string CatalogueSQL(const std::filesystem::path& db, const std::string& stmt,
                                const std::vector<std::string>& args = {}) {
  sqlite3* h = nullptr;
  if (sqlite3_open(db.c_str(), &h) != SQLITE_OK) return "error: open";
  // The server's own writes come first; on a loaded machine one of its
  // batches may hold the write lock for seconds.
  sqlite3_busy_timeout(h, 30000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(h, stmt.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    std::string e = std::string("error: ") + sqlite3_errmsg(h);
    sqlite3_close(h);
    return e;
  }
  for (size_t i = 0; i < args.size(); i++) sqlite3_bind_text(st, int(i + 1), args[i].c_str(), -1, SQLITE_TRANSIENT);
  std::string out;
  int rc = sqlite3_step(st);
  if (rc == SQLITE_ROW && sqlite3_column_text(st, 0)) out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) out = std::string("error: ") + sqlite3_errmsg(h);
  sqlite3_finalize(st);
  sqlite3_close(h);
  return out;
}

}  // namespace tavmo::testproc
