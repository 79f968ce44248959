// The text rules of search: splitting a typed query into search text and
// tag terms, normalising names into words, scoring one name (with its
// path) against a query into a tier and a score, and the catalogue
// fallback's plan for one storage.
//
// Pure computation over text; a PreparedQuery and a Fallback are built
// once per search and may be read from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/areas/nodes.h"
#include "catalogue/model/apps.h"
#include "catalogue/model/files.h"

namespace tavmo::search {

// Lower is better.
using Tier = int;
inline constexpr Tier TierExact = 0;
inline constexpr Tier TierPrefix = 1;
inline constexpr Tier TierName = 2;
inline constexpr Tier TierPath = 3;
inline constexpr Tier TierFuzzy = 4;
inline constexpr Tier TierContent = 5;
// "exact", "prefix", "name", "path", "fuzzy"; "content" for any other.
std::string_view TierString(Tier t);

struct ParsedQuery {
  std::string Text;                  // the words left, joined by blanks
  std::vector<std::string> Include;  // "tag:x", lower-cased, unquoted
  std::vector<std::string> Exclude;  // "-tag:x"
};
// Splits on white space outside double quotes and takes the tag terms out.
ParsedQuery ParseQuery(std::string_view query);

// "name" or "content" (trimmed, lower-cased); anything else is "all".
std::string ParseScope(std::string_view text);

// Canonical, folded words separated by single blanks; letters, decimal
// digits and combining marks make words. With drop_format, format
// characters are dropped instead of separating words.
std::string normalize(std::string_view text, bool drop_format);
std::vector<std::string> NormWords(std::string_view text);

struct NameScore {
  bool OK = false;
  int64_t Score = 0;
  int Tier = TierName;  // a search::Tier
};

class PreparedQuery {
 public:
  bool Empty() const { return pieces_.empty(); }
  NameScore ScoreName(std::string_view name, std::string_view path) const;
  // The tier when the name matches, else TierFuzzy.
  Tier Rank(std::string_view name, std::string_view path) const;

 private:
  friend PreparedQuery PrepareQuery(std::string_view query);
  struct piece {
    std::u32string runes;
    std::u32string lower;
  };
  std::string raw_;
  std::u32string normalized_;
  std::vector<piece> pieces_;
  bool hasPathSeparator_ = false;
};
PreparedQuery PrepareQuery(std::string_view query);

// The edit distance a typo-tolerant match allows for one word: 0 for a
// number or a word of up to three code points, 1 up to seven, else 2.
int fuzzinessFor(std::string_view word);
// Whether every non-empty word occurs in text.
bool containsAll(std::string_view text, const std::vector<std::string>& words);

// Tier 0 or 1 when the name (or its stem) equals or begins with the
// query's words; found false otherwise.
std::pair<Tier, bool> classifyExactPrefix(std::string_view query, std::string_view name);

// The catalogue name search of one query.
class Fallback {
 public:
  std::vector<std::string> Words;

  // Up to limit nodes of the storage whose names hold the match; none (and
  // no store call) without match words.
  base::Result<std::vector<model::Node>> Candidates(const base::Context& ctx, db::NodesStore& store,
                                                    int64_t storage_id, int64_t limit) const;
  bool Accepts(std::string_view name, std::string_view path) const;
  Tier Rank(std::string_view name, std::string_view path) const;
  int64_t Score(std::string_view name, std::string_view path) const;
  const model::NameMatch& Match() const { return match_; }
  const PreparedQuery& Query() const { return query_; }

 private:
  friend Fallback PlanFallback(std::string_view query);
  model::NameMatch match_;
  PreparedQuery query_;
};
Fallback PlanFallback(std::string_view query);

}  // namespace tavmo::search
