#include "lib/fts/fts.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "base/utf8.h"

namespace tavmo::fts {

namespace {

constexpr std::array<std::string_view, 33> kStopWords = {
    "a",    "an",   "and",  "are",  "as",    "at",   "be",   "but",  "by",   "for",  "if",
    "in",   "into", "is",   "it",   "no",    "not",  "of",   "on",   "or",   "such", "that",
    "the",  "their", "then", "there", "these", "they", "this", "to",  "was",  "will", "with"};

// The engine's unicode61 settings under our stop-word filter: diacritics
// kept, letters, digits and marks make words.
const char* const kInnerArgs[] = {"remove_diacritics", "0", "categories", "L* N* Co M*"};

fts5_api* apiOf(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr) != SQLITE_OK) return nullptr;
  sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  (void)sqlite3_step(st);
  sqlite3_finalize(st);
  return api;
}

// One "words" tokenizer instance: the engine's unicode61 instance it
// filters.
struct wordsTokenizer {
  fts5_tokenizer inner{};
  Fts5Tokenizer* instance = nullptr;
};

struct filterCtx {
  void* ctx;
  int (*token)(void*, int, const char*, int, int, int);
};

// The Turkish i letters folded as names fold them: the engine lowers "I"
// to "i" but leaves "İ" (U+0130) and "ı" (U+0131) as they are, so
// "İZMİR" was no "izmir"; both become "i", and a combining dot above
// (U+0307) after an "i" goes. Empty when the token holds none of them.
std::string foldTurkishI(std::string_view tok) {
  if (tok.find('\xC4') == std::string_view::npos && tok.find('\xCC') == std::string_view::npos) return {};
  std::string out;
  bool changed = false;
  for (size_t i = 0; i < tok.size(); i++) {
    unsigned char c = static_cast<unsigned char>(tok[i]);
    if (c == 0xC4 && i + 1 < tok.size() && (tok[i + 1] == '\xB0' || tok[i + 1] == '\xB1')) {
      out.push_back('i');
      i++;
      changed = true;
    } else if (c == 0xCC && i + 1 < tok.size() && tok[i + 1] == '\x87' && !out.empty() && out.back() == 'i') {
      i++;
      changed = true;
    } else {
      out.push_back(tok[i]);
    }
  }
  return changed ? out : std::string();
}

int filterToken(void* p, int flags, const char* tok, int n, int start, int end) {
  auto* f = static_cast<filterCtx*>(p);
  if (n <= 5 && StopWord(std::string_view(tok, static_cast<size_t>(n)))) return SQLITE_OK;
  if (std::string folded = foldTurkishI(std::string_view(tok, static_cast<size_t>(n))); !folded.empty()) {
    return f->token(f->ctx, flags, folded.data(), static_cast<int>(folded.size()), start, end);
  }
  return f->token(f->ctx, flags, tok, n, start, end);
}

int wordsCreate(void* api, const char**, int, Fts5Tokenizer** out) {
  auto* a = static_cast<fts5_api*>(api);
  auto t = std::make_unique<wordsTokenizer>();
  void* ud = nullptr;
  int rc = a->xFindTokenizer(a, "unicode61", &ud, &t->inner);
  if (rc != SQLITE_OK) return rc;
  rc = t->inner.xCreate(ud, const_cast<const char**>(kInnerArgs), 4, &t->instance);
  if (rc != SQLITE_OK) return rc;
  *out = reinterpret_cast<Fts5Tokenizer*>(t.release());
  return SQLITE_OK;
}

void wordsDelete(Fts5Tokenizer* p) {
  auto* t = reinterpret_cast<wordsTokenizer*>(p);
  if (t->instance != nullptr) t->inner.xDelete(t->instance);
  delete t;
}

int wordsTokenize(Fts5Tokenizer* p, void* ctx, int flags, const char* text, int n,
                  int (*token)(void*, int, const char*, int, int, int)) {
  auto* t = reinterpret_cast<wordsTokenizer*>(p);
  filterCtx f{ctx, token};
  return t->inner.xTokenize(t->instance, &f, flags, text, n, filterToken);
}

