// One page of search hits: the name queries with their typo-tolerant
// second pass, the content query with its fragment, merged, filtered and
// ranked.
//
// Typed text never reaches the engine as query syntax: every word goes in
// double quotes and every column is chosen here; wildcard and typo
// patterns are expanded through our term list, at most kExpandCap terms
// each.

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <unordered_map>

#include "base/log.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "content/search/disk_index.h"
#include "content/search/query.h"
#include "kit/namefold/namefold.h"

namespace tavmo::search {

namespace {

constexpr size_t kExpandCap = 1000;

// Match text and, in the same order, the documents holding each of its
// phrases, which the name ranking weighs them by.
struct matchText {
  std::string text;
  std::string counts;
  bool alternatives = false;  // any one phrase matching is enough

  bool empty() const { return text.empty(); }
  void append(std::string_view sep, const matchText& m) {
    if (m.text.empty()) return;
    if (!text.empty()) text += sep;
    text += m.text;
    if (!counts.empty() && !m.counts.empty()) counts.push_back(' ');
    counts += m.counts;
  }
};

matchText column(std::string_view col, const std::vector<indexFile::term>& terms, std::string_view op) {
  matchText out{std::string(col) + " : (", ""};
  for (size_t i = 0; i < terms.size(); i++) {
    if (i > 0) {
      out.text.push_back(' ');
      out.text += op;
      out.text.push_back(' ');
      out.counts.push_back(' ');
    }
    out.text += fts::Quote(terms[i].text);
    out.counts += std::to_string(terms[i].docs);
  }
  out.text.push_back(')');
  return out;
}

// The columns of the index in their order, as the name ranking counts
// them.
constexpr std::string_view kColumns[] = {"name", "path", "content", "name_norm", "path_norm", "type", "mime"};

// Terms any one of which may match in the columns asked for it: one phrase
// per term over all its columns, so the engine reads each term's matches
// once however many clauses ask for it. The ranking still counts every
// clause that asked (its factor for the column).
class anyTerms {
 public:
  void add(std::string_view col, const std::vector<indexFile::term>& terms) {
    size_t c = 0;
    while (c < std::size(kColumns) && kColumns[c] != col) c++;
    for (const auto& t : terms) {
      auto [it, fresh] = at_.try_emplace(t.text, list_.size());
      if (fresh) list_.push_back(entry{t, {}});
      list_[it->second].times[c]++;
    }
  }
  matchText text() const {
    matchText out;
    for (const auto& e : list_) {
      matchText m;
      std::string cols;
      size_t used = 0, last = 0;
      bool plain = true;
      for (size_t c = 0; c < std::size(kColumns); c++) {
        if (e.times[c] == 0) continue;
        if (used++ > 0) cols.push_back(' ');
        cols += kColumns[c];
        last = c;
        plain = plain && e.times[c] == 1;
      }
      m.text = (used == 1 ? std::string(kColumns[last]) : "{" + cols + "}") + " : " + fts::Quote(e.t.text);
      m.counts = std::to_string(e.t.docs);
      if (!plain) {
        m.counts.push_back(':');
        for (size_t c = 0; c <= last; c++) {
          if (c > 0) m.counts.push_back(',');
          m.counts += std::to_string(std::max(e.times[c], 1));
        }
      }
      out.append(" OR ", m);
    }
    return out;
  }

 private:
  struct entry {
    indexFile::term t;
    std::array<int, std::size(kColumns)> times;
  };
  std::vector<entry> list_;
  std::unordered_map<std::string, size_t> at_;
};

matchText grouped(matchText m) {
  m.text = "(" + m.text + ")";
  return m;
}

// The whole-query pattern on name and path: the query lower-cased, every
// form of the letter i any one character, the rest literal.
std::string legacyGlob(std::string_view q) {
  std::string out = "*";
  for (size_t i = 0; i < q.size();) {
    auto d = base::DecodeRune(q, i);
    i += d.width;
    if (namefold::IsI(d.rune)) {
      out.push_back('?');
    } else if (d.rune == U'*' || d.rune == U'?' || d.rune == U'[') {
      out.push_back('[');
      out.push_back(static_cast<char>(d.rune));
      out.push_back(']');
    } else {
      base::AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(d.rune))));
    }
  }
  out.push_back('*');
  return out;
}

