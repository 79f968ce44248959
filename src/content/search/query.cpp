#include "content/search/query.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>

#include "base/strings.h"
#include "base/utf8.h"
#include "kit/namefold/namefold.h"

namespace tavmo::search {

namespace {

std::u32string runesOf(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    auto d = base::DecodeRune(s, i);
    out.push_back(d.rune);
    i += d.width;
  }
  return out;
}

std::u32string foldRunes(const std::u32string& r) {
  std::u32string out(r.size(), U'\0');
  for (size_t i = 0; i < r.size(); i++) out[i] = namefold::Rune(r[i]);
  return out;
}

std::string utf8Of(std::u32string_view r) {
  std::string out;
  for (char32_t c : r) base::AppendRune(out, c);
  return out;
}

// The double-quote-aware split of a query.
std::vector<std::string> splitQuery(std::string_view q) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  for (size_t i = 0; i < q.size();) {
    auto d = base::DecodeRune(q, i);
    std::string_view bytes = q.substr(i, d.width);
    i += d.width;
    if (d.rune == U'"') {
      quoted = !quoted;
      cur += bytes;
    } else if (!quoted && base::IsUnicodeSpace(d.rune)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += bytes;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::string lowerText(std::string_view s) {
  std::string out;
  for (char32_t r : runesOf(s)) base::AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))));
  return out;
}

bool wordRune(char32_t r) {
  int32_t mask = U_GET_GC_MASK(static_cast<UChar32>(r));
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_ND_MASK)) != 0;
}

bool formatRune(char32_t r) { return u_charType(static_cast<UChar32>(r)) == U_FORMAT_CHAR; }

// Plain for the store's substring match: ASCII digits and letters whose
// folding stays ASCII.
bool plainRune(char32_t r) {
  if (r >= U'0' && r <= U'9') return true;
  char32_t l = (r >= U'A' && r <= U'Z') ? r + 32 : r;
  return l >= U'a' && l <= U'z' && l != U'i' && l != U'j' && l != U'k';
}

struct scoreTarget {
  std::u32string runes;
  std::u32string lower;
};

void fillTarget(scoreTarget& t, std::string_view canonical) {
  t.runes.clear();
  t.lower.clear();
  for (size_t i = 0; i < canonical.size();) {
    auto d = base::DecodeRune(canonical, i);
    t.runes.push_back(d.rune);
    t.lower.push_back(namefold::Rune(d.rune));
    i += d.width;
  }
}

// The buffers one scoring uses: the two matrices and the name and path as
// targets. Records are pooled and grow as needed, so scoring allocates
// nothing once the pool is warm.
struct scratch {
  std::vector<int64_t> scores;
  std::vector<int64_t> matches;
  scoreTarget label;
  scoreTarget full;
};

class scratchPool {
 public:
  std::unique_ptr<scratch> take() {
    std::lock_guard lock(mu_);
    if (free_.empty()) return std::make_unique<scratch>();
    auto s = std::move(free_.back());
    free_.pop_back();
    return s;
  }
  void put(std::unique_ptr<scratch> s) {
    std::lock_guard lock(mu_);
    if (free_.size() < 64) free_.push_back(std::move(s));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<scratch>> free_;
};

scratchPool& scratches() {
  static scratchPool pool;
  return pool;
}

// A scratch record from the pool, given back on every way out.
struct pooledScratch {
  std::unique_ptr<scratch> s = scratches().take();
  ~pooledScratch() { scratches().put(std::move(s)); }
  scratch* operator->() const { return s.get(); }
};

int64_t charScore(const scoreTarget& t, size_t j, const std::u32string& prunes, const std::u32string& plower, size_t i,
                  int64_t run) {
  char32_t a = t.lower[j], b = plower[i];
  bool slashes = (a == U'/' || a == U'\\') && (b == U'/' || b == U'\\');
  if (a != b && !slashes) return 0;
  int64_t s = run < 1 ? 1 : 6 * std::min<int64_t>(run, 3) + 3 * std::max<int64_t>(run - 3, 0) + 1;
  if (t.runes[j] == prunes[i]) s += 1;
  if (j == 0) return s + 8;
  char32_t prev = t.runes[j - 1];
  if (prev == U' ' || prev == U'"' || prev == U'\'' || prev == U'-' || prev == U'.' || prev == U':' || prev == U'_')
    s += 4;
  else if (prev == U'/' || prev == U'\\')
    s += 5;
  else if (u_isupper(static_cast<UChar32>(t.runes[j])) && run == 0)
    s += 2;
  return s;
}

// Positive exactly when the piece's code points occur in the target in
// order.
int64_t scoreFuzzy(scratch& sc, const scoreTarget& t, const std::u32string& prunes, const std::u32string& plower) {
  size_t n = t.runes.size(), m = prunes.size();
  if (n == 0 || m == 0 || n < m) return 0;
  std::vector<int64_t>& scores = sc.scores;
  std::vector<int64_t>& matches = sc.matches;
  scores.assign(m * n, 0);
  matches.assign(m * n, 0);
  for (size_t i = 0; i < m; i++) {
    for (size_t j = 0; j < n; j++) {
      int64_t left = j > 0 ? scores[i * n + j - 1] : 0;
      int64_t diag = 0, run = 0;
      if (i >= 1 && j >= 1) {
        diag = scores[(i - 1) * n + j - 1];
        run = matches[(i - 1) * n + j - 1];
      }
      int64_t d = (i > 0 && diag < 1) ? 0 : charScore(t, j, prunes, plower, i, run);
      if (d > 0 && diag + d >= left) {
        matches[i * n + j] = run + 1;
        scores[i * n + j] = diag + d;
      } else {
        matches[i * n + j] = 0;
        scores[i * n + j] = left;
      }
    }
  }
  return scores[(m - 1) * n + n - 1];
}

bool foldedEquals(const std::u32string& folded, std::string_view text) {
  std::u32string r = runesOf(text);
  if (r.size() != folded.size()) return false;
  for (size_t i = 0; i < r.size(); i++)
    if (namefold::Rune(r[i]) != folded[i]) return false;
  return true;
}

std::vector<std::string> fallbackWords(std::string_view text) { return base::Fields(normalize(text, false)); }

}  // namespace

