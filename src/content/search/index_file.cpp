#include "content/search/index_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/utf8.h"

namespace tavmo::search {

namespace {

// The documents, their side rows, the metadata and the term list. The
// document is the FTS5 row whose rowid is the node id.
constexpr std::string_view kSchema = R"(
CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE side(id INTEGER PRIMARY KEY, storage_id INTEGER NOT NULL, content_sig TEXT NOT NULL DEFAULT '');
CREATE VIRTUAL TABLE docs USING fts5(name, path, content, name_norm, path_norm, type, mime, tokenize='words');
CREATE TABLE terms(id INTEGER PRIMARY KEY, term TEXT NOT NULL UNIQUE, n INTEGER NOT NULL);
CREATE VIRTUAL TABLE term_grams USING fts5(term, tokenize='trigram');
)";

std::u32string runes(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    auto d = base::DecodeRune(s, i);
    out.push_back(d.rune);
    i += d.width;
  }
  return out;
}

std::string idList(const std::vector<int64_t>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); i++) {
    if (i > 0) out.push_back(',');
    out += std::to_string(ids[i]);
  }
  out.push_back(']');
  return out;
}

// The weights of the columns (name, path, content, name_norm, path_norm,
// type, mime) in the name ranking.
constexpr std::string_view kNameWeights = "1.0, 1.0, 0.0, 4.0, 1.0, 0.0, 0.0";

// The longest run of characters a GLOB pattern takes literally.
size_t literalRun(std::string_view glob) {
  size_t best = 0, cur = 0;
  for (size_t i = 0; i < glob.size();) {
    if (glob[i] == '*' || glob[i] == '?') {
      cur = 0;
      i++;
      continue;
    }
    if (glob[i] == '[') {
      size_t close = glob.find(']', i + 2);
      if (close == std::string_view::npos) break;
      i = close + 1;
    } else {
      i += base::DecodeRune(glob, i).width;
    }
    best = std::max(best, ++cur);
  }
  return best;
}

// Per term, how many more (or fewer) documents hold it in a name or path
// field, counted over a batch: each document is counted once per term
// however often its fields repeat it.
struct termDelta {
  struct count {
    int64_t n = 0;
    uint64_t doc = 0;  // the last document that counted the term
  };
  struct hash {
    using is_transparent = void;
    size_t operator()(std::string_view t) const { return std::hash<std::string_view>{}(t); }
  };
  std::unordered_map<std::string, count, hash, std::equal_to<>> terms;
  uint64_t doc = 0;  // the document being counted; 0 before the first

  // The terms that follow belong to the next document.
  void nextDoc() { doc++; }
  void add(std::string_view t, int64_t sign) {
    auto it = terms.find(t);
    if (it == terms.end()) it = terms.emplace(std::string(t), count{}).first;
    if (it->second.doc == doc) return;
    it->second.doc = doc;
    it->second.n += sign;
  }
};

// Whether every term of part is also a term of whole: whole ends with part
// after a character no term holds (a slash or a space), or is part.
bool termsWithin(std::string_view part, std::string_view whole) {
  if (part.empty() || part == whole) return true;
  if (whole.size() <= part.size() || !whole.ends_with(part)) return false;
  char before = whole[whole.size() - part.size() - 1];
  return before == '/' || before == ' ';
}

// Counts the terms of a document's name and path fields, one document.
// A node's path ends with its name, so the name's terms are read only
// when it does not.
void countTerms(fts::Conn& c, std::string_view name, std::string_view path, std::string_view nameNorm,
                std::string_view pathNorm, int64_t sign, termDelta& delta) {
  delta.nextDoc();
  auto add = [&](std::string_view t) { delta.add(t, sign); };
  c.EachTerm(path, add);
  if (!termsWithin(name, path)) c.EachTerm(name, add);
  c.EachTerm(pathNorm, add);
  if (!termsWithin(nameNorm, pathNorm)) c.EachTerm(nameNorm, add);
}