bool hasSpace(std::string_view q) {
  for (size_t i = 0; i < q.size();) {
    auto d = base::DecodeRune(q, i);
    if (base::IsUnicodeSpace(d.rune)) return true;
    i += d.width;
  }
  return false;
}

std::string lowered(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    auto d = base::DecodeRune(s, i);
    base::AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(d.rune))));
    i += d.width;
  }
  return out;
}

// Any clause may match: the query's terms in the name, the whole query
// inside a name or path term, all normalised words in the normalised
// name, and each word inside a normalised name (or path) term.
base::Result<matchText> nameQuery(indexFile& f, std::string_view q) {
  anyTerms any;
  matchText rest;
  auto add = [&rest](matchText clause) { rest.append(" OR ", grouped(std::move(clause))); };
  if (auto terms = f.Terms(q); !terms.empty()) any.add("name", TRY(f.Counted(terms)));
  if (!hasSpace(q)) {
    std::string pattern = legacyGlob(q);
    auto found = TRY(f.Expand(pattern, kExpandCap));
    any.add("name", found);
    any.add("path", found);
  }
  std::vector<std::string> words = NormWords(q);
  if (!words.empty()) {
    if (auto terms = TRY(f.Counted(f.Terms(normalize(q, true)))); terms.size() == 1) {
      any.add("name_norm", terms);
    } else if (std::none_of(terms.begin(), terms.end(), [](const auto& t) { return t.docs == 0; })) {
      // (A word no document holds leaves nothing for the clause to find.)
      if (!terms.empty()) add(column("name_norm", terms, "AND"));
    }
    if (!(words.size() == 1 && words[0] == lowered(base::TrimSpace(q)))) {
      std::vector<std::vector<indexFile::term>> each;
      for (const auto& w : words) {
        auto found = TRY(f.Expand("*" + fts::GlobLiteral(w) + "*", kExpandCap));
        if (found.empty()) {
          each.clear();
          break;
        }
        each.push_back(std::move(found));
      }
      for (const char* col : {"name_norm", "path_norm"}) {
        matchText parts;
        for (const auto& found : each) parts.append(" AND ", column(col, found, "OR"));
        if (!parts.empty()) add(grouped(std::move(parts)));
      }
    }
  }
  matchText out;
  if (matchText terms = any.text(); !terms.empty()) out.append(" OR ", grouped(std::move(terms)));
  out.alternatives = rest.empty();
  out.append(" OR ", rest);
  return out;
}

// Every normalised word within its allowed edits of a normalised name
// term (the first letter fixed); empty when some word has no such term.
base::Result<matchText> fuzzyNameQuery(indexFile& f, std::string_view q) {
  std::vector<std::string> words = NormWords(q);
  if (words.empty()) return matchText{};
  matchText out;
  for (const auto& w : words) {
    int edits = fuzzinessFor(w);
    if (edits == 0) {
      if (fts::StopWord(w)) return matchText{};
      out.append(" AND ", column("name_norm", TRY(f.Counted({w})), "OR"));
      continue;
    }
    auto near = TRY(f.Near(w, edits, kExpandCap));
    if (near.empty()) return matchText{};
    out.append(" AND ", column("name_norm", near, "OR"));
  }
  return out;
}

struct ranked {
  Hit hit;
  size_t pathLen = 0;
};

}  // namespace