// The name ranking: BM25 over the query's phrases without the field
// length term, a match at the start of a field counting one more time.
// Names are a few words long, so a field's length says little, while
// reading it costs a row lookup for every match, and the documents holding
// each phrase come from the caller (our term list counts them) instead of
// a pass over each phrase's matches: everything read per row comes from
// the match lists themselves.
//
// Arguments: the phrases, blank-separated in phrase order, each the
// documents holding it and optionally a colon and per-column factors
// separated by commas (how many clauses of the query asked for the phrase
// in that column; missing ones are 1), e.g. "120 35:2,1"; a phrase without
// a readable count weighs as if one document held it. Then the column
// weights (missing ones weigh 1). The result is negated like bm25's, so
// ORDER BY lists the best first.
struct nameRankPhrase {
  double idf = 0;
  std::vector<double> times;  // per column; empty: 1 each
};
struct nameRankData {
  int cols = 0;
  std::vector<double> weight;  // per phrase, then column: weight times rarity
};

std::vector<nameRankPhrase> phraseWeights(std::string_view spec, int phrases, int64_t rows) {
  std::vector<nameRankPhrase> out(static_cast<size_t>(std::max(phrases, 0)));
  auto number = [](std::string_view t, size_t& i, int64_t& n) {
    bool any = false;
    n = 0;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; i++) {
      n = std::min<int64_t>(n * 10 + (t[i] - '0'), int64_t{1} << 40);
      any = true;
    }
    return any;
  };
  size_t at = 0;
  for (auto& ph : out) {
    while (at < spec.size() && spec[at] == ' ') at++;
    size_t end = spec.find(' ', at);
    if (end == std::string_view::npos) end = spec.size();
    std::string_view t = spec.substr(at, end - at);
    at = end;
    size_t i = 0;
    int64_t n = 0;
    if (!number(t, i, n)) n = 1;
    if (i < t.size() && t[i] == ':') {
      for (i++; i <= t.size();) {
        int64_t m = 1;
        if (!number(t, i, m)) m = 1;
        ph.times.push_back(static_cast<double>(m));
        if (i >= t.size() || t[i] != ',') break;
        i++;
      }
    }
    n = std::min(n, rows);
    const double w = std::log((static_cast<double>(rows - n) + 0.5) / (static_cast<double>(n) + 0.5));
    ph.idf = std::max(w, 1e-6);
  }
  return out;
}

std::string_view textOf(sqlite3_value* v) {
  if (sqlite3_value_type(v) != SQLITE_TEXT) return {};
  return std::string_view(reinterpret_cast<const char*>(sqlite3_value_text(v)),
                          static_cast<size_t>(sqlite3_value_bytes(v)));
}

// The query's weights, made on the first call and kept with the query:
// spec as above, the column weights from weights (n of them).
nameRankData* rankData(const Fts5ExtensionApi* api, Fts5Context* fts, std::string_view spec, sqlite3_value** weights,
                       int n, int& rc) {
  rc = SQLITE_OK;
  if (auto* data = static_cast<nameRankData*>(api->xGetAuxdata(fts, 0))) return data;
  sqlite3_int64 rows = 0;
  if (rc = api->xRowCount(fts, &rows); rc != SQLITE_OK) return nullptr;
  auto fresh = std::make_unique<nameRankData>();
  fresh->cols = api->xColumnCount(fts);
  const auto phrases = phraseWeights(spec, api->xPhraseCount(fts), rows);
  // One weight per phrase and column, read once per query.
  fresh->weight.reserve(phrases.size() * static_cast<size_t>(fresh->cols));
  for (const auto& ph : phrases) {
    for (int c = 0; c < fresh->cols; c++) {
      double w = c < n ? sqlite3_value_double(weights[c]) : 1.0;
      if (static_cast<size_t>(c) < ph.times.size()) w *= ph.times[static_cast<size_t>(c)];
      fresh->weight.push_back(w * ph.idf);
    }
  }
  nameRankData* data = fresh.get();
  if (rc = api->xSetAuxdata(fts, fresh.release(), [](void* p) { delete static_cast<nameRankData*>(p); });
      rc != SQLITE_OK) {
    return nullptr;
  }
  return data;
}