std::string_view TierString(Tier t) {
  switch (t) {
    case TierExact: return "exact";
    case TierPrefix: return "prefix";
    case TierName: return "name";
    case TierPath: return "path";
    case TierFuzzy: return "fuzzy";
    default: return "content";
  }
}

ParsedQuery ParseQuery(std::string_view query) {
  ParsedQuery out;
  std::vector<std::string> text;
  for (auto& tok : splitQuery(query)) {
    bool neg = tok.starts_with('-');
    std::string_view body = std::string_view(tok).substr(neg ? 1 : 0);
    if (body.size() > 3 && base::EqualFold(body.substr(0, 4), "tag:")) {
      std::string tag = lowerText(base::TrimUnicodeSpace(base::Trim(body.substr(4), "\"")));
      if (!tag.empty()) {
        (neg ? out.Exclude : out.Include).push_back(std::move(tag));
        continue;
      }
    }
    text.push_back(std::move(tok));
  }
  out.Text = base::Join(text, " ");
  return out;
}

std::string ParseScope(std::string_view text) {
  std::string s = base::ToLower(base::TrimSpace(text));
  return s == "name" || s == "content" ? s : "all";
}

std::string normalize(std::string_view text, bool drop_format) {
  std::string out;
  bool sep = false;
  // ASCII text is already canonical and holds no format characters; its
  // word characters are the letters and digits.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    out.reserve(text.size());
    for (char c : text) {
      const bool upper = c >= 'A' && c <= 'Z';
      if (upper || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        if (sep && !out.empty()) out.push_back(' ');
        sep = false;
        out.push_back(upper ? static_cast<char>(c - 'A' + 'a') : c);
      } else {
        sep = true;
      }
    }
    return out;
  }
  for (char32_t r : runesOf(namefold::Canonical(text))) {
    if (drop_format && formatRune(r)) continue;
    if (wordRune(r)) {
      if (sep && !out.empty()) out.push_back(' ');
      sep = false;
      base::AppendRune(out, namefold::Rune(r));
    } else {
      sep = true;
    }
  }
  return out;
}

std::vector<std::string> NormWords(std::string_view text) { return base::Fields(normalize(text, true)); }

PreparedQuery PrepareQuery(std::string_view query) {
  PreparedQuery p;
  p.raw_ = namefold::Canonical(query);
  std::string cleaned;
  for (char32_t r : runesOf(query)) {
    if (r == U'"' || r == U'*' || r == U'\u2026') continue;
    base::AppendRune(cleaned, r == U'\\' ? U'/' : r);
  }
  for (const auto& word : base::FieldsAny(cleaned, " \t\r\n\v\f")) {
    PreparedQuery::piece pc;
    pc.runes = runesOf(namefold::Canonical(word));
    pc.lower = foldRunes(pc.runes);
    p.normalized_ += pc.lower;
    p.pieces_.push_back(std::move(pc));
  }
  p.hasPathSeparator_ = p.normalized_.find(U'/') != std::u32string::npos;
  return p;
}