std::string plainSnippet(std::string_view fragment) {
  std::string out;
  bool blank = false;
  for (char c : fragment) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    switch (c) {
      case '\x01': out += "«"; break;
      case '\x02': out += "»"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

namespace {

// The content clauses of a query: each word outside double quotes a term
// of its own, and the words between a pair of quotes one phrase, matched
// only in that order and next to each other ("quick brown fox" is not
// "brown the fox quick"). An unpaired quote runs to the end.
std::vector<std::string> contentClauses(indexFile& live, std::string_view q) {
  std::vector<std::string> out;
  bool quoted = false;
  size_t from = 0;
  auto take = [&](std::string_view part, bool phrase) {
    auto terms = live.Terms(part);
    if (terms.empty()) return;
    if (phrase && terms.size() > 1) {
      out.push_back(fts::Quote(base::Join(terms, " ")));
      return;
    }
    for (const auto& t : terms) out.push_back(fts::Quote(t));
  };
  for (size_t i = 0; i <= q.size(); i++) {
    if (i < q.size() && q[i] != '"') continue;
    take(q.substr(from, i - from), quoted);
    quoted = !quoted;
    from = i + 1;
  }
  return out;
}

}  // namespace

base::Result<HitPage> DiskIndex::SearchPage(const base::Context& ctx, std::string_view query, int limit,
                                            std::string_view scope, const Filter& filter) {
  // Rows committed and not written yet are written first: a search right
  // after an upload finds the file, ranked as every other.
  if (auto st = absorbSoon(ctx); !st) {
    base::DefaultLogger().Debug("search: index written files", {{"err", st.error()}});
  }
  std::shared_lock lock(mu_);
  HitPage page;
  if (!live_ || query.empty() || (filter.Restrict && filter.IncludeIDs.empty())) return page;
  if (limit < 1) limit = 50;
  int fetch = filter.Accept ? std::min(16 * limit, 2000) : std::min(4 * limit, 500);
  fetch = std::max(fetch, limit);
  const std::string q = namefold::Canonical(query);
  const PreparedQuery prepared = PrepareQuery(q);
  std::vector<ranked> list;
  std::unordered_map<int64_t, int64_t> at;  // -1: the filter refused it
  const indexFile::restriction only{filter.Restrict, filter.IncludeIDs, filter.ExcludeIDs};
  bool truncated = false;
  auto run = [&](const matchText& match, bool& more) -> base::Result<std::vector<indexFile::row>> {
    if (match.alternatives && !only.restrict && only.exclude.empty()) {
      size_t total = 0;
      auto rows = TRY(live_->QueryAlternatives(match.text, match.counts, fetch, total));
      if (total > rows.size()) more = true;
      return rows;
    }
    auto rows = TRY(live_->Query(match.text, only, fetch + 1, false, match.counts));
    if (static_cast<int>(rows.size()) > fetch) {
      more = true;
      rows.resize(fetch);
    }
    return rows;
  };
  auto collectNames = [&](const std::vector<indexFile::row>& rows, bool fuzzy) {
    for (const auto& r : rows) {
      if (at.contains(r.id)) continue;
      NameScore s = prepared.ScoreName(r.name, r.path);
      if (!s.OK) {
        if (!fuzzy) continue;
        s.Score = 0;
        s.Tier = TierFuzzy;
      }
      if (filter.Accept && !filter.Accept(r.id)) {
        at[r.id] = -1;
        continue;
      }
      at[r.id] = static_cast<int64_t>(list.size());
      list.push_back({Hit{r.id, static_cast<double>(s.Score), "", "name", s.Tier}, r.path.size()});
    }
  };
  if (scope != "content") {
    matchText match = TRY(nameQuery(*live_, q));
    if (!match.empty()) collectNames(TRY(run(match, truncated)), false);
    if (static_cast<int>(list.size()) < limit) {
      matchText fuzzy = TRY(fuzzyNameQuery(*live_, q));
      bool ignored = false;
      if (!fuzzy.empty()) collectNames(TRY(run(fuzzy, ignored)), true);
    }
  }
  if (scope != "name") {
    if (auto clauses = contentClauses(*live_, q); !clauses.empty()) {
      // Content hits keep the engine's order, so rows are asked for only
      // until the page is one past full: first a page and one, then four
      // times as many while the filter turns rows away (each run starts
      // over; rows already judged are skipped).
      std::string match = "content : (" + base::Join(clauses, " AND ") + ")";
      const int cap = std::max(fetch, std::min(16 * limit, 2000));
      int want = limit + 1;
      for (size_t judged = 0;;) {
        auto rows = TRY(live_->Query(match, only, want, true));
        for (size_t i = judged; i < rows.size(); i++) {
          auto& r = rows[i];
          std::string snippet = plainSnippet(r.snippet);
          if (auto it = at.find(r.id); it != at.end()) {
            if (it->second < 0) continue;
            Hit& h = list[static_cast<size_t>(it->second)].hit;
            h.Matched = "both";
            if (h.Snippet.empty()) h.Snippet = std::move(snippet);
            continue;
          }
          at[r.id] = -1;
          if (filter.Accept && !filter.Accept(r.id)) continue;
          at[r.id] = static_cast<int64_t>(list.size());
          list.push_back({Hit{r.id, r.relevance, std::move(snippet), "content", TierContent}, r.path.size()});
        }
        judged = rows.size();
        if (static_cast<int>(rows.size()) < want || static_cast<int>(list.size()) > limit) break;
        if (want >= cap) {
          truncated = true;
          break;
        }
        want = std::min(want * 4, cap);
      }
    }
  }
  std::stable_sort(list.begin(), list.end(), [](const ranked& a, const ranked& b) {
    if (a.hit.Tier != b.hit.Tier) return a.hit.Tier < b.hit.Tier;
    if (a.hit.Score != b.hit.Score) return a.hit.Score > b.hit.Score;
    if (a.pathLen != b.pathLen) return a.pathLen < b.pathLen;
    return a.hit.NodeID < b.hit.NodeID;
  });
  if (static_cast<int>(list.size()) > limit) {
    list.resize(static_cast<size_t>(limit));
    truncated = true;
  }
  page.Hits.reserve(list.size());
  for (auto& r : list) page.Hits.push_back(std::move(r.hit));
  page.More = truncated;
  return page;
}

base::Result<std::vector<Hit>> DiskIndex::SearchFiltered(const base::Context& ctx, std::string_view query, int limit,
                                                         std::string_view scope, const Filter& filter) {
  auto page = TRY(SearchPage(ctx, query, limit, scope, filter));
  return std::move(page.Hits);
}

base::Result<std::vector<Hit>> DiskIndex::SearchScoped(const base::Context& ctx, std::string_view query, int limit,
                                                       std::string_view scope) {
  return SearchFiltered(ctx, query, limit, scope, Filter{});
}

base::Result<std::vector<Hit>> DiskIndex::Search(const base::Context& ctx, std::string_view query, int limit) {
  return SearchFiltered(ctx, query, limit, "name", Filter{});
}

std::vector<Hit> DiskIndex::SafeSearchFiltered(const base::Context& ctx, std::string_view query, int limit,
                                               std::string_view scope, const Filter& filter) {
  auto hits = SearchFiltered(ctx, query, limit, scope, filter);
  if (!hits) {
    base::DefaultLogger().Warn("search failed", {{"err", hits.error()}});
    return {};
  }
  return std::move(*hits);
}

std::vector<Hit> DiskIndex::SafeSearchScoped(const base::Context& ctx, std::string_view query, int limit,
                                             std::string_view scope) {
  return SafeSearchFiltered(ctx, query, limit, scope, Filter{});
}

std::vector<Hit> DiskIndex::SafeSearch(const base::Context& ctx, std::string_view query, int limit) {
  return SafeSearchFiltered(ctx, query, limit, "name", Filter{});
}

}  // namespace tavmo::search
