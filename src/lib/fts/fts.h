// A full-text index file: one SQLite database with the FTS5 engine, the
// "words" tokenizer (the engine's unicode61 word splitting with diacritics
// kept, lower-cased, the common English stop words dropped) and the
// engine's "trigram" tokenizer.
//
// A Conn is one connection and is used by one thread at a time: callers
// keep a writer behind a mutex and a pool of readers. Terms splits text
// exactly as a "words" column does.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tavmo::fts {

class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  Stmt& Bind(int i, int64_t v);
  Stmt& Bind(int i, std::string_view v);
  // Binds text without copying it: v must stay valid until the statement
  // has run and been reset (Reset clears the binding).
  Stmt& BindRef(int i, std::string_view v);
  // True while a row is ready; an engine error ends the steps and is kept
  // for Status.
  bool Step();
  base::Status Status() const;
  // Steps a statement that returns no rows to its end.
  base::Status Run();
  // Ready to run again, bindings cleared.
  void Reset();

  int64_t Int(int col) const;
  double Real(int col) const;
  std::string_view Text(int col) const;
  bool Null(int col) const;

 private:
  friend class Conn;
  Stmt(sqlite3_stmt* st, sqlite3* db) : st_(st), db_(db) {}
  sqlite3_stmt* st_ = nullptr;
  sqlite3* db_ = nullptr;
  std::string err_;
};

class Conn {
 public:
  // Opens the database file at path. With create a missing file is made;
  // without it a missing file is an error. Connections run in WAL mode
  // with a busy timeout, and carry the "words" tokenizer.
  static base::Result<std::unique_ptr<Conn>> Open(const std::string& path, bool create);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  base::Status Exec(std::string_view sql);
  base::Result<Stmt> Prepare(std::string_view sql);
  // A statement prepared once per connection, reset for each use. The
  // pointer stays valid as long as the connection.
  base::Result<Stmt*> Cached(std::string_view sql);
  // Rows the last finished INSERT, UPDATE or DELETE changed.
  int64_t Changes() const;
  // The rowid of the last row inserted on this connection.
  int64_t LastInsertID() const;
  // The terms a "words" column makes of text, in order.
  std::vector<std::string> Terms(std::string_view text) const;
  // Calls fn with each term a "words" column makes of text, in order; the
  // view is only valid during the call.
  template <class F>
  void EachTerm(std::string_view text, F&& fn) const {
    eachTerm(text, [](void* p, std::string_view t) { (*static_cast<std::remove_reference_t<F>*>(p))(t); }, &fn);
  }
  // Runs fn between BEGIN IMMEDIATE and COMMIT; rolls back on its error.
  template <class F>
  base::Status Transaction(F&& fn) {
    if (auto st = Exec("BEGIN IMMEDIATE"); !st) return st;
    base::Status st = fn();
    if (!st) {
      (void)Exec("ROLLBACK");
      return st;
    }
    if (auto c = Exec("COMMIT"); !c) {
      (void)Exec("ROLLBACK");
      return c;
    }
    return base::Ok();
  }

 private:
  Conn() = default;
  base::Error engineError(std::string_view what) const;
  void eachTerm(std::string_view text, void (*fn)(void*, std::string_view), void* arg) const;
  sqlite3* db_ = nullptr;
  struct words;
  std::unique_ptr<words> words_;
  std::vector<std::pair<std::string, std::unique_ptr<Stmt>>> cached_;
};

// The name by which a column set picks our word tokenizer.
inline constexpr std::string_view kWordsTokenizer = "words";

// The ranking function the connections carry for name searches: BM25 of
// the query's phrases read from their match lists alone (no field
// lengths), a match at the start of a field counting once more. Its
// arguments: the phrases in phrase order, blank-separated, each the
// documents holding it, optionally followed by a colon and per-column
// factors ("120 35:2,1"); then the column weights. Called as
// `name_rank(docs, phrases, w1, w2, ...)`; lower is better, as with bm25.
inline constexpr std::string_view kNameRank = "name_rank";
// The best rows of a query made only of alternatives (any phrase may
// match), ranked as name_rank ranks them, from one call on the query's
// first row: `name_top(docs, phrases, limit, w1, w2, ...)` answers "total
// id score id score ...", the matching rows' count and the best limit
// rows, highest score first, lower id on ties.
inline constexpr std::string_view kNameTop = "name_top";

// Whether a lower-cased word is one of the English stop words the "words"
// tokenizer drops.
bool StopWord(std::string_view lowered);

// An FTS5 string: text in double quotes with inner quotes doubled, so the
// text is read as words and never as query syntax.
std::string Quote(std::string_view text);

// A GLOB pattern matching text literally: "*", "?" and "[" are bracketed.
std::string GlobLiteral(std::string_view text);

// The edit distance between a and b in code points (insertions, deletions,
// substitutions and swaps of two neighbours, each one edit), or max + 1 as
// soon as it exceeds max.
int EditDistance(std::u32string_view a, std::u32string_view b, int max);

}  // namespace tavmo::fts