NameScore PreparedQuery::ScoreName(std::string_view name, std::string_view path) const {
  if (pieces_.empty() || (name.empty() && path.empty())) return {true, 0, TierName};
  std::string cname = namefold::Canonical(name), cpath = namefold::Canonical(path);
  std::string_view rel = cpath;
  if (rel.starts_with('/')) rel.remove_prefix(1);
  std::string full = rel.empty() ? cname : std::string(rel);
  if (foldedEquals(normalized_, full) || foldedEquals(normalized_, cpath)) return {true, 262144, TierExact};
  pooledScratch sc;
  fillTarget(sc->label, cname);
  fillTarget(sc->full, full);
  const scoreTarget& label = sc->label;
  const scoreTarget& whole = sc->full;
  int64_t total = 0;
  bool inLabel = true;
  for (const auto& pc : pieces_) {
    int64_t got = 0;
    if (!hasPathSeparator_) {
      int64_t s = scoreFuzzy(*sc.s, label, pc.runes, pc.lower);
      if (s > 0) {
        bool prefix = label.lower.starts_with(pc.lower);
        int64_t n = static_cast<int64_t>(label.runes.size());
        got = s + (prefix ? 131072 + (n > 0 ? 100 * static_cast<int64_t>(pc.runes.size()) / n : 0) : 65536);
      }
    }
    if (got == 0) {
      int64_t s = scoreFuzzy(*sc.s, whole, pc.runes, pc.lower);
      if (s <= 0) return {false, 0, TierExact};
      got = s;
      inLabel = false;
    }
    total += got;
  }
  auto [tier, found] = classifyExactPrefix(raw_, cname);
  return {true, total, found ? tier : (inLabel ? TierName : TierPath)};
}

Tier PreparedQuery::Rank(std::string_view name, std::string_view path) const {
  NameScore s = ScoreName(name, path);
  return s.OK ? s.Tier : TierFuzzy;
}

int fuzzinessFor(std::string_view word) {
  std::u32string r = runesOf(word);
  if (!r.empty() && std::all_of(r.begin(), r.end(), [](char32_t c) {
        return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
      }))
    return 0;
  if (r.size() <= 3) return 0;
  return r.size() <= 7 ? 1 : 2;
}

bool containsAll(std::string_view text, const std::vector<std::string>& words) {
  for (const auto& w : words)
    if (!w.empty() && text.find(w) == std::string_view::npos) return false;
  return true;
}

std::pair<Tier, bool> classifyExactPrefix(std::string_view query, std::string_view name) {
  std::string q = normalize(query, true);
  if (q.empty()) return {TierName, false};
  std::string n = normalize(name, true), s = n;
  size_t slash = name.rfind('/');
  size_t from = slash == std::string_view::npos ? 0 : slash + 1;
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > from) s = normalize(name.substr(0, dot), true);
  if (n == q || s == q) return {TierExact, true};
  std::string qs = q + " ";
  if (n.starts_with(qs) || s.starts_with(qs) || n.starts_with(q)) return {TierPrefix, true};
  return {TierName, false};
}

Fallback PlanFallback(std::string_view query) {
  Fallback f;
  std::set<std::string> seen;
  for (auto& w : fallbackWords(query))
    if (seen.insert(w).second) f.Words.push_back(std::move(w));
  if (f.Words.empty()) {
    std::string needle = namefold::String(base::TrimSpace(query));
    if (!needle.empty()) f.match_.Words.push_back(std::move(needle));
    return f;
  }
  std::vector<std::string> byLength = f.Words;
  std::stable_sort(byLength.begin(), byLength.end(), [](const std::string& a, const std::string& b) {
    return runesOf(a).size() > runesOf(b).size();
  });
  if (byLength.size() > 32) byLength.resize(32);
  f.match_.Words = byLength;
  std::vector<std::u32string> runs;
  for (const auto& w : byLength) {
    std::u32string r = runesOf(w);
    if (std::all_of(r.begin(), r.end(), plainRune)) continue;
    std::u32string best, cur;
    for (char32_t c : r) {
      if (plainRune(c)) {
        cur.push_back(c);
        continue;
      }
      if (cur.size() > best.size()) best = cur;
      cur.clear();
    }
    if (cur.size() > best.size()) best = cur;
    if (best.size() >= 2 && std::find(runs.begin(), runs.end(), best) == runs.end()) runs.push_back(best);
  }
  std::stable_sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  size_t room = 32 - f.match_.Words.size();
  if (runs.size() > room) runs.resize(room);
  for (const auto& r : runs) f.match_.Runs.push_back(utf8Of(r));
  f.match_.Prefer = f.match_.Words.front();
  f.query_ = PrepareQuery(query);
  return f;
}

base::Result<std::vector<model::Node>> Fallback::Candidates(const base::Context& ctx, db::NodesStore& store,
                                                            int64_t storage_id, int64_t limit) const {
  if (match_.Words.empty()) return std::vector<model::Node>{};
  return store.SearchNodes(ctx, storage_id, match_, limit);
}

bool Fallback::Accepts(std::string_view name, std::string_view path) const {
  return Words.empty() || query_.ScoreName(name, path).OK;
}

Tier Fallback::Rank(std::string_view name, std::string_view path) const {
  return Words.empty() ? TierName : query_.Rank(name, path);
}

int64_t Fallback::Score(std::string_view name, std::string_view path) const {
  return Words.empty() ? 0 : query_.ScoreName(name, path).Score;
}

}  // namespace tavmo::search