// Removes id's document, counting its terms out of delta; the stored
// content and signature when asked.
base::Result<bool> dropDoc(fts::Conn& c, int64_t id, termDelta& delta, std::string* content, std::string* sig) {
  fts::Stmt* old = TRY(c.Cached("SELECT name, path, name_norm, path_norm, content FROM docs WHERE rowid = ?1"));
  old->Bind(1, id);
  bool had = false;
  if (old->Step()) {
    had = true;
    countTerms(c, old->Text(0), old->Text(1), old->Text(2), old->Text(3), -1, delta);
    if (content != nullptr) *content = std::string(old->Text(4));
  }
  TRY(old->Status());
  old->Reset();
  if (sig != nullptr) {
    fts::Stmt* s = TRY(c.Cached("SELECT content_sig FROM side WHERE id = ?1"));
    s->Bind(1, id);
    if (s->Step()) *sig = std::string(s->Text(0));
    TRY(s->Status());
    s->Reset();
  }
  if (had) {
    fts::Stmt* del = TRY(c.Cached("DELETE FROM docs WHERE rowid = ?1"));
    TRY(del->Bind(1, id).Run());
  }
  fts::Stmt* side = TRY(c.Cached("DELETE FROM side WHERE id = ?1"));
  TRY(side->Bind(1, id).Run());
  return had;
}

// The ids of the batch that already have a document, in one statement. A
// document and its side row are written and dropped together, so the side
// table answers for both.
base::Result<std::unordered_set<int64_t>> storedAmong(fts::Conn& c, const std::vector<std::pair<int64_t, doc>>& docs) {
  std::vector<int64_t> ids;
  ids.reserve(docs.size());
  for (const auto& [id, d] : docs) ids.push_back(id);
  fts::Stmt* st = TRY(c.Cached("SELECT id FROM side WHERE id IN (SELECT value FROM json_each(?1))"));
  st->Bind(1, idList(ids));
  std::unordered_set<int64_t> out;
  while (st->Step()) out.insert(st->Int(0));
  TRY(st->Status());
  st->Reset();
  return out;
}

// Applies the counts to the term list in term order: first the terms
// that gain documents (one upsert each), then the trigram rows of the
// terms new to the list in one statement, then the terms that lose
// documents, where one that reaches zero leaves the list and its trigram
// table. A new term takes an id above every id the list held before the
// batch (the largest plus one), and nothing leaves the list before the
// trigram rows are written, so the ids above that mark are exactly the new
// terms. Plain statements without RETURNING: the bulk writes of a rebuild
// apply tens of thousands of terms per batch.
base::Status applyDelta(fts::Conn& c, const termDelta& counts) {
  std::vector<std::pair<std::string_view, int64_t>> delta;
  delta.reserve(counts.terms.size());
  for (const auto& [term, n] : counts.terms)
    if (n.n != 0) delta.emplace_back(term, n.n);
  if (delta.empty()) return base::Ok();
  std::sort(delta.begin(), delta.end());
  fts::Stmt* top = TRY(c.Cached("SELECT coalesce(max(id), 0) FROM terms"));
  const int64_t before = top->Step() ? top->Int(0) : 0;
  TRY(top->Status());
  top->Reset();
  bool grew = false;
  fts::Stmt* up = TRY(c.Cached(
      "INSERT INTO terms(term, n) VALUES(?1, ?2) ON CONFLICT(term) DO UPDATE SET n = n + excluded.n"));
  for (const auto& [term, n] : delta) {
    if (n <= 0) continue;
    TRY(up->BindRef(1, term).Bind(2, n).Run());
    up->Reset();
    grew = true;
  }
  if (grew) {
    fts::Stmt* g = TRY(c.Cached("INSERT INTO term_grams(rowid, term) SELECT id, term FROM terms WHERE id > ?1"));
    TRY(g->Bind(1, before).Run());
  }
  for (const auto& [term, n] : delta) {
    if (n >= 0) continue;
    fts::Stmt* get = TRY(c.Cached("SELECT id, n FROM terms WHERE term = ?1"));
    get->Bind(1, term);
    if (!get->Step()) {
      TRY(get->Status());
      continue;
    }
    const int64_t id = get->Int(0), now = get->Int(1) + n;
    get->Reset();
    if (now > 0) {
      fts::Stmt* down = TRY(c.Cached("UPDATE terms SET n = ?2 WHERE id = ?1"));
      TRY(down->Bind(1, id).Bind(2, now).Run());
      continue;
    }
    fts::Stmt* d = TRY(c.Cached("DELETE FROM terms WHERE id = ?1"));
    TRY(d->Bind(1, id).Run());
    fts::Stmt* g = TRY(c.Cached("DELETE FROM term_grams WHERE rowid = ?1"));
    TRY(g->Bind(1, id).Run());
  }
  return base::Ok();
}

}  // namespace