// What phrase p of the current row adds: w holds its weights per column.
int phraseScore(const Fts5ExtensionApi* api, Fts5Context* fts, int p, const double* w, int cols, double& score) {
  constexpr double k1 = 1.2;
  Fts5PhraseIter it{};
  int col = 0, off = 0;
  if (int rc = api->xPhraseFirst(fts, p, &it, &col, &off); rc != SQLITE_OK) return rc;
  // The occurrences come column by column, in order.
  int at = -1, f = 0;
  auto flush = [&] {
    if (f > 0 && at < cols) score += w[at] * (f * (k1 + 1)) / (f + k1);
  };
  for (; col >= 0; api->xPhraseNext(fts, &it, &col, &off)) {
    if (col != at) {
      flush();
      at = col;
      f = 0;
    }
    f += off == 0 ? 2 : 1;
  }
  flush();
  return SQLITE_OK;
}

void nameRank(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int nArg, sqlite3_value** args) {
  int rc = SQLITE_OK;
  nameRankData* data = rankData(api, fts, nArg > 0 ? textOf(args[0]) : std::string_view{}, args + 1,
                                std::max(nArg - 1, 0), rc);
  if (data == nullptr) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  const int cols = data->cols;
  const int phrases = cols > 0 ? static_cast<int>(data->weight.size()) / cols : 0;
  double score = 0;
  for (int p = 0; p < phrases; p++) {
    if (rc = phraseScore(api, fts, p, &data->weight[static_cast<size_t>(p * cols)], cols, score); rc != SQLITE_OK) {
      sqlite3_result_error_code(ctx, rc);
      return;
    }
  }
  sqlite3_result_double(ctx, -score);
}

// The best rows of a query whose phrases are all alternatives (any one
// matching is enough), ranked as name_rank ranks them, in one call: each
// phrase's matches are walked once inside the engine and their scores
// summed per row, instead of every matching row passing through SQL and a
// sorter. Arguments: the phrases as for name_rank, how many rows to list,
// then the column weights. Called on the query's first row, it answers
// "total id score id score ...": the number of matching rows, then the
// best, highest score first (lower id on ties). Only meaningful when no
// phrase must match alongside another.
struct topWalk {
  const double* w = nullptr;
  int cols = 0;
  std::vector<std::pair<int64_t, double>>* scores = nullptr;
};

int topRow(const Fts5ExtensionApi* api, Fts5Context* fts, void* p) {
  auto* walk = static_cast<topWalk*>(p);
  double add = 0;
  if (int rc = phraseScore(api, fts, 0, walk->w, walk->cols, add); rc != SQLITE_OK) return rc;
  walk->scores->emplace_back(api->xRowid(fts), add);
  return SQLITE_OK;
}

