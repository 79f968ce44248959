// 1,000,000 catalogued names for the name search benchmarks: 1,000
// folders of 999 files whose names are two of twenty words, a number and an
// extension, written into a bench catalogue with the raw sqlite3 API in one
// transaction.
#pragma once

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include "kit/pathkey/pathkey.h"

namespace tavmo::bench {

// Ends the bench when rc is an error of db.
inline void SQLiteCheck(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

// Writes the names of storage sid into the catalogue file; the open
// handle, for the plain statements beside ours.
inline sqlite3* WriteMillionNames(const std::filesystem::path& file, int64_t sid) {
  constexpr int kFolders = 1000;
  constexpr int kPerFolder = 999;  // with the folders, 1,000,000 nodes
  static const char* const kWords[] = {"invoice", "photo",   "notes",  "budget",  "report",    "draft",  "summary",
                                       "plan",    "scan",    "backup", "minutes", "design",    "offer",  "contract",
                                       "receipt", "slides",  "memo",   "quarterly", "letter",  "archive"};
  static const char* const kExts[] = {".pdf", ".docx", ".txt", ".jpg", ".xlsx"};
  sqlite3* db = nullptr;
  SQLiteCheck(sqlite3_open(file.c_str(), &db), db, "open");
  sqlite3_busy_timeout(db, 5000);
  SQLiteCheck(sqlite3_exec(db, "PRAGMA cache_size=-262144; BEGIN", nullptr, nullptr, nullptr), db, "begin");
  sqlite3_stmt* ins = nullptr;
  SQLiteCheck(sqlite3_prepare_v2(db,
                                 "INSERT INTO nodes (id, storage_id, parent_id, name, path, path_hash, storage_key, type,"
                                 " size) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?5, ?7, ?8)",
                                 -1, &ins, nullptr),
              db, "prepare");
  std::mt19937_64 rng(11);
  int64_t id = 100;
  auto add = [&](std::optional<int64_t> parent, const std::string& name, const std::string& path, bool dir) {
    int64_t my = id++;
    std::string hash = pathkey::Hash(sid, path);
    sqlite3_bind_int64(ins, 1, my);
    sqlite3_bind_int64(ins, 2, sid);
    if (parent)
      sqlite3_bind_int64(ins, 3, *parent);
    else
      sqlite3_bind_null(ins, 3);
    sqlite3_bind_text(ins, 4, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 5, path.data(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 6, hash.data(), static_cast<int>(hash.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 7, dir ? "dir" : "file", -1, SQLITE_STATIC);
    sqlite3_bind_int64(ins, 8, dir ? 0 : static_cast<int64_t>(rng() % 1000000));
    SQLiteCheck(sqlite3_step(ins), db, "insert");
    sqlite3_reset(ins);
    return my;
  };
  constexpr size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);
  for (int f = 0; f < kFolders; ++f) {
    std::string folder = "folder-" + std::to_string(f);
    int64_t parent = add(std::nullopt, folder, "/" + folder, true);
    for (int i = 0; i < kPerFolder; ++i) {
      std::string name = std::string(kWords[rng() % kWordCount]) + " " + kWords[rng() % kWordCount] + " " +
                         std::to_string(f * kPerFolder + i) + kExts[rng() % 5];
      add(parent, name, "/" + folder + "/" + name, false);
    }
  }
  sqlite3_finalize(ins);
  SQLiteCheck(sqlite3_exec(db, "COMMIT; ANALYZE; PRAGMA cache_size=-2000", nullptr, nullptr, nullptr), db, "commit");
  return db;
}

}  // namespace tavmo::bench