base::Result<std::unique_ptr<indexFile>> indexFile::Create(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0) {
    return base::Fail(base::Errorf("search: create index directory {}: {}", dir, std::strerror(errno)));
  }
  std::unique_ptr<indexFile> f(new indexFile());
  f->dbPath_ = (std::filesystem::path(dir) / kIndexFile).string();
  f->writer_ = TRY(fts::Conn::Open(f->dbPath_, true));
  TRY(f->writer_->Exec(kSchema));
  return f;
}

base::Result<std::unique_ptr<indexFile>> indexFile::OpenExisting(const std::string& dir) {
  std::unique_ptr<indexFile> f(new indexFile());
  f->dbPath_ = (std::filesystem::path(dir) / kIndexFile).string();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(f->dbPath_, ec)) {
    return base::Fail(base::Errorf("search: {} is not a search index (it holds no {})", dir, kIndexFile));
  }
  f->writer_ = TRY(fts::Conn::Open(f->dbPath_, false));
  auto probe = f->writer_->Prepare("SELECT count(*) FROM meta, side WHERE 0");
  if (!probe) return base::Fail(base::Errorf("search: {} is not a search index: {}", f->dbPath_, probe.error()));
  return f;
}

indexFile::~indexFile() { (void)Close(); }

base::Result<std::unique_ptr<fts::Conn>> indexFile::reader() {
  {
    std::lock_guard lock(poolMu_);
    if (closed_) return base::Fail(base::Error("search: index closed"));
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return c;
    }
  }
  return fts::Conn::Open(dbPath_, false);
}

void indexFile::giveBack(std::unique_ptr<fts::Conn> c) {
  std::lock_guard lock(poolMu_);
  if (!closed_ && idle_.size() < 8) idle_.push_back(std::move(c));
}

base::Status indexFile::Write(std::vector<std::pair<int64_t, doc>>& docs, bool carry) {
  std::lock_guard lock(writeMu_);
  if (!writer_) return base::Fail(base::Error("search: index closed"));
  fts::Conn& c = *writer_;
  return c.Transaction([&]() -> base::Status {
    termDelta delta;
    std::unordered_set<int64_t> stored = TRY(storedAmong(c, docs));
    constexpr std::string_view kInsertDoc =
        "INSERT INTO docs(rowid, name, path, content, name_norm, path_norm, type, mime) "
        "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
    fts::Stmt* ins = TRY(c.Cached(kInsertDoc));
    fts::Stmt* side = TRY(c.Cached("INSERT INTO side(id, storage_id, content_sig) VALUES(?1, ?2, ?3)"));
    for (auto& [id, d] : docs) {
      std::string content, sig;
      if (stored.contains(id)) TRY(dropDoc(c, id, delta, carry ? &content : nullptr, carry ? &sig : nullptr));
      stored.insert(id);
      if (carry) {
        d.Content = std::move(content);
        d.ContentSig = std::move(sig);
      }
      // The texts are the document's own and outlive each statement.
      TRY(ins->Bind(1, id)
              .BindRef(2, d.Name)
              .BindRef(3, d.Path)
              .BindRef(4, d.Content)
              .BindRef(5, d.NameNorm)
              .BindRef(6, d.PathNorm)
              .BindRef(7, d.Type)
              .BindRef(8, d.Mime)
              .Run());
      ins->Reset();
      TRY(side->Bind(1, id).Bind(2, d.StorageID).BindRef(3, d.ContentSig).Run());
      side->Reset();
      countTerms(c, d.Name, d.Path, d.NameNorm, d.PathNorm, 1, delta);
    }
    return applyDelta(c, delta);
  });
}