void nameTop(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int nArg, sqlite3_value** args) {
  int rc = SQLITE_OK;
  nameRankData* data = rankData(api, fts, nArg > 0 ? textOf(args[0]) : std::string_view{}, args + 2,
                                std::max(nArg - 2, 0), rc);
  if (data == nullptr) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  const int64_t limit = nArg > 1 ? std::max<int64_t>(sqlite3_value_int64(args[1]), 0) : 0;
  const int cols = data->cols;
  const int phrases = cols > 0 ? static_cast<int>(data->weight.size()) / cols : 0;
  // Each phrase's rows come in id order; a row several phrases match is
  // summed once all are in.
  std::vector<std::pair<int64_t, double>> scores;
  for (int p = 0; p < phrases; p++) {
    const size_t before = scores.size();
    topWalk walk{&data->weight[static_cast<size_t>(p * cols)], cols, &scores};
    if (rc = api->xQueryPhrase(fts, p, &walk, topRow); rc != SQLITE_OK) {
      sqlite3_result_error_code(ctx, rc);
      return;
    }
    if (before > 0 && scores.size() > before) {
      std::inplace_merge(scores.begin(), scores.begin() + static_cast<long>(before), scores.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
    }
  }
  std::vector<std::pair<double, int64_t>> best;
  best.reserve(scores.size());
  for (size_t i = 0; i < scores.size();) {
    const int64_t id = scores[i].first;
    double sum = 0;
    for (; i < scores.size() && scores[i].first == id; i++) sum += scores[i].second;
    best.emplace_back(sum, id);
  }
  auto better = [](const auto& a, const auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; };
  const size_t keep = std::min(best.size(), static_cast<size_t>(limit));
  std::partial_sort(best.begin(), best.begin() + static_cast<long>(keep), best.end(), better);
  std::string out = std::to_string(best.size());
  char buf[64];
  for (size_t i = 0; i < keep; i++) {
    std::snprintf(buf, sizeof buf, " %lld %.17g", static_cast<long long>(best[i].second), best[i].first);
    out += buf;
  }
  sqlite3_result_text(ctx, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

}  // namespace

struct Conn::words {
  fts5_tokenizer api{};
  Fts5Tokenizer* instance = nullptr;
  ~words() {
    if (instance != nullptr) api.xDelete(instance);
  }
};

bool StopWord(std::string_view lowered) {
  // Every stop word is two to five ASCII letters long; most tokens are
  // turned away by their length or first letter before any comparison.
  if (lowered.size() < 1 || lowered.size() > 5) return false;
  const char first = lowered[0];
  if (first < 'a' || first > 'w') return false;
  for (std::string_view w : kStopWords) {
    if (w[0] == first && w == lowered) return true;
  }
  return false;
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string GlobLiteral(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[') {
      out.push_back('[');
      out.push_back(c);
      out.push_back(']');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

int EditDistance(std::u32string_view a, std::u32string_view b, int max) {
  if (a.size() > b.size()) std::swap(a, b);
  if (static_cast<int>(b.size() - a.size()) > max) return max + 1;
  const size_t n = a.size();
  std::vector<int> before(n + 1), prev(n + 1), cur(n + 1);
  for (size_t i = 0; i <= n; i++) prev[i] = static_cast<int>(i);
  for (size_t j = 1; j <= b.size(); j++) {
    cur[0] = static_cast<int>(j);
    int best = cur[0];
    for (size_t i = 1; i <= n; i++) {
      int sub = prev[i - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      cur[i] = std::min({prev[i] + 1, cur[i - 1] + 1, sub});
      // Two neighbours swapped count as one edit.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) cur[i] = std::min(cur[i], before[i - 2] + 1);
      best = std::min(best, cur[i]);
    }
    if (best > max) return max + 1;
    std::swap(before, prev);
    std::swap(prev, cur);
  }
  return std::min(prev[n], max + 1);
}

Stmt::Stmt(Stmt&& o) noexcept : st_(o.st_), db_(o.db_), err_(std::move(o.err_)) { o.st_ = nullptr; }

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    if (st_ != nullptr) sqlite3_finalize(st_);
    st_ = o.st_;
    db_ = o.db_;
    err_ = std::move(o.err_);
    o.st_ = nullptr;
  }
  return *this;
}

Stmt::~Stmt() {
  if (st_ != nullptr) sqlite3_finalize(st_);
}

Stmt& Stmt::Bind(int i, int64_t v) {
  sqlite3_bind_int64(st_, i, v);
  return *this;
}

Stmt& Stmt::Bind(int i, std::string_view v) {
  sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  return *this;
}

Stmt& Stmt::BindRef(int i, std::string_view v) {
  sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
  return *this;
}

bool Stmt::Step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) err_ = sqlite3_errmsg(db_);
  return false;
}

base::Status Stmt::Status() const {
  if (err_.empty()) return base::Ok();
  return base::Fail(base::Errorf("fts: {}", err_));
}

base::Status Stmt::Run() {
  while (Step()) {
  }
  return Status();
}

void Stmt::Reset() {
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
  err_.clear();
}

int64_t Stmt::Int(int col) const { return sqlite3_column_int64(st_, col); }
double Stmt::Real(int col) const { return sqlite3_column_double(st_, col); }

std::string_view Stmt::Text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
  if (p == nullptr) return {};
  return std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(st_, col)));
}