base::Status indexFile::Delete(int64_t id) {
  std::lock_guard lock(writeMu_);
  if (!writer_) return base::Fail(base::Error("search: index closed"));
  fts::Conn& c = *writer_;
  return c.Transaction([&]() -> base::Status {
    termDelta delta;
    TRY(dropDoc(c, id, delta, nullptr, nullptr));
    return applyDelta(c, delta);
  });
}

base::Status indexFile::Delete(const std::vector<int64_t>& ids) {
  std::lock_guard lock(writeMu_);
  if (!writer_) return base::Fail(base::Error("search: index closed"));
  fts::Conn& c = *writer_;
  return c.Transaction([&]() -> base::Status {
    termDelta delta;
    for (int64_t id : ids) TRY(dropDoc(c, id, delta, nullptr, nullptr));
    return applyDelta(c, delta);
  });
}

std::pair<std::string, std::string> indexFile::StoredContent(int64_t id) {
  auto c = reader();
  if (!c) return {};
  std::pair<std::string, std::string> out;
  if (auto st = (*c)->Cached("SELECT d.content, s.content_sig FROM docs d JOIN side s ON s.id = d.rowid "
                             "WHERE d.rowid = ?1")) {
    (*st)->Bind(1, id);
    if ((*st)->Step()) out = {std::string((*st)->Text(0)), std::string((*st)->Text(1))};
    (*st)->Reset();
  }
  giveBack(std::move(*c));
  return out;
}

base::Result<std::string> indexFile::Meta(std::string_view key) {
  std::lock_guard lock(writeMu_);
  if (!writer_) return base::Fail(base::Error("search: index closed"));
  fts::Stmt* st = TRY(writer_->Cached("SELECT value FROM meta WHERE key = ?1"));
  st->Bind(1, key);
  std::string out;
  if (st->Step()) out = std::string(st->Text(0));
  TRY(st->Status());
  st->Reset();
  return out;
}

base::Status indexFile::SetMeta(std::string_view key, std::string_view value) {
  std::lock_guard lock(writeMu_);
  if (!writer_) return base::Fail(base::Error("search: index closed"));
  fts::Stmt* st = TRY(writer_->Cached(
      "INSERT INTO meta(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
  return st->Bind(1, key).Bind(2, value).Run();
}

base::Result<uint64_t> indexFile::Count() {
  auto c = TRY(reader());
  fts::Stmt* st = TRY(c->Cached("SELECT count(*) FROM side"));
  uint64_t n = st->Step() ? static_cast<uint64_t>(st->Int(0)) : 0;
  auto status = st->Status();
  st->Reset();
  giveBack(std::move(c));
  if (!status) return base::Fail(status.error());
  return n;
}

base::Result<uint64_t> indexFile::CountType(std::string_view type) {
  auto c = TRY(reader());
  fts::Stmt* st = TRY(c->Cached("SELECT count(*) FROM docs WHERE docs MATCH ?1"));
  st->Bind(1, "type : " + fts::Quote(type));
  uint64_t n = st->Step() ? static_cast<uint64_t>(st->Int(0)) : 0;
  auto status = st->Status();
  st->Reset();
  giveBack(std::move(c));
  if (!status) return base::Fail(status.error());
  return n;
}

base::Result<std::vector<indexFile::row>> indexFile::Query(const std::string& match, const restriction& r, int limit,
                                                           bool content, std::string_view counts) {
  // Only the rows that make the cut read their stored fields: the ranked
  // ids come from the match lists alone, then the winners are looked up.
  // Content hits take the engine's bm25; name hits our name ranking, which
  // needs no field lengths (a row lookup per match for bm25).
  std::string only;
  if (r.restrict) only += " AND id IN (SELECT value FROM json_each(?2))";
  if (!r.exclude.empty()) only += " AND id NOT IN (SELECT value FROM json_each(?3))";
  std::string sql;
  if (content) {
    std::string where = "docs MATCH ?1";
    if (r.restrict) where += " AND rowid IN (SELECT value FROM json_each(?2))";
    if (!r.exclude.empty()) where += " AND rowid NOT IN (SELECT value FROM json_each(?3))";
    sql = "SELECT rowid, -rank, '', path, snippet(docs, 2, char(1), char(2), '…', 32) FROM docs WHERE " + where +
          " AND rank MATCH 'bm25(0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0)' ORDER BY rank LIMIT ?4";
  } else {
    // The ids are kept or dropped after the ranking: looked up one by one
    // inside the engine, a row can rank otherwise than in the whole match
    // (an alternative that did not match may then count), and a filter
    // must only take rows away.
    const std::string ranked = "SELECT rowid AS id, " + std::string(fts::kNameRank) + "(docs, ?5, " +
                               std::string(kNameWeights) + ") AS r FROM docs WHERE docs MATCH ?1";
    const std::string from = only.empty() ? "(" + ranked + ")" : "m";
    sql = (only.empty() ? std::string() : "WITH m AS MATERIALIZED (" + ranked + ") ") +
          "SELECT t.id, -t.r, d.name, d.path, '' FROM (SELECT id, r FROM " + from + " WHERE 1" + only +
          " ORDER BY r, id LIMIT ?4) t JOIN docs d ON d.rowid = t.id ORDER BY t.r, t.id";
  }
  auto c = TRY(reader());
  std::vector<row> out;
  base::Status status = base::Ok();
  if (auto st = c->Cached(sql); !st) {
    status = base::Fail(st.error());
  } else {
    fts::Stmt& s = **st;
    s.Bind(1, match).Bind(4, static_cast<int64_t>(limit));
    if (!content) s.Bind(5, counts);
    if (r.restrict) s.Bind(2, idList(r.include));
    if (!r.exclude.empty()) s.Bind(3, idList(r.exclude));
    while (s.Step()) {
      out.push_back(row{s.Int(0), s.Real(1), std::string(s.Text(2)), std::string(s.Text(3)), std::string(s.Text(4))});
    }
    status = s.Status();
    s.Reset();
  }
  giveBack(std::move(c));
  if (!status) return base::Fail(status.error());
  return out;
}

base::Result<std::vector<indexFile::row>> indexFile::QueryAlternatives(const std::string& match, std::string_view counts,
                                                                       int limit, size_t& total) {
  total = 0;
  auto c = TRY(reader());
  std::vector<row> out;
  auto status = [&]() -> base::Status {
    // The ranked ids and their scores, then the stored fields of those.
    fts::Stmt* top = TRY(c->Cached("SELECT " + std::string(fts::kNameTop) + "(docs, ?2, ?3, " +
                                   std::string(kNameWeights) + ") FROM docs WHERE docs MATCH ?1 LIMIT 1"));
    top->Bind(1, match).Bind(2, counts).Bind(3, static_cast<int64_t>(limit));
    std::string answer = top->Step() ? std::string(top->Text(0)) : std::string();
    TRY(top->Status());
    top->Reset();
    const char* at = answer.c_str();
    char* end = nullptr;
    total = static_cast<size_t>(std::strtoull(at, &end, 10));
    std::vector<int64_t> ids;
    for (at = end; *at == ' ';) {
      row r;
      r.id = std::strtoll(at, &end, 10);
      r.relevance = std::strtod(end, &end);
      at = end;
      ids.push_back(r.id);
      out.push_back(std::move(r));
    }
    if (ids.empty()) return base::Ok();
    fts::Stmt* fields = TRY(c->Cached("SELECT rowid, name, path FROM docs WHERE rowid IN (SELECT value FROM json_each(?1))"));
    fields->Bind(1, idList(ids));
    std::unordered_map<int64_t, std::pair<std::string, std::string>> stored;
    while (fields->Step()) stored[fields->Int(0)] = {std::string(fields->Text(1)), std::string(fields->Text(2))};
    TRY(fields->Status());
    fields->Reset();
    for (auto& r : out) {
      if (auto it = stored.find(r.id); it != stored.end()) {
        r.name = std::move(it->second.first);
        r.path = std::move(it->second.second);
      }
    }
    return base::Ok();
  }();
  giveBack(std::move(c));
  if (!status) return base::Fail(status.error());
  return out;
}

base::Result<std::vector<indexFile::term>> indexFile::Expand(const std::string& glob, size_t cap) {
  // The trigram table finds substrings of three or more characters; a
  // shorter literal walks the field's terms.
  std::string sql = literalRun(glob) >= 3
                        ? "SELECT g.term, t.n FROM term_grams g JOIN terms t ON t.id = g.rowid WHERE g.term GLOB ?1 "
                          "LIMIT ?2"
                        : "SELECT term, n FROM terms WHERE term GLOB ?1 LIMIT ?2";
  auto c = TRY(reader());
  std::vector<term> out;
  base::Status status = base::Ok();
  if (auto st = c->Cached(sql); !st) {
    status = base::Fail(st.error());
  } else {
    fts::Stmt& s = **st;
    s.Bind(1, glob).Bind(2, static_cast<int64_t>(cap));
    while (s.Step()) out.push_back(term{std::string(s.Text(0)), s.Int(1)});
    status = s.Status();
    s.Reset();
  }
  giveBack(std::move(c));
  if (!status) return base::Fail(status.error());
  return out;
}

base::Result<std::vector<indexFile::term>> indexFile::Near(std::string_view word, int max, size_t cap) {
  std::vector<term> out;
  if (word.empty()) return out;
  std::u32string w = runes(word);
  std::string lo;
  base::AppendRune(lo, w[0]);
  std::string hi = lo;
  hi.back() = static_cast<char>(static_cast<unsigned char>(hi.back()) + 1);
  auto c = TRY(reader());
  base::Status status = base::Ok();
  // Terms whose length is already more than max edits away are left to
  // the engine (length counts characters).
  if (auto st = c->Cached(
          "SELECT term, n FROM terms WHERE term >= ?2 AND term < ?3 AND length(term) BETWEEN ?4 AND ?5");
      !st) {
    status = base::Fail(st.error());
  } else {
    fts::Stmt& s = **st;
    s.Bind(2, lo).Bind(3, hi);
    s.Bind(4, static_cast<int64_t>(w.size()) - max).Bind(5, static_cast<int64_t>(w.size()) + max);
    while (out.size() < cap && s.Step()) {
      std::u32string t = runes(s.Text(0));
      size_t diff = t.size() > w.size() ? t.size() - w.size() : w.size() - t.size();
      if (static_cast<int>(diff) > max) continue;
      if (fts::EditDistance(t, w, max) <= max) out.push_back(term{std::string(s.Text(0)), s.Int(1)});
    }
    status = s.Status();
    s.Reset();
  }
  giveBack(std::move(c));
  if (!status) return base::Fail(status.error());
  return out;
}

base::Result<std::vector<indexFile::term>> indexFile::Counted(const std::vector<std::string>& words) {
  std::vector<term> out;
  if (words.empty()) return out;
  auto c = TRY(reader());
  base::Status status = base::Ok();
  if (auto st = c->Cached("SELECT n FROM terms WHERE term = ?1"); !st) {
    status = base::Fail(st.error());
  } else {
    fts::Stmt& s = **st;
    for (const auto& w : words) {
      s.Bind(1, w);
      int64_t n = s.Step() ? s.Int(0) : 0;
      status = s.Status();
      s.Reset();
      if (!status) break;
      out.push_back(term{w, n});
    }
  }
  giveBack(std::move(c));
  if (!status) return base::Fail(status.error());
  return out;
}

std::vector<std::string> indexFile::Terms(std::string_view text) {
  auto c = reader();
  if (!c) return {};
  auto out = (*c)->Terms(text);
  giveBack(std::move(*c));
  return out;
}

base::Status indexFile::Close() {
  std::scoped_lock lock(writeMu_, poolMu_);
  closed_ = true;
  idle_.clear();
  writer_.reset();
  return base::Ok();
}

}  // namespace tavmo::search