bool Stmt::Null(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }

base::Result<std::unique_ptr<Conn>> Conn::Open(const std::string& path, bool create) {
  std::unique_ptr<Conn> c(new Conn());
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (create) flags |= SQLITE_OPEN_CREATE;
  int rc = sqlite3_open_v2(path.c_str(), &c->db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = c->db_ != nullptr ? sqlite3_errmsg(c->db_) : sqlite3_errstr(rc);
    return base::Fail(base::Errorf("fts: open {}: {}", path, msg));
  }
  if (create) (void)::chmod(path.c_str(), 0600);
  sqlite3_busy_timeout(c->db_, 10000);
  if (auto st = c->Exec("PRAGMA journal_mode=WAL"); !st) return base::Fail(st.error());
  fts5_api* api = apiOf(c->db_);
  if (api == nullptr) return base::Fail(base::Error("fts: this SQLite has no FTS5"));
  static fts5_tokenizer module{wordsCreate, wordsDelete, wordsTokenize};
  rc = api->xCreateTokenizer(api, std::string(kWordsTokenizer).c_str(), api, &module, nullptr);
  if (rc != SQLITE_OK) return base::Fail(c->engineError("register tokenizer"));
  rc = api->xCreateFunction(api, std::string(kNameRank).c_str(), nullptr, nameRank, nullptr);
  if (rc == SQLITE_OK) rc = api->xCreateFunction(api, std::string(kNameTop).c_str(), nullptr, nameTop, nullptr);
  if (rc != SQLITE_OK) return base::Fail(c->engineError("register name ranking"));
  c->words_ = std::make_unique<words>();
  void* ud = nullptr;
  if (api->xFindTokenizer(api, std::string(kWordsTokenizer).c_str(), &ud, &c->words_->api) != SQLITE_OK ||
      c->words_->api.xCreate(ud, nullptr, 0, &c->words_->instance) != SQLITE_OK) {
    return base::Fail(base::Error("fts: the words tokenizer did not start"));
  }
  return c;
}

Conn::~Conn() {
  cached_.clear();
  words_.reset();
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

base::Error Conn::engineError(std::string_view what) const {
  return base::Errorf("fts: {}: {}", what, sqlite3_errmsg(db_));
}

base::Status Conn::Exec(std::string_view sql) {
  char* err = nullptr;
  std::string text(sql);
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err != nullptr ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    return base::Fail(base::Errorf("fts: {}", msg));
  }
  return base::Ok();
}

base::Result<Stmt> Conn::Prepare(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK)
    return base::Fail(engineError("prepare"));
  return Stmt(st, db_);
}

base::Result<Stmt*> Conn::Cached(std::string_view sql) {
  for (auto& [text, st] : cached_) {
    if (text == sql) {
      st->Reset();
      return st.get();
    }
  }
  auto st = Prepare(sql);
  if (!st) return base::Fail(st.error());
  cached_.emplace_back(std::string(sql), std::make_unique<Stmt>(std::move(*st)));
  return cached_.back().second.get();
}

int64_t Conn::Changes() const { return sqlite3_changes64(db_); }

int64_t Conn::LastInsertID() const { return sqlite3_last_insert_rowid(db_); }

std::vector<std::string> Conn::Terms(std::string_view text) const {
  std::vector<std::string> out;
  EachTerm(text, [&out](std::string_view t) { out.emplace_back(t); });
  return out;
}

void Conn::eachTerm(std::string_view text, void (*fn)(void*, std::string_view), void* arg) const {
  if (text.empty()) return;
  struct sink {
    void (*fn)(void*, std::string_view);
    void* arg;
  } s{fn, arg};
  auto each = [](void* p, int, const char* tok, int n, int, int) {
    auto* k = static_cast<sink*>(p);
    k->fn(k->arg, std::string_view(tok, static_cast<size_t>(n)));
    return SQLITE_OK;
  };
  (void)words_->api.xTokenize(words_->instance, &s, FTS5_TOKENIZE_DOCUMENT, text.data(),
                              static_cast<int>(text.size()), each);
}

}  // namespace tavmo::fts
